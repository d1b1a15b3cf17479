// The API over real HTTPS on a loopback port, with a temporary SQLite store: every route's
// authentication and role checks (driven by the route table, so a new route cannot escape), the
// CSRF header, the login rate limit, API keys, hostile input, and the main routes' behaviour.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "console/ActionService.h"
#include "console/AlertEngine.h"
#include "console/ApiServer.h"
#include "console/Auth.h"
#include "console/Clock.h"
#include "console/Config.h"
#include "console/DeviceHub.h"
#include "console/EventBus.h"

namespace console {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;

// AddUser gives each user it makes this password, and Login uses it when no other is passed. A
// test that changes a password has to pass the new one to Login itself.
const char* const kPassword = "correct horse battery";

// A throwaway P-256 certificate for the server, in PEM.
struct TestCertificate {
    // Both are PEM text. The server loads the pair; the client loads the certificate alone, as the
    // one authority it trusts.
    std::string cert, key;
    // Builds a P-256 key, fills in a certificate around its public half, signs it with the private
    // half and keeps both as PEM text. The OpenSSL objects live only inside this constructor.
    TestCertificate()
    {
        EVP_PKEY* pkey = EVP_EC_gen("P-256");
        X509* x = X509_new();
        // X.509 counts versions from zero, so 2 stands for version 3.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        // Validity starts a minute in the past, so the handshakes that follow at once do not meet
        // a certificate that is not yet valid. It ends 86400 seconds, one day, from now.
        X509_gmtime_adj(X509_getm_notBefore(x), -60);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, pkey);
        // This pointer belongs to the certificate: the entry added through it changes the
        // certificate directly, and it must not be freed separately.
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // With the issuer equal to the subject and the signature made by its own key, the
        // certificate is self-signed, so the client needs no other certificate to verify it.
        X509_set_issuer_name(x, name);
        // The signature covers the fields set above, so signing has to come last; a change after
        // it would make verification fail.
        X509_sign(x, pkey, EVP_sha256());
        // Runs one of OpenSSL's PEM writers into a memory buffer and returns the text, so the
        // certificate and the key share the same buffer handling.
        auto pem = [](auto write) {
            BIO* bio = BIO_new(BIO_s_mem());
            write(bio);
            char* data = nullptr;
            // The data pointer leads into the BIO's own memory. The string therefore copies it
            // before BIO_free releases it.
            const long size = BIO_get_mem_data(bio, &data);
            std::string out(data, static_cast<std::size_t>(size));
            BIO_free(bio);
            return out;
        };
        cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
        // No cipher and no passphrase: the key is written unencrypted, so the server context can
        // load it without a password callback.
        key = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr); });
        X509_free(x);
        EVP_PKEY_free(pkey);
    }
};

// One answer in three forms: body is the parsed JSON, text the bytes as received, raw the whole
// response for its headers. When the text is not JSON, as with /metrics, body is a discarded value
// and is_object() is false.
struct Reply {
    int status = 0;
    json body;
    std::string text;
    http::response<http::string_body> raw;
};

// Credentials for a request: a session (cookie and CSRF token) or an API key.
struct Credential {
    // Tests fill this struct by position as cookie, csrf, bearer, apiKey; {"", "", secret, ""} is
    // a bearer key. Reordering the fields would silently send credentials in the wrong header. The
    // cookie is the bare name=value pair, without attributes.
    std::string cookie;
    std::string csrf;
    // The bare key; SendVia puts "Bearer " in front of it.
    std::string bearer;
    std::string apiKey;
};

// Gives each test its own folder, SQLite store, three users and running server. The server's
// network work runs on thread_, while the test acts as a blocking client from its own thread, and
// can also look into store_ directly to check what a request really changed.
class ApiServerTest : public ::testing::Test {
protected:
    // Runs once for the whole suite. Argon2id is slow by design, so hashing the password once
    // instead of for every user of every test keeps the suite quick.
    static void SetUpTestSuite()
    {
        certificate_ = new TestCertificate();
        passwordHash_ = new std::string(HashPassword(kPassword));
    }
    static void TearDownTestSuite()
    {
        delete certificate_;
        delete passwordHash_;
    }

    void SetUp() override
    {
        // The process id and eight random hex digits keep test runs going on at the same time from
        // sharing a database.
        folder_ = std::filesystem::temp_directory_path() /
                  ("console-api-test-" + std::to_string(::getpid()) + "-" + RandomHex(4));
        std::filesystem::create_directories(folder_);
        config_.folder = folder_.string();
        config_.httpAddress = "127.0.0.1";
        // Port 0 takes whatever port is free; requests then ask server_->Port() for the real one.
        config_.httpPort = 0;
        // The login limit tests count on this 3: three failures from one address for one account
        // are answered normally and the fourth attempt gets 429.
        config_.loginAttemptsPerMinute = 3;
        std::string error;
        store_ = Store::Open("sqlite:" + (folder_ / "console.db").string(), folder_.string(), error);
        ASSERT_TRUE(store_) << error;
        // These three users are the baseline for tests that count users: 3 when nothing was added,
        // 4 after one creation.
        admin_ = AddUser("admin", Role::kAdministrator);
        operator_ = AddUser("oper", Role::kOperator);
        viewer_ = AddUser("viewer", Role::kViewer);

        serverTls_.use_certificate(asio::buffer(certificate_->cert), asio::ssl::context::pem);
        serverTls_.use_private_key(asio::buffer(certificate_->key), asio::ssl::context::pem);
        // The client trusts this one certificate, and verify_peer makes the handshake fail for a
        // server that presents another.
        clientTls_.add_certificate_authority(asio::buffer(certificate_->cert));
        clientTls_.set_verify_mode(asio::ssl::verify_peer);

        // Built from the bottom up, because each object is handed references to the ones before
        // it. TearDown takes them apart in the opposite order.
        actions_ = std::make_unique<ActionService>(*store_, events_, 300, 24);
        alerts_ = std::make_unique<AlertEngine>(io_, *store_, events_, config_);
        hub_ = std::make_unique<DeviceHub>(config_, *store_, events_, *actions_, alerts_.get());
        server_ = std::make_unique<ApiServer>(io_, serverTls_, config_, *store_, *hub_, *actions_, *alerts_,
                                              events_);
        // Start comes before Port() is read: with a configured port of 0 the real number exists
        // only once the server listens.
        ASSERT_TRUE(server_->Start(error)) << error;
        ASSERT_NE(server_->Port(), 0);
        // One thread serves the network side. The work_ guard keeps run() from returning whenever
        // there is nothing to do.
        thread_ = std::thread([this] { io_.run(); });
    }

    // The order matters. The server stops while io_ still runs, then the loop is stopped and its
    // thread joined, and only then are the objects destroyed, users before what they use. The
    // folder goes last, once the store is closed.
    void TearDown() override
    {
        // GoogleTest calls TearDown even when an assertion in SetUp failed, so the server may not
        // exist yet; the same holds for the joinable check on the thread.
        if (server_) server_->Stop();
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
        server_.reset();
        hub_.reset();
        alerts_.reset();
        actions_.reset();
        store_.reset();
        std::error_code ec;
        // With the error_code form a folder that cannot be removed is ignored instead of throwing
        // out of TearDown.
        std::filesystem::remove_all(folder_, ec);
    }

    // Writes the user straight to the store, past the API and its checks, and returns the stored
    // copy with the id the tests need. If creation fails, the test is marked failed and the
    // unsaved user is returned.
    User AddUser(const std::string& name, Role role)
    {
        User user;
        user.name = name;
        user.role = role;
        user.passwordHash = *passwordHash_;
        user.createdAt = NowMs();
        auto created = store_->CreateUser(user);
        EXPECT_TRUE(created);
        return created.value_or(user);
    }

    // Sends from the default loopback address to the fixture's server. With the defaults it is a
    // request without credentials and without a body.
    Reply Send(const std::string& method, const std::string& target, const Credential& who = {},
               const std::string& body = "", const std::string& contentType = "application/json")
    {
        return SendVia({}, method, target, who, body, contentType);
    }

    // Where a request goes from: a source address in 127/8 (loopback has all of it) and a server
    // other than the fixture's.
    struct Route {
        // Each source address counts as a different client for the server's login limit, which
        // lets one machine play several callers.
        std::string source = "127.0.0.1";
        // 0 means the fixture's own server; a test that starts a second server puts that server's
        // port here.
        unsigned short port = 0;
    };
    // Sends one request over a fresh TLS connection and waits for the answer. It has its own
    // io_context and keeps its state in locals, so several threads may call it at once. Connect,
    // handshake, write and read errors are thrown, not returned as a Reply.
    Reply SendVia(const Route& via, const std::string& method, const std::string& target,
                  const Credential& who = {}, const std::string& body = "",
                  const std::string& contentType = "application/json")
    {
        asio::io_context io;
        beast::ssl_stream<beast::tcp_stream> stream(io, clientTls_);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        auto& socket = beast::get_lowest_layer(stream).socket();
        // The socket is opened and bound by hand before connecting, because an unbound one would
        // get its source address from the system. Port 0 in the bind leaves the choice of source
        // port to the system.
        socket.open(asio::ip::tcp::v4());
        socket.bind({asio::ip::make_address(via.source), 0});
        beast::get_lowest_layer(stream).connect(
            {asio::ip::make_address("127.0.0.1"), via.port != 0 ? via.port : server_->Port()});
        stream.handshake(asio::ssl::stream_base::client);
        http::request<http::string_body> req{http::string_to_verb(method), target, 11};
        req.set(http::field::host, "localhost");
        if (!who.cookie.empty()) req.set(http::field::cookie, who.cookie);
        if (!who.csrf.empty()) req.set("X-CSRF-Token", who.csrf);
        if (!who.bearer.empty()) req.set(http::field::authorization, "Bearer " + who.bearer);
        if (!who.apiKey.empty()) req.set("X-API-Key", who.apiKey);
        // Content-Type goes out only with a body, so a POST without one, such as admitting a
        // single device, carries neither.
        if (!body.empty()) {
            req.set(http::field::content_type, contentType);
            req.body() = body;
        }
        // This sets Content-Length from the real body. It has to run before the announced length
        // below, which would otherwise be overwritten.
        req.prepare_payload();
        if (announcedLength_ != 0) {
            // Only the header, announcing a body the server must refuse without reading it.
            req.content_length(announcedLength_);
            // Only the header is serialized, so the server sees a length but gets no body bytes.
            // It has to answer from the header alone, or the read below would wait for a reply
            // that does not come.
            http::request_serializer<http::string_body> serializer(req);
            http::write_header(stream, serializer);
        } else {
            http::write(stream, req);
        }
        beast::flat_buffer buffer;
        Reply reply;
        http::response_parser<http::string_body> parser;
        // Beast limits a response body to 8 MB by default; this raises the limit to 64 MB so that
        // a long answer does not fail in the client.
        parser.body_limit(64 * 1024 * 1024);
        http::read(stream, buffer, parser);
        reply.raw = parser.release();
        reply.status = reply.raw.result_int();
        reply.text = reply.raw.body();
        // The last argument turns exceptions off, so text that is not JSON gives a discarded value
        // and the test can still check the status and the text.
        reply.body = json::parse(reply.text, nullptr, false);
        // The reply is already complete here, so an error while closing TLS does not affect it and
        // is dropped.
        beast::error_code ec;
        stream.shutdown(ec);
        return reply;
    }

    // Takes the body as JSON and sends its dump. An empty object still becomes the two bytes "{}",
    // so such a request does carry a body and a Content-Type.
    Reply Send(const std::string& method, const std::string& target, const Credential& who, const json& body)
    {
        return Send(method, target, who, body.dump());
    }
    Reply SendVia(const Route& via, const std::string& method, const std::string& target,
                  const Credential& who, const json& body)
    {
        return SendVia(via, method, target, who, body.dump());
    }

    // Logs in through the fixture's server and returns what later requests need. A status other
    // than 200 marks the test failed but does not stop it; the caller then gets a credential with
    // empty parts. The code is sent only when given.
    Credential Login(const std::string& name, const std::string& password = kPassword,
                     const std::string& code = "")
    {
        json body{{"name", name}, {"password", password}};
        if (!code.empty()) body["code"] = code;
        Reply reply = Send("POST", "/api/v1/session", {}, body);
        EXPECT_EQ(reply.status, 200) << reply.text;
        Credential who;
        // Only the part before the first semicolon goes back to the server: from "name=value;
        // HttpOnly" it keeps "name=value". Without the header the result is empty.
        const std::string setCookie(reply.raw[http::field::set_cookie]);
        who.cookie = setCookie.substr(0, setCookie.find(';'));
        if (reply.body.is_object() && reply.body.contains("csrf"))
            who.csrf = reply.body["csrf"].get<std::string>();
        return who;
    }

    // The route's pattern with every {id} replaced.
    static std::string Concrete(const RouteInfo& route, std::int64_t id = 1)
    {
        // "/api/v1/devices/{id}" with id 7 becomes "/api/v1/devices/7". The 4 is the length of
        // "{id}"; the loop ends because digits never form a new placeholder.
        std::string path = route.pattern;
        for (auto at = path.find("{id}"); at != std::string::npos; at = path.find("{id}"))
            path.replace(at, 4, std::to_string(id));
        return path;
    }

    // Puts the device in the store directly, as if it had reported in, and returns its id. No
    // agent is connected, so it counts as offline.
    std::int64_t AddDevice(const std::string& name, Admission admission = Admission::kAdmitted)
    {
        return store_->UpsertDevice(name, admission, NowMs()).id;
    }

    // Shared by the tests of the suite; made in SetUpTestSuite and freed in TearDownTestSuite.
    static TestCertificate* certificate_;
    static std::string* passwordHash_;
    // When not 0, SendVia sends only the header and claims this body length. A test that sets it
    // must put it back to 0, or its later requests lose their bodies.
    std::uint64_t announcedLength_ = 0;
    std::filesystem::path folder_;
    // The server and its services are given this object by reference, so it must outlive them. One
    // test changes webhookAllowPrivate while the server runs and expects the next request to
    // follow the new value.
    Config config_;
    std::unique_ptr<Store> store_;
    User admin_, operator_, viewer_;
    // Declared before the objects that use it, so that it is destroyed after them.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    asio::ssl::context serverTls_{asio::ssl::context::tls_server};
    asio::ssl::context clientTls_{asio::ssl::context::tls_client};
    EventBus events_;
    std::unique_ptr<ActionService> actions_;
    std::unique_ptr<AlertEngine> alerts_;
    std::unique_ptr<DeviceHub> hub_;
    std::unique_ptr<ApiServer> server_;
    // Runs io_. It has to be joined before the fixture is destroyed, since destroying a joinable
    // std::thread ends the process.
    std::thread thread_;
};

// The page's live socket as a browser opens it (its own origin, the session cookie).
class LiveClient {
public:
    // Connects, does the TLS handshake and asks for the upgrade, all blocking. Nothing is read
    // yet: reading starts with the first EndsWithin and moves on only while that method runs.
    LiveClient(asio::ssl::context& tls, unsigned short port, const std::string& cookie) : ws_(io_, tls)
    {
        beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
        beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port});
        ws_.next_layer().handshake(asio::ssl::stream_base::client);
        // The deadline set above would otherwise stay on the connection and could end a later
        // read, which EndsWithin would mistake for the server ending the socket.
        beast::get_lowest_layer(ws_).expires_never();
        // Adds the session cookie and the origin to the upgrade request. The origin names the same
        // host as the handshake below, as it does for the console's own page. The cookie is
        // captured by value because the stream keeps the decorator.
        ws_.set_option(
            beast::websocket::stream_base::decorator([cookie](beast::websocket::request_type& req) {
                req.set(http::field::cookie, cookie);
                req.set(http::field::origin, "https://localhost");
            }));
        // With an error code a refused upgrade just leaves Open() false instead of throwing from
        // the constructor.
        beast::error_code ec;
        ws_.handshake("localhost", "/api/v1/live", ec);
        open_ = !ec;
    }
    bool Open() const { return open_; }
    // Reads until the server ends the socket (true) or the time is up (false).
    bool EndsWithin(std::chrono::milliseconds limit)
    {
        // An io_context that ran out of work counts as stopped, and a further run would return at
        // once without this.
        io_.restart();
        // Only the first call starts reading. A later call goes on with the read still pending,
        // since a stream allows one read at a time; a test may thus first check that a socket
        // stays open and later that it ends.
        if (!reading_) Read();
        // Returns before the limit when the socket ends, because the read chain then leaves no
        // work. The limit is used up only when the socket stays open.
        io_.run_for(limit);
        return ended_;
    }

private:
    // Each completed read starts the next, so the chain runs until a read fails.
    void Read()
    {
        reading_ = true;
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            // Any read error counts as the end, be it a proper close or a dropped connection.
            if (ec) {
                ended_ = true;
                return;
            }
            // Messages are thrown away; only the end of the socket matters here, and the buffer
            // must not grow with each of them.
            buffer_.consume(buffer_.size());
            Read();
        });
    }
    // Declared before ws_, which is constructed from it and must be destroyed first.
    asio::io_context io_;
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
    beast::flat_buffer buffer_;
    bool open_ = false, reading_ = false, ended_ = false;
};

TestCertificate* ApiServerTest::certificate_ = nullptr;
std::string* ApiServerTest::passwordHash_ = nullptr;

// Names a route by method and pattern, for example "GET /api/v1/devices/{id}". It keeps the
// placeholder, so the result can be compared with fixed lists.
std::string Key(const RouteInfo& r)
{
    return r.method + " " + r.pattern;
}

// Goes through the server's own route table, so a route added later is covered without a change
// here. Each protected route is called with four kinds of missing or made-up credentials and has
// to answer 401 with a JSON error.
TEST_F(ApiServerTest, EveryRouteRefusesACallerWithoutSessionOrKey)
{
    // Only the health checks and the login itself are open; anything else named here would be a
    // hole.
    std::set<std::string> open;
    // The open routes are compared as an exact set: one route too many fails the test, and so does
    // one missing.
    for (const auto& route : ApiServer::Routes())
        if (!route.authenticated) open.insert(Key(route));
    EXPECT_EQ(open, (std::set<std::string>{"GET /api/v1/health", "GET /api/v1/health/live",
                                           "GET /api/v1/health/ready", "POST /api/v1/session"}));

    // The forged values have the form of real ones, 32 random bytes as 64 hex digits with the
    // right cookie name or key prefix. They are therefore refused because nobody was given them,
    // not because they are malformed.
    const std::vector<std::pair<const char*, Credential>> strangers = {
        {"nothing", {}},
        {"forged cookie", {std::string(ApiServer::kSessionCookie) + "=" + RandomHex(32), "x", "", ""}},
        {"forged bearer", {"", "", "hxk_" + RandomHex(32), ""}},
        {"forged key header", {"", "", "", "hxk_" + RandomHex(32)}},
    };
    for (const auto& route : ApiServer::Routes()) {
        if (!route.authenticated) continue;
        for (const auto& [what, who] : strangers) {
            // Id 1 need not exist: the 401 must come before the route looks at its id or at the
            // body.
            Reply reply = Send(route.method, Concrete(route), who, json::object());
            EXPECT_EQ(reply.status, 401) << Key(route) << " with " << what << ": " << reply.text;
            EXPECT_TRUE(reply.body.is_object() && reply.body.contains("error")) << Key(route);
        }
    }
    EXPECT_EQ(Send("GET", "/api/v1/health").status, 200);
}

// Checks the role of each route from the table, then looks into the store to see that none of the
// refused calls had an effect.
TEST_F(ApiServerTest, ViewerAndOperatorAreRefusedAboveTheirRole)
{
    // A viewer may change only its own session and account.
    const std::set<std::string> selfService = {"POST /api/v1/session",
                                               "DELETE /api/v1/session",
                                               "PUT /api/v1/account/password",
                                               "POST /api/v1/account/totp",
                                               "POST /api/v1/account/totp/confirm",
                                               "DELETE /api/v1/account/totp"};
    for (const auto& route : ApiServer::Routes()) {
        // A route that changes something and is open to viewers must be in the list above. A new
        // one fails here until it is added on purpose.
        if (route.changes && route.minRole == Role::kViewer) {
            EXPECT_TRUE(selfService.count(Key(route))) << Key(route) << " lets a viewer change something";
        }
    }

    // The device starts out pending, so an admit call that slipped through would show in the check
    // at the end.
    const std::int64_t device = AddDevice("PC-1", Admission::kPending);
    const Credential viewer = Login("viewer");
    const Credential oper = Login("oper");
    // The administrator makes a key for the viewer through user_id, so that the role limits are
    // tested for keys as well as for sessions.
    Reply made =
        Send("POST", "/api/v1/api-keys", Login("admin"), json{{"name", "ro"}, {"user_id", viewer_.id}});
    ASSERT_EQ(made.status, 201) << made.text;
    const Credential viewerKey{"", "", made.body["key"].get<std::string>(), ""};

    std::size_t checked = 0;
    for (const auto& route : ApiServer::Routes()) {
        const std::string path = Concrete(route, device);
        if (route.minRole != Role::kViewer) {
            for (const auto* who : {&viewer, &viewerKey}) {
                // The body names the real device, so a bulk route that let the caller in would
                // find something to change.
                Reply reply =
                    Send(route.method, path, *who, json{{"ids", json::array({device})}, {"name", "x"}});
                EXPECT_EQ(reply.status, 403) << Key(route) << ": " << reply.text;
                ++checked;
            }
        }
        if (route.minRole == Role::kAdministrator) {
            Reply reply = Send(route.method, path, oper, json{{"name", "x"}});
            EXPECT_EQ(reply.status, 403) << Key(route) << " as operator: " << reply.text;
        }
    }
    // Guards against a test that checks nothing. Each restricted route adds two to the count, one
    // for the session and one for the key, so more than 20 means at least 11 such routes.
    EXPECT_GT(checked, 20u);
    // Nothing they tried happened.
    EXPECT_EQ(store_->GetDevice(device)->admission, Admission::kPending);
    // Still the three users of SetUp: no refused call created or removed one.
    EXPECT_EQ(store_->ListUsers().size(), 3u);
    std::int64_t total = 0;
    // The administrator's own login and key creation are skipped. The viewer and the operator may
    // have left nothing but their logins in the log.
    for (const auto& entry : store_->ListAudit(0, 1000, &total))
        if (entry.actor != "admin") {
            EXPECT_EQ(entry.action, "session.login") << entry.actor;
        }
}

// Uses the same request with no token, a random one and the right one, so the token alone explains
// the different answers.
TEST_F(ApiServerTest, CookieChangesNeedTheSessionsCsrfToken)
{
    Credential admin = Login("admin");
    const json user{{"name", "newbie"}, {"password", "long enough"}, {"role", "viewer"}};
    // Both copies keep the valid cookie and differ from admin in the token only.
    Credential noToken = admin, wrongToken = admin;
    noToken.csrf.clear();
    wrongToken.csrf = RandomHex(32);
    EXPECT_EQ(Send("POST", "/api/v1/users", noToken, user).status, 403);
    EXPECT_EQ(Send("POST", "/api/v1/users", wrongToken, user).status, 403);
    EXPECT_FALSE(store_->GetUserByName("newbie"));
    // Reading needs no token; the token from GET /session is the session's.
    Reply me = Send("GET", "/api/v1/session", noToken);
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.body["csrf"], admin.csrf);
    EXPECT_EQ(me.body["name"], "admin");
    // The body refused twice above is accepted now, which shows that the 403s were not about its
    // content.
    EXPECT_EQ(Send("POST", "/api/v1/users", admin, user).status, 201);
    EXPECT_TRUE(store_->GetUserByName("newbie"));
    // Another session's token does not fit this session.
    Credential mixed = admin;
    // The operator's token is a real one, but it belongs to another session than the cookie it is
    // sent with.
    mixed.csrf = Login("oper").csrf;
    EXPECT_EQ(
        Send("DELETE", "/api/v1/users/" + std::to_string(store_->GetUserByName("newbie")->id), mixed).status,
        403);
}

// Checks the cookie's attributes and how it is stored, then the two ways a session ends here: too
// long without use, and logout.
TEST_F(ApiServerTest, SessionCookieIsLockedDownAndEndsAtLogoutAndWhenIdle)
{
    Reply reply = Send("POST", "/api/v1/session", {}, json{{"name", "oper"}, {"password", kPassword}});
    ASSERT_EQ(reply.status, 200);
    const std::string cookie(reply.raw[http::field::set_cookie]);
    for (const char* attribute : {"; HttpOnly", "; Secure", "; SameSite=Strict", "; Path=/"})
        EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie;
    // The token follows the first equals sign: 32 random bytes as 64 hex digits, which leaves the
    // attributes out.
    const std::string token = cookie.substr(cookie.find('=') + 1, 64);
    // Only the token's hash is stored.
    EXPECT_FALSE(store_->GetSession(token));
    // The session's id in the store is the SHA-256 of the token, so looking it up by the token
    // itself, as above, finds nothing.
    ASSERT_TRUE(store_->GetSession(Sha256Hex(token)));

    Credential who{cookie.substr(0, cookie.find(';')), reply.body["csrf"].get<std::string>(), "", ""};
    EXPECT_EQ(Send("GET", "/api/v1/devices", who).status, 200);
    // Moves the last use back to one second more than the idle limit instead of waiting. With a
    // limit of 30 minutes that would be 1,801,000 ms ago.
    store_->TouchSession(Sha256Hex(token), NowMs() - (config_.sessionIdleMinutes * 60000LL + 1000));
    EXPECT_EQ(Send("GET", "/api/v1/devices", who).status, 401);

    Credential again = Login("oper");
    EXPECT_EQ(Send("DELETE", "/api/v1/session", again).status, 200);
    EXPECT_EQ(Send("GET", "/api/v1/session", again).status, 401);
}

// Walks through the two login limits. First come failures from one address for one account, by
// direct calls and over the network; then failures spread over many addresses, on a second server
// with a low account limit.
TEST_F(ApiServerTest, FailedLoginsElsewhereDoNotLockTheOwnerOutAndSayNothingAboutTheName)
{
    // Calls Handle directly with a made-up client address, which allows addresses that a loopback
    // connection could not have.
    auto login = [&](const std::string& peer, const std::string& name, const std::string& password) {
        ApiRequest request;
        request.method = "POST";
        request.target = "/api/v1/session";
        request.contentType = "application/json";
        request.body = json{{"name", name}, {"password", password}}.dump();
        request.peer = peer;
        return server_->Handle(request);
    };
    const ApiResponse wrongPassword = login("10.0.0.1", "admin", "wrong password");
    const ApiResponse unknownUser = login("10.0.0.2", "nobody-here", "wrong password");
    EXPECT_EQ(wrongPassword.status, 401);
    EXPECT_EQ(wrongPassword.status, unknownUser.status);
    // Status and body must both be the same, or the answer would tell which user names exist.
    EXPECT_EQ(wrongPassword.body, unknownUser.body);

    // One address failing for one account waits, right password or not; the same answer for a
    // name that does not exist.
    for (int i = 0; i < 3; ++i) login("10.0.0.3", "admin", "wrong password");
    // The right password after three failures: the limit is applied all the same, so 429 says
    // nothing about whether the password was right.
    const ApiResponse blocked = login("10.0.0.3", "admin", kPassword);
    EXPECT_EQ(blocked.status, 429);
    for (int i = 0; i < 3; ++i) login("10.0.1.1", "ghost", "x");
    // Three failures for an unknown name lead to the same 429 body as for a real account, so the
    // limit does not give names away either.
    EXPECT_EQ(login("10.0.1.1", "ghost", "x").body, blocked.body);
    // The account is not locked for its other addresses.
    EXPECT_EQ(login("10.0.0.5", "admin", kPassword).status, 200);

    // Over the network: an outsider fails five times from 127.0.0.2; the administrator logs in
    // from his own 127.0.0.1.
    const Route outsider{"127.0.0.2"};
    // Attempts 0, 1 and 2 are answered 401 and use up the limit of 3; attempts 3 and 4 get 429.
    for (int i = 0; i < 5; ++i) {
        const int status =
            SendVia(outsider, "POST", "/api/v1/session", {}, json{{"name", "admin"}, {"password", "guess"}})
                .status;
        EXPECT_EQ(status, i < 3 ? 401 : 429) << i;
    }
    Reply limited =
        SendVia(outsider, "POST", "/api/v1/session", {}, json{{"name", "admin"}, {"password", kPassword}});
    EXPECT_EQ(limited.status, 429);
    EXPECT_FALSE(std::string(limited.raw["Retry-After"]).empty());
    Reply own = Send("POST", "/api/v1/session", {}, json{{"name", "admin"}, {"password", kPassword}});
    EXPECT_EQ(own.status, 200) << own.text;

    // Many addresses together only slow the account down: past the account-wide limit each
    // attempt waits a second or more, also from the owner's address, but it is never a lock.
    config_.loginAccountAttemptsPerMinute = 6;
    // LoginLimiter takes its limits when it is constructed, so the lower account limit needs a new
    // server. It shares the store and the services with the fixture's.
    ApiServer strict(io_, serverTls_, config_, *store_, *hub_, *actions_, *alerts_, events_);
    std::string error;
    ASSERT_TRUE(strict.Start(error)) << error;
    // Uses "oper", an account that has no failed logins so far in this test.
    auto strictLogin = [&](const std::string& peer, const std::string& password) {
        ApiRequest request;
        request.method = "POST";
        request.target = "/api/v1/session";
        request.contentType = "application/json";
        request.body = json{{"name", "oper"}, {"password", password}}.dump();
        request.peer = peer;
        return strict.Handle(request);
    };
    // Six addresses fail once each. None comes near the limit of 3 per address, but together they
    // reach the account's 6, so the next attempt has to wait.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(strictLogin("10.2.0." + std::to_string(i), "guess").status, 401);
    const ApiResponse slowed = strictLogin("127.0.0.1", kPassword);
    ASSERT_EQ(slowed.status, 429);
    // ApiResponse keeps its headers as a plain list of pairs, so the name has to be searched for.
    const auto retry = std::find_if(slowed.headers.begin(), slowed.headers.end(),
                                    [](const auto& h) { return h.first == "Retry-After"; });
    ASSERT_NE(retry, slowed.headers.end());
    // The delay starts at one second, so the first wait should be 1; 2 leaves room for rounding.
    EXPECT_LE(std::stoi(retry->second), 2);
    ApiResponse after;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Tries every 200 ms for at most 10 seconds. Attempts answered 429 must not count as new
    // failures, or the doubling delay would keep the right password out past the deadline.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        after = strictLogin("127.0.0.1", kPassword);
    } while (after.status == 429 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(after.status, 200) << after.body;
    // Stopped here, while io_ is running and the services it refers to still exist.
    strict.Stop();
}

// Floods a server that has very little room for password hashing, and checks meanwhile that
// requests which hash nothing are still answered. Surplus logins have to get 503 with Retry-After
// and no other answer.
TEST_F(ApiServerTest, ManyLoginsAtOnceDoNotHoldUpOtherRequests)
{
    // One hashing thread and room for two waiting: a flood of logins from several addresses
    // fills it, and the rest are told to come back.
    Config config = config_;
    // One login being hashed and two waiting make three in all. With twelve clients at work, up to
    // nine find no room and are turned away.
    config.passwordHashThreads = 1;
    config.passwordHashQueue = 2;
    ApiServer small(io_, serverTls_, config, *store_, *hub_, *actions_, *alerts_, events_);
    std::string error;
    ASSERT_TRUE(small.Start(error)) << error;
    const Route direct{"127.0.0.1", small.Port()};
    // The administrator logs in on the fixture's server, and the session is used on the second
    // one. That works because both read sessions from the same store.
    Reply made = SendVia(direct, "POST", "/api/v1/api-keys", Login("admin"), json{{"name", "reader"}});
    ASSERT_EQ(made.status, 201) << made.text;
    // A key rather than a session, because the requests sent with it below must not depend on a
    // login while the flood is on.
    const Credential reader{"", "", made.body["key"].get<std::string>(), ""};

    // The counters are atomic because twelve threads add to them while the test thread reads them.
    std::atomic<bool> stop{false};
    std::atomic<int> logged{0}, busy{0}, other{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 12; ++i) {
        // Everything is captured by reference except i, which changes while the threads start.
        flood.emplace_back([&, i] {
            // Spreads the twelve clients over four source addresses, three clients on each: i = 5
            // gives 1 + 5 % 4 = 2. They send the right password, so the limit on failed logins
            // plays no part.
            const Route from{"127.0.1." + std::to_string(1 + i % 4), small.Port()};
            while (!stop) {
                Reply r = SendVia(from, "POST", "/api/v1/session", {},
                                  json{{"name", "oper"}, {"password", kPassword}});
                if (r.status == 200) {
                    ++logged;
                } else if (r.status == 503 && !std::string(r.raw["Retry-After"]).empty()) {
                    ++busy;
                } else {
                    ++other;
                }
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The first 503 shows that the queue has filled up. The deadline keeps the test from hanging
    // if that never happens; the check on busyDuring then fails.
    while (busy == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The hashing threads are full now; ordinary requests are answered all the same.
    std::vector<int> answers;
    for (int i = 0; i < 20; ++i) answers.push_back(SendVia(direct, "GET", "/api/v1/devices", reader).status);
    // Taken before the flood is stopped, so it counts only refusals from the time the ordinary
    // requests ran.
    const int busyDuring = busy;
    stop = true;
    // The clients finish before the server stops. A connection cut under one of them would make
    // SendVia throw inside its thread, which would end the whole test program.
    for (auto& t : flood) t.join();
    small.Stop();
    EXPECT_GT(busyDuring, 0) << "the flood never filled the hashing queue";
    EXPECT_EQ(answers, std::vector<int>(20, 200));
    EXPECT_GT(logged, 0) << "logins still get through";
    EXPECT_EQ(other, 0);
}

// Checks who may read /metrics and that the metrics role opens nothing else, and then how requests
// are labelled in the counters.
TEST_F(ApiServerTest, MetricsNeedAKeyOfTheMetricsOrAdministratorRoleAndGiveNothingElse)
{
    AddUser("scraper", Role::kMetrics);
    const Credential admin = Login("admin");
    // Makes a key for the named user through the administrator's session. If the answer has no
    // key, value() gives an empty string and the failed check on the status shows why.
    auto keyOf = [&](const char* user) {
        const std::int64_t id = store_->GetUserByName(user)->id;
        Reply made = Send("POST", "/api/v1/api-keys", admin, json{{"name", "prometheus"}, {"user_id", id}});
        EXPECT_EQ(made.status, 201) << made.text;
        return Credential{"", "", made.body.value("key", ""), ""};
    };
    const Credential metrics = keyOf("scraper"), viewer = keyOf("viewer"), administrator = keyOf("admin");
    // The counter line below expects exactly 1, so this must stay the only successful GET of the
    // device list before the first scrape.
    EXPECT_EQ(Send("GET", "/api/v1/devices", viewer).status, 200);  // counted under its route pattern

    Reply scraped = Send("GET", "/metrics", metrics);
    ASSERT_EQ(scraped.status, 200) << scraped.text;
    EXPECT_EQ(scraped.raw[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(scraped.text.find("# TYPE halvex_api_requests_total counter\n"), std::string::npos);
    EXPECT_NE(scraped.text.find(
                  "halvex_api_requests_total{route=\"/api/v1/devices\",method=\"GET\",status=\"200\"} 1\n"),
              std::string::npos)
        << scraped.text;
    EXPECT_EQ(Send("GET", "/metrics", administrator).status, 200);
    // The metrics role reads nothing else, not even its own session's routes.
    for (const char* path : {"/api/v1/devices", "/api/v1/session", "/api/v1/api-keys", "/api/v1/audit"})
        EXPECT_EQ(Send("GET", path, metrics).status, 403) << path;
    EXPECT_EQ(Send("POST", "/api/v1/api-keys", metrics, json{{"name", "more"}}).status, 403);
    // Other roles, a session cookie (a page could be made to read it) and no key at all are refused.
    EXPECT_EQ(Send("GET", "/metrics", viewer).status, 403);
    // A session is answered 401, not 403: this path takes keys only, so even an administrator's
    // cookie counts as no credential.
    EXPECT_EQ(Send("GET", "/metrics", admin).status, 401);
    EXPECT_EQ(Send("GET", "/metrics").status, 401);
    EXPECT_EQ(Send("GET", "/metrics", {"", "", "hxk_" + RandomHex(32), ""}).status, 401);
    EXPECT_EQ(Send("POST", "/metrics", metrics).status, 405);
    // Requests to paths that match no route are counted together, not by their path.
    Send("GET", "/api/v1/no-such-route/%22%0A", viewer);
    scraped = Send("GET", "/metrics", metrics);
    // The path sent above has an escaped quote and an escaped line break, which could spoil the
    // line-based metrics text. Such requests share the route "other" with an empty method, so
    // callers cannot add labels of their own either.
    EXPECT_NE(scraped.text.find("halvex_api_requests_total{route=\"other\",method=\"\",status=\"404\"}"),
              std::string::npos);
    EXPECT_EQ(scraped.text.find("no-such-route"), std::string::npos);
}

// Replaces the ready check by one whose result the test can switch, and compares the three health
// routes with the database up and down.
TEST_F(ApiServerTest, ReadyAnswers503NamingTheFailedCheckAndHealthSaysBoth)
{
    // Atomic because the check runs on a worker thread of the server while the test changes the
    // value.
    std::atomic<bool> databaseUp{true};
    server_->SetProbes({nullptr, [&] {
                            // Read once, so that ok and the error text of one answer always agree.
                            const bool up = databaseUp;
                            return std::vector<ApiServer::HealthCheck>{
                                {"database", up, up ? "" : "no answer within 2000 ms"},
                                {"listeners", true, ""}};
                        }});
    EXPECT_EQ(Send("GET", "/api/v1/health/live").status, 200);
    Reply ready = Send("GET", "/api/v1/health/ready");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body["ready"], true);
    EXPECT_EQ(Send("GET", "/api/v1/health").body,
              (json{{"status", "running"}, {"live", true}, {"ready", true}}));
    databaseUp = false;
    ready = Send("GET", "/api/v1/health/ready");
    // Only the ready route turns the failure into an error status. The live route stays at 200,
    // and the general one answers 200 with ready set to false.
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body["ready"], false);
    EXPECT_EQ(ready.body["checks"]["database"]["ok"], false);
    EXPECT_EQ(ready.body["checks"]["database"]["error"], "no answer within 2000 ms");
    EXPECT_EQ(ready.body["checks"]["listeners"]["ok"], true);
    EXPECT_EQ(Send("GET", "/api/v1/health/live").status, 200);
    const Reply health = Send("GET", "/api/v1/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body["ready"], false);
}

// Follows one key through its life: made by an operator, listed without its secret, used in both
// headers, and finally revoked by its owner.
TEST_F(ApiServerTest, ApiKeyActsAsItsUserUntilRevokedAndIsShownOnce)
{
    const std::int64_t device = AddDevice("PC-KEY", Admission::kPending);
    const Credential oper = Login("oper");
    Reply made = Send("POST", "/api/v1/api-keys", oper, json{{"name", "deploy"}});
    ASSERT_EQ(made.status, 201) << made.text;
    const std::string secret = made.body["key"].get<std::string>();
    // rfind with position 0 looks only at the beginning, so this checks that the key starts with
    // "hxk_".
    EXPECT_EQ(secret.rfind("hxk_", 0), 0u);

    Reply list = Send("GET", "/api/v1/api-keys", oper);
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.body["keys"].size(), 1u);
    // The secret is in the answer that creates the key and nowhere in the list.
    EXPECT_EQ(list.text.find(secret), std::string::npos);
    const auto stored = store_->ListApiKeys(operator_.id);
    ASSERT_EQ(stored.size(), 1u);
    // The hash covers the whole key, including its "hxk_" prefix.
    EXPECT_EQ(stored[0].hash, Sha256Hex(secret));
    EXPECT_NE(stored[0].prefix, secret);

    // Either header; changes need no CSRF token; the operator's role applies.
    EXPECT_EQ(Send("GET", "/api/v1/devices", {"", "", secret, ""}).status, 200);
    EXPECT_EQ(
        Send("POST", "/api/v1/devices/" + std::to_string(device) + "/admit", {"", "", "", secret}).status,
        200);
    EXPECT_EQ(store_->GetDevice(device)->admission, Admission::kAdmitted);
    EXPECT_EQ(Send("GET", "/api/v1/users", {"", "", secret, ""}).status, 403);
    // A key beside a valid cookie is what counts.
    Credential both = Login("admin");
    // Adds an unknown key to a valid administrator session. The answer must be 401: a bad key does
    // not fall back to the cookie.
    both.bearer = "hxk_" + RandomHex(32);
    EXPECT_EQ(Send("GET", "/api/v1/devices", both).status, 401);

    // Another operator cannot revoke it; its owner can, and then it stops working.
    const std::string id = std::to_string(made.body["id"].get<std::int64_t>());
    AddUser("oper2", Role::kOperator);
    // The other operator gets 404, not 403, so the answer does not confirm that the key exists.
    EXPECT_EQ(Send("DELETE", "/api/v1/api-keys/" + id, Login("oper2")).status, 404);
    EXPECT_EQ(Send("DELETE", "/api/v1/api-keys/" + id, oper).status, 200);
    EXPECT_EQ(Send("GET", "/api/v1/devices", {"", "", secret, ""}).status, 401);
    // A second revocation is a conflict rather than "not found", because a revoked key is still on
    // record.
    EXPECT_EQ(Send("DELETE", "/api/v1/api-keys/" + id, oper).status, 409);
}

// Runs a table of bad requests as administrator, so that no role check answers first, and expects
// a JSON answer with the right status for each. One entry is valid on purpose: a name that looks
// like SQL.
TEST_F(ApiServerTest, HostileInputGetsAClearJsonError)
{
    const Credential admin = Login("admin");
    struct Case {
        const char* what;
        std::string method, target, body, contentType;
        int status;
    };
    // Each entry is meant to fail for one reason. The nesting of 100000 is far beyond
    // kMaxJsonDepth, 32, and has to be refused without exhausting the stack. The huge id has 20
    // digits, more than a 64-bit integer holds, and is answered as an unknown path, like 0 or
    // text.
    const std::vector<Case> cases = {
        {"not JSON", "POST", "/api/v1/users", "{\"name\":", "application/json", 400},
        {"array", "POST", "/api/v1/users", "[1,2]", "application/json", 400},
        {"deep nesting", "POST", "/api/v1/users", std::string(100000, '[') + std::string(100000, ']'),
         "application/json", 400},
        {"wrong type", "POST", "/api/v1/users", R"({"name":5,"password":"long enough","role":"viewer"})",
         "application/json", 400},
        {"unknown field", "POST", "/api/v1/users",
         R"({"name":"x","password":"long enough","role":"viewer","admin":true})", "application/json", 400},
        {"unknown role", "POST", "/api/v1/users", R"({"name":"x","password":"long enough","role":"root"})",
         "application/json", 400},
        {"control characters", "POST", "/api/v1/users",
         "{\"name\":\"a\\nb\",\"password\":\"long enough\",\"role\":\"viewer\"}", "application/json", 400},
        {"injection as data", "POST", "/api/v1/users",
         R"({"name":"x'); DROP TABLE users;--","password":"long enough","role":"viewer"})",
         "application/json", 201},
        {"form body", "POST", "/api/v1/users", "name=x&password=y", "application/x-www-form-urlencoded", 415},
        {"bad limit", "GET", "/api/v1/devices?limit=abc", "", "", 400},
        {"limit too big", "GET", "/api/v1/devices?limit=5000", "", "", 400},
        {"unknown parameter", "GET", "/api/v1/devices?onlin=true", "", "", 400},
        {"bad escape", "GET", "/api/v1/devices?q=%zz", "", "", 400},
        {"repeated parameter", "GET", "/api/v1/devices?q=a&q=b", "", "", 400},
        {"bad sort", "GET", "/api/v1/devices?sort=name;DROP", "", "", 400},
        {"bad boolean", "GET", "/api/v1/alerts?open=maybe", "", "", 400},
        {"zero id", "GET", "/api/v1/devices/0", "", "", 404},
        {"text id", "GET", "/api/v1/devices/abc", "", "", 404},
        {"huge id", "GET", "/api/v1/devices/99999999999999999999", "", "", 404},
        {"missing device", "GET", "/api/v1/devices/12345", "", "", 404},
        {"unknown route", "GET", "/api/v1/nothing", "", "", 404},
        {"wrong method", "PATCH", "/api/v1/devices", "", "", 405},
    };
    for (const auto& c : cases) {
        Reply reply = Send(c.method, c.target, admin, c.body, c.contentType);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.text.substr(0, 200);
        // Holds for the accepted request as well as for the errors.
        EXPECT_EQ(reply.raw[http::field::content_type], "application/json; charset=utf-8") << c.what;
        ASSERT_TRUE(reply.body.is_object()) << c.what;
        if (c.status >= 400) {
            EXPECT_TRUE(reply.body["error"].is_string()) << c.what;
        }
    }
    // One byte over the limit: 1048576 + 1 = 1048577. Only the length is announced, so the server
    // has to refuse before it reads a body.
    announcedLength_ = ApiServer::kMaxBodyBytes + 1;
    // The explicit std::string picks the overload with a text body; a plain literal would fit the
    // JSON overload equally well and not compile.
    Reply tooLarge = Send("POST", "/api/v1/users", admin, std::string("{}"));
    announcedLength_ = 0;
    EXPECT_EQ(tooLarge.status, 413) << tooLarge.text;
    EXPECT_TRUE(tooLarge.body.is_object() && tooLarge.body.contains("error"));

    // The name is stored exactly as sent, and the users table is still there to be read.
    EXPECT_TRUE(store_->GetUserByName("x'); DROP TABLE users;--"));
    // The three users of SetUp and the one with the SQL-like name; none of the refused requests
    // created a user.
    EXPECT_EQ(store_->ListUsers().size(), 4u);
    // A 405 answer names the methods the path does have.
    EXPECT_EQ(Send("PATCH", "/api/v1/devices", admin).raw["Allow"], "GET");

    Reply any = Send("GET", "/api/v1/devices", admin);
    EXPECT_EQ(any.raw[http::field::cache_control], "no-store");
    EXPECT_EQ(any.raw["X-Content-Type-Options"], "nosniff");
    EXPECT_NE(std::string(any.raw["Content-Security-Policy"]).find("default-src 'none'"), std::string::npos);
    // The server still serves after all of it.
    EXPECT_EQ(Send("GET", "/api/v1/health").status, 200);
}

// Takes the device routes through a normal day: search and paging, reports and usage of one
// device, admitting one and several, and removal.
TEST_F(ApiServerTest, DevicesAreFilteredPagedAdmittedAndRemoved)
{
    for (int i = 0; i < 5; ++i) AddDevice("PC-" + std::to_string(i), Admission::kAdmitted);
    const std::int64_t pending1 = AddDevice("LAB-1", Admission::kPending);
    const std::int64_t pending2 = AddDevice("LAB-2", Admission::kPending);
    // The report holds markup and escaped quotes, to show that text from an agent passes through
    // the store and the API unchanged.
    Report report;
    report.kind = "process_list";
    report.receivedAt = NowMs();
    report.body = R"({"processes":[{"name":"<script>alert(1)</script>","company":"\"quoted\""}]})";
    store_->PutReport(pending1, report);
    Sample sample;
    sample.at = NowMs() - 1000;
    sample.cpuAverage = 42;
    store_->AddSample(pending1, sample);

    const Credential viewer = Login("viewer");
    // The filter is in lower case and still finds the five PC names. Descending they run PC-4,
    // PC-3, PC-2, PC-1, PC-0; offset 1 and limit 2 give PC-3 and PC-2, while total counts the
    // matches before paging.
    Reply page = Send("GET", "/api/v1/devices?q=pc-&sort=name&order=desc&offset=1&limit=2", viewer);
    ASSERT_EQ(page.status, 200) << page.text;
    EXPECT_EQ(page.body["total"], 5);
    ASSERT_EQ(page.body["devices"].size(), 2u);
    EXPECT_EQ(page.body["devices"][0]["name"], "PC-3");
    Reply pending = Send("GET", "/api/v1/devices?admission=pending", viewer);
    EXPECT_EQ(pending.body["total"], 2);

    // The report was stored as "process_list" and is asked for as "process", so the kind need not
    // be given in full.
    Reply reports =
        Send("GET", "/api/v1/devices/" + std::to_string(pending1) + "/reports?kind=process", viewer);
    ASSERT_EQ(reports.status, 200);
    ASSERT_EQ(reports.body["reports"].size(), 1u);
    // Agent text comes back as JSON data, byte for byte.
    EXPECT_EQ(reports.body["reports"][0]["body"]["processes"][0]["name"], "<script>alert(1)</script>");
    Reply series =
        Send("GET", "/api/v1/devices/" + std::to_string(pending1) + "/utilization?points=10", viewer);
    ASSERT_EQ(series.status, 200) << series.text;
    ASSERT_EQ(series.body["points"].size(), 1u);
    EXPECT_EQ(series.body["points"][0]["cpu_average"], 42.0);
    // A range that ends before it starts is an error, not an empty series.
    EXPECT_EQ(Send("GET", "/api/v1/devices/1/utilization?from=10&to=5", viewer).status, 400);

    const Credential oper = Login("oper");
    EXPECT_EQ(Send("POST", "/api/v1/devices/" + std::to_string(pending1) + "/admit", oper).status, 200);
    // One of the two ids does not exist. The call still succeeds and reports separately which
    // devices were admitted and which were missing.
    Reply bulk = Send("POST", "/api/v1/devices/admit", oper, json{{"ids", {pending2, 999999}}});
    ASSERT_EQ(bulk.status, 200) << bulk.text;
    EXPECT_EQ(bulk.body["admitted"], json::array({pending2}));
    EXPECT_EQ(bulk.body["missing"], json::array({999999}));
    EXPECT_EQ(store_->GetDevice(pending2)->admission, Admission::kAdmitted);

    EXPECT_EQ(Send("DELETE", "/api/v1/devices/" + std::to_string(pending1), Login("admin")).status, 200);
    EXPECT_FALSE(store_->GetDevice(pending1));
    std::int64_t total = 0;
    bool audited = false;
    for (const auto& e : store_->ListAudit(0, 100, &total))
        audited = audited || (e.action == "device.admit" && e.actor == "oper");
    EXPECT_TRUE(audited);
}

// No agent is connected in this test, so actions stay queued and their states can be checked
// without a race.
TEST_F(ApiServerTest, ActionsAreQueuedListedAndCancelled)
{
    // Two devices match the filter "PC-" used below; the third has another name and must be left
    // out.
    const std::int64_t a = AddDevice("PC-A"), b = AddDevice("PC-B");
    AddDevice("OTHER");
    const Credential oper = Login("oper");
    Reply types = Send("GET", "/api/v1/action-types", oper);
    ASSERT_EQ(types.status, 200);
    EXPECT_EQ(types.body["types"].size(), ActionService::Types().size());

    Reply one =
        Send("POST", "/api/v1/actions", oper, json{{"type", "process_list"}, {"devices", json::array({a})}});
    ASSERT_EQ(one.status, 201) << one.text;
    const std::int64_t id = one.body["actions"][0].get<std::int64_t>();
    Reply read = Send("GET", "/api/v1/actions/" + std::to_string(id), oper);
    EXPECT_EQ(read.body["state"], "queued");  // the device is offline: it waits
    EXPECT_EQ(read.body["created_by"], "oper");

    // Chooses the devices by filter instead of by id. One action is made for each match, and they
    // share a batch id by which they can be listed.
    Reply many = Send("POST", "/api/v1/actions", oper,
                      json{{"type", "system_info"}, {"filter", {{"q", "PC-"}}}, {"expires_in", 3600}});
    ASSERT_EQ(many.status, 201) << many.text;
    EXPECT_EQ(many.body["count"], 2);
    Reply batch = Send("GET", "/api/v1/actions?batch=" + many.body["batch"].get<std::string>(), oper);
    EXPECT_EQ(batch.body["total"], 2);
    // Device b got only the batch's action, since the first one went to device a alone; hence one.
    Reply ofB = Send("GET", "/api/v1/actions?device=" + std::to_string(b) + "&state=queued", oper);
    EXPECT_EQ(ofB.body["total"], 1);

    EXPECT_EQ(Send("POST", "/api/v1/actions/" + std::to_string(id) + "/cancel", oper).status, 200);
    EXPECT_EQ(Send("GET", "/api/v1/actions/" + std::to_string(id), oper).body["state"], "cancelled");
    // The action is already cancelled, so cancelling it again is a conflict.
    EXPECT_EQ(Send("POST", "/api/v1/actions/" + std::to_string(id) + "/cancel", oper).status, 409);

    // In turn: an unknown type, no target, both kinds of target, ids that are not an array, a
    // filter that matches no device, a drive that is more than a drive letter, and a negative
    // lifetime.
    for (const json& bad :
         {json{{"type", "format_disk"}, {"devices", json::array({a})}}, json{{"type", "process_list"}},
          json{{"type", "process_list"}, {"devices", json::array({a})}, {"filter", json::object()}},
          json{{"type", "process_list"}, {"devices", "1"}},
          json{{"type", "process_list"}, {"filter", {{"q", "nothing-matches"}}}},
          json{{"type", "defrag"}, {"devices", json::array({a})}, {"params", {{"drive", "C:\\; rm"}}}},
          json{{"type", "process_list"}, {"devices", json::array({a})}, {"expires_in", -5}}})
        EXPECT_EQ(Send("POST", "/api/v1/actions", oper, bad).status, 400) << bad.dump();
    // An id that does not exist is answered 404, while a filter without a match, above, is a bad
    // request.
    EXPECT_EQ(Send("POST", "/api/v1/actions", oper,
                   json{{"type", "process_list"}, {"devices", json::array({424242})}})
                  .status,
              404);
}

// The only administrator can neither step down nor be deleted; once there is a second one, the
// first may give up the role. The rest follows the second administrator resetting another user's
// password.
TEST_F(ApiServerTest, UsersKeepTheirLastAdministrator)
{
    const Credential admin = Login("admin");
    const std::string self = "/api/v1/users/" + std::to_string(admin_.id);
    EXPECT_EQ(Send("PUT", self, admin, json{{"role", "viewer"}}).status, 409);
    EXPECT_EQ(Send("DELETE", self, admin).status, 409);
    EXPECT_EQ(store_->GetUser(admin_.id)->role, Role::kAdministrator);

    Reply made = Send("POST", "/api/v1/users", admin,
                      json{{"name", "second"}, {"password", "long enough"}, {"role", "administrator"}});
    ASSERT_EQ(made.status, 201);
    // A stored hash begins with "$argon2id$", so this word in an answer would mean that the hash
    // was sent along.
    EXPECT_EQ(made.text.find("argon2"), std::string::npos);
    EXPECT_EQ(Send("POST", "/api/v1/users", admin,
                   json{{"name", "second"}, {"password", "long enough"}, {"role", "viewer"}})
                  .status,
              409);
    EXPECT_EQ(Send("POST", "/api/v1/users", admin,
                   json{{"name", "third"}, {"password", "short"}, {"role", "viewer"}})
                  .status,
              400);
    // With a second administrator the first may step down.
    EXPECT_EQ(Send("PUT", self, admin, json{{"role", "operator"}}).status, 200);
    EXPECT_EQ(store_->GetUser(admin_.id)->role, Role::kOperator);

    // From here on the second administrator acts, because the first has just become an operator.
    const Credential second = Login("second", "long enough");
    // Opened before the reset, to see it end with the old password.
    const Credential viewerBefore = Login("viewer");
    Reply list = Send("GET", "/api/v1/users", second);
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.body["users"].size(), 4u);
    EXPECT_EQ(list.text.find("argon2"), std::string::npos);
    EXPECT_EQ(
        Send("PUT", "/api/v1/users/" + std::to_string(viewer_.id), second, json{{"password", "new password"}})
            .status,
        200);
    EXPECT_EQ(Send("POST", "/api/v1/session", {}, json{{"name", "viewer"}, {"password", kPassword}}).status,
              401);
    EXPECT_EQ(Send("GET", "/api/v1/session", viewerBefore).status, 401) << "a reset ends the user's sessions";
    // Login checks the status itself, so this line is the test that the new password works.
    Login("viewer", "new password");

    std::int64_t total = 0;
    std::set<std::string> actions;
    for (const auto& e : store_->ListAudit(0, 100, &total))
        if (e.actor == "admin" || e.actor == "second") actions.insert(e.action);
    EXPECT_TRUE(actions.count("user.create") && actions.count("user.update")) << total;
}

// Opens two sessions of one user and changes the password in the first. That session goes on, the
// other ends, and the old password no longer works.
TEST_F(ApiServerTest, OwnPasswordChangeNeedsTheCurrentOneAndEndsOtherSessions)
{
    const Credential here = Login("oper"), elsewhere = Login("oper");
    const json wrong{{"current_password", "wrong"}, {"new_password", "a new password"}};
    const json tooShort{{"current_password", kPassword}, {"new_password", "short"}};
    const json right{{"current_password", kPassword}, {"new_password", "a new password"}};
    // A wrong current password is 403 and not 401, since the session itself is valid.
    EXPECT_EQ(Send("PUT", "/api/v1/account/password", here, wrong).status, 403);
    EXPECT_EQ(Send("PUT", "/api/v1/account/password", here, tooShort).status, 400);
    ASSERT_EQ(Send("PUT", "/api/v1/account/password", here, right).status, 200);
    EXPECT_EQ(Send("GET", "/api/v1/session", here).status, 200);
    EXPECT_EQ(Send("GET", "/api/v1/session", elsewhere).status, 401);
    EXPECT_EQ(Send("POST", "/api/v1/session", {}, json{{"name", "oper"}, {"password", kPassword}}).status,
              401);
    Login("oper", "a new password");
}

// Follows a second factor from set-up to the first login that needs it, and then the setting that
// demands one from everybody.
TEST_F(ApiServerTest, SecondFactorIsEnrolledRequiredAndChecked)
{
    Credential oper = Login("oper");
    Reply begin = Send("POST", "/api/v1/account/totp", oper);
    ASSERT_EQ(begin.status, 200) << begin.text;
    const std::string secret = begin.body["secret"].get<std::string>();
    EXPECT_NE(begin.body["qr_svg"].get<std::string>().find("<svg"), std::string::npos);
    // Codes belong to 30-second steps, counted as Unix time in milliseconds divided by 30000.
    const std::int64_t step = NowMs() / 30000;
    // Looks for a code that is surely wrong. At step 100 the codes of 99 to 101 are valid, and 102
    // joins if the clock moves on meanwhile. Four codes to avoid against 000000, 111111 and so on
    // means the search ends at 444444 at the latest.
    std::string wrong = "000000";
    for (char digit = '1'; wrong == *TotpCode(secret, step - 1) || wrong == *TotpCode(secret, step) ||
                           wrong == *TotpCode(secret, step + 1) || wrong == *TotpCode(secret, step + 2);
         ++digit)
        wrong.assign(6, digit);
    EXPECT_EQ(Send("POST", "/api/v1/account/totp/confirm", oper, json{{"code", wrong}}).status, 400);
    // Asking for a secret does not switch the second factor on; only a confirmed code does.
    EXPECT_FALSE(store_->GetUser(operator_.id)->totpEnabled);
    // The step is worked out anew, because time has passed since the first one.
    const std::string code = *TotpCode(secret, NowMs() / 30000);
    ASSERT_EQ(Send("POST", "/api/v1/account/totp/confirm", oper, json{{"code", code}}).status, 200);
    EXPECT_TRUE(store_->GetUser(operator_.id)->totpEnabled);
    EXPECT_EQ(Send("GET", "/api/v1/devices", oper).status, 200);  // this session confirmed it

    // A login now needs the code, once.
    Reply noCode = Send("POST", "/api/v1/session", {}, json{{"name", "oper"}, {"password", kPassword}});
    EXPECT_EQ(noCode.status, 401);
    // The password was right and only the code is missing; this flag tells the page to ask for it.
    EXPECT_EQ(noCode.body["code_required"], true);
    Reply replay =
        Send("POST", "/api/v1/session", {}, json{{"name", "oper"}, {"password", kPassword}, {"code", code}});
    EXPECT_EQ(replay.status, 401) << "a code that confirmed the set-up is spent";

    // Required for everyone: a user without it may only enrol.
    const Credential admin = Login("admin");
    ASSERT_EQ(Send("PUT", "/api/v1/settings", admin, json{{"require_second_factor", true}}).status, 200);
    EXPECT_EQ(store_->GetSetting("require_second_factor", ""), "true");
    const Credential viewer = Login("viewer");
    Reply me = Send("GET", "/api/v1/session", viewer);
    // The login itself still succeeds, and the session says what the user has to do before other
    // routes open up.
    EXPECT_EQ(me.body["must_enrol_second_factor"], true);
    EXPECT_EQ(Send("GET", "/api/v1/devices", viewer).status, 403);
    EXPECT_EQ(Send("GET", "/api/v1/devices", admin).status, 403);  // existing sessions too
    EXPECT_EQ(Send("POST", "/api/v1/account/totp", viewer).status, 200);
    // The administrator has no second factor either: only enrolment is open to it now.
    EXPECT_EQ(Send("PUT", "/api/v1/settings", admin, json{{"require_second_factor", false}}).status, 403);
}

// Creates, reads, changes and deletes one rule. The webhook address may contain a secret, so other
// roles learn only that there is one.
TEST_F(ApiServerTest, AlertRulesAreForAdministratorsAndHideWebhooksFromOthers)
{
    const Credential admin = Login("admin");
    Reply made = Send("POST", "/api/v1/alert-rules", admin,
                      json{{"name", "hot"},
                           {"kind", "cpu"},
                           {"threshold", 90},
                           {"count", 3},
                           {"webhook", "https://hooks.example/abc?token=s3cret"}});
    ASSERT_EQ(made.status, 201) << made.text;
    const std::string id = std::to_string(made.body["id"].get<std::int64_t>());

    Reply seen = Send("GET", "/api/v1/alert-rules", Login("viewer"));
    ASSERT_EQ(seen.status, 200);
    // The built-in identity mismatch rule comes first.
    ASSERT_EQ(seen.body["rules"].size(), 2u);
    EXPECT_EQ(seen.body["rules"][0]["kind"], "identity_mismatch");
    EXPECT_EQ(seen.text.find("s3cret"), std::string::npos);
    EXPECT_EQ(seen.body["rules"][1]["has_webhook"], true);

    // Sends only two fields, which are then read back from the store.
    Reply changed =
        Send("PUT", "/api/v1/alert-rules/" + id, admin, json{{"threshold", 95}, {"enabled", false}});
    ASSERT_EQ(changed.status, 200) << changed.text;
    EXPECT_EQ(store_->GetRule(made.body["id"].get<std::int64_t>())->threshold, 95);
    EXPECT_FALSE(store_->GetRule(made.body["id"].get<std::int64_t>())->enabled);
    // A processor load of 150, an unknown kind, a webhook that is not a web address, and a count
    // of zero are each refused when changing a rule.
    for (const json& bad : {json{{"threshold", 150}}, json{{"kind", "temperature"}},
                            json{{"webhook", "file:///etc/passwd"}}, json{{"count", 0}}})
        EXPECT_EQ(Send("PUT", "/api/v1/alert-rules/" + id, admin, bad).status, 400) << bad.dump();
    EXPECT_EQ(Send("DELETE", "/api/v1/alert-rules/" + id, admin).status, 200);
    EXPECT_EQ(Send("DELETE", "/api/v1/alert-rules/" + id, admin).status, 404);
    EXPECT_EQ(store_->ListRules().size(), 1u);  // the built-in identity mismatch rule

    Reply audit = Send("GET", "/api/v1/audit?limit=50", admin);
    ASSERT_EQ(audit.status, 200);
    std::set<std::string> actions;
    for (const auto& e : audit.body["entries"]) actions.insert(e["action"].get<std::string>());
    for (const char* want : {"alert_rule.create", "alert_rule.update", "alert_rule.delete"})
        EXPECT_TRUE(actions.count(want)) << want;
}

// The limit on failed logins must also cover turning the second factor off, or a stolen session
// could be used to try codes without end.
TEST_F(ApiServerTest, SecondFactorIsTurnedOffOnlyWithAFreshCodeUnderTheLoginLimit)
{
    // Away from the end of a 30-second step, so that the steps named below stay valid throughout.
    while (NowMs() % 30000 > 25000) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Credential oper = Login("oper");
    Reply begin = Send("POST", "/api/v1/account/totp", oper);
    ASSERT_EQ(begin.status, 200) << begin.text;
    const std::string secret = begin.body["secret"].get<std::string>();
    const std::int64_t step = NowMs() / 30000;
    // Each code works once, so three are needed, in rising order. At step 100: 99 confirms the
    // set-up, 100 logs in and 101 is the fresh one. All three are within one step of the clock as
    // long as it stays in step 100, which the wait above gives at least five seconds for.
    const std::string confirmed = *TotpCode(secret, step - 1), loggedIn = *TotpCode(secret, step),
                      fresh = *TotpCode(secret, step + 1);
    ASSERT_EQ(Send("POST", "/api/v1/account/totp/confirm", oper, json{{"code", confirmed}}).status, 200);
    oper = Login("oper", kPassword, loggedIn);
    // Avoids the codes that are valid now and the one that becomes valid with the next step, so
    // the guess is wrong whatever the clock does.
    std::string guess = "000000";
    for (char digit = '1';
         guess == confirmed || guess == loggedIn || guess == fresh || guess == *TotpCode(secret, step + 2);
         ++digit)
        guess.assign(6, digit);

    // The code that confirmed the set-up, the one used for the login, a guess: refused and
    // counted, so the next try waits, even with a good code.
    for (const std::string& code : {confirmed, loggedIn, guess})
        EXPECT_EQ(Send("DELETE", "/api/v1/account/totp", oper, json{{"code", code}}).status, 400) << code;
    // The three refusals used up the limit of 3 for this account and address. The good code is
    // turned away unchecked and therefore not spent.
    Reply limited = Send("DELETE", "/api/v1/account/totp", oper, json{{"code", fresh}});
    EXPECT_EQ(limited.status, 429) << limited.text;
    EXPECT_TRUE(store_->GetUser(operator_.id)->totpEnabled);

    // From another address a fresh code does it, once.
    const Route elsewhere{"127.0.0.3"};
    // The limit is per address, so the same session and the same code work from another one.
    Reply off = SendVia(elsewhere, "DELETE", "/api/v1/account/totp", oper, json{{"code", fresh}});
    ASSERT_EQ(off.status, 200) << off.text;
    EXPECT_FALSE(store_->GetUser(operator_.id)->totpEnabled);
}

// Checks two things about webhooks: which targets are refused when a rule is made or changed, and
// how much of an accepted address the audit log shows to whom.
TEST_F(ApiServerTest, RulesAimedAtThisHostAreRefusedAndTheAuditLogShowsNoWebhookAddress)
{
    const Credential admin = Login("admin");
    // The same few targets in several spellings: this host by name, as IPv4 and IPv6 and as one
    // decimal number (127 times 16777216, plus 1), besides link-local, unspecified and multicast
    // addresses.
    const char* refused[] = {
        "http://localhost:8443/api",  "http://127.0.0.1:8181/",  "http://2130706433/", "http://[::1]/",
        "http://[::ffff:127.0.0.1]/", "http://169.254.169.254/", "http://0.0.0.0/",    "http://[fe80::1]/",
        "http://224.0.0.1/"};
    for (const char* url : refused) {
        Reply reply = Send("POST", "/api/v1/alert-rules", admin,
                           json{{"name", "r"}, {"kind", "cpu"}, {"threshold", 90}, {"webhook", url}});
        EXPECT_EQ(reply.status, 400) << url << ": " << reply.text;
    }
    EXPECT_EQ(store_->ListRules().size(), 1u);  // the built-in identity mismatch rule only

    Reply made = Send("POST", "/api/v1/alert-rules", admin,
                      json{{"name", "hot"},
                           {"kind", "cpu"},
                           {"threshold", 90},
                           {"webhook", "https://hooks.example/services/T0/s3cret?token=t0ken"}});
    ASSERT_EQ(made.status, 201) << made.text;
    const std::string id = std::to_string(made.body["id"].get<std::int64_t>());
    // Changing a rule goes through the same check as creating one.
    EXPECT_EQ(
        Send("PUT", "/api/v1/alert-rules/" + id, admin, json{{"webhook", "http://127.0.0.1:9/"}}).status,
        400);
    ASSERT_EQ(
        Send("PUT", "/api/v1/alert-rules/" + id, admin, json{{"webhook", "https://10.1.2.3/hook/s3cret"}})
            .status,
        200);
    // A private address is the administrator's own network unless the setting refuses it.
    config_.webhookAllowPrivate = false;
    EXPECT_EQ(Send("PUT", "/api/v1/alert-rules/" + id, admin, json{{"webhook", "https://10.1.2.4/"}}).status,
              400);
    config_.webhookAllowPrivate = true;
    // An entry written before addresses were kept out of the log.
    store_->Audit("admin", "alert_rule.update", id,
                  json{{"id", 1}, {"webhook", "https://old.example/s3cret?token=t0ken"}}.dump(), NowMs());

    // Read as a viewer, who must not see even the host. This includes the old entry added above,
    // so the address is also removed when entries are read, not just when they are written.
    Reply audit = Send("GET", "/api/v1/audit?limit=50", Login("viewer"));
    ASSERT_EQ(audit.status, 200);
    std::set<std::string> actions;
    for (const auto& e : audit.body["entries"]) actions.insert(e["action"].get<std::string>());
    EXPECT_TRUE(actions.count("alert_rule.create") && actions.count("alert_rule.update")) << audit.text;
    for (const char* address :
         {"s3cret", "t0ken", "hooks.example", "10.1.2.3", "old.example", "webhook_host"})
        EXPECT_EQ(audit.text.find(address), std::string::npos) << address << " in " << audit.text;
    // An administrator sees which host, no more.
    Reply full = Send("GET", "/api/v1/audit?limit=50", admin);
    // For an administrator the entry keeps scheme and host; path and query, where the secrets are,
    // stay out.
    EXPECT_NE(full.text.find("\"webhook_host\":\"https://hooks.example\""), std::string::npos) << full.text;
    for (const char* secret : {"s3cret", "t0ken", "/hook/", "/services"})
        EXPECT_EQ(full.text.find(secret), std::string::npos) << secret << " in " << full.text;
    std::int64_t total = 0;
    // Looks at the stored entries themselves. Updates are skipped because this test wrote one with
    // an address in it.
    for (const auto& e : store_->ListAudit(0, 100, &total))
        if (e.actor == "admin" && e.action != "alert_rule.update") {
            EXPECT_EQ(e.detail.find("s3cret"), std::string::npos) << "stored: " << e.detail;
        }
}

// Sessions are written to the store with times in the past, so that limits of hours and minutes
// can be reached within seconds.
TEST_F(ApiServerTest, ASessionEndsAtItsMaximumLifetimeHoweverBusyAndItsLiveSocketWithIt)
{
    // A session made age ago and last used idle ago.
    auto session = [&](std::int64_t age, std::int64_t idle) {
        const std::string token = RandomHex(32);
        Session s;
        s.id = Sha256Hex(token);
        s.userId = viewer_.id;
        s.csrf = RandomHex(32);
        s.createdAt = NowMs() - age;
        s.lastSeen = NowMs() - idle;
        store_->CreateSession(s);
        return Credential{std::string(ApiServer::kSessionCookie) + "=" + token, s.csrf, "", ""};
    };
    // Both limits in milliseconds: an hour is 3600000 and a minute 60000.
    const std::int64_t max = config_.sessionMaxHours * 3600000LL, idle = config_.sessionIdleMinutes * 60000LL;
    // Used just now but one second over the maximum age: activity does not extend it.
    EXPECT_EQ(Send("GET", "/api/v1/session", session(max + 1000, 0)).status, 401);
    // Leaves 1.5 seconds: enough for one request and for opening the socket.
    const Credential old = session(max - 1500, 0);
    ASSERT_EQ(Send("GET", "/api/v1/session", old).status, 200);
    // A socket ends at its session's end (the maximum lifetime; the idle timeout, which the socket
    // itself does not put off), not at the first periodic check 15 s after it opened.
    const Credential idling = session(0, idle - 1500);
    LiveClient oldLive(clientTls_, server_->Port(), old.cookie),
        idleLive(clientTls_, server_->Port(), idling.cookie);
    ASSERT_TRUE(oldLive.Open() && idleLive.Open());
    // Ten seconds is less than the 15 until the first periodic check, so a socket that only that
    // check would end fails here.
    EXPECT_TRUE(oldLive.EndsWithin(std::chrono::seconds(10)));
    EXPECT_TRUE(idleLive.EndsWithin(std::chrono::seconds(10)));
    EXPECT_EQ(Send("GET", "/api/v1/session", old).status, 401);
    EXPECT_EQ(Send("GET", "/api/v1/session", idling).status, 401);
}

// Three sessions of one user: logging out of the first must end its socket alone, and the password
// reset then ends the other two.
TEST_F(ApiServerTest, LogoutAndAPasswordResetEndTheLiveSocketsOfThoseSessions)
{
    const Credential first = Login("viewer"), second = Login("viewer"), third = Login("viewer");
    LiveClient a(clientTls_, server_->Port(), first.cookie), b(clientTls_, server_->Port(), second.cookie),
        c(clientTls_, server_->Port(), third.cookie);
    ASSERT_TRUE(a.Open() && b.Open() && c.Open());
    ASSERT_EQ(Send("DELETE", "/api/v1/session", first).status, 200);
    // At once: well before the periodic check (every 15 s) could have come round.
    EXPECT_TRUE(a.EndsWithin(std::chrono::seconds(3)));
    // Reading on this socket stays pending after the 300 ms, and the later call on it goes on from
    // there.
    EXPECT_FALSE(b.EndsWithin(std::chrono::milliseconds(300))) << "another session's socket stays";

    // An administrator resets the password: every session of that user ends, and its socket.
    ASSERT_EQ(Send("PUT", "/api/v1/users/" + std::to_string(viewer_.id), Login("admin"),
                   json{{"password", "another password"}})
                  .status,
              200);
    EXPECT_TRUE(b.EndsWithin(std::chrono::seconds(3)));
    EXPECT_TRUE(c.EndsWithin(std::chrono::seconds(3)));
}

// Starts a second server on the port the fixture's server already holds. Start has to return false
// and explain it in the error text instead of throwing.
TEST_F(ApiServerTest, APortInUseIsAClearError)
{
    Config taken = config_;
    taken.httpPort = server_->Port();
    ApiServer second(io_, serverTls_, taken, *store_, *hub_, *actions_, *alerts_, events_);
    std::string error;
    EXPECT_FALSE(second.Start(error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
}

}  // namespace
}  // namespace console
