// Whether the certificate a server presented may be trusted (Tunnelkit's own rules).
#pragma once

#include <windows.h>

#include <wincrypt.h>

#include <string>

// Empty when server (the certificate the handshake received) is valid now, chains to the
// configured CA (the file beside the program, else the machine's roots) without any error, and
// names serverName; else why not.
std::string CheckServerCertificate(PCCERT_CONTEXT server, const std::wstring& serverName);
