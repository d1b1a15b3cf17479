// TlsChannel over a real loopback connection, with a stand-in for the security provider. The
// stand-in speaks a toy record format instead of TLS, but keeps the provider's contract: what the
// test's server end writes reaches its DecryptMessage and InitializeSecurityContextW only through
// the channel's socket, and every token it hands the channel must arrive at the server end. The
// certificate checks run for real: ServerCA.pem beside this program is the trusted CA, and the
// stand-in presents server.pem or other.pem (both issued by it) or stranger.pem (same issuer
// name, other key). Like the provider it stands in for, it wants the context handle to fill in on
// every call and reports the attributes the session has.
//
// Record: type byte, 16-bit big-endian length, payload, trailer byte '$'.
//   server to client: F handshake finished (payload: certificate file to present from now on),
//                     Q request for a client certificate (the credentials hold none),
//                     D application data, T session ticket, K key update, N request for a new
//                     handshake, B malformed handshake message, X undecryptable record,
//                     C close_notify
//   client to server: h hello, r hello of a new handshake, k key update, c close_notify,
//                     e empty certificate,
//                     D application data
#define SECURITY_WIN32
#include <winsock2.h>

#include <windows.h>

#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>

#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "TlsChannel.h"
#include "TlsProvider.h"
#include "win/ModulePath.h"
#include "win/UniqueSocket.h"

namespace {

std::string Record(char type, const std::string& payload = {})
{
    std::string r{type, static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xFF)};
    return r + payload + '$';
}

constexpr ULONG_PTR kCredWords[2] = {0x1111, 0x2222};
constexpr ULONG_PTR kContextWords[2] = {0x3333, 0x4444};

// What the stand-in provider knows and has seen. One channel at a time.
struct StandIn {
    unsigned long handshakeFlags = 0;
    bool contextOpen = false;
    bool shutdownApplied = false;
    std::string certificate = "server.pem";
    int buffersAllocated = 0;
    int buffersFreed = 0;
    int credentialsFreed = 0;
    int contextsDeleted = 0;
    unsigned long withheldAttributes = 0;  // asked for, but not granted by the handshake
    int incompleteReplies = 0;             // SEC_I_INCOMPLETE_CREDENTIALS before going on, for Q
    int incompleteSeen = 0;
};
StandIn g;

bool IsCred(const SecHandle* h)
{
    return h && h->dwLower == kCredWords[0] && h->dwUpper == kCredWords[1];
}
bool IsContext(const SecHandle* h)
{
    return g.contextOpen && h && h->dwLower == kContextWords[0] && h->dwUpper == kContextWords[1];
}

void GiveToken(SecBufferDesc* out, const std::string& token)
{
    char* p = new char[token.size()];
    std::memcpy(p, token.data(), token.size());
    ++g.buffersAllocated;
    out->pBuffers[0].pvBuffer = p;
    out->pBuffers[0].cbBuffer = static_cast<unsigned long>(token.size());
}

// Size of the complete record at the start of data, 0 when it is not complete yet.
size_t RecordSize(const char* data, size_t size)
{
    if (size < 3) return 0;
    const size_t total =
        3 + ((static_cast<unsigned char>(data[1]) << 8) | static_cast<unsigned char>(data[2])) + 1;
    return size >= total ? total : 0;
}

SECURITY_STATUS WINAPI AcquireCredentials(SEC_WCHAR*, SEC_WCHAR*, unsigned long, void*, void*, SEC_GET_KEY_FN,
                                          void*, PCredHandle cred, PTimeStamp)
{
    cred->dwLower = kCredWords[0];
    cred->dwUpper = kCredWords[1];
    return SEC_E_OK;
}

SECURITY_STATUS WINAPI QueryCredentialsAttributes(PCredHandle cred, unsigned long attribute, void* buffer)
{
    if (!IsCred(cred)) return SEC_E_INVALID_HANDLE;
    if (attribute != SECPKG_ATTR_SUPPORTED_PROTOCOLS) return SEC_E_UNSUPPORTED_FUNCTION;
    static_cast<SecPkgCred_SupportedProtocols*>(buffer)->grbitProtocol =
        SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
    return SEC_E_OK;
}

SECURITY_STATUS WINAPI FreeCredentials(PCredHandle cred)
{
    if (!IsCred(cred)) return SEC_E_INVALID_HANDLE;
    ++g.credentialsFreed;
    return SEC_E_OK;
}

SECURITY_STATUS WINAPI InitializeContext(PCredHandle cred, PCtxtHandle context, SEC_WCHAR* target,
                                         unsigned long flags, unsigned long, unsigned long,
                                         PSecBufferDesc input, unsigned long, PCtxtHandle newContext,
                                         PSecBufferDesc output, unsigned long* attributes, PTimeStamp)
{
    *attributes = flags & ~g.withheldAttributes;
    if (!context) {  // the first call: the client's hello
        if (!IsCred(cred) || !newContext || !target || std::wstring(target) != L"localhost")
            return SEC_E_INVALID_HANDLE;
        newContext->dwLower = kContextWords[0];
        newContext->dwUpper = kContextWords[1];
        g.contextOpen = true;
        g.handshakeFlags = flags;
        GiveToken(output, Record('h'));
        return SEC_I_CONTINUE_NEEDED;
    }
    // Every later call belongs to the session, names it as the context to fill in, and asks for
    // what the handshake asked for.
    if (!IsContext(context) || !IsContext(newContext)) return SEC_E_INVALID_HANDLE;
    if (flags != g.handshakeFlags) return SEC_E_UNSUPPORTED_FUNCTION;
    if (!input) {  // after ApplyControlToken: our close_notify
        if (!g.shutdownApplied) return SEC_E_INVALID_TOKEN;
        GiveToken(output, Record('c'));
        return SEC_E_OK;
    }
    if (input->cBuffers != 2 || input->pBuffers[0].BufferType != SECBUFFER_TOKEN ||
        input->pBuffers[1].BufferType != SECBUFFER_EMPTY)
        return SEC_E_INVALID_TOKEN;
    const char* data = static_cast<const char*>(input->pBuffers[0].pvBuffer);
    const size_t size = input->pBuffers[0].cbBuffer;
    const size_t used = RecordSize(data, size);
    if (used == 0) return SEC_E_INCOMPLETE_MESSAGE;
    if (used < size) input->pBuffers[1] = {static_cast<unsigned long>(size - used), SECBUFFER_EXTRA, nullptr};
    // Handshake records arrive as sent; those after the handshake as DecryptMessage left them.
    switch (data[0]) {
        case 'F':
            g.certificate = std::string(data + 3, used - 4);
            return SEC_E_OK;
        case 'Q':
            // Like the provider: the request is left unread until the caller calls again.
            if (g.incompleteSeen < g.incompleteReplies) {
                ++g.incompleteSeen;
                input->pBuffers[1] = {0, SECBUFFER_EMPTY, nullptr};
                return SEC_I_INCOMPLETE_CREDENTIALS;
            }
            GiveToken(output, Record('e'));
            return SEC_I_CONTINUE_NEEDED;
        case 't':
            return SEC_E_OK;
        case 'k':
            GiveToken(output, Record('k'));
            return SEC_E_OK;
        case 'n':
            GiveToken(output, Record('r'));
            return SEC_I_CONTINUE_NEEDED;
        case 'b':
            return SEC_E_ILLEGAL_MESSAGE;
        default:
            return SEC_E_INVALID_TOKEN;
    }
}

PCCERT_CONTEXT LoadCertificate(const std::string& file)
{
    const std::wstring path = kzwin::ModuleFolder() + L"\\" + std::wstring(file.begin(), file.end());
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return nullptr;
    char text[4096];
    DWORD got = 0;
    const BOOL read = ReadFile(f, text, sizeof text, &got, nullptr);
    CloseHandle(f);
    BYTE der[4096];
    DWORD n = sizeof der;
    if (!read || !CryptStringToBinaryA(text, got, CRYPT_STRING_BASE64HEADER, der, &n, nullptr, nullptr))
        return nullptr;
    return CertCreateCertificateContext(X509_ASN_ENCODING, der, n);
}

SECURITY_STATUS WINAPI QueryContextAttributes(PCtxtHandle context, unsigned long attribute, void* buffer)
{
    if (!IsContext(context)) return SEC_E_INVALID_HANDLE;
    switch (attribute) {
        case SECPKG_ATTR_STREAM_SIZES:
            *static_cast<SecPkgContext_StreamSizes*>(buffer) = {3, 1, 16, 4, 1};
            return SEC_E_OK;
        case SECPKG_ATTR_CONNECTION_INFO: {
            auto* info = static_cast<SecPkgContext_ConnectionInfo*>(buffer);
            info->dwProtocol = SP_PROT_TLS1_3_CLIENT;
            info->aiCipher = CALG_AES_256;
            info->dwCipherStrength = 256;
            return SEC_E_OK;
        }
        case SECPKG_ATTR_CIPHER_INFO: {
            auto* cipher = static_cast<SecPkgContext_CipherInfo*>(buffer);
            wcscpy(cipher->szCipherSuite, L"TLS_AES_256_GCM_SHA384");
            cipher->dwCipherSuite = 0x1302;
            return SEC_E_OK;
        }
        case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
            PCCERT_CONTEXT cert = LoadCertificate(g.certificate);
            *static_cast<PCCERT_CONTEXT*>(buffer) = cert;
            return cert ? SEC_E_OK : SEC_E_INTERNAL_ERROR;
        }
        default:
            return SEC_E_UNSUPPORTED_FUNCTION;
    }
}

SECURITY_STATUS WINAPI ApplyToken(PCtxtHandle context, PSecBufferDesc input)
{
    if (!IsContext(context)) return SEC_E_INVALID_HANDLE;
    if (input->cBuffers != 1 || input->pBuffers[0].cbBuffer != sizeof(DWORD) ||
        *static_cast<DWORD*>(input->pBuffers[0].pvBuffer) != SCHANNEL_SHUTDOWN)
        return SEC_E_INVALID_TOKEN;
    g.shutdownApplied = true;
    return SEC_E_OK;
}

SECURITY_STATUS WINAPI DeleteContext(PCtxtHandle context)
{
    if (!IsContext(context)) return SEC_E_INVALID_HANDLE;
    g.contextOpen = false;
    ++g.contextsDeleted;
    return SEC_E_OK;
}

SECURITY_STATUS WINAPI Encrypt(PCtxtHandle context, unsigned long, PSecBufferDesc message, unsigned long)
{
    if (!IsContext(context)) return SEC_E_INVALID_HANDLE;
    SecBuffer* b = message->pBuffers;
    if (message->cBuffers != 4 || b[0].BufferType != SECBUFFER_STREAM_HEADER || b[0].cbBuffer != 3 ||
        b[1].BufferType != SECBUFFER_DATA || b[1].cbBuffer > 16 ||
        b[2].BufferType != SECBUFFER_STREAM_TRAILER || b[2].cbBuffer != 1)
        return SEC_E_INVALID_TOKEN;
    char* header = static_cast<char*>(b[0].pvBuffer);
    header[0] = 'D';
    header[1] = 0;
    header[2] = static_cast<char>(b[1].cbBuffer);
    *static_cast<char*>(b[2].pvBuffer) = '$';
    return SEC_E_OK;
}

SECURITY_STATUS WINAPI Decrypt(PCtxtHandle context, PSecBufferDesc message, unsigned long, unsigned long*)
{
    if (!IsContext(context)) return SEC_E_INVALID_HANDLE;
    SecBuffer* b = message->pBuffers;
    if (message->cBuffers != 4 || b[0].BufferType != SECBUFFER_DATA) return SEC_E_INVALID_TOKEN;
    char* data = static_cast<char*>(b[0].pvBuffer);
    const size_t size = b[0].cbBuffer;
    const size_t used = RecordSize(data, size);
    if (used == 0) return SEC_E_INCOMPLETE_MESSAGE;
    if (data[used - 1] != '$') return SEC_E_MESSAGE_ALTERED;
    const char type = data[0];
    if (type == 'C') return SEC_I_CONTEXT_EXPIRED;
    if (type != 'D' && type != 'T' && type != 'K' && type != 'N' && type != 'B') return SEC_E_DECRYPT_FAILURE;
    b[0] = {3, SECBUFFER_STREAM_HEADER, data};
    b[1] = {type == 'D' ? static_cast<unsigned long>(used - 4) : 0, SECBUFFER_DATA, data + 3};
    b[2] = {1, SECBUFFER_STREAM_TRAILER, data + used - 1};
    if (type == 'D') {
        if (used < size) b[3] = {static_cast<unsigned long>(size - used), SECBUFFER_EXTRA, data + used};
        return SEC_E_OK;
    }
    // A handshake message: "decrypted" in place (lower case), and handed back, with whatever
    // followed it, for InitializeSecurityContextW.
    data[0] = static_cast<char>(type - 'A' + 'a');
    b[3] = {static_cast<unsigned long>(size), SECBUFFER_EXTRA, data};
    return SEC_I_RENEGOTIATE;
}

SECURITY_STATUS WINAPI FreeBuffer(void* buffer)
{
    delete[] static_cast<char*>(buffer);
    ++g.buffersFreed;
    return SEC_E_OK;
}

const TlsProvider kStandIn = {&AcquireCredentials,
                              &QueryCredentialsAttributes,
                              &FreeCredentials,
                              &InitializeContext,
                              &QueryContextAttributes,
                              &ApplyToken,
                              &DeleteContext,
                              &Encrypt,
                              &Decrypt,
                              &FreeBuffer};

// A connected pair over 127.0.0.1: the channel's end (non-blocking, as the agent's) and the server's.
struct Loopback {
    kzwin::UniqueSocket client;
    kzwin::UniqueSocket server;

    Loopback()
    {
        kzwin::UniqueSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener.get(), 1) != 0 ||
            getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        client.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        if (connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        server.reset(accept(listener.get(), nullptr, nullptr));
        u_long nonBlocking = 1;
        ioctlsocket(client.get(), FIONBIO, &nonBlocking);
    }

    void Send(const std::string& bytes)
    {
        ASSERT_EQ(send(server.get(), bytes.data(), static_cast<int>(bytes.size()), 0),
                  static_cast<int>(bytes.size()));
    }

    // Exactly count bytes from the client, or fewer when none come for 5 s.
    std::string Receive(size_t count)
    {
        std::string got;
        while (got.size() < count) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(server.get(), &set);
            timeval wait{5, 0};
            if (select(0, &set, nullptr, nullptr, &wait) != 1) break;
            char chunk[256];
            const int n =
                recv(server.get(), chunk, static_cast<int>(std::min(sizeof chunk, count - got.size())), 0);
            if (n <= 0) break;
            got.append(chunk, n);
        }
        return got;
    }

    bool ClientHasPending()
    {
        u_long pending = 0;
        return ioctlsocket(client.get(), FIONREAD, &pending) == 0 && pending > 0;
    }
};

struct Case {
    const char* name;
    std::string withFinished;         // written together with the server's last handshake record
    std::vector<std::string> writes;  // written one after the other once the session is open
    std::string delivered;            // everything SslRead delivers, in order
    std::string tokens;               // what the client sends the server after its hello
    const char* end;                  // "open", "closed", or the failure LastError names
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const std::string kTicket = Record('T', "ticket-bytes");

const Case kCases[] = {
    {"one ticket", "", {kTicket, Record('D', "{hello}")}, "{hello}", "", "open"},
    {"two tickets in one read", "", {kTicket + kTicket, Record('D', "{a}")}, "{a}", "", "open"},
    {"ticket between data in one read",
     "",
     {Record('D', "{before}") + kTicket + Record('D', "{after}")},
     "{before}{after}",
     "",
     "open"},
    {"tickets right after the handshake", kTicket + kTicket + Record('D', "{x}"), {}, "{x}", "", "open"},
    {"ticket split over two reads",
     "",
     {kTicket.substr(0, 5), kTicket.substr(5) + Record('D', "{z}")},
     "{z}",
     "",
     "open"},
    {"key update",
     "",
     {Record('D', "{1}") + Record('K') + Record('D', "{2}")},
     "{1}{2}",
     Record('k'),
     "open"},
    {"new handshake",
     "",
     {Record('N') + Record('F', "server.pem") + Record('D', "{again}")},
     "{again}",
     Record('r'),
     "open"},
    {"close", "", {Record('D', "{last}") + Record('C')}, "{last}", Record('c'), "closed"},
    {"undecryptable record",
     "",
     {Record('D', "{ok}") + Record('X')},
     "{ok}",
     "",
     "cannot decrypt received data (0x80090330)"},
    {"malformed ticket",
     "",
     {Record('D', "{ok}") + Record('B')},
     "{ok}",
     "",
     "post-handshake message rejected (0x80090326)"},
    // A new handshake is a new certificate: it must pass the same checks as the first.
    {"new handshake with an untrusted certificate",
     "",
     {Record('N') + Record('F', "stranger.pem") + Record('D', "{secret}")},
     "",
     Record('r'),
     "server certificate chain is not trusted"},
    // Valid and issued for the name, but not the server the session was opened with.
    {"new handshake with another valid certificate",
     "",
     {Record('N') + Record('F', "other.pem") + Record('D', "{secret}")},
     "",
     Record('r'),
     "new handshake presented another certificate"},
};

class TlsChannelStandIn : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite()
    {
        WSADATA wsa;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    }
    void SetUp() override { g = StandIn{}; }
};

TEST_P(TlsChannelStandIn, HandlesWhatTheServerSendsAfterTheHandshake)
{
    const Case& c = GetParam();
    Loopback net;
    ASSERT_NE(net.server.get(), INVALID_SOCKET);
    {
        TlsChannel channel(kStandIn);
        net.Send(Record('F', "server.pem") + c.withFinished);
        SOCKET s = net.client.get();
        ASSERT_TRUE(channel.SslConnect(s, L"localhost")) << channel.LastError();
        EXPECT_EQ(net.Receive(4), Record('h'));

        // Each write is read to its end (the socket has nothing left) before the next one.
        std::string delivered;
        int result = 0;
        const DWORD deadline = GetTickCount() + 10000;
        std::vector<std::string> writes = c.writes;
        if (writes.empty()) writes.push_back("");
        for (const std::string& w : writes) {
            if (!w.empty()) {
                net.Send(w);
                while (!net.ClientHasPending() && static_cast<LONG>(deadline - GetTickCount()) > 0) Sleep(1);
            }
            while (result >= 0 && static_cast<LONG>(deadline - GetTickCount()) > 0) {
                char byte;
                result = channel.SslRead(&byte, 1);  // one byte at a time, as the agent reads
                if (result == 1) delivered += byte;
                if (result == 0 && !net.ClientHasPending()) break;
            }
        }
        EXPECT_EQ(delivered, c.delivered);

        const std::string end = c.end;
        if (end == "open") {
            EXPECT_EQ(result, 0);
            EXPECT_STREQ(channel.LastError(), "");
            EXPECT_EQ(channel.SslWrite("{pong}", 6), 6);
            EXPECT_EQ(net.Receive(c.tokens.size() + 10), c.tokens + Record('D', "{pong}"));
            // The session's description (the agent logs it once) is still that of the handshake.
            EXPECT_STREQ(channel.SessionDescription(), "TLS 1.3, TLS_AES_256_GCM_SHA384 (0x1302)");
        } else if (end == "closed") {
            EXPECT_EQ(result, 0);
            EXPECT_STREQ(channel.LastError(), "");
            EXPECT_EQ(net.Receive(c.tokens.size()), c.tokens);
            char byte;
            EXPECT_EQ(channel.SslRead(&byte, 1), 0);  // ended in order: never a failure
            EXPECT_EQ(channel.SslWrite("{late}", 6), -1);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(channel.LastError(), end);
            EXPECT_EQ(net.Receive(c.tokens.size()), c.tokens);
            EXPECT_EQ(channel.SslWrite("{late}", 6), -1);
        }
    }
    // Everything the provider gave the channel went back to it.
    EXPECT_EQ(g.buffersFreed, g.buffersAllocated);
    EXPECT_EQ(g.contextsDeleted, 1);
    EXPECT_EQ(g.credentialsFreed, 1);
}

// A handshake that ends without protection or form the channel asked for is refused.
TEST_F(TlsChannelStandIn, RefusesASessionWithoutTheAttributesAskedFor)
{
    for (const unsigned long withheld : {ISC_RET_CONFIDENTIALITY, ISC_RET_REPLAY_DETECT,
                                         ISC_RET_SEQUENCE_DETECT, ISC_RET_STREAM, ISC_RET_ALLOCATED_MEMORY}) {
        g = StandIn{};
        g.withheldAttributes = withheld;
        Loopback net;
        ASSERT_NE(net.server.get(), INVALID_SOCKET);
        {
            TlsChannel channel(kStandIn);
            net.Send(Record('F', "server.pem"));
            SOCKET s = net.client.get();
            EXPECT_FALSE(channel.SslConnect(s, L"localhost")) << withheld;
            EXPECT_EQ(std::string(channel.LastError()).rfind("session lacks the protection asked for", 0), 0u)
                << channel.LastError();
        }
        EXPECT_EQ(g.buffersFreed, g.buffersAllocated);
        EXPECT_EQ(g.contextsDeleted, 1);
    }
}

// A server that asks for a client certificate the credentials do not hold gets an empty one: the
// provider says so once and goes on when called again with the same input. A provider that never
// goes on fails the handshake instead of holding it forever.
TEST_F(TlsChannelStandIn, GoesOnWithoutACertificateWhenTheServerAsksForOne)
{
    for (const int replies : {1, 2, 3}) {
        g = StandIn{};
        g.incompleteReplies = replies;
        Loopback net;
        ASSERT_NE(net.server.get(), INVALID_SOCKET);
        {
            TlsChannel channel(kStandIn);
            net.Send(Record('Q') + Record('F', "server.pem"));
            SOCKET s = net.client.get();
            const bool connected = channel.SslConnect(s, L"localhost");
            if (replies <= 2) {
                EXPECT_TRUE(connected) << replies << ": " << channel.LastError();
                EXPECT_EQ(net.Receive(8), Record('h') + Record('e'));
                EXPECT_EQ(g.incompleteSeen, replies);
            } else {
                EXPECT_FALSE(connected);
                EXPECT_STREQ(channel.LastError(), "handshake rejected (0x00090320)");
            }
        }
        EXPECT_EQ(g.buffersFreed, g.buffersAllocated);
        EXPECT_EQ(g.contextsDeleted, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsChannelStandIn, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

}  // namespace
