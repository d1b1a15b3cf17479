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
#include <thread>
#include <unordered_set>

#include "ApiCore.h"
#include "LiveEvents.h"
#include "console/Clock.h"
#include "console/ConnectionLimits.h"
#include "console/EventBus.h"
#include "console/Guard.h"
#include "console/Log.h"
#include "console/ProxyHeader.h"

namespace console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);    // the body of one request
constexpr auto kKeepAliveTimeout = std::chrono::seconds(30);  // waiting for the next request
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kShutdownTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::int64_t kPauseLogIntervalMs = 10000;
// Handlers hash passwords (Argon2id, 64 MiB each) and wait on the database: they run beside the
// network threads, and their number bounds the memory a flood of logins can take.
constexpr int kWorkers = 2;
// The live socket: messages waiting for one browser before it is dropped as too slow, the devices
// it may watch, the size of what it may send, and how often its session is looked at again.
constexpr std::size_t kLiveQueue = 512;
constexpr std::size_t kLiveWatchMax = 1000;
constexpr std::size_t kLiveMessageMax = 64 * 1024;
constexpr std::size_t kLiveSendBuffer = 64 * 1024;
// Ticks of one second: a backstop for a session ended on another server; a logout here, a
// password reset and the session's end close the socket at once.
constexpr int kLiveRecheckTicks = 15;
constexpr const char* kLivePath = "/api/v1/live";

void SetCommonHeaders(http::response<http::string_body>& res)
{
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::pragma, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    // 31536000 seconds are 365 days (365 * 86400), during which a browser refuses plain HTTP for
    // this host.
    res.set("Strict-Transport-Security", "max-age=31536000");
    res.set(
        "Content-Security-Policy",
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
        "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
}

bool OutOfDescriptors(const beast::error_code& ec)
{
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

class HttpSession;
class LiveSession;

// A connection's place in the count of its client address; the live socket takes it over from
// the HTTP session it came from.
struct AddressSlot {
    AddressSlot(AddressCounts& counts, std::string address) : counts(counts), address(std::move(address)) {}
    ~AddressSlot() { counts.Remove(address); }
    AddressCounts& counts;
    const std::string address;
};

// Threads: the accept loop and its pause timer run on `strand`; each connection on a strand of its
// own; requests and live-socket checks on `workers`; live events arrive on the publishing thread.
// Locks, in the order they may be taken: sessionsMutex (the registries), then a session's
// addressMutex_, then AddressCounts' own; LiveSession::mutex_ is taken alone.
struct ApiServer::Impl : std::enable_shared_from_this<ApiServer::Impl> {
    Impl(asio::io_context& io, asio::ssl::context& tls, const Config& config, Store& store,
         DeviceHub& devices, ActionService& actions, AlertEngine& alerts, EventBus& events,
         std::int64_t connectionCap)
        : io(io),
          tls(tls),
          config(config),
          events(events),
          core(config, store, devices, actions, alerts, events,
               [this](const ApiCore::SessionsEnded& ended) { CloseLive(ended); }),
          maxConnections(connectionCap),
          perAddress(config.maxHttpConnectionsPerAddress),
          strand(asio::make_strand(io)),
          acceptor(strand),
          pauseTimer(strand),
          hashers(static_cast<std::size_t>(std::max(1, config.passwordHashThreads))),
          maxHashing(std::max(1, config.passwordHashThreads) + std::max(1, config.passwordHashQueue))
    {
    }

    // Runs one request on a worker and hands its answer to done (on that worker). Requests that
    // check or hash a password (Argon2id: 64 MiB and tens of milliseconds each) go to the hashing
    // threads instead, so that a flood of logins cannot hold up other requests; their backlog is
    // bounded, and a request beyond it is answered 503 at once.
    void Submit(ApiRequest request, std::function<void(ApiResponse)> done);
    // Answers one request; a handler that throws is answered 500 and logged, never more.
    ApiResponse HandleGuarded(const ApiRequest& request);
    // Closes the live sockets of sessions that have just ended.
    void CloseLive(const ApiCore::SessionsEnded& ended);
    void Accept();
    void OnAccept(const beast::error_code& ec, tcp::socket socket);
    void Pause(const std::string& reason);
    void Retry(std::chrono::milliseconds after);
    // Closes the oldest idle connection (of address, when not empty); false when none is idle.
    bool EvictIdle(const std::string& address);
    void Track(const std::shared_ptr<HttpSession>& session);
    void Track(const std::shared_ptr<LiveSession>& session);

    asio::io_context& io;
    asio::ssl::context& tls;
    const Config& config;
    EventBus& events;
    ApiCore core;
    const std::int64_t maxConnections;
    AddressCounts perAddress;
    asio::strand<asio::io_context::executor_type> strand;  // the acceptor's and the pause timer's
    tcp::acceptor acceptor;
    asio::steady_timer pauseTimer;
    AcceptBackoff backoff;
    IntervalGate pauseLog{kPauseLogIntervalMs};
    IntervalGate refuseLog{kPauseLogIntervalMs};
    asio::thread_pool workers{kWorkers};
    asio::thread_pool hashers;
    const int maxHashing;  // running and waiting
    std::atomic<int> hashing{0};
    std::atomic<int> connections{0};
    std::atomic<int> inFlight{0};  // requests handed to the workers and not yet answered
    std::atomic<std::int64_t> evicted{0}, refused{0}, acceptPauses{0};
    std::atomic<bool> stopped{false};  // accepting stopped
    std::atomic<bool> closed{false};   // connections closed, workers joined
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
                std::string cookie, const ApiCore::LiveAccess& access, std::shared_ptr<AddressSlot> slot)
        : ws_(std::move(stream)),
          server_(std::move(server)),
          cookie_(std::move(cookie)),
          sessionId_(access.sessionId),
          userId_(access.user.id),
          endsAt_(access.endsAt),
          slot_(std::move(slot)),
          timer_(ws_.get_executor()),
          endTimer_(ws_.get_executor())
    {
        ++server_->connections;  // counts against the server's cap like any connection
    }
    ~LiveSession() { --server_->connections; }

    void Run(http::request<http::string_body> request)
    {
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kLiveMessageMax);
        ws_.async_accept(
            request,
            Guard("api", "the live socket's start", [self = shared_from_this()](beast::error_code ec) {
                if (ec) return;
                std::weak_ptr<LiveSession> weak = self;
                self->subscription_ = self->server_->events.Subscribe([weak](const nlohmann::json& event) {
                    Guarded("api", "a live event", [&] {
                        if (auto live = weak.lock()) live->OnEvent(event);
                    });
                });
                self->Send(R"({"type":"hello"})");
                self->Read();
                self->Tick();
                self->ArmEnd(self->endsAt_);
            }));
    }

    void Close()
    {
        asio::post(ws_.get_executor(),
                   Guard("api", "closing a live socket", [self = shared_from_this()] { self->Stop(); }));
    }

    // Whether the socket belongs to a session that has just ended.
    bool EndedBy(const ApiCore::SessionsEnded& ended) const
    {
        if (ended.userId != 0 && ended.userId != userId_) return false;
        if (!ended.sessionId.empty()) return ended.sessionId == sessionId_;
        return sessionId_ != ended.exceptId;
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
        // Text from agents and other servers may not be valid UTF-8: replaced, never thrown on.
        Send(message->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    void Send(std::string text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        if (queue_.size() >= kLiveQueue) {
            stopped_ = true;
            asio::post(ws_.get_executor(),
                       Guard("api", "closing a live socket", [self = shared_from_this()] { self->Stop(); }));
            return;
        }
        queue_.push_back(std::move(text));
        if (!writing_) {
            writing_ = true;
            asio::post(ws_.get_executor(),
                       Guard("api", "a live socket's write", [self = shared_from_this()] { self->Write(); }));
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
                        Guard("api", "a live socket's write",
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (ec) return self->Stop();
                                  self->Write();
                              }));
    }

    // The browser says which devices it shows: {"watch": [id, ...]}.
    void Read()
    {
        ws_.async_read(in_, Guard("api", "a live socket's read",
                                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                      if (ec) return self->Stop();
                                      const auto message = nlohmann::json::parse(
                                          beast::buffers_to_string(self->in_.data()), nullptr, false);
                                      self->in_.consume(self->in_.size());
                                      if (message.is_object() && message.contains("watch") &&
                                          message["watch"].is_array() &&
                                          message["watch"].size() <= kLiveWatchMax) {
                                          std::unordered_set<std::int64_t> watched;
                                          for (const auto& id : message["watch"])
                                              if (id.is_number_integer())
                                                  watched.insert(id.get<std::int64_t>());
                                          std::lock_guard<std::mutex> lock(self->mutex_);
                                          self->watched_ = std::move(watched);
                                      }
                                      self->Read();
                                  }));
    }

    // Once a second: the note about other devices, and now and then whether the session still
    // stands (a logout or an idle timeout ends the socket too).
    void Tick()
    {
        timer_.expires_after(std::chrono::seconds(1));
        timer_.async_wait(
            Guard("api", "a live socket's timer", [self = shared_from_this()](beast::error_code ec) {
                if (ec || self->closed_) return;
                bool changed = false;
                {
                    std::lock_guard<std::mutex> lock(self->mutex_);
                    std::swap(changed, self->othersChanged_);
                }
                if (changed) self->Send(R"({"type":"devices.changed"})");
                if (++self->ticks_ % kLiveRecheckTicks == 0) self->Recheck();
                self->Tick();
            }));
    }

    // Whether the session still stands; if so, when it ends now (activity moves its idle end).
    void Recheck()
    {
        asio::post(server_->workers, [self = shared_from_this()] {
            std::optional<ApiCore::LiveAccess> access;
            try {
                access = self->server_->core.LiveUser(self->cookie_);
            } catch (const std::exception& e) {
                // The store cannot say now; the next check asks again.
                LogWarning("api",
                           std::string("live socket: cannot check its session: ") + Sanitize(e.what()));
                return;
            }
            if (!access) return self->Close();
            asio::post(self->ws_.get_executor(), [self, endsAt = access->endsAt] { self->ArmEnd(endsAt); });
        });
    }

    // A timer for the session's end (its maximum lifetime or idle timeout): the socket closes then,
    // not at the next periodic check.
    void ArmEnd(std::int64_t endsAt)
    {
        if (closed_ || endsAt == armedEnd_) return;
        armedEnd_ = endsAt;
        // Just past the end: a session ends once its end is behind it.
        endTimer_.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(0, endsAt - NowMs()) + 1));
        endTimer_.async_wait(
            Guard("api", "a live socket's end", [self = shared_from_this()](beast::error_code ec) {
                if (ec || self->closed_) return;
                self->armedEnd_ = 0;
                self->Recheck();
            }));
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
        endTimer_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
    std::shared_ptr<ApiServer::Impl> server_;
    std::string cookie_;
    const std::string sessionId_;
    const std::int64_t userId_;
    const std::int64_t endsAt_;  // as known at the upgrade
    std::int64_t armedEnd_ = 0;
    std::shared_ptr<AddressSlot> slot_;
    asio::steady_timer timer_;
    asio::steady_timer endTimer_;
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
    // counted: the client address the connection is counted under (empty: a trusted proxy's
    // connection, counted once its PROXY header names the client).
    HttpSession(tcp::socket socket, std::shared_ptr<ApiServer::Impl> server, std::string counted)
        : stream_(std::move(socket), server->tls), server_(std::move(server)), idleSince_(NowMs())
    {
        ++server_->connections;
        beast::error_code ec;
        auto endpoint = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
        if (!ec) peer_ = endpoint.address().to_string();
        viaProxy_ = !ec && IsTrustedProxy(server_->config.trustedProxies, endpoint.address());
        if (!counted.empty()) slot_ = std::make_shared<AddressSlot>(server_->perAddress, std::move(counted));
    }
    ~HttpSession() { --server_->connections; }

    void Run()
    {
        asio::dispatch(
            stream_.get_executor(), Guard("api", "a connection's start", [self = shared_from_this()] {
                beast::get_lowest_layer(self->stream_).expires_after(self->HeaderTimeout());
                if (!self->viaProxy_) return self->Handshake();
                // A trusted balancer says first who the client is (see ProxyHeader.h).
                ReadProxyHeader(beast::get_lowest_layer(self->stream_), [self](const ProxyHeader* h) {
                    Guarded("api", "the PROXY header", [&] { self->OnProxyHeader(h); });
                });
            }));
    }

    void Close()
    {
        asio::post(stream_.get_executor(), Guard("api", "closing a connection", [self = shared_from_this()] {
                       beast::error_code ec;
                       beast::get_lowest_layer(self->stream_).socket().close(ec);
                   }));
    }

    // Idle: no request of it is being read, handled or answered (any thread).
    bool Idle() const { return idle_ && !evicted_; }
    std::int64_t IdleSince() const { return idleSince_; }
    std::string Address() const
    {
        std::lock_guard<std::mutex> lock(addressMutex_);
        return slot_ ? slot_->address : std::string();
    }
    // Marks it taken for eviction; false when another caller took it first or it is busy.
    bool TakeForEviction()
    {
        if (!idle_) return false;
        return !evicted_.exchange(true);
    }

private:
    std::chrono::seconds HeaderTimeout() const
    {
        return std::chrono::seconds(server_->config.httpHeaderTimeoutSeconds);
    }

    void OnProxyHeader(const ProxyHeader* h)
    {
        if (!h) return beast::get_lowest_layer(stream_).close();
        if (!h->local) {
            peer_ = h->address;
            auto& counts = server_->perAddress;
            if (!counts.TryAdd(h->address)) {
                // The client's oldest idle connection makes room; else this one is refused.
                if (!server_->EvictIdle(h->address)) {
                    ++server_->refused;
                    return beast::get_lowest_layer(stream_).close();
                }
                counts.Add(h->address);
            }
            std::lock_guard<std::mutex> lock(addressMutex_);
            slot_ = std::make_shared<AddressSlot>(counts, h->address);
        }
        Handshake();
    }

    void Handshake()
    {
        stream_.async_handshake(
            asio::ssl::stream_base::server,
            Guard("api", "a TLS handshake", [self = shared_from_this()](beast::error_code ec) {
                if (!ec) self->WaitForRequest(self->HeaderTimeout());
            }));
    }

    // Idle until the first bytes of the next request arrive; from then the header has the header
    // timeout and the body the request timeout.
    void WaitForRequest(std::chrono::seconds timeout)
    {
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        parser_->body_limit(ApiServer::kMaxBodyBytes);
        idleSince_ = NowMs();
        idle_ = true;
        if (evicted_) return beast::get_lowest_layer(stream_).close();
        if (buffer_.size() > 0) return ReadHeader();  // pipelined bytes are already here
        beast::get_lowest_layer(stream_).expires_after(timeout);
        stream_.async_read_some(
            buffer_.prepare(4096),
            Guard("api", "a read", [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                if (ec) return;  // closed, timed out or evicted
                self->buffer_.commit(n);
                self->ReadHeader();
            }));
    }

    void ReadHeader()
    {
        if (evicted_) return beast::get_lowest_layer(stream_).close();
        idle_ = false;
        beast::get_lowest_layer(stream_).expires_after(HeaderTimeout());
        http::async_read_header(
            stream_, buffer_, *parser_,
            Guard("api", "a read", [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec || self->parser_->is_done()) return self->OnRead(ec);
                beast::get_lowest_layer(self->stream_).expires_after(kRequestTimeout);
                http::async_read(self->stream_, self->buffer_, *self->parser_,
                                 Guard("api", "a read",
                                       [self](beast::error_code ec2, std::size_t) { self->OnRead(ec2); }));
            }));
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

        ++server_->inFlight;
        server_->Submit(
            std::move(request), [self = shared_from_this(), keepAlive, version](ApiResponse response) {
                --self->server_->inFlight;
                asio::post(
                    self->stream_.get_executor(),
                    Guard("api", "an answer", [self, response = std::move(response), keepAlive, version]() {
                        self->Write(response, keepAlive, version);
                    }));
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
        asio::post(
            server_->workers,
            Guard("api", "a live socket's check",
                  [self = shared_from_this(), req = std::move(req), cookie = std::move(cookie)]() mutable {
                      std::optional<ApiCore::LiveAccess> access;
                      bool unavailable = false;
                      try {
                          access = self->server_->core.LiveUser(cookie);
                      } catch (const StoreError&) {
                          unavailable = true;  // logged by the store
                      } catch (const std::exception& e) {
                          LogWarning("api", std::string("live socket: cannot check its session: ") +
                                                Sanitize(e.what()));
                      }
                      asio::post(self->stream_.get_executor(),
                                 Guard("api", "a live socket's start",
                                       [self, req = std::move(req), cookie = std::move(cookie),
                                        access = std::move(access), unavailable]() mutable {
                                           if (unavailable) return self->Reject(503, "storage unavailable");
                                           if (!access) return self->Reject(401, "authentication required");
                                           // A small send buffer: what a stalled browser holds stays in the
                                           // bounded queue, where it is seen, rather than in the kernel.
                                           beast::error_code ignored;
                                           beast::get_lowest_layer(self->stream_)
                                               .socket()
                                               .set_option(asio::socket_base::send_buffer_size(
                                                               static_cast<int>(kLiveSendBuffer)),
                                                           ignored);
                                           std::shared_ptr<AddressSlot> slot;
                                           {
                                               std::lock_guard<std::mutex> lock(self->addressMutex_);
                                               slot = std::move(self->slot_);
                                           }
                                           auto live = std::make_shared<LiveSession>(
                                               std::move(self->stream_), self->server_, std::move(cookie),
                                               *access, std::move(slot));
                                           self->server_->Track(live);
                                           live->Run(std::move(req));
                                       }));
                  }));
    }

    // Answers without a worker when a request could not be read. The connection closes afterwards,
    // since the unread rest of the message would be taken for a new request; 11 means HTTP/1.1.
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
        http::async_write(
            stream_, res_,
            Guard("api", "a write", [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return;
                if (!self->res_.keep_alive()) return self->Shutdown();
                self->WaitForRequest(kKeepAliveTimeout);
            }));
    }

    // Sends the TLS close and waits up to 5 seconds for the client's. The empty callback holds the
    // session until then; releasing it closes the socket.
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
    mutable std::mutex addressMutex_;  // slot_: set on the strand, read by the accept loop
    std::shared_ptr<AddressSlot> slot_;
    std::atomic<bool> idle_{true};  // from the start: a connection that sends nothing is idle
    std::atomic<bool> evicted_{false};
    std::atomic<std::int64_t> idleSince_;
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

void ApiServer::Impl::Submit(ApiRequest request, std::function<void(ApiResponse)> done)
{
    if (!ApiCore::HashesPassword(request)) {
        asio::post(workers, [this, request = std::move(request), done = std::move(done)] {
            done(HandleGuarded(request));
        });
        return;
    }
    if (++hashing > maxHashing) {
        --hashing;
        ApiResponse busy;
        busy.status = 503;
        busy.body = DumpJson(nlohmann::json{{"error", "too many logins at once; try again in a moment"}});
        busy.headers.emplace_back("Retry-After", "1");
        return done(std::move(busy));
    }
    asio::post(hashers, [this, request = std::move(request), done = std::move(done)] {
        ApiResponse response = HandleGuarded(request);
        --hashing;
        done(std::move(response));
    });
}

ApiResponse ApiServer::Impl::HandleGuarded(const ApiRequest& request)
{
    ApiResponse response;
    if (!Guarded("api", "a request", [&] { response = core.Handle(request); })) {
        response = {};
        response.status = 500;
        response.body = R"({"error":"internal error"})";
    }
    return response;
}

void ApiServer::Impl::CloseLive(const ApiCore::SessionsEnded& ended)
{
    std::lock_guard<std::mutex> lock(sessionsMutex);
    for (auto& weak : live)
        if (auto session = weak.lock(); session && session->EndedBy(ended)) session->Close();
}

// On the strand.
void ApiServer::Impl::Accept()
{
    if (stopped || !acceptor.is_open()) return;
    acceptor.async_accept(
        asio::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
            // The loop goes on (or pauses) even when handling one connection threw.
            if (!Guarded("api", "accepting", [&] { self->OnAccept(ec, std::move(socket)); }))
                self->Pause("accepting a connection failed");
        });
}

void ApiServer::Impl::OnAccept(const beast::error_code& ec, tcp::socket socket)
{
    if (ec == asio::error::operation_aborted || stopped || !acceptor.is_open()) return;
    if (ec) {
        if (OutOfDescriptors(ec)) {
            // An idle connection gives its descriptor to the one waiting; the accept is tried
            // again once the close had a moment to happen.
            if (EvictIdle("")) {
                ++acceptPauses;
                std::int64_t skipped = 0;
                if (pauseLog.Due(NowMs(), skipped))
                    LogWarning("api", "out of file descriptors (" + ec.message() +
                                          "): the oldest idle connection is closed for a new one (" +
                                          std::to_string(skipped) + " more since the last line)");
                return Retry(std::chrono::milliseconds(5));
            }
            return Pause("out of file descriptors (" + ec.message() + ")");
        }
        if (ec == asio::error::connection_aborted) return Accept();
        return Pause("accept failed: " + ec.message());
    }
    backoff.Reset();
    beast::error_code peerError;
    const auto endpoint = socket.remote_endpoint(peerError);
    if (peerError) return Accept();
    auto refuse = [&](const std::string& why) {
        ++refused;
        std::int64_t skipped = 0;
        if (refuseLog.Due(NowMs(), skipped))
            LogWarning("api", "connection from " + endpoint.address().to_string() + " refused: " + why +
                                  " (" + std::to_string(skipped) + " more since the last line)");
        beast::error_code ignored;
        socket.close(ignored);
        Accept();
    };
    if (connections >= maxConnections && !EvictIdle(""))
        return refuse(std::to_string(maxConnections) + " connections are open and none is idle");
    std::string counted;
    if (!IsTrustedProxy(config.trustedProxies, endpoint.address())) {
        counted = endpoint.address().to_string();
        if (!perAddress.TryAdd(counted)) {
            if (!EvictIdle(counted))
                return refuse("the address holds " + std::to_string(perAddress.Limit()) +
                              " connections and none is idle");
            perAddress.Add(counted);
        }
    }
    // Headers and body leave as separate writes: without this, the second waits for the
    // client's delayed acknowledgement.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<HttpSession>(std::move(socket), shared_from_this(), std::move(counted));
    Track(session);
    session->Run();
    Accept();
}

void ApiServer::Impl::Retry(std::chrono::milliseconds after)
{
    pauseTimer.expires_after(after);
    pauseTimer.async_wait(Guard("api", "the accept pause", [self = shared_from_this()](beast::error_code e) {
        if (!e) self->Accept();
    }));
}

// On the strand: try again after a growing pause, and say so once per interval.
void ApiServer::Impl::Pause(const std::string& reason)
{
    ++acceptPauses;
    std::int64_t skipped = 0;
    if (pauseLog.Due(NowMs(), skipped))
        LogWarning("api", "accepting paused: " + reason + " (" + std::to_string(skipped) +
                              " more pauses since the last line)");
    pauseTimer.expires_after(backoff.Next());
    pauseTimer.async_wait(Guard("api", "the accept pause", [self = shared_from_this()](beast::error_code e) {
        if (!e) self->Accept();
    }));
}

bool ApiServer::Impl::EvictIdle(const std::string& address)
{
    std::lock_guard<std::mutex> lock(sessionsMutex);
    sessions.remove_if([](const std::weak_ptr<HttpSession>& s) { return s.expired(); });
    for (;;) {
        std::shared_ptr<HttpSession> oldest;
        for (auto& weak : sessions) {
            auto session = weak.lock();
            if (!session || !session->Idle()) continue;
            if (!address.empty() && session->Address() != address) continue;
            if (!oldest || session->IdleSince() < oldest->IdleSince()) oldest = std::move(session);
        }
        if (!oldest) return false;
        if (!oldest->TakeForEviction()) continue;  // it became busy meanwhile
        ++evicted;
        oldest->Close();
        return true;
    }
}

ApiServer::ApiServer(asio::io_context& io, asio::ssl::context& tls, const Config& config, Store& store,
                     DeviceHub& devices, ActionService& actions, AlertEngine& alerts, EventBus& events,
                     PageHandler page, std::int64_t connectionCap)
    : impl_(std::make_shared<Impl>(
          io, tls, config, store, devices, actions, alerts, events,
          std::min<std::int64_t>(connectionCap > 0 ? connectionCap : config.maxHttpConnections,
                                 config.maxHttpConnections)))
{
    if (page) impl_->core.SetPageHandler(std::move(page));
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
    asio::post(impl_->strand, Guard("api", "starting to accept", [impl = impl_] { impl->Accept(); }));
    LogInfo("api", "listening on " + impl_->config.httpAddress + ":" + std::to_string(impl_->port.load()));
    return true;
}

void ApiServer::StopAccepting()
{
    if (impl_->stopped.exchange(true)) return;
    asio::post(impl_->strand, [impl = impl_] {
        beast::error_code ec;
        impl->acceptor.close(ec);
        impl->pauseTimer.cancel();
    });
}

bool ApiServer::Drain(std::chrono::milliseconds most)
{
    const auto deadline = std::chrono::steady_clock::now() + most;
    while (impl_->inFlight > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void ApiServer::Stop()
{
    StopAccepting();
    if (impl_->closed.exchange(true)) return;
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
    impl_->hashers.join();
}

unsigned short ApiServer::Port() const
{
    return impl_->port;
}

void ApiServer::Housekeeping()
{
    impl_->core.Housekeeping();
}

void ApiServer::PostToWorkers(std::function<void()> f)
{
    asio::post(impl_->workers, std::move(f));
}

std::size_t ApiServer::LiveSockets() const
{
    std::lock_guard<std::mutex> lock(impl_->sessionsMutex);
    std::size_t n = 0;
    for (const auto& s : impl_->live) n += s.expired() ? 0 : 1;
    return n;
}

void ApiServer::SetProbes(Probes probes)
{
    impl_->core.SetProbes(std::move(probes));
}

std::string ApiServer::MetricsText()
{
    return impl_->core.MetricsExposition();
}

ApiServer::ConnectionStats ApiServer::Connections() const
{
    return {impl_->connections.load(), impl_->evicted.load(), impl_->refused.load(),
            impl_->acceptPauses.load()};
}

// Built from ApiCore's table on the first call and shared afterwards. The parameter names are
// copied from the route's own list into its info.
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

// Runs on the calling thread, without the workers or a session's header and body limits.
ApiResponse ApiServer::Handle(const ApiRequest& request)
{
    return impl_->core.Handle(request);
}

}  // namespace console
