// Schannel client session with our own certificate checks (the handshake runs with manual
// validation so that a certificate is never accepted without them).
#define SECURITY_WIN32
// Order matters: winsock2 before windows, the security headers after both.
#include <winsock2.h>

#include <windows.h>

// SCH_CREDENTIALS (the credential form that can enable TLS 1.3) is declared only with this.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>

#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CertificatePolicy.h"
#include "TlsChannel.h"
#include "TlsProvider.h"
#include "win/ErrorText.h"
#include "win/UniqueResource.h"
#include "win/UniqueSspi.h"

namespace {

// The system's provider, called directly.
const TlsProvider kSystemProvider = {&::AcquireCredentialsHandleW,
                                     &::QueryCredentialsAttributesW,
                                     &::FreeCredentialsHandle,
                                     &::InitializeSecurityContextW,
                                     &::QueryContextAttributesW,
                                     &::ApplyControlToken,
                                     &::DeleteSecurityContext,
                                     &::EncryptMessage,
                                     &::DecryptMessage,
                                     &::FreeContextBuffer};

// Upper bound for every network wait inside the handshake and a write; the caller holds its
// connection lock meanwhile, so a silent peer must not stall it for long.
constexpr DWORD kIoTimeoutMs = 10000;

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;
// What the session must have of what was asked for: protection, the stream form the reading code
// expects, and tokens the provider allocated (they are given back to it). Extended errors and
// manual validation only change how failures are reported and who checks the certificate, which
// the channel does in any case.
constexpr DWORD kRequiredAttributes = ISC_RET_SEQUENCE_DETECT | ISC_RET_REPLAY_DETECT |
                                      ISC_RET_CONFIDENTIALITY | ISC_RET_ALLOCATED_MEMORY | ISC_RET_STREAM;

std::string Hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

// A failure text with the SECURITY_STATUS that caused it, e.g. "handshake rejected (0x80090326)".
std::string WithStatus(const char* what, SECURITY_STATUS status)
{
    return kzwin::WithStatusCode(what, static_cast<unsigned long>(status));
}

// A failure text with the Windows Sockets error that caused it, when there is one.
std::string WithSocketError(const char* what, int error)
{
    return error == 0 ? std::string(what) : kzwin::WithErrorCode(what, static_cast<unsigned long>(error));
}

DWORD Remaining(DWORD deadline)
{
    const LONG left = static_cast<LONG>(deadline - GetTickCount());
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

// Waits until the socket is readable (or writable); false on timeout or error.
bool WaitSocket(SOCKET s, bool forWrite, DWORD deadline)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    fd_set errors;
    FD_ZERO(&errors);
    FD_SET(s, &errors);
    const DWORD left = Remaining(deadline);
    timeval tv{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
    const int r = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &errors, &tv);
    return r > 0 && FD_ISSET(s, &set);
}

bool SendAll(SOCKET s, const char* data, int length, DWORD deadline)
{
    while (length > 0) {
        const int n = send(s, data, length, 0);
        if (n > 0) {
            data += n;
            length -= n;
            continue;
        }
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK && WaitSocket(s, true, deadline))
            continue;
        return false;
    }
    return true;
}

}  // namespace

struct TlsChannel::State {
    explicit State(const TlsProvider& calls)
        : provider(calls), cred(provider.FreeCredentialsHandle), ctx(provider.DeleteSecurityContext)
    {
    }

    const TlsProvider provider;  // every provider call goes through this table
    kzwin::UniqueSspiHandle cred;
    kzwin::UniqueSspiHandle ctx;
    std::wstring target;  // the server name of the session
    bool open = false;
    SecPkgContext_StreamSizes sizes{};
    SOCKET socket = INVALID_SOCKET;
    std::string offered;                         // protocols the credentials enable
    std::string session;                         // protocol and cipher suite of the open session
    std::vector<BYTE> serverCertificate;         // the handshake's certificate, as encoded
    kzwin::UniqueCertContext clientCertificate;  // presented when the server asks for one
    std::string clientCertificateError;          // why it could not be offered
    bool clientCertificateChanged = false;       // the credentials predate the certificate
    std::vector<char> encrypted;                 // received bytes not yet decrypted
    std::vector<char> plain;                     // decrypted bytes not yet delivered
    size_t plainPos = 0;
    std::string error;

    void Fail(const std::string& what)
    {
        error = what;
        open = false;
    }

    void ResetSession()
    {
        ctx.reset();
        open = false;
        socket = INVALID_SOCKET;
        encrypted.clear();
        plain.clear();
        plainPos = 0;
        error.clear();
        session.clear();
        target.clear();
        serverCertificate.clear();
    }

    // Protocols the provider enables for a credential, or 0 when it cannot say.
    DWORD EnabledProtocols(CredHandle& handle)
    {
        SecPkgCred_SupportedProtocols supported{};
        if (provider.QueryCredentialsAttributesW(&handle, SECPKG_ATTR_SUPPORTED_PROTOCOLS, &supported) !=
            SEC_E_OK)
            return 0;
        return supported.grbitProtocol;
    }

    static std::string ProtocolNames(DWORD protocols)
    {
        std::string names;
        if (protocols & SP_PROT_TLS1_2_CLIENT) names = "TLS 1.2";
        if (protocols & SP_PROT_TLS1_3_CLIENT) names += names.empty() ? "TLS 1.3" : ", TLS 1.3";
        return names;
    }

    // Credentials with the client certificate when one is set and the provider takes it; else
    // without (noting why), so that a key the provider cannot use never keeps the agent offline.
    bool AcquireCredentials()
    {
        if (cred && !clientCertificateChanged) return true;
        cred.reset();  // no session uses them: SslConnect has just reset it
        clientCertificateChanged = false;
        clientCertificateError.clear();
        if (clientCertificate) {
            if (AcquireCredentialsWith(clientCertificate.get())) return true;
            clientCertificateError = "client certificate not usable: " + error;
            error.clear();
        }
        return AcquireCredentialsWith(nullptr);
    }

    bool AcquireCredentialsWith(PCCERT_CONTEXT certificate)
    {
        PCCERT_CONTEXT certificates[1] = {certificate};
        const DWORD certificateCount = certificate ? 1 : 0;
        // Certificates are checked by VerifyServer, never by default rules that may accept anything.
        const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
        constexpr DWORD kWanted = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
        constexpr DWORD kOlder = SP_PROT_PCT1_CLIENT | SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT |
                                 SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
        TimeStamp expiry;
        // Only the newer credential form can enable TLS 1.3. It is kept when the provider takes it
        // and enables TLS 1.3 and nothing older than TLS 1.2 with it; otherwise (an older provider
        // refuses the form, another may ignore its protocol list) the older form with exactly
        // TLS 1.2 is used.
        TLS_PARAMETERS tls{};
        tls.grbitDisabledProtocols = ~kWanted;
        SCH_CREDENTIALS current{};
        current.dwVersion = SCH_CREDENTIALS_VERSION;
        current.dwFlags = flags;
        current.cTlsParameters = 1;
        current.pTlsParameters = &tls;
        current.cCreds = certificateCount;
        current.paCred = certificateCount ? certificates : nullptr;
        SECURITY_STATUS st = provider.AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(UNISP_NAME_W),
                                                                SECPKG_CRED_OUTBOUND, nullptr, &current,
                                                                nullptr, nullptr, cred.put(), &expiry);
        DWORD enabled = 0;
        if (st == SEC_E_OK) {
            cred.adopt();
            enabled = EnabledProtocols(*cred.get());
            // A provider that cannot tell its protocols is one that knows this form: it honours it.
            if (enabled == 0) enabled = kWanted;
            if (!(enabled & SP_PROT_TLS1_3_CLIENT) || (enabled & kOlder)) {
                cred.reset();
                st = SEC_E_UNSUPPORTED_FUNCTION;
            }
        }
        if (st != SEC_E_OK) {
            SCHANNEL_CRED legacy{};
            legacy.dwVersion = SCHANNEL_CRED_VERSION;
            legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
            legacy.dwFlags = flags;
            legacy.cCreds = certificateCount;
            legacy.paCred = certificateCount ? certificates : nullptr;
            st = provider.AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(UNISP_NAME_W),
                                                    SECPKG_CRED_OUTBOUND, nullptr, &legacy, nullptr, nullptr,
                                                    cred.put(), &expiry);
            if (st == SEC_E_OK) cred.adopt();
            enabled = st == SEC_E_OK ? EnabledProtocols(*cred.get()) : 0;
            if (enabled == 0) enabled = SP_PROT_TLS1_2_CLIENT;
        }
        if (st != SEC_E_OK) {
            Fail(WithStatus("AcquireCredentialsHandle failed", st));
            return false;
        }
        offered = ProtocolNames(enabled & kWanted);
        return true;
    }

    // Notes the negotiated protocol and cipher suite; refuses a protocol older than TLS 1.2 (the
    // credentials never enable one, this only guards against a provider that ignores them).
    bool NoteSession()
    {
        SecPkgContext_ConnectionInfo info{};
        if (const SECURITY_STATUS st =
                provider.QueryContextAttributesW(ctx.get(), SECPKG_ATTR_CONNECTION_INFO, &info);
            st != SEC_E_OK) {
            Fail(WithStatus("no connection information", st));
            return false;
        }
        if (info.dwProtocol & SP_PROT_TLS1_3_CLIENT)
            session = "TLS 1.3";
        else if (info.dwProtocol & SP_PROT_TLS1_2_CLIENT)
            session = "TLS 1.2";
        else {
            Fail("server negotiated a protocol older than TLS 1.2");
            return false;
        }
        SecPkgContext_CipherInfo cipher{};
        cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
        std::string suite;
        if (provider.QueryContextAttributesW(ctx.get(), SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK) {
            for (const WCHAR* c = cipher.szCipherSuite; *c && c < cipher.szCipherSuite + SZ_ALG_MAX_SIZE; ++c)
                suite.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
        }
        // The provider's name for the suite and its registered number, which identifies it even
        // where the provider's name is incomplete.
        if (suite.empty())
            suite = "cipher 0x" + Hex(info.aiCipher) + "/" + std::to_string(info.dwCipherStrength);
        if (cipher.dwCipherSuite != 0) suite += " (0x" + Hex(cipher.dwCipherSuite) + ")";
        session += ", " + suite;
        return true;
    }

    // 1 bytes received, 0 peer closed, -1 error or timeout.
    int ReceiveMore(bool wait, DWORD deadline)
    {
        char chunk[16384];
        for (;;) {
            const int n = recv(socket, chunk, sizeof chunk, 0);
            if (n > 0) {
                encrypted.insert(encrypted.end(), chunk, chunk + n);
                return 1;
            }
            if (n == 0) return 0;
            if (WSAGetLastError() == WSAEWOULDBLOCK) {
                if (wait && WaitSocket(socket, false, deadline)) continue;
                return wait ? -1 : 2;
            }
            return -1;
        }
    }

    // Calls InitializeSecurityContextW until it reports SEC_E_OK: for a new session (first) the
    // whole handshake; in an open session, the handshake messages that DecryptMessage handed back
    // with SEC_I_RENEGOTIATE, which are at the start of `encrypted`. Every token it returns is
    // sent, more input is received while it asks for it, and what it leaves unused stays in
    // `encrypted`. `exchanged` tells whether it waited for an answer from the server (a new
    // handshake, not only messages that need none). `rejected` names a refusal by the provider.
    bool Negotiate(bool first, const char* rejected, bool& exchanged)
    {
        const DWORD deadline = GetTickCount() + kIoTimeoutMs;
        SECURITY_STATUS st = SEC_I_CONTINUE_NEEDED;
        bool needInput = false;
        int incompleteCredentials = 0;
        const bool initial = first;
        exchanged = false;
        for (;;) {
            if (needInput) {
                const int r = ReceiveMore(true, deadline);
                if (r != 1) {
                    Fail(r == 0 ? "peer closed during handshake" : "no answer during handshake");
                    return false;
                }
            }
            SecBuffer in[2] = {
                {static_cast<unsigned long>(encrypted.size()), SECBUFFER_TOKEN, encrypted.data()},
                {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
            SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
            unsigned long attrs = 0;
            TimeStamp expiry;
            // Every call gets the context to fill in; later calls name the same handle.
            st = provider.InitializeSecurityContextW(
                cred.get(), first ? nullptr : ctx.get(), const_cast<wchar_t*>(target.c_str()), kContextFlags,
                0, 0, first ? nullptr : &inDesc, 0, first ? ctx.put() : ctx.get(), &outDesc, &attrs, &expiry);
            const kzwin::UniqueContextBuffer outToken(out.pvBuffer, provider.FreeContextBuffer);
            if (first) {
                if (FAILED(st)) {
                    Fail(WithStatus("InitializeSecurityContext failed", st));
                    return false;
                }
                ctx.adopt();
                first = false;
            }
            if (st == SEC_E_INCOMPLETE_MESSAGE) {
                needInput = true;
                continue;
            }
            if (out.cbBuffer > 0 && out.pvBuffer) {
                const bool sent = SendAll(socket, static_cast<const char*>(out.pvBuffer),
                                          static_cast<int>(out.cbBuffer), deadline);
                const int sendError = sent ? 0 : WSAGetLastError();
                if (!sent) {
                    Fail(WithSocketError("could not send handshake data", sendError));
                    return false;
                }
            }
            // The server asked for a client certificate that the credentials do not hold: the
            // provider goes on without one when called again with the same input.
            if (st == SEC_I_INCOMPLETE_CREDENTIALS && ++incompleteCredentials <= 2) {
                needInput = false;
                continue;
            }
            if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED) {
                Fail(WithStatus(rejected, st));
                return false;
            }
            if (st == SEC_E_OK && (initial || exchanged) &&
                (attrs & kRequiredAttributes) != kRequiredAttributes) {
                Fail("session lacks the protection asked for (attributes 0x" + Hex(attrs) + ")");
                return false;
            }
            if (st == SEC_I_CONTINUE_NEEDED) exchanged = true;
            // Unused input (the start of the next message) is handed back as EXTRA.
            if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0 &&
                in[1].cbBuffer <= encrypted.size())
                encrypted.erase(encrypted.begin(), encrypted.end() - in[1].cbBuffer);
            else if (!encrypted.empty() || st == SEC_E_OK)
                encrypted.clear();
            if (st == SEC_E_OK) break;
            needInput = encrypted.empty();
        }
        if (const SECURITY_STATUS sizesStatus =
                provider.QueryContextAttributesW(ctx.get(), SECPKG_ATTR_STREAM_SIZES, &sizes);
            sizesStatus != SEC_E_OK) {
            Fail(WithStatus("no stream sizes", sizesStatus));
            return false;
        }
        return true;
    }

    bool Handshake()
    {
        bool exchanged = false;
        return Negotiate(true, "handshake rejected", exchanged);
    }

    // DecryptMessage returned SEC_I_RENEGOTIATE: the server sent handshake messages in the open
    // session. TLS 1.3 session tickets and key updates the provider takes at once (a key update
    // may give a token to send); a request for a new handshake runs that handshake, and the
    // certificate it brings must pass the same checks as the first. On failure the session is
    // closed with the reason.
    bool Renegotiate()
    {
        bool exchanged = false;
        if (!Negotiate(false, "post-handshake message rejected", exchanged)) return false;
        return !exchanged || (VerifyServer(target) && NoteSession());
    }

    // Answers the peer's close_notify with ours, so that a peer waiting for it closes the
    // connection (the caller learns of the close from its socket).
    void SendCloseNotify()
    {
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
        SecBufferDesc tokenDesc{SECBUFFER_VERSION, 1, &token};
        if (provider.ApplyControlToken(ctx.get(), &tokenDesc) != SEC_E_OK) return;
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
        unsigned long attrs = 0;
        TimeStamp expiry;
        const SECURITY_STATUS st =
            provider.InitializeSecurityContextW(cred.get(), ctx.get(), nullptr, kContextFlags, 0, 0, nullptr,
                                                0, ctx.get(), &outDesc, &attrs, &expiry);
        const kzwin::UniqueContextBuffer outToken(out.pvBuffer, provider.FreeContextBuffer);
        if (outToken && (st == SEC_E_OK || st == SEC_I_CONTEXT_EXPIRED) && out.cbBuffer > 0) {
            // Best effort: the session ends either way.
            (void)SendAll(socket, static_cast<const char*>(out.pvBuffer), static_cast<int>(out.cbBuffer),
                          GetTickCount() + 1000);
        }
    }

    bool VerifyServer(const std::wstring& serverName)
    {
        PCCERT_CONTEXT raw = nullptr;
        if (provider.QueryContextAttributesW(ctx.get(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw) != SEC_E_OK ||
            !raw) {
            Fail("server sent no certificate");
            return false;
        }
        kzwin::UniqueCertContext server(raw);

        const std::string refusal = CheckServerCertificate(server.get(), serverName);
        if (!refusal.empty()) {
            Fail(refusal);
            return false;
        }
        // A new handshake in the session must show the server the first one showed: another
        // certificate, however valid, would be another party taking the session over.
        const BYTE* encoded = server.get()->pbCertEncoded;
        const std::vector<BYTE> presented(encoded, encoded + server.get()->cbCertEncoded);
        if (serverCertificate.empty()) {
            serverCertificate = presented;
        } else if (presented != serverCertificate) {
            Fail("new handshake presented another certificate");
            return false;
        }
        return true;
    }
};

TlsChannel::TlsChannel() : state_(new State(kSystemProvider)) {}

TlsChannel::TlsChannel(const TlsProvider& provider) : state_(new State(provider)) {}

TlsChannel::~TlsChannel()
{
    state_->ResetSession();
    delete state_;  // the credentials go with it
}

bool TlsChannel::SslConnect(SOCKET& socket, const wchar_t* serverName)
{
    State& s = *state_;
    s.ResetSession();
    if (socket == INVALID_SOCKET || !serverName || !*serverName) {
        s.Fail("no socket or no server name");
        return false;
    }
    if (!s.AcquireCredentials()) return false;
    s.socket = socket;
    s.target = serverName;
    if (!s.Handshake() || !s.VerifyServer(s.target) || !s.NoteSession()) {
        s.ctx.reset();
        s.open = false;
        return false;
    }
    s.open = true;
    return true;
}

int TlsChannel::SslRead(char* buffer, int count)
{
    State& s = *state_;
    if (!buffer || count <= 0) return 0;
    while (s.plainPos == s.plain.size()) {
        if (!s.open) return s.error.empty() ? 0 : -1;
        s.plain.clear();
        s.plainPos = 0;
        if (!s.encrypted.empty()) {
            SecBuffer b[4] = {
                {static_cast<unsigned long>(s.encrypted.size()), SECBUFFER_DATA, s.encrypted.data()},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
            const SECURITY_STATUS st = s.provider.DecryptMessage(s.ctx.get(), &desc, 0, nullptr);
            if (st == SEC_E_OK || st == SEC_I_RENEGOTIATE) {
                std::vector<char> extra;
                for (const SecBuffer& x : b) {
                    if (x.BufferType == SECBUFFER_DATA && x.cbBuffer > 0)
                        s.plain.insert(s.plain.end(), static_cast<char*>(x.pvBuffer),
                                       static_cast<char*>(x.pvBuffer) + x.cbBuffer);
                    else if (x.BufferType == SECBUFFER_EXTRA && x.cbBuffer > 0)
                        extra.assign(static_cast<char*>(x.pvBuffer),
                                     static_cast<char*>(x.pvBuffer) + x.cbBuffer);
                }
                s.encrypted.swap(extra);
                // The handshake messages, and whatever followed them, are in the extra bytes. A
                // failure closes the session; data decrypted before it is still delivered.
                if (st == SEC_I_RENEGOTIATE) s.Renegotiate();
                continue;
            }
            if (st == SEC_I_CONTEXT_EXPIRED) {  // the peer ended the session in order
                s.SendCloseNotify();
                s.open = false;
                return 0;
            }
            if (st != SEC_E_INCOMPLETE_MESSAGE) {
                s.Fail(WithStatus("cannot decrypt received data", st));
                return -1;
            }
        }
        const int r = s.ReceiveMore(false, 0);
        if (r == 1) continue;
        if (r == 2) return 0;  // nothing more for now; the socket reports the next arrival
        if (r == 0) {
            s.open = false;
            return 0;
        }
        s.Fail(WithSocketError("receive failed", WSAGetLastError()));
        return -1;
    }
    const size_t n = std::min(static_cast<size_t>(count), s.plain.size() - s.plainPos);
    std::memcpy(buffer, s.plain.data() + s.plainPos, n);
    s.plainPos += n;
    return static_cast<int>(n);
}

int TlsChannel::SslWrite(const char* buffer, int length)
{
    State& s = *state_;
    if (!s.open || !buffer || length < 0) return -1;
    const DWORD deadline = GetTickCount() + kIoTimeoutMs;
    const size_t maxChunk = s.sizes.cbMaximumMessage;
    std::vector<char> record(s.sizes.cbHeader + maxChunk + s.sizes.cbTrailer);
    int done = 0;
    while (done < length) {
        const size_t chunk = std::min(maxChunk, static_cast<size_t>(length - done));
        std::memcpy(record.data() + s.sizes.cbHeader, buffer + done, chunk);
        SecBuffer b[4] = {
            {s.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
            {static_cast<unsigned long>(chunk), SECBUFFER_DATA, record.data() + s.sizes.cbHeader},
            {s.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + s.sizes.cbHeader + chunk},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
        if (const SECURITY_STATUS st = s.provider.EncryptMessage(s.ctx.get(), 0, &desc, 0); st != SEC_E_OK) {
            s.Fail(WithStatus("cannot encrypt", st));
            return -1;
        }
        const int total = static_cast<int>(b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
        if (!SendAll(s.socket, record.data(), total, deadline)) {
            s.Fail(WithSocketError("send failed", WSAGetLastError()));
            return -1;
        }
        done += static_cast<int>(chunk);
    }
    return length;
}

void TlsChannel::SetClientCertificate(const struct _CERT_CONTEXT* certificate)
{
    State& s = *state_;
    // An open session goes on with the credentials it has; the next handshake acquires new ones.
    s.clientCertificateChanged = true;
    s.clientCertificate.reset(certificate ? CertDuplicateCertificateContext(certificate) : nullptr);
}

const char* TlsChannel::ClientCertificateError() const
{
    return state_->clientCertificateError.c_str();
}

const char* TlsChannel::LastError() const
{
    return state_->error.c_str();
}

const char* TlsChannel::SessionDescription() const
{
    return state_->session.c_str();
}

const char* TlsChannel::OfferedProtocols() const
{
    return state_->offered.c_str();
}

ServerName TlsChannel::ClassifyServerName(const wchar_t* name)
{
    return ParseServerName(name ? std::wstring_view(name) : std::wstring_view());
}
