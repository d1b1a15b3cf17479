// TLS client session over an already connected socket (Tunnelkit.dll).
#pragma once

#include <winsock2.h>

#include "ServerName.h"

#ifdef TUNNELKIT_EXPORTS
#define TUNNELKIT_API __declspec(dllexport)
#else
#define TUNNELKIT_API __declspec(dllimport)
#endif

// Name of the CA certificate file (PEM or DER) looked for beside the executable. When it exists it
// is the only trusted root; otherwise the machine's trusted roots are used.
#define TUNNELKIT_CA_FILE_NAME L"ServerCA.pem"

struct TlsProvider;  // TlsProvider.h

// One object serves every connection of the process: SslConnect starts a fresh session on each
// new socket and drops whatever the previous session left behind.
//
// The server's certificate must chain to a trusted root, be within its validity period and name
// the host passed to SslConnect: a DNS name among its DNS names, an IPv4 or IPv6 address literal
// among its IP addresses (exact bytes; never its DNS names or common name). Any failed check fails
// the handshake; there is no fallback. TLS 1.3 is offered where the system's provider has it, TLS
// 1.2 always, nothing older.
// Handshake messages the server sends once the session is open (TLS 1.3 session tickets and key
// updates, a TLS 1.2 renegotiation) are taken in stride by SslRead: the data around them is
// delivered whole and in order, and a renegotiated certificate passes the same checks.
// Not thread-safe: the caller serialises all calls (the agent holds its connection lock).
class TUNNELKIT_API TlsChannel {
public:
    // A channel on the system's security provider.
    TlsChannel();
    // A channel that makes every provider call through the given table (copied).
    explicit TlsChannel(const TlsProvider& provider);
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

    // The certificate (with its key) to present when a server asks for a client certificate, or
    // null for none; the channel keeps its own reference. Takes effect at the next SslConnect (an
    // open session is left as it is).
    // Where the provider cannot use it, the channel connects without it (the server then decides)
    // and ClientCertificateError says why.
    void SetClientCertificate(const struct _CERT_CONTEXT* certificate);

    // Why the client certificate is not offered ("" when it is, or when none was set).
    const char* ClientCertificateError() const;

    // Last failure as text, for diagnostics ("" when none).
    const char* LastError() const;

    // Negotiated protocol and cipher suite of the open session ("TLS 1.3, TLS_AES_256_GCM_SHA384"),
    // "" when no session is open.
    const char* SessionDescription() const;

    // Protocols this channel offers ("TLS 1.2, TLS 1.3" or "TLS 1.2"); known after the first
    // SslConnect, "" before.
    const char* OfferedProtocols() const;

    // How SslConnect checks serverName against the certificate: as a DNS name, as an address
    // literal (with its bytes), or not at all (kInvalid: the handshake is refused).
    static ServerName ClassifyServerName(const wchar_t* serverName);

private:
    struct State;
    State* state_;
};
