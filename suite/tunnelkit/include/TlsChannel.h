// TLS client session over an already connected socket (Tunnelkit.dll).
#pragma once

#include <winsock2.h>

#ifdef TUNNELKIT_EXPORTS
#define TUNNELKIT_API __declspec(dllexport)
#else
#define TUNNELKIT_API __declspec(dllimport)
#endif

// Name of the CA certificate file (PEM or DER) looked for beside the executable. When it exists it
// is the only trusted root; otherwise the machine's trusted roots are used.
#define TUNNELKIT_CA_FILE_NAME L"ServerCA.pem"

// One object serves every connection of the process: SslConnect starts a fresh session on each
// new socket and drops whatever the previous session left behind.
//
// The server's certificate must chain to a trusted root, be within its validity period and name
// the host passed to SslConnect. Any failed check fails the handshake; there is no fallback.
// Not thread-safe: the caller serialises all calls (the agent holds its connection lock).
class TUNNELKIT_API TlsChannel {
public:
    TlsChannel();
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // Client handshake on a connected (blocking or non-blocking) socket. serverName is the host
    // name the socket was connected to; the certificate must be issued for it. True when the
    // session is established and the certificate passed every check.
    [[nodiscard]] bool SslConnect(SOCKET& socket, const wchar_t* serverName);

    // Delivers up to count decrypted bytes. Returns the number delivered, 0 when nothing is
    // available right now (or the peer ended the session), -1 when the session is broken.
    int SslRead(char* buffer, int count);

    // Encrypts and writes all bytes. Returns length, or -1 on failure.
    int SslWrite(const char* buffer, int length);

    // Last failure as text, for diagnostics ("" when none).
    const char* LastError() const;

private:
    struct State;
    State* state_;
};
