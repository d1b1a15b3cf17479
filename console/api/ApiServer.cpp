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
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <list>
#include <unordered_set>

#include "ApiCore.h"
#include "LiveEvents.h"
#include "console/EventBus.h"
#include "console/Log.h"
#include "console/ProxyHeader.h"

namespace console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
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
// The live socket: messages waiting for one browser before it is dropped as too slow, the devices
// it may watch, the size of what it may send, and how often its session is looked at again.
constexpr std::size_t kLiveQueue = 512;
constexpr std::size_t kLiveWatchMax = 1000;
constexpr std::size_t kLiveMessageMax = 64 * 1024;
constexpr std::size_t kLiveSendBuffer = 64 * 1024;
constexpr int kLiveRecheckTicks = 15;  // ticks of one second
constexpr const char* kLivePath = "/api/v1/live";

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
class LiveSession;

struct ApiServer::Impl : std::enable_shared_from_this<ApiServer::Impl> {
    Impl(asio::io_context& io, asio::ssl::context& tls, const Config& config, Store& store,
         DeviceHub& devices, ActionService& actions, AlertEngine& alerts, EventBus& events)
        : io(io),
          tls(tls),
          config(config),
          events(events),
          core(config, store, devices, actions, alerts, events),
          acceptor(io),
          timer(io)
    {
    }

    void Accept();
    void ScheduleHousekeeping();
    void Track(const std::shared_ptr<HttpSession>& session);
    void Track(const std::shared_ptr<LiveSession>& session);

    asio::io_context& io;
    asio::ssl::context& tls;
    const Config& config;
    EventBus& events;
    ApiCore core;
    tcp::acceptor acceptor;
    asio::steady_timer timer;
    asio::thread_pool workers{kWorkers};
    std::atomic<int> connections{0};
    std::atomic<bool> stopped{false};
    std::atomic<unsigned short> port{0};
    std::mutex sessionsMutex;
    std::list<std::weak_ptr<HttpSession>> sessions;
    std::list<std::weak_ptr<LiveSession>> live;
};

// One browser's live socket: bus events about the devices it watches, and once a second a note
// that devices it does not watch came, went, were admitted or removed. Its queue is bounded: a browser that
// does not keep up is dropped rather than held in memory or let slow the bus.
class LiveSession : public std::enable_shared_from_this<LiveSession> {
public:
    LiveSession(beast::ssl_stream<beast::tcp_stream>&& stream, std::shared_ptr<ApiServer::Impl> server,
                std::string cookie)
        : ws_(std::move(stream)),
          server_(std::move(server)),
          cookie_(std::move(cookie)),
          timer_(ws_.get_executor())
    {
        ++server_->connections;  // counts against the server's cap like any connection
    }
    ~LiveSession() { --server_->connections; }

    void Run(http::request<http::string_body> request)
    {
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kLiveMessageMax);
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            std::weak_ptr<LiveSession> weak = self;
            self->subscription_ = self->server_->events.Subscribe([weak](const nlohmann::json& event) {
                if (auto live = weak.lock()) live->OnEvent(event);
            });
            self->Send(R"({"type":"hello"})");
            self->Read();
            self->Tick();
        });
    }

    void Close()
    {
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Stop(); });
    }

private:
    // On the publishing thread: queue only.
    void OnEvent(const nlohmann::json& event)
    {
        std::int64_t device = 0;
        auto message = LiveMessage(event, device);
        if (!message) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (watched_.count(device) == 0) {
                // Only what changes which devices a list holds; their figures do not matter here.
                if (message->value("type", "").rfind("device.", 0) == 0) othersChanged_ = true;
                return;
            }
        }
        Send(message->dump());
    }

    void Send(std::string text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        if (queue_.size() >= kLiveQueue) {
            stopped_ = true;
            asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Stop(); });
            return;
        }
        queue_.push_back(std::move(text));
        if (!writing_) {
            writing_ = true;
            asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Write(); });
        }
    }

    void Write()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty() || closed_) {
                writing_ = false;
                return;
            }
            current_ = std::move(queue_.front());
            queue_.pop_front();
        }
        ws_.text(true);
        ws_.async_write(asio::buffer(current_),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->Stop();
                            self->Write();
                        });
    }

    // The browser says which devices it shows: {"watch": [id, ...]}.
    void Read()
    {
        ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->Stop();
            const auto message =
                nlohmann::json::parse(beast::buffers_to_string(self->in_.data()), nullptr, false);
            self->in_.consume(self->in_.size());
            if (message.is_object() && message.contains("watch") && message["watch"].is_array() &&
                message["watch"].size() <= kLiveWatchMax) {
                std::unordered_set<std::int64_t> watched;
                for (const auto& id : message["watch"])
                    if (id.is_number_integer()) watched.insert(id.get<std::int64_t>());
                std::lock_guard<std::mutex> lock(self->mutex_);
                self->watched_ = std::move(watched);
            }
            self->Read();
        });
    }

    // Once a second: the note about other devices, and now and then whether the session still
    // stands (a logout or an idle timeout ends the socket too).
    void Tick()
    {
        timer_.expires_after(std::chrono::seconds(1));
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_) return;
            bool changed = false;
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                std::swap(changed, self->othersChanged_);
            }
            if (changed) self->Send(R"({"type":"devices.changed"})");
            if (++self->ticks_ % kLiveRecheckTicks == 0) {
                asio::post(self->server_->workers, [self] {
                    try {
                        if (!self->server_->core.LiveUser(self->cookie_)) self->Close();
                    } catch (const StoreError&) {
                        // The database cannot tell now (logged by the store): the next check decides.
                    }
                });
            }
            self->Tick();
        });
    }

    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            if (closed_) return;
            closed_ = true;
            queue_.clear();
        }
        if (subscription_ != 0) server_->events.Unsubscribe(subscription_);
        timer_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
    std::shared_ptr<ApiServer::Impl> server_;
    std::string cookie_;
    asio::steady_timer timer_;
    beast::flat_buffer in_;
    std::string current_;
    int subscription_ = 0;
    int ticks_ = 0;
    std::mutex mutex_;  // what the publishing thread and the strand share
    std::deque<std::string> queue_;
    std::unordered_set<std::int64_t> watched_;
    bool writing_ = false;
    bool othersChanged_ = false;
    bool stopped_ = false;  // no more messages are queued
    bool closed_ = false;   // the socket is closed and the bus left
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
        if (websocket::is_upgrade(req)) return Upgrade(std::move(req));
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

    // The live socket: only its address, only from the page's own origin (a page elsewhere that
    // opens a socket here carries the browser's cookie, and its Origin), only with a session.
    void Upgrade(http::request<http::string_body> req)
    {
        const std::string target(req.target());
        if (target != kLivePath) return Reject(404, "no such route");
        const std::string origin(req[http::field::origin]);
        const std::string host(req[http::field::host]);
        if (origin.empty() || host.empty() || origin != "https://" + host)
            return Reject(403, "the live socket is open only to the console's own page");
        std::string cookie(req[http::field::cookie]);
        asio::post(server_->workers, [self = shared_from_this(), req = std::move(req),
                                      cookie = std::move(cookie)]() mutable {
            bool allowed = false, unavailable = false;
            try {
                allowed = self->server_->core.LiveUser(cookie).has_value();
            } catch (const StoreError&) {
                unavailable = true;  // logged by the store
            }
            asio::post(self->stream_.get_executor(), [self, req = std::move(req), cookie = std::move(cookie),
                                                      allowed, unavailable]() mutable {
                if (unavailable) return self->Reject(503, "storage unavailable");
                if (!allowed) return self->Reject(401, "authentication required");
                // A small send buffer: what a stalled browser holds stays in the bounded queue,
                // where it is seen, rather than in the kernel.
                beast::error_code ignored;
                beast::get_lowest_layer(self->stream_)
                    .socket()
                    .set_option(asio::socket_base::send_buffer_size(static_cast<int>(kLiveSendBuffer)),
                                ignored);
                auto live =
                    std::make_shared<LiveSession>(std::move(self->stream_), self->server_, std::move(cookie));
                self->server_->Track(live);
                live->Run(std::move(req));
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

void ApiServer::Impl::Track(const std::shared_ptr<LiveSession>& session)
{
    std::lock_guard<std::mutex> lock(sessionsMutex);
    live.remove_if([](const std::weak_ptr<LiveSession>& s) { return s.expired(); });
    live.push_back(session);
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
        for (auto& weak : impl_->live)
            if (auto session = weak.lock()) session->Close();
        impl_->live.clear();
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
