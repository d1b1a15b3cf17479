// A small HTTP (or HTTPS) endpoint on a loopback port for the webhook tests: records every request
// and answers with a set status, or never answers at all.
#pragma once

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

class TestHttpServer {
public:
    struct Seen {
        std::string method, target, host, contentType, body;
        std::chrono::steady_clock::time_point at;
    };

    // status 0: read the request and never answer. tls: certificate and key files (PEM).
    explicit TestHttpServer(int status, const std::string& certFile = "", const std::string& keyFile = "")
        : status_(status), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0})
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
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port()) + path;
    }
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
