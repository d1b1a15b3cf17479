#include "console/AgentListener.h"

#include <openssl/ssl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <fstream>

#include "console/Clock.h"
#include "console/DeviceHub.h"
#include "console/Json.h"
#include "console/Log.h"
#include "console/ProxyHeader.h"
#include "console/Wire.h"

namespace console {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The agent's machine name buffer holds 256 characters.
constexpr std::size_t kMaxNameLength = 256;

class AgentSession final : public AgentLink, public std::enable_shared_from_this<AgentSession> {
public:
    AgentSession(tcp::socket socket, ssl::context& tls, const Config& config, DeviceHub& hub,
                 ListenerStats& stats)
        : stream_(std::move(socket), tls),
          timer_(stream_.get_executor()),
          config_(config),
          hub_(hub),
          stats_(stats),
          framer_(static_cast<std::size_t>(config.maxPacketBytes))
    {
        boost::system::error_code ec;
        auto endpoint = stream_.next_layer().remote_endpoint(ec);
        peer_ =
            ec ? std::string("?") : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
        viaProxy_ = !ec && !config.trustedProxies.empty() &&
                    IsTrustedProxy(config.trustedProxies, endpoint.address());
        ++stats_.sessions;
    }
    ~AgentSession() override { --stats_.sessions; }

    void Start()
    {
        auto self = shared_from_this();
        timer_.expires_after(std::chrono::seconds(config_.handshakeTimeoutSeconds));
        timer_.async_wait([self](boost::system::error_code ec) {
            if (!ec && !self->handshakeDone_) {
                ++self->stats_.timedOut;
                self->Shut("no TLS handshake in time");
            }
        });
        if (!viaProxy_) return Handshake();
        // A trusted balancer says first who the agent is.
        ReadProxyHeader(stream_.next_layer(), [self](const ProxyHeader* header) {
            if (self->closed_) return;
            if (!header) {
                LogWarning("agents", self->peer_ + ": a trusted proxy sent no readable PROXY header");
                return self->Shut("");
            }
            if (!header->local) self->peer_ = header->address + ":" + std::to_string(header->port);
            self->Handshake();
        });
    }

    void Handshake()
    {
        auto self = shared_from_this();
        stream_.async_handshake(ssl::stream_base::server, [self](boost::system::error_code ec) {
            if (ec) {
                ++self->stats_.handshakeFailed;
                if (!self->closed_)
                    LogInfo("agents", self->peer_ + ": TLS handshake failed: " + ec.message());
                self->Shut("");
                return;
            }
            self->handshakeDone_ = true;
            self->lastPacket_ = NowMs();
            self->ArmIdleTimer();
            self->Read();
        });
    }

    // AgentLink: callable from any thread.
    void SendText(std::string bytes) override
    {
        asio::post(stream_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
            if (self->closed_) return;
            self->writes_.push_back(std::move(bytes));
            if (self->writes_.size() == 1) self->Write();
        });
    }
    void Close(const std::string& reason) override
    {
        asio::post(stream_.get_executor(), [self = shared_from_this(), reason] { self->Shut(reason); });
    }
    std::string PeerAddress() const override { return peer_; }

private:
    void ArmIdleTimer()
    {
        const auto idle = std::chrono::seconds(config_.idleTimeoutSeconds);
        const auto since = std::chrono::milliseconds(NowMs() - lastPacket_);
        timer_.expires_after(since >= idle
                                 ? std::chrono::milliseconds(0)
                                 : std::chrono::duration_cast<std::chrono::milliseconds>(idle - since));
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->closed_) return;
            if (NowMs() - self->lastPacket_ >= self->config_.idleTimeoutSeconds * 1000LL) {
                ++self->stats_.timedOut;
                self->Shut("no packet for " + std::to_string(self->config_.idleTimeoutSeconds) + " s");
            } else {
                self->ArmIdleTimer();
            }
        });
    }

    void Read()
    {
        stream_.async_read_some(asio::buffer(readBuffer_), [self = shared_from_this()](
                                                               boost::system::error_code ec, std::size_t n) {
            if (ec) {
                self->Shut(ec == asio::error::eof || ec == ssl::error::stream_truncated
                               ? "closed by the agent"
                               : "read failed: " + ec.message());
                return;
            }
            self->OnBytes(n);
            if (!self->closed_) self->Read();
        });
    }

    void OnBytes(std::size_t n)
    {
        frames_.clear();
        framer_.Feed(readBuffer_, n, frames_);
        for (auto& frame : frames_) {
            if (closed_) return;
            std::optional<AgentPacket> packet;
            if (!frame.oversized) packet = ReadAgentPacket(frame.bytes, config_.codePage);
            if (!packet) {
                ++stats_.badPackets;
                ++badInARow_;
                LogWarning("agents",
                           Who() + ": dropped " +
                               (frame.oversized ? std::string("an oversized packet")
                                                : "an unreadable packet: " + Sanitize(frame.bytes, 80)));
                if (badInARow_ >= config_.badPacketsToClose) {
                    Shut(std::to_string(badInARow_) + " unreadable packets in a row");
                    return;
                }
                continue;
            }
            badInARow_ = 0;
            lastPacket_ = NowMs();
            try {
                Dispatch(*packet);
            } catch (const StoreError&) {
                // The store logged why (once per interval); the packet is lost, the session goes
                // on. A hello that could not be stored ends the connection: the agent comes back.
                if (deviceId_ == 0) Shut("the database is unavailable");
            }
        }
    }

    void Dispatch(AgentPacket& p)
    {
        if (deviceId_ == 0) {
            std::wstring name;
            if (p.type != kAck || !p.packet.GetString(L"MachineName", name) || name.empty()) {
                LogWarning("agents",
                           peer_ + ": packet before the hello dropped (" + PacketTypeName(p.type) + ")");
                return;
            }
            if (name.size() > kMaxNameLength) {
                Shut("machine name longer than " + std::to_string(kMaxNameLength) + " characters");
                return;
            }
            name_ = Utf8FromWide(name);
            deviceId_ = hub_.OnHello(shared_from_this(), name_);
            if (deviceId_ == 0) Shut("");
            return;
        }
        hub_.OnPacket(deviceId_, p.type, p.packet);
    }

    void Write()
    {
        asio::async_write(stream_, asio::buffer(writes_.front()),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (ec) {
                                  self->Shut("write failed: " + ec.message());
                                  return;
                              }
                              self->writes_.pop_front();
                              if (!self->writes_.empty()) self->Write();
                          });
    }

    std::string Who() const { return name_.empty() ? peer_ : "device " + name_ + " (" + peer_ + ")"; }

    // On the session's strand.
    void Shut(const std::string& reason)
    {
        if (closed_) return;
        closed_ = true;
        if (!reason.empty()) LogInfo("agents", Who() + ": connection closed: " + reason);
        timer_.cancel();
        writes_.clear();
        boost::system::error_code ignored;
        stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.next_layer().close(ignored);
        if (deviceId_ == 0) return;
        try {
            hub_.OnClosed(deviceId_, this);
        } catch (const StoreError&) {
            // Logged by the store; the device is marked offline by the next start or sweep.
        }
    }

    ssl::stream<tcp::socket> stream_;
    asio::steady_timer timer_;
    const Config& config_;
    DeviceHub& hub_;
    ListenerStats& stats_;
    AgentFramer framer_;
    std::vector<AgentFramer::Frame> frames_;
    std::deque<std::string> writes_;
    char readBuffer_[2048];
    std::string peer_;
    std::string name_;
    std::int64_t deviceId_ = 0;
    std::int64_t lastPacket_ = 0;
    int badInARow_ = 0;
    bool handshakeDone_ = false;
    bool closed_ = false;
    bool viaProxy_ = false;
};

}  // namespace

AgentListener::AgentListener(asio::io_context& io, ssl::context& tls, const Config& config, DeviceHub& hub)
    : io_(io), tls_(tls), config_(config), hub_(hub), acceptor_(io)
{
}

AgentListener::~AgentListener()
{
    Stop();
}

bool AgentListener::Start(std::string& error)
{
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(config_.agentAddress, ec);
    if (ec) {
        error = "agent_address '" + config_.agentAddress + "' is not an IP address";
        return false;
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(config_.agentPort));
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen for agents on " + config_.agentAddress + ":" +
                std::to_string(config_.agentPort) + ": " + ec.message();
        return false;
    }
    LogInfo("agents", "listening on " + config_.agentAddress + ":" + std::to_string(config_.agentPort));
    Accept();
    return true;
}

void AgentListener::Stop()
{
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

void AgentListener::Accept()
{
    acceptor_.async_accept(asio::make_strand(io_), [this](boost::system::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
            if (stats_.sessions.load() >= config_.maxAgents) {
                ++stats_.refused;
                boost::system::error_code ignored;
                socket.close(ignored);
            } else {
                ++stats_.accepted;
                socket.set_option(tcp::no_delay(true), ec);
                std::make_shared<AgentSession>(std::move(socket), tls_, config_, hub_, stats_)->Start();
            }
        } else if (ec == asio::error::no_descriptors) {
            LogError("agents", "out of file descriptors; raise the limit (ulimit -n)");
        }
        if (acceptor_.is_open()) Accept();
    });
}

bool MakeServerTlsContext(const Config& config, ssl::context& tls, std::string& error)
{
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    // Idle sessions keep no buffers: most agent connections are silent most of the time.
    SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    const std::string cert = config.PathOf(config.serverCert);
    const std::string key = config.PathOf(config.serverKey);
    for (const auto& file : {cert, key}) {
        std::ifstream probe(file);
        if (!probe) {
            error = "cannot read " + file;
            return false;
        }
    }
    boost::system::error_code ec;
    tls.use_certificate_chain_file(cert, ec);
    if (ec) {
        error = "unreadable certificate " + cert + ": " + ec.message();
        return false;
    }
    tls.use_private_key_file(key, ssl::context::pem, ec);
    if (ec) {
        error = "unreadable private key " + key + ": " + ec.message();
        return false;
    }
    if (SSL_CTX_check_private_key(tls.native_handle()) != 1) {
        error = "the private key " + key + " does not belong to the certificate " + cert;
        return false;
    }
    return true;
}

}  // namespace console
