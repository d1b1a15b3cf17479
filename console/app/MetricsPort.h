// The optional plain-HTTP port that serves only GET /metrics, for a Prometheus on the same host
// (metrics_address, metrics_port). It binds a loopback address unless metrics_allow_remote says
// otherwise, takes no credential, and serves a few connections at a time, each with a deadline.
//
// Threads: accepts and reads on the network threads; the text is made on the API's workers (it
// reads files and takes the parts' locks) and written back on the connection's strand.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

namespace console {

class MetricsPort {
public:
    using Text = std::function<std::string()>;
    using Post = std::function<void(std::function<void()>)>;  // runs a job off the network threads

    MetricsPort(boost::asio::io_context& io, Text text, Post post);
    ~MetricsPort();
    MetricsPort(const MetricsPort&) = delete;
    MetricsPort& operator=(const MetricsPort&) = delete;

    // Binds address:port (port 0: any free one) and logs "metrics: listening on ADDRESS:PORT".
    // A non-loopback address is an error unless allowRemote.
    bool Start(const std::string& address, int port, bool allowRemote, std::string& error);
    void Stop();
    unsigned short Port() const;

    static constexpr int kMaxConnections = 8;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace console
