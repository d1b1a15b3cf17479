// The security provider calls a TlsChannel makes, as one table. A channel normally uses the
// system's provider; a channel built with another table (one that a test controls) makes every
// call through that table instead, and releases everything it obtained through it.
#pragma once

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
// Order matters: winsock2 before windows, the security headers after both.
#include <winsock2.h>

#include <windows.h>

#include <security.h>
#include <sspi.h>

struct TlsProvider {
    ACQUIRE_CREDENTIALS_HANDLE_FN_W AcquireCredentialsHandleW;
    QUERY_CREDENTIALS_ATTRIBUTES_FN_W QueryCredentialsAttributesW;
    FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
    INITIALIZE_SECURITY_CONTEXT_FN_W InitializeSecurityContextW;
    QUERY_CONTEXT_ATTRIBUTES_FN_W QueryContextAttributesW;
    APPLY_CONTROL_TOKEN_FN ApplyControlToken;
    DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
    ENCRYPT_MESSAGE_FN EncryptMessage;
    DECRYPT_MESSAGE_FN DecryptMessage;
    FREE_CONTEXT_BUFFER_FN FreeContextBuffer;
};
