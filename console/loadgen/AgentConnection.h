// The network side of one simulated agent: TCP connect, TLS handshake, the agent's framing in both
// directions, and the reconnect after a random delay. TLS runs on OpenSSL directly over the
// non-blocking socket, with Asio only telling when the socket is readable or writable: that keeps
// an idle connection to the SSL object (whose buffers are released while idle) and a few small
// members, so one process can hold tens of thousands of them.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "CodePage.h"
#include "Framer.h"
#include "Options.h"
#include "Random.h"
#include "SimAgent.h"

namespace loadgen {

struct Stats {
    std::atomic<std::uint64_t> connected{0};
    std::atomic<std::uint64_t> peakConnected{0};
    std::atomic<std::uint64_t> connectAttempts{0};
    std::atomic<std::uint64_t> connectFailed{0};
    std::atomic<std::uint64_t> handshakesOk{0};
    std::atomic<std::uint64_t> handshakesFailed{0};
    std::atomic<std::uint64_t> timeouts{0};
    std::atomic<std::uint64_t> disconnects{0};
    std::atomic<std::uint64_t> reconnects{0};
    std::atomic<std::uint64_t> packetsSent{0};
    std::atomic<std::uint64_t> packetsReceived{0};
    std::atomic<std::uint64_t> bytesSent{0};
    std::atomic<std::uint64_t> bytesReceived{0};
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> requestsAnswered{0};
    std::atomic<std::uint64_t> oversizedReceived{0};
};

// What every connection of the process shares. Read-only once the connections run, except the
// counters and the stop flag.
struct Shared {
    boost::asio::ip::tcp::endpoint endpoint;
    SSL_CTX* tls = nullptr;
    std::string serverName;
    bool serverNameIsAddress = false;
    Options options;
    CodePage codePage;
    std::chrono::steady_clock::time_point start;
    Stats stats;
    std::atomic<bool> stopping{false};
    std::atomic<int> errorsLogged{0};
    std::FILE* receivedLog = nullptr;  // see Options::receivedLog; written under receivedLogMutex
    std::mutex receivedLogMutex;
};

class AgentConnection {
public:
    AgentConnection(boost::asio::io_context& io, Shared& shared, SimAgent sim, std::uint64_t seed);
    ~AgentConnection();
    AgentConnection(const AgentConnection&) = delete;
    AgentConnection& operator=(const AgentConnection&) = delete;

    // Both run on the connection's io_context.
    void Start(std::chrono::steady_clock::duration delay);
    // Ends the connection (with a close_notify when it is up) and every timer; no reconnect.
    void Shutdown();

private:
    enum class State : std::uint8_t { kIdle, kConnecting, kHandshaking, kConnected, kStopped };

    void Connect();
    void OnTcpConnected(const boost::system::error_code& ec);
    void Handshake();
    void OnHandshakeDone();
    void WaitReadable();
    void OnReadable();
    void DrainPlain();
    void HandlePacket(std::string_view bytes);
    void Deliver(SimAgent::Out& out);
    void LogRequest(std::int64_t type, const agent::Packet& packet);
    void Queue(std::string bytes);
    void Flush();
    void ReleaseIdleBuffers();
    void Lost(const char* what);
    void Close();
    void ScheduleReconnect();
    void ArmSimTimer();
    void OnSimTimer();
    template <typename Then>
    void ArmNet(std::chrono::steady_clock::duration after, Then then);
    void CancelNet();
    void LogError(const std::string& text);
    AgentTime Now() const;

    Shared& shared_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer netTimer_;  // reconnect delay, connect and handshake deadline
    boost::asio::steady_timer simTimer_;  // the agent's next periodic pass or job
    SSL* ssl_ = nullptr;
    EVP_PKEY* key_ = nullptr;  // the agent's own key and certificate, kept across reconnections
    X509* cert_ = nullptr;
    SimAgent sim_;
    ReceiveFramer framer_;
    std::string tx_;            // bytes not yet taken by SSL_write
    std::size_t inflight_ = 0;  // length of a write that must be repeated as it was
    Random random_;
    std::int64_t armedDue_ = SimAgent::kNever;
    std::uint32_t generation_ = 0;  // bumped by every close: handlers of an older socket do nothing
    std::uint32_t netSeq_ = 0;
    std::uint32_t simSeq_ = 0;
    State state_ = State::kIdle;
    bool readWait_ = false;
    bool writeWait_ = false;
    bool simWaiting_ = false;
    bool everConnected_ = false;
};

}  // namespace loadgen
