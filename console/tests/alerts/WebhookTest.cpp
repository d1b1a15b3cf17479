#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "TestHttpServer.h"
#include "console/Webhook.h"

namespace console {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct UrlCase {
    const char* url;
    bool valid;
    const char* host = "";
    const char* port = "";
    const char* target = "";
    const char* hostHeader = "";
};

TEST(WebhookUrl, OnlyUsableHttpAndHttpsAddressesPass)
{
    const UrlCase cases[] = {
        {"http://example.com", true, "example.com", "80", "/", "example.com"},
        {"HTTPS://Hooks.Example.com:8443/a/b?x=1&y=2#frag", true, "Hooks.Example.com", "8443", "/a/b?x=1&y=2",
         "Hooks.Example.com:8443"},
        {"https://example.com:443?q", true, "example.com", "443", "/?q", "example.com"},
        {"http://[::1]:9000/p", true, "::1", "9000", "/p", "[::1]:9000"},
        {"http://10.0.0.5/hook", true, "10.0.0.5", "80", "/hook", "10.0.0.5"},
        {"ftp://example.com/x", false},
        {"javascript:alert(1)", false},
        {"example.com/hook", false},
        {"http://", false},
        {"http:///path", false},
        {"http://user:pass@example.com/", false},
        {"http://example.com:0/", false},
        {"http://example.com:65536/", false},
        {"http://example.com:8o/", false},
        {"http://example.com:/", false},
        {"http://exa mple.com/", false},
        {"http://example.com/a\nb", false},
        {"http://[::1/", false},
        {"http://[zz::1]/", false},
        {"http://exa<mple.com/", false},
    };
    for (const auto& c : cases) {
        std::string why;
        const auto parsed = ParseWebhookUrl(c.url, why);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.url;
        EXPECT_EQ(ValidWebhookUrl(c.url, why), c.valid) << c.url;
        if (!c.valid) {
            EXPECT_FALSE(why.empty()) << c.url;
            continue;
        }
        ASSERT_TRUE(parsed) << c.url;
        EXPECT_EQ(parsed->host, c.host) << c.url;
        EXPECT_EQ(parsed->port, c.port) << c.url;
        EXPECT_EQ(parsed->target, c.target) << c.url;
        EXPECT_EQ(parsed->hostHeader, c.hostHeader) << c.url;
    }
    std::string why;
    EXPECT_TRUE(ValidWebhookUrl("", why)) << "empty: the rule has no webhook";
    EXPECT_FALSE(ValidWebhookUrl("http://example.com/" + std::string(3000, 'a'), why));
    EXPECT_TRUE(ParseWebhookUrl("https://a.example/", why)->tls);
    EXPECT_FALSE(ParseWebhookUrl("http://a.example/", why)->tls);
}

TEST(WebhookUrl, LogFormHasNoQueryOrCredentials)
{
    EXPECT_EQ(WebhookUrlForLog("https://h.example/path?token=secret#x"), "https://h.example/path");
    EXPECT_EQ(WebhookUrlForLog("http://bob:pw@h.example:81/p?k=v"), "http://h.example:81/p");
    EXPECT_EQ(WebhookUrlForLog("http://h.example/a\nb"), "http://h.example/a?b");
}

TEST(WebhookAddress, OwnHostLinkAndGroupAddressesAreRefusedPrivateOnesBySetting)
{
    struct Case {
        const char* address;
        bool refused;        // with private ranges allowed (the default)
        bool refusedStrict;  // with them refused
    } cases[] = {
        {"0.0.0.0", true, true},
        {"0.1.2.3", true, true},
        {"127.0.0.1", true, true},
        {"127.255.0.9", true, true},
        {"169.254.169.254", true, true},
        {"224.0.0.1", true, true},
        {"239.255.255.250", true, true},
        {"240.0.0.1", true, true},
        {"255.255.255.255", true, true},
        {"::", true, true},
        {"::1", true, true},
        {"fe80::1", true, true},
        {"febf::1", true, true},
        {"ff02::1", true, true},
        {"ff05::2", true, true},
        {"::ffff:127.0.0.1", true, true},
        {"::ffff:169.254.1.1", true, true},
        {"::127.0.0.1", true, true},
        {"64:ff9b::7f00:1", true, true},
        {"::ffff:0.0.0.0", true, true},
        {"10.1.2.3", false, true},
        {"172.16.0.1", false, true},
        {"172.31.255.255", false, true},
        {"192.168.1.10", false, true},
        {"100.64.0.1", false, true},
        {"fd00::2", false, true},
        {"fc00::1", false, true},
        {"::ffff:10.0.0.1", false, true},
        {"172.32.0.1", false, false},
        {"8.8.8.8", false, false},
        {"192.0.2.2", false, false},
        {"2001:db8::1", false, false},
        {"::ffff:8.8.8.8", false, false},
        {"169.253.0.1", false, false},
    };
    WebhookPolicy open, strict;
    strict.allowPrivate = false;
    for (const auto& c : cases) {
        const auto address = boost::asio::ip::make_address(c.address);
        EXPECT_EQ(RefusedWebhookAddress(address, open).has_value(), c.refused) << c.address;
        EXPECT_EQ(RefusedWebhookAddress(address, strict).has_value(), c.refusedStrict) << c.address;
    }
    EXPECT_EQ(RefusedWebhookAddress(boost::asio::ip::make_address("127.0.0.1"), open), "a loopback address");
}

TEST(WebhookAddress, ARuleAimedAtThisHostIsRefusedByNameAndByNumber)
{
    const char* refused[] = {
        "http://localhost/hook",
        "http://LocalHost.:8080/hook",
        "http://api.localhost/",
        "http://127.0.0.1:9/",
        "http://127.1/",
        "http://2130706433/",
        "http://0x7f.0.0.1/",
        "http://0177.0.0.1/",
        "http://0/",
        "http://0.0.0.0:8443/",
        "http://[::1]:8443/",
        "http://[::]/",
        "http://[::ffff:127.0.0.1]/",
        "http://[::ffff:7f00:1]/",
        "https://169.254.169.254/latest",
        "http://[fe80::1]/",
        "http://224.0.0.251/",
        "http://[ff02::1]/",
        "http://255.255.255.255/",
    };
    WebhookPolicy policy;
    for (const char* url : refused) {
        std::string why;
        EXPECT_FALSE(CheckWebhookUrl(url, policy, why)) << url;
        EXPECT_FALSE(why.empty()) << url;
    }
    const char* allowed[] = {"",
                             "http://10.0.0.5/hook",
                             "https://192.168.1.10:8443/x",
                             "http://[fd00::5]/",
                             "https://8.8.8.8/",
                             "https://hooks.invalid/abc?token=1"};
    for (const char* url : allowed) {
        std::string why;
        EXPECT_TRUE(CheckWebhookUrl(url, policy, why)) << url << ": " << why;
    }
    WebhookPolicy strict;
    strict.allowPrivate = false;
    std::string why;
    EXPECT_FALSE(CheckWebhookUrl("http://10.0.0.5/hook", strict, why));
    EXPECT_THAT(why, HasSubstr("private"));
    EXPECT_FALSE(CheckWebhookUrl("http://[fd00::5]/", strict, why));
    EXPECT_TRUE(CheckWebhookUrl("https://8.8.8.8/", strict, why));
}

TEST(WebhookUrl, AuditFormIsSchemeHostAndPortOnly)
{
    EXPECT_EQ(WebhookUrlForAudit("https://hooks.example/services/T0/B1/s3cret?token=x"),
              "https://hooks.example");
    EXPECT_EQ(WebhookUrlForAudit("http://[fd00::5]:9000/p?k=v"), "http://[fd00::5]:9000");
    EXPECT_EQ(WebhookUrlForAudit(""), "");
}

class WebhookSenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override
    {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    static WebhookSender::Options Fast()
    {
        WebhookSender::Options o;
        o.timeout = 2000ms;
        o.retries = 2;
        o.firstPause = 100ms;
        return o;
    }
    static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        boost::asio::make_work_guard(io_)};
    std::thread thread_;
};

TEST_F(WebhookSenderTest, FailingEndpointIsRetriedWithGrowingPausesAndLoggedOnce)
{
    REQUIRE_RECEIVER_ADDRESS();
    test::TestHttpServer server(500);
    WebhookSender sender(io_, Fast());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(sender.Post(server.Url("/hook?token=secret"), R"({"event":"opened"})"));
    const bool ended = WaitUntil([&] { return sender.GetStats().failed == 1; });
    std::this_thread::sleep_for(300ms);  // no further attempt comes after the last
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);

    // The server may record the last request a moment after the sender has given up on it.
    const auto seen = server.WaitFor(3, 10s);
    ASSERT_EQ(seen.size(), 3u) << "the first attempt and two retries";
    EXPECT_EQ(sender.GetStats().attempts, 3u);
    EXPECT_EQ(sender.GetStats().delivered, 0u);
    for (const auto& request : seen) EXPECT_EQ(request.body, R"({"event":"opened"})");
    EXPECT_GE(seen[1].at - seen[0].at, 100ms);
    EXPECT_GE(seen[2].at - seen[1].at, 200ms);

    const std::string shown = "POST to " + server.Url("/hook") + " failed";
    const auto first = log.find(shown);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(shown, first + 1), std::string::npos) << "one line per call: " << log;
    EXPECT_THAT(log, HasSubstr("after 3 attempts: answered HTTP 500"));
    EXPECT_THAT(log, Not(HasSubstr("secret")));
}

TEST_F(WebhookSenderTest, RetryStopsAtTheFirstSuccess)
{
    REQUIRE_RECEIVER_ADDRESS();
    test::TestHttpServer server(503);
    WebhookSender sender(io_, Fast());
    ASSERT_TRUE(sender.Post(server.Url("/"), "{}"));
    ASSERT_EQ(server.WaitFor(1, 10s).size(), 1u);
    server.SetStatus(204);
    ASSERT_TRUE(WaitUntil([&] { return sender.GetStats().delivered == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.SeenNow().size(), 2u);
    EXPECT_EQ(sender.GetStats().failed, 0u);
}

TEST_F(WebhookSenderTest, HangingEndpointTimesOutWithoutBlockingTheCaller)
{
    REQUIRE_RECEIVER_ADDRESS();
    test::TestHttpServer server(0);
    auto options = Fast();
    options.timeout = 1500ms;
    options.retries = 1;
    options.firstPause = 50ms;
    WebhookSender sender(io_, options);
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sender.Post(server.Url("/hang"), "{}"));
    // A sender that waited for the answer would take at least the timeout here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    const bool ended = WaitUntil([&] { return sender.GetStats().failed == 1; }, 30s);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(sender.GetStats().attempts, 2u);
    EXPECT_EQ(sender.GetStats().delivered, 0u);
    EXPECT_THAT(log, HasSubstr("timed out"));
}

TEST_F(WebhookSenderTest, FullQueueDropsAndShutdownDoesNotWaitForTheNetwork)
{
    REQUIRE_RECEIVER_ADDRESS();
    test::TestHttpServer server(0);
    auto options = Fast();
    options.timeout = 20000ms;
    options.maxQueued = 2;
    options.maxActive = 1;
    auto sender = std::make_unique<WebhookSender>(io_, options);
    EXPECT_TRUE(sender->Post(server.Url("/a"), "{}"));
    EXPECT_TRUE(sender->Post(server.Url("/b"), "{}"));
    EXPECT_FALSE(sender->Post(server.Url("/c"), "{}"));
    EXPECT_FALSE(sender->Post("ftp://example.com/", "{}"));
    EXPECT_EQ(sender->GetStats().dropped, 2u);
    ASSERT_EQ(server.WaitFor(1, 10s).size(), 1u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.SeenNow().size(), 1u) << "one call at a time";

    const auto start = std::chrono::steady_clock::now();
    sender.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(WebhookSenderTest, ACallToThisHostIsRefusedAtCallTimeWithoutConnecting)
{
    // A rule saved before the check, or a name that resolves elsewhere now: the addresses are
    // checked when the call is made, and nothing connects.
    test::TestHttpServer server(200, "", "", "127.0.0.1");
    WebhookSender sender(io_, Fast());
    ::testing::internal::CaptureStderr();
    const std::string port = std::to_string(server.Port());
    ASSERT_TRUE(sender.Post("http://127.0.0.1:" + port + "/hook?token=secret", "{}"));
    ASSERT_TRUE(sender.Post("http://localhost:" + port + "/hook", "{}"));
    ASSERT_TRUE(sender.Post("http://2130706433:" + port + "/hook", "{}"));
    const bool ended = WaitUntil([&] { return sender.GetStats().refused == 3; });
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << log;
    EXPECT_EQ(sender.GetStats().attempts, 3u) << "one attempt each, no retry";
    EXPECT_EQ(sender.GetStats().delivered, 0u);
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_THAT(log,
                HasSubstr("not calling http://127.0.0.1:" + port + "/hook: the host resolves to a loopback"));
    EXPECT_THAT(log, Not(HasSubstr("secret")));
}

// A self-signed certificate (its own authority) for an address or a name, written as PEM.
class TlsFiles {
public:
    explicit TlsFiles(const std::string& subjectAltName)
    {
        char pattern[] = "/tmp/console-webhook-XXXXXX";
        folder_ = mkdtemp(pattern);
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("test hook"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair<int, const char*>{NID_subject_alt_name, subjectAltName.c_str()},
                                  {NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
        FILE* f = std::fopen(Cert().c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        f = std::fopen(Key().c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    ~TlsFiles() { std::filesystem::remove_all(folder_); }
    std::string Cert() const { return folder_ + "/hook.crt"; }
    std::string Key() const { return folder_ + "/hook.key"; }

private:
    std::string folder_;
};

TEST_F(WebhookSenderTest, HttpsChecksTheCertificateAndTheHost)
{
    REQUIRE_RECEIVER_ADDRESS();
    const std::string own = "IP:" + *test::ReceiverAddress();
    struct Case {
        const char* name;
        std::string subjectAltName;
        bool trusted;
        bool delivered;
    } cases[] = {
        {"trusted, address matches", own, true, true},
        {"unknown authority", own, false, false},
        {"trusted, made for another host", "DNS:elsewhere.example", true, false},
    };
    for (const auto& c : cases) {
        TlsFiles files(c.subjectAltName);
        test::TestHttpServer server(200, files.Cert(), files.Key());
        auto options = Fast();
        options.retries = 0;
        if (c.trusted) options.extraCaFile = files.Cert();
        WebhookSender sender(io_, options);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(sender.Post(server.Url("/secure"), R"({"event":"closed"})")) << c.name;
        const bool ended =
            WaitUntil([&] { return sender.GetStats().delivered + sender.GetStats().failed == 1; });
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended) << c.name;
        EXPECT_EQ(sender.GetStats().delivered, c.delivered ? 1u : 0u) << c.name << log;
        EXPECT_EQ(server.SeenNow().size(), c.delivered ? 1u : 0u) << c.name;
        if (c.delivered) {
            EXPECT_EQ(server.SeenNow()[0].body, R"({"event":"closed"})");
        } else {
            EXPECT_THAT(log, HasSubstr("TLS handshake failed")) << c.name;
        }
    }
}

}  // namespace
}  // namespace console
