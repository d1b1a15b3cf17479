// A small HTTP (or HTTPS) endpoint for the webhook tests: records every request and answers with a
// set status, or never answers at all. It listens on one of this machine's own non-loopback
// addresses, since webhooks never call loopback; such an address reaches only services that
// listen on the network anyway, so the tests need no switch that would weaken the product.
#pragma once

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace console::test {

// An address of this machine that is neither loopback nor link-local (IPv4 preferred), if any.
inline std::optional<std::string> ReceiverAddress()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> v4, v6;
    for (auto* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        if (i->ifa_addr->sa_family == AF_INET && !v4) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            const auto address = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
            if ((address.to_uint() >> 16) != 0xA9FE && (address.to_uint() >> 24) != 127)
                v4 = address.to_string();
        } else if (i->ifa_addr->sa_family == AF_INET6 && !v6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), bytes.begin());
            const boost::asio::ip::address_v6 address(bytes);
            if (!address.is_link_local() && !address.is_loopback() && !address.is_v4_mapped())
                v6 = address.to_string();
        }
    }
    freeifaddrs(list);
    return v4 ? v4 : v6;
}

// For a test that needs the receiver: skipped, saying why, on a machine with loopback only.
#define REQUIRE_RECEIVER_ADDRESS()           \
    if (!::console::test::ReceiverAddress()) \
    GTEST_SKIP() << "this machine has no address but loopback, and webhooks never call loopback"

class TestHttpServer {
public:
    struct Seen {
        std::string method, target, host, contentType, body;
        std::chrono::steady_clock::time_point at;
    };

    // status 0: read the request and never answer. tls: certificate and key files (PEM).
    // address: where to listen (default: ReceiverAddress(), else loopback).
    explicit TestHttpServer(int status, const std::string& certFile = "", const std::string& keyFile = "",
                            const std::string& address = "")
        : status_(status),
          acceptor_(io_, {boost::asio::ip::make_address(
                              !address.empty() ? address : ReceiverAddress().value_or("127.0.0.1")),
                          0})
    {
        if (!certFile.empty()) {
            tls_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
            tls_->use_certificate_chain_file(certFile);
            tls_->use_private_key_file(keyFile, boost::asio::ssl::context::pem);
        }
        Accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TestHttpServer()
    {
        io_.stop();
        thread_.join();
    }

    unsigned short Port() const { return acceptor_.local_endpoint().port(); }
    std::string Url(const std::string& path) const
    {
        const auto address = acceptor_.local_endpoint().address();
        const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(Port()) + path;
    }
    std::string Address() const { return acceptor_.local_endpoint().address().to_string(); }
    void SetStatus(int status) { status_ = status; }

    // Waits until at least n requests arrived; returns all seen so far.
    std::vector<Seen> WaitFor(std::size_t n, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
        return seen_;
    }
    std::vector<Seen> SeenNow()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    int Connections() const { return connections_.load(); }

private:
    using tcp = boost::asio::ip::tcp;

    class Session : public std::enable_shared_from_this<Session> {
    public:
        Session(TestHttpServer& server, tcp::socket socket) : server_(server)
        {
            if (server.tls_) {
                tls_.emplace(std::move(socket), *server.tls_);
            } else {
                plain_.emplace(std::move(socket));
            }
        }
        void Start()
        {
            if (!tls_) return Read(*plain_);
            tls_->async_handshake(boost::asio::ssl::stream_base::server,
                                  [self = shared_from_this()](boost::beast::error_code ec) {
                                      if (!ec) self->Read(*self->tls_);
                                  });
        }

    private:
        template <typename Stream>
        void Read(Stream& stream)
        {
            namespace http = boost::beast::http;
            http::async_read(stream, buffer_, request_,
                             [self = shared_from_this(), &stream](boost::beast::error_code ec, std::size_t) {
                                 if (ec) return;
                                 const int status = self->server_.Record(self->request_);
                                 if (status == 0) {
                                     self->server_.hung_.push_back(self);  // keeps the connection open
                                     return;
                                 }
                                 self->response_.result(static_cast<unsigned>(status));
                                 self->response_.version(11);
                                 self->response_.keep_alive(false);
                                 if (status >= 200 && status != 204 && status != 304)
                                     self->response_.body() = "answer";
                                 self->response_.prepare_payload();
                                 http::async_write(stream, self->response_,
                                                   [self, &stream](boost::beast::error_code, std::size_t) {
                                                       boost::beast::error_code ignored;
                                                       boost::beast::get_lowest_layer(stream).shutdown(
                                                           tcp::socket::shutdown_both, ignored);
                                                   });
                             });
        }

        TestHttpServer& server_;
        std::optional<tcp::socket> plain_;
        std::optional<boost::beast::ssl_stream<tcp::socket>> tls_;
        boost::beast::flat_buffer buffer_;
        boost::beast::http::request<boost::beast::http::string_body> request_;
        boost::beast::http::response<boost::beast::http::string_body> response_;
    };

    void Accept()
    {
        acceptor_.async_accept([this](boost::beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            connections_++;
            std::make_shared<Session>(*this, std::move(socket))->Start();
            Accept();
        });
    }

    int Record(const boost::beast::http::request<boost::beast::http::string_body>& request)
    {
        namespace http = boost::beast::http;
        Seen seen;
        seen.method = std::string(request.method_string());
        seen.target = std::string(request.target());
        seen.host = std::string(request[http::field::host]);
        seen.contentType = std::string(request[http::field::content_type]);
        seen.body = request.body();
        seen.at = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(std::move(seen));
        }
        cv_.notify_all();
        return status_.load();
    }

    std::atomic<int> status_;
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<Session>> hung_;  // io thread only
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

}  // namespace console::test
