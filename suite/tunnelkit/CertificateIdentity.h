// Whether a verified certificate chain was issued for the server name that was connected to.
// Kept apart from the TLS stream code: it only looks at certificates.
#pragma once

#include <windows.h>

#include <wincrypt.h>

#include <string>

#include "ServerName.h"

// True when the chain (already built and trusted) passes the system's SSL policy and its end
// certificate names `name`. A DNS name goes to the system's check as it is. An address literal is
// matched here against the certificate's iPAddress entries only, byte for byte, and never against
// its DNS names or common name, so that the answer is the same whatever the system's check does
// with address literals. On refusal `error` says why.
bool ChainNamesServer(PCCERT_CHAIN_CONTEXT chain, PCCERT_CONTEXT server, const std::wstring& serverName,
                      std::string& error);
