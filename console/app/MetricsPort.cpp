/*
 * Serves the text of a callback as /metrics over plain HTTP, one request per connection. Start
 * opens the port and Shared::Accept keeps one accept pending, turning each new socket into a
 * Session that reads, answers and closes. The text is made wherever the post callback runs its
 * work, and the answer returns to the connection's strand to be written. The handlers hold Shared
 * and Session by shared_ptr, so both outlive a MetricsPort destroyed while work is pending.
 */
#include "MetricsPort.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "console/Guard.h"
#include "console/Log.h"

namespace console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Everything the handlers need after MetricsPort itself is gone. io is held by reference, so the
// io_context must outlive it.
struct MetricsPort::Shared : std::enable_shared_from_this<MetricsPort::Shared> {
    Shared(asio::io_context& io, Text text, Post post)
        : io(io), acceptor(asio::make_strand(io)), text(std::move(text)), post(std::move(post))
    {
    }
    void Accept();

    asio::io_context& io;
    tcp::acceptor acceptor;
    const Text text;
    const Post post;
    // Atomic because sessions end on their own strands while Accept reads it on the acceptor's.
    std::atomic<int> open{0};
    std::atomic<bool> stopped{false};
    std::atomic<unsigned short> port{0};
};

namespace {

// Lives as long as a pending handler holds it. Constructor and destructor keep the count of open
// connections, so no path can forget to give its place back.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<MetricsPort::Shared> shared)
        : stream_(std::move(socket)), timer_(stream_.get_executor()), shared_(std::move(shared))
    {
        ++shared_->open;
    }
    ~Session() { --shared_->open; }

    void Start()
    {
        // The whole exchange, request and answer, within 10 s.
        timer_.expires_after(std::chrono::seconds(10));
        // The timer shares the stream's executor, so the deadline and the reads and writes do not
        // run at the same time. A cancelled wait arrives with an error and does nothing.
        timer_.async_wait(
            Guard("metrics", "a connection's deadline", [self = shared_from_this()](beast::error_code ec) {
                if (!ec) self->Close();
            }));
        // Headers over 8192 bytes, or a request that announces a body, fail the read, and the
        // connection is closed without an answer.
        parser_.header_limit(8192);
        parser_.body_limit(0);
        http::async_read(
            stream_, buffer_, parser_,
            Guard("metrics", "a request", [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return self->Close();
                self->Answer();
            }));
    }

private:
    void Answer()
    {
        const auto& request = parser_.get();
        auto response = std::make_shared<http::response<http::string_body>>();
        response->version(11);
        response->keep_alive(false);
        response->set(http::field::server, "halvex-console");
        const std::string target(request.target());
        // '/metrics' and '/metrics?x=1' pass, '/metricsx' does not. The path is checked before the
        // method, so a POST elsewhere gets 404 and one to /metrics gets 405.
        if (target != "/metrics" && target.rfind("/metrics?", 0) != 0) {
            response->result(http::status::not_found);
            response->set(http::field::content_type, "text/plain; charset=utf-8");
            response->body() = "only /metrics here\n";
            return Write(response);
        }
        if (request.method() != http::verb::get) {
            response->result(http::status::method_not_allowed);
            response->set(http::field::allow, "GET");
            return Write(response);
        }
        // Made off the network threads, then written on this connection's strand.
        shared_->post([self = shared_from_this(), response] {
            std::string body;
            // If text() throws, body is still empty, and the 500 carries no half-made metrics.
            const bool ok = Guarded("metrics", "making the metrics", [&] { body = self->shared_->text(); });
            response->result(ok ? http::status::ok : http::status::internal_server_error);
            response->set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
            response->body() = std::move(body);
            // stream_ and timer_ belong to the strand and must not be touched from the thread that
            // made the text. If the deadline passed meanwhile, the write fails on the closed
            // socket and Close runs once more.
            asio::post(self->stream_.get_executor(), [self, response] { self->Write(response); });
        });
    }

    void Write(const std::shared_ptr<http::response<http::string_body>>& response)
    {
        // Sets Content-Length from the body, so it has to come after the last change to it. The
        // handler below holds response because async_write only refers to it.
        response->prepare_payload();
        http::async_write(
            stream_, *response,
            Guard("metrics", "an answer",
                  [self = shared_from_this(), response](beast::error_code, std::size_t) { self->Close(); }));
    }

    // May run twice, for instance at the deadline and again when the pending read fails; the
    // errors of the second round are ignored. Cancelling the timer also releases its hold on the
    // session, which would otherwise last the full 10 s.
    void Close()
    {
        beast::error_code ignored;
        timer_.cancel();
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    http::request_parser<http::empty_body> parser_;
    std::shared_ptr<MetricsPort::Shared> shared_;
};

}  // namespace

// Each completed accept starts the next, so one is pending at a time. A closed acceptor reports
// operation_aborted, which ends the chain.
void MetricsPort::Shared::Accept()
{
    acceptor.async_accept(
        asio::make_strand(io),
        Guard("metrics", "accepting", [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
            if (self->stopped) return;
            if (!ec) {
                // Only this handler creates sessions, and it runs on the acceptor's strand, so the
                // count cannot grow between check and creation. A connection over the limit is
                // closed without an answer.
                if (self->open.load() >= kMaxConnections) {
                    beast::error_code ignored;
                    socket.close(ignored);
                } else {
                    std::make_shared<Session>(std::move(socket), self)->Start();
                }
                self->Accept();
            } else if (ec != asio::error::operation_aborted) {
                // Out of descriptors or similar: try again shortly rather than spin.
                auto timer = std::make_shared<asio::steady_timer>(self->acceptor.get_executor(),
                                                                  std::chrono::milliseconds(200));
                // The handler holds the timer itself, since destroying it on return would cancel
                // the wait.
                timer->async_wait([self, timer](beast::error_code) {
                    if (!self->stopped) self->Accept();
                });
            }
        }));
}

MetricsPort::MetricsPort(asio::io_context& io, Text text, Post post)
    : shared_(std::make_shared<Shared>(io, std::move(text), std::move(post)))
{
}

MetricsPort::~MetricsPort()
{
    Stop();
}

bool MetricsPort::Start(const std::string& address, int port, bool allowRemote, std::string& error)
{
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) {
        error = "metrics_address " + address + " is not an IP address";
        return false;
    }
    if (!ip.is_loopback() && !allowRemote) {
        error =
            "metrics_address " + address +
            " is not a loopback address: the metrics port has no authentication (set metrics_allow_remote = "
            "yes to serve it there anyway, or use /metrics on the HTTPS port with an API key)";
        return false;
    }
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    auto& acceptor = shared_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted server bind while old connections of the port still linger. Each step runs
    // only if the one before succeeded, so ec keeps the first error.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "metrics port " + address + ":" + std::to_string(port) + ": " + ec.message();
        return false;
    }
    // Read back from the socket because with port 0 the system chooses the number.
    shared_->port = acceptor.local_endpoint().port();
    LogInfo("metrics", "listening on " + address + ":" + std::to_string(shared_->port.load()));
    shared_->Accept();
    return true;
}

void MetricsPort::Stop()
{
    // Only the first call goes on, so an explicit Stop followed by the destructor closes once.
    if (shared_->stopped.exchange(true)) return;
    // The acceptor is closed on its own strand, as an accept may be completing on another thread.
    // Sessions already open are left to finish or reach their deadline.
    asio::post(shared_->acceptor.get_executor(), [shared = shared_] {
        beast::error_code ignored;
        shared->acceptor.close(ignored);
    });
}

// 0 until Start has succeeded.
unsigned short MetricsPort::Port() const
{
    return shared_->port;
}

}  // namespace console
