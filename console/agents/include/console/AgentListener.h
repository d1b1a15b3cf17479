// The agent listener: TLS 1.2/1.3 on the agent port, one session per connection. A session that
// completes no handshake within the handshake timeout, or sends no complete packet within the
// idle timeout, is closed; unreadable packets are logged with the device and dropped, and a run
// of them closes the session. Only this folder speaks the agent protocol's bytes.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "console/Config.h"

namespace console {

class DeviceHub;

struct ListenerStats {
    std::atomic<std::int64_t> accepted{0}, refused{0}, handshakeFailed{0}, timedOut{0}, badPackets{0},
        sessions{0};
};

class AgentListener {
public:
    AgentListener(boost::asio::io_context& io, boost::asio::ssl::context& tls, const Config& config,
                  DeviceHub& hub);
    ~AgentListener();
    // Binds and starts accepting; a port in use or a bad address is an error.
    bool Start(std::string& error);
    void Stop();
    const ListenerStats& Stats() const { return stats_; }

private:
    void Accept();

    boost::asio::io_context& io_;
    boost::asio::ssl::context& tls_;
    const Config& config_;
    DeviceHub& hub_;
    boost::asio::ip::tcp::acceptor acceptor_;
    ListenerStats stats_;
};

// The server's TLS context for agents and browsers: TLS 1.2 and 1.3 only, the server certificate
// chain and key of the configuration. Returns false with a readable error when a file is missing
// or unreadable.
bool MakeServerTlsContext(const Config& config, boost::asio::ssl::context& tls, std::string& error);

}  // namespace console
