#include "console/ApiServer.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <list>

#include "ApiCore.h"
#include "console/Log.h"
#include "console/ProxyHeader.h"

namespace console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kRequestTimeout = std::chrono::seconds(30);  // header and body of one request
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kShutdownTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// Administrators, their scripts and the page need far fewer; the cap also bounds the memory of
// requests being read (each up to the body limit).
constexpr int kMaxConnections = 512;
// Handlers hash passwords (Argon2id, 64 MiB each) and wait on the database: they run beside the
// network threads, and their number bounds the memory a flood of logins can take.
constexpr int kWorkers = 2;

void SetCommonHeaders(http::response<http::string_body>& res)
{
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::pragma, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Strict-Transport-Security", "max-age=31536000");
    res.set(
        "Content-Security-Policy",
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
        "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
}

}  // namespace

class HttpSession;

struct ApiServer::Impl : std::enable_shared_from_this<ApiServer::Impl> {
    Impl(asio::io_context& io, asio::ssl::context& tls, const Config& config, Store& store,
         DeviceHub& devices, ActionService& actions, AlertEngine& alerts, EventBus& events)
        : io(io),
          tls(tls),
          config(config),
          core(config, store, devices, actions, alerts, events),
          acceptor(io),
          timer(io)
    {
    }

    void Accept();
    void ScheduleHousekeeping();
    void Track(const std::shared_ptr<HttpSession>& session);

    asio::io_context& io;
    asio::ssl::context& tls;
    const Config& config;
    ApiCore core;
    tcp::acceptor acceptor;
    asio::steady_timer timer;
    asio::thread_pool workers{kWorkers};
    std::atomic<int> connections{0};
    std::atomic<bool> stopped{false};
    std::atomic<unsigned short> port{0};
    std::mutex sessionsMutex;
    std::list<std::weak_ptr<HttpSession>> sessions;
};

// One TLS connection: handshake, then requests one after another, each with its own deadline.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, std::shared_ptr<ApiServer::Impl> server)
        : stream_(std::move(socket), server->tls), server_(std::move(server))
    {
        ++server_->connections;
        beast::error_code ec;
        auto endpoint = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
        if (!ec) peer_ = endpoint.address().to_string();
        viaProxy_ = !ec && IsTrustedProxy(server_->config.trustedProxies, endpoint.address());
    }
    ~HttpSession() { --server_->connections; }

    void Run()
    {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            beast::get_lowest_layer(self->stream_).expires_after(kHandshakeTimeout);
            auto handshake = [self] {
                self->stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
                    if (!ec) self->Read();
                });
            };
            if (!self->viaProxy_) return handshake();
            // A trusted balancer says first who the client is (see ProxyHeader.h).
            ReadProxyHeader(beast::get_lowest_layer(self->stream_), [self, handshake](const ProxyHeader* h) {
                if (!h) return beast::get_lowest_layer(self->stream_).close();
                if (!h->local) self->peer_ = h->address;
                handshake();
            });
        });
    }

    void Close()
    {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            beast::error_code ec;
            beast::get_lowest_layer(self->stream_).socket().close(ec);
        });
    }

private:
    void Read()
    {
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        parser_->body_limit(ApiServer::kMaxBodyBytes);
        beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec)
    {
        if (ec == http::error::end_of_stream) return Shutdown();
        if (ec == http::error::body_limit) return Reject(413, "the body is too large");
        if (ec == http::error::header_limit) return Reject(431, "the header is too large");
        if (ec && ec.category() == http::make_error_code(http::error::bad_target).category())
            return Reject(400, "malformed request");
        if (ec) return;  // timeout, reset, TLS error: the connection ends

        auto req = parser_->release();
        ApiRequest request;
        request.method = std::string(req.method_string());
        request.target = std::string(req.target());
        request.body = std::move(req.body());
        request.contentType = std::string(req[http::field::content_type]);
        request.cookie = std::string(req[http::field::cookie]);
        request.authorization = std::string(req[http::field::authorization]);
        request.apiKey = std::string(req["X-API-Key"]);
        request.csrf = std::string(req["X-CSRF-Token"]);
        request.peer = peer_;
        const bool keepAlive = req.keep_alive();
        const unsigned version = req.version();

        asio::post(server_->workers,
                   [self = shared_from_this(), request = std::move(request), keepAlive, version]() mutable {
                       ApiResponse response = self->server_->core.Handle(request);
                       asio::post(self->stream_.get_executor(),
                                  [self, response = std::move(response), keepAlive, version]() {
                                      self->Write(response, keepAlive, version);
                                  });
                   });
    }

    void Reject(int status, const char* message)
    {
        ApiResponse response;
        response.status = status;
        response.body = DumpJson(nlohmann::json{{"error", message}});
        Write(response, false, 11);
    }

    void Write(const ApiResponse& response, bool keepAlive, unsigned version)
    {
        res_ = {};
        res_.result(static_cast<http::status>(response.status));
        res_.version(version);
        SetCommonHeaders(res_);
        res_.set(http::field::content_type, "application/json; charset=utf-8");
        for (const auto& [name, value] : response.headers) {
            if (name == "Set-Cookie")
                res_.insert(http::field::set_cookie, value);
            else
                res_.set(name, value);
        }
        res_.body() = response.body;
        res_.keep_alive(keepAlive && !server_->stopped);
        res_.prepare_payload();
        beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
        http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            if (!self->res_.keep_alive()) return self->Shutdown();
            self->Read();
        });
    }

    void Shutdown()
    {
        beast::get_lowest_layer(stream_).expires_after(kShutdownTimeout);
        stream_.async_shutdown([self = shared_from_this()](beast::error_code) {});
    }

    beast::ssl_stream<beast::tcp_stream> stream_;
    std::shared_ptr<ApiServer::Impl> server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> res_;
    std::string peer_;
    bool viaProxy_ = false;
};

void ApiServer::Impl::Track(const std::shared_ptr<HttpSession>& session)
{
    std::lock_guard<std::mutex> lock(sessionsMutex);
    sessions.remove_if([](const std::weak_ptr<HttpSession>& s) { return s.expired(); });
    sessions.push_back(session);
}

void ApiServer::Impl::Accept()
{
    acceptor.async_accept(asio::make_strand(io),
                          [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                              if (self->stopped || !self->acceptor.is_open()) return;
                              if (!ec) {
                                  if (self->connections >= kMaxConnections) {
                                      beast::error_code ignored;
                                      socket.close(ignored);
                                  } else {
                                      // Headers and body leave as separate writes: without this, the
                                      // second waits for the client's delayed acknowledgement.
                                      socket.set_option(tcp::no_delay(true), ec);
                                      auto session = std::make_shared<HttpSession>(std::move(socket), self);
                                      self->Track(session);
                                      session->Run();
                                  }
                              } else if (ec == asio::error::no_descriptors) {
                                  LogWarning("api", "out of file descriptors; a connection waits");
                              }
                              self->Accept();
                          });
}

void ApiServer::Impl::ScheduleHousekeeping()
{
    timer.expires_after(std::chrono::minutes(1));
    timer.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->stopped) return;
        asio::post(self->workers, [self] {
            try {
                self->core.Housekeeping();
            } catch (const std::exception& e) {
                LogWarning("api", std::string("housekeeping failed: ") + Sanitize(e.what()));
            }
        });
        self->ScheduleHousekeeping();
    });
}

ApiServer::ApiServer(asio::io_context& io, asio::ssl::context& tls, const Config& config, Store& store,
                     DeviceHub& devices, ActionService& actions, AlertEngine& alerts, EventBus& events)
    : impl_(std::make_shared<Impl>(io, tls, config, store, devices, actions, alerts, events))
{
}

ApiServer::~ApiServer()
{
    Stop();
}

bool ApiServer::Start(std::string& error)
{
    beast::error_code ec;
    const auto address = asio::ip::make_address(impl_->config.httpAddress, ec);
    if (ec) {
        error = "the HTTPS address is not an IP address: " + impl_->config.httpAddress;
        return false;
    }
    if (impl_->config.httpPort < 0 || impl_->config.httpPort > 65535) {
        error = "the HTTPS port is out of range: " + std::to_string(impl_->config.httpPort);
        return false;
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(impl_->config.httpPort));
    const std::string where = impl_->config.httpAddress + ":" + std::to_string(impl_->config.httpPort);
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (ec == asio::error::address_in_use) {
        error = "cannot listen for HTTPS on " + where + ": the port is in use";
    } else if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        if (error.empty()) error = "cannot listen for HTTPS on " + where + ": " + ec.message();
        beast::error_code ignored;
        acceptor.close(ignored);
        return false;
    }
    impl_->port = acceptor.local_endpoint().port();
    impl_->Accept();
    impl_->ScheduleHousekeeping();
    LogInfo("api", "HTTPS on " + impl_->config.httpAddress + ":" + std::to_string(impl_->port.load()));
    return true;
}

void ApiServer::Stop()
{
    if (impl_->stopped.exchange(true)) return;
    asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
        beast::error_code ec;
        impl->acceptor.close(ec);
        impl->timer.cancel();
    });
    {
        std::lock_guard<std::mutex> lock(impl_->sessionsMutex);
        for (auto& weak : impl_->sessions)
            if (auto session = weak.lock()) session->Close();
        impl_->sessions.clear();
    }
    impl_->workers.join();
}

unsigned short ApiServer::Port() const
{
    return impl_->port;
}

void ApiServer::SetPageHandler(PageHandler handler)
{
    impl_->core.SetPageHandler(std::move(handler));
}

const std::vector<RouteInfo>& ApiServer::Routes()
{
    static const std::vector<RouteInfo> routes = [] {
        std::vector<RouteInfo> out;
        for (const auto& route : ApiCore::Table()) {
            out.push_back(route.info);
            out.back().query.assign(route.query.begin(), route.query.end());
        }
        return out;
    }();
    return routes;
}

ApiResponse ApiServer::Handle(const ApiRequest& request)
{
    return impl_->core.Handle(request);
}

}  // namespace console
