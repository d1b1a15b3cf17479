// One simulated agent against an in-process TLS peer: the hello, an answer to an escaped request,
// the reconnect after the peer drops it, and certificates that must be refused.
#include "AgentConnection.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <unistd.h>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CodePage.h"

namespace loadgen {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A self-signed ECDSA certificate for 127.0.0.1, written to a temporary PEM file.
struct TestCertificate {
    // Both paths are set by the constructor, and the destructor removes the files, so they can be
    // opened only while this object lives.
    std::string certFile;
    std::string keyFile;

    // The address goes into the subject alternative name as an IP entry. The common name is just
    // "test", so that entry alone ties the certificate to an address.
    explicit TestCertificate(const char* address)
    {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // The version field counts from zero: 2 means X.509 version 3, which the extensions below
        // need.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Validity starts a minute in the past, so a certificate used at once is already valid.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"),
                                   -1, -1, 0);
        // Issuer and subject are the same and the certificate's own key signs it, so the PEM file
        // can also serve as the agent's CA file.
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        const std::string san = std::string("IP:") + address;
        for (const auto& [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, san},
                                         {NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // The signature covers the names, the key and the extensions, so it has to come after all
        // of them are set.
        X509_sign(cert, key, EVP_sha256());
        char certTemplate[] = "/tmp/loadgen-cert-XXXXXX";
        char keyTemplate[] = "/tmp/loadgen-key-XXXXXX";
        // mkstemp creates the file and replaces the X characters in the array, so the template
        // holds the real path afterwards. The descriptor is closed at once because the file is
        // opened again by name below.
        close(mkstemp(certTemplate));
        close(mkstemp(keyTemplate));
        certFile = certTemplate;
        keyFile = keyTemplate;
        FILE* f = std::fopen(certFile.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        f = std::fopen(keyFile.c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    ~TestCertificate()
    {
        std::remove(certFile.c_str());
        std::remove(keyFile.c_str());
    }
};

// Accepts agents one after another; each session reads packets, can write one request, and can
// be dropped.
class Peer {
public:
    // Port 0 lets the system choose a free port, which endpoint() then reports. Certificate and
    // key are loaded before Accept builds the first stream from tls_.
    Peer(asio::io_context& io, const TestCertificate& cert)
        : io_(io),
          tls_(asio::ssl::context::tls_server),
          acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        tls_.use_certificate_chain_file(cert.certFile);
        tls_.use_private_key_file(cert.keyFile, asio::ssl::context::pem);
        Accept();
    }
    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

    // Called for each packet cut out by Read. It runs inside the read handler and may call Write
    // or Drop on the peer.
    std::function<void(Peer&, const agent::Packet&)> onPacket;
    // Counts completed handshakes and is raised before the session's first read, so a callback
    // sees 1 during the first session and 2 after one reconnect.
    int sessions = 0;
    int failedHandshakes = 0;

    // Needs a session, since stream_ is null until the first handshake succeeds. async_write does
    // not copy the bytes, so keep_ holds them as long as the peer lives. The unique_ptr keeps each
    // string at its address when the vector grows.
    void Write(const std::string& bytes)
    {
        asio::async_write(*stream_, asio::buffer(*keep_.emplace_back(std::make_unique<std::string>(bytes))),
                          [](auto, auto) {});
    }
    // Closes the socket beneath TLS without a TLS shutdown, so the agent sees the connection break
    // off.
    void Drop()
    {
        boost::system::error_code ignored;
        stream_->lowest_layer().close(ignored);
    }

private:
    // The handlers share ownership of the stream, so it lives through the handshake even though
    // stream_ does not point to it yet. The next accept is queued without waiting for that
    // handshake, and a failed handshake leaves the current session in place.
    void Accept()
    {
        auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(io_, tls_);
        acceptor_.async_accept(stream->lowest_layer(), [this, stream](boost::system::error_code ec) {
            if (ec) return;
            stream->async_handshake(asio::ssl::stream_base::server,
                                    [this, stream](boost::system::error_code ec) {
                                        if (ec) {
                                            ++failedHandshakes;
                                            return;
                                        }
                                        ++sessions;
                                        stream_ = stream;
                                        // A packet cut off by a drop must not be joined to the
                                        // first bytes of the new session.
                                        buffer_.clear();
                                        Read(stream);
                                    });
            Accept();
        });
    }
    void Read(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream)
    {
        stream->async_read_some(
            asio::buffer(chunk_), [this, stream](boost::system::error_code ec, std::size_t n) {
                if (ec) return;
                buffer_.append(chunk_, n);
                // What the agent sends ends at "}\n".
                for (std::size_t end; (end = buffer_.find("}\n")) != std::string::npos;) {
                    // The packet keeps its closing brace, while the erase below also takes the
                    // line feed: with the brace at index 40, 41 bytes are decoded and 42 removed.
                    const std::wstring text = CodePage().Decode(buffer_.substr(0, end + 1));
                    buffer_.erase(0, end + 2);
                    if (onPacket) onPacket(*this, agent::Packet::Parse(text));
                }
                // chunk_ and buffer_ are shared by the sessions, so a stream that has been
                // replaced stops reading here. After Drop the stream is still the current one; its
                // next read fails and ends the chain.
                if (stream == stream_) Read(stream);
            });
    }

    asio::io_context& io_;
    asio::ssl::context tls_;
    tcp::acceptor acceptor_;
    std::shared_ptr<asio::ssl::stream<tcp::socket>> stream_;
    std::vector<std::unique_ptr<std::string>> keep_;
    std::string buffer_;
    char chunk_[16384];
};

// Peer and agent share one io_context that runs just inside RunUntil, so the peer's callbacks and
// the test body take turns on one thread and need no locks.
class AgentConnectionTest : public ::testing::Test {
protected:
    AgentConnectionTest() : cert_("127.0.0.1"), peer_(io_, cert_) {}
    ~AgentConnectionTest() override
    {
        if (shared_.tls != nullptr) SSL_CTX_free(shared_.tls);
    }

    // An agent that trusts caFile, expects serverName in the certificate and reconnects after 1-3 ms.
    std::unique_ptr<AgentConnection> Agent(const std::string& caFile,
                                           const std::string& serverName = "127.0.0.1")
    {
        shared_.endpoint = peer_.endpoint();
        // Short waits let several refused attempts fit into the 10 s that RunUntil allows.
        shared_.options.reconnectScale = 0.0001;
        shared_.serverName = serverName;
        shared_.serverNameIsAddress = true;
        shared_.tls = SSL_CTX_new(TLS_client_method());
        // Without SSL_VERIFY_PEER an OpenSSL client would go on with the handshake despite a
        // certificate that fails verification.
        SSL_CTX_set_verify(shared_.tls, SSL_VERIFY_PEER, nullptr);
        // The write modes allow SSL_write to report part of the data as written and allow a retry
        // from a buffer at another address. Releasing buffers saves memory on idle connections.
        SSL_CTX_set_mode(shared_.tls, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                          SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        EXPECT_EQ(SSL_CTX_load_verify_locations(shared_.tls, caFile.c_str(), nullptr), 1);
        shared_.start = std::chrono::steady_clock::now();
        auto agent =
            std::make_unique<AgentConnection>(io_, shared_, SimAgent(L"SIM-00001", L"10.0.0.3", 1), 1);
        agent->Start(std::chrono::milliseconds(0));
        return agent;
    }
    // Runs the loop until done() or 10 s.
    bool RunUntil(const std::function<bool()>& done)
    {
        // The condition is tested between slices of 10 ms. The peer's pending accept keeps the
        // context supplied with work; without any it would stop, and later run_for calls would
        // return at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            io_.run_for(std::chrono::milliseconds(10));
        return done();
    }

    // The order matters: peer_ is constructed from io_ and cert_, so both must be declared before
    // it.
    asio::io_context io_;
    TestCertificate cert_;
    Peer peer_;
    Shared shared_;
};

// The first hello triggers the request, the answer triggers the drop, and the second hello ends
// the wait. Session 2 gets no request, which is why one answer and one disconnect are expected
// against two handshakes.
TEST_F(AgentConnectionTest, HelloAnswersThroughTlsAndReconnectsAfterADrop)
{
    std::vector<std::int64_t> hellos;  // session number of each hello
    std::wstring scanUuid;
    peer_.onPacket = [&](Peer& peer, const agent::Packet& p) {
        std::wstring value;
        // Heartbeats are type 0 as well; the IpAddress key marks a hello.
        if (p.GetInt64(L"PacketType") == 0 && p.GetString(L"IpAddress", value)) {
            hellos.push_back(peer.sessions);
            // A brace inside a value travels escaped; the agent reads it unescaped.
            if (peer.sessions == 1) peer.Write(R"({"PacketType": "13", "ScanUuid": "t\}1"})");
        }
        if (p.GetInt64(L"PacketType") == 13) {
            (void)p.GetString(L"ScanUuid", scanUuid);
            peer.Drop();
        }
    };
    auto agent = Agent(cert_.certFile);
    ASSERT_TRUE(RunUntil([&] { return hellos.size() == 2; }));
    EXPECT_EQ(hellos, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(scanUuid, L"t}1");
    EXPECT_EQ(shared_.stats.handshakesOk.load(), 2u);
    EXPECT_EQ(shared_.stats.disconnects.load(), 1u);
    EXPECT_EQ(shared_.stats.requestsAnswered.load(), 1u);
    agent->Shutdown();
}

TEST_F(AgentConnectionTest, ACertificateNotFromTheGivenAuthorityIsRefused)
{
    TestCertificate other("127.0.0.1");
    auto agent = Agent(other.certFile);
    ASSERT_TRUE(RunUntil([&] { return shared_.stats.handshakesFailed.load() >= 2; }));
    EXPECT_EQ(shared_.stats.handshakesOk.load(), 0u);
    EXPECT_EQ(peer_.sessions, 0);
    agent->Shutdown();
}

TEST_F(AgentConnectionTest, ACertificateForAnotherAddressIsRefused)
{
    auto agent = Agent(cert_.certFile, "127.0.0.2");
    ASSERT_TRUE(RunUntil([&] { return shared_.stats.handshakesFailed.load() >= 2; }));
    EXPECT_EQ(shared_.stats.handshakesOk.load(), 0u);
    EXPECT_EQ(peer_.sessions, 0);
    agent->Shutdown();
}

}  // namespace
}  // namespace loadgen
