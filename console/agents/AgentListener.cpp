#include "console/AgentListener.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "console/Clock.h"
#include "console/ConnectionLimits.h"
#include "console/DeviceHub.h"
#include "console/Guard.h"
#include "console/Json.h"
#include "console/Log.h"
#include "console/MachineName.h"
#include "console/Metrics.h"
#include "console/ProxyHeader.h"
#include "console/Wire.h"

namespace console {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The agent's machine name buffer holds 256 characters.
constexpr std::size_t kMaxNameLength = 256;
constexpr std::int64_t kPauseLogIntervalMs = 10000;

bool OutOfDescriptors(const boost::system::error_code& ec)
{
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
}

class AgentSession;

// Any self-signed certificate is taken: the handshake proves the agent holds its key, and the
// key is what the device hub compares. A certificate that names an issuer other than itself
// (a chain nobody here can check) is refused with the handshake.
int AcceptSelfSigned(int preverified, X509_STORE_CTX* store)
{
    if (preverified) return 1;
    // Self-signed in the plain sense: it names itself as issuer and its own key verifies it, whatever
    // key usages it lists (an agent's certificate need not allow signing certificates).
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (X509_STORE_CTX_get_error_depth(store) != 0 || !cert) return 0;
    EVP_PKEY* key = X509_get0_pubkey(cert);
    return key && X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0 &&
                   X509_verify(cert, key) == 1
               ? 1
               : 0;
}

}  // namespace

struct AgentListener::Shared : std::enable_shared_from_this<AgentListener::Shared> {
    Shared(asio::io_context& io, ssl::context& tls, const Config& config, DeviceHub& hub, std::int64_t cap)
        : io(io),
          tls(tls),
          config(config),
          hub(hub),
          sessionCap(cap),
          perAddress(config.maxAgentConnectionsPerAddress),
          strand(asio::make_strand(io)),
          acceptor(strand),
          pauseTimer(strand)
    {
    }

    void Accept();
    void OnAccept(const boost::system::error_code& ec, tcp::socket socket);
    void Pause(const std::string& reason);
    void Track(const std::shared_ptr<AgentSession>& session);
    void Untrack(const AgentSession* session);

    asio::io_context& io;
    ssl::context& tls;
    const Config& config;
    DeviceHub& hub;
    const std::int64_t sessionCap;
    ListenerStats stats;
    AddressCounts perAddress;
    asio::strand<asio::io_context::executor_type> strand;  // the acceptor's and the pause timer's
    tcp::acceptor acceptor;
    asio::steady_timer pauseTimer;
    AcceptBackoff backoff;
    IntervalGate pauseLog{kPauseLogIntervalMs};
    IntervalGate refuseLog{kPauseLogIntervalMs};
    std::atomic<unsigned short> port{0};
    std::atomic<bool> stopped{false};
    mutable std::mutex mutex;  // the registry
    std::unordered_map<const AgentSession*, std::weak_ptr<AgentSession>> sessions;
};

namespace {

class AgentSession final : public AgentLink, public std::enable_shared_from_this<AgentSession> {
public:
    AgentSession(tcp::socket socket, std::shared_ptr<AgentListener::Shared> shared, std::string counted)
        : stream_(std::move(socket), shared->tls),
          timer_(stream_.get_executor()),
          shared_(std::move(shared)),
          config_(shared_->config),
          hub_(shared_->hub),
          stats_(shared_->stats),
          framer_(static_cast<std::size_t>(config_.maxPacketBytes)),
          counted_(std::move(counted))
    {
        boost::system::error_code ec;
        auto endpoint = stream_.next_layer().remote_endpoint(ec);
        peer_ =
            ec ? std::string("?") : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
        viaProxy_ = !ec && !config_.trustedProxies.empty() &&
                    IsTrustedProxy(config_.trustedProxies, endpoint.address());
        ++stats_.sessions;
    }
    ~AgentSession() override
    {
        --stats_.sessions;
        if (!counted_.empty()) shared_->perAddress.Remove(counted_);
        shared_->Untrack(this);
    }

    void Start()
    {
        auto self = shared_from_this();
        timer_.expires_after(std::chrono::seconds(config_.handshakeTimeoutSeconds));
        timer_.async_wait(Guard("agents", "the handshake timer", [self](boost::system::error_code ec) {
            if (!ec && !self->handshakeDone_) {
                ++self->stats_.timedOut;
                self->Shut("no TLS handshake in time");
            }
        }));
        if (!viaProxy_) return Handshake();
        // A trusted balancer says first who the agent is.
        ReadProxyHeader(stream_.next_layer(), [self](const ProxyHeader* header) {
            Guarded("agents", "the PROXY header", [&] { self->OnProxyHeader(header); });
        });
    }

    // AgentLink: callable from any thread.
    void SendText(std::string bytes) override
    {
        asio::post(stream_.get_executor(),
                   Guard("agents", "a send", [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
                       if (self->closed_) return;
                       self->writes_.push_back(std::move(bytes));
                       if (self->writes_.size() == 1) self->Write();
                   }));
    }
    void Close(const std::string& reason) override
    {
        asio::post(stream_.get_executor(),
                   Guard("agents", "a close", [self = shared_from_this(), reason] { self->Shut(reason); }));
    }
    std::string PeerAddress() const override { return peer_; }
    void HelloAnswered(std::int64_t deviceId) override
    {
        asio::post(stream_.get_executor(),
                   Guard("agents", "a hello's answer", [self = shared_from_this(), deviceId] {
                       if (deviceId == 0) self->Shut("");
                   }));
    }

private:
    void OnProxyHeader(const ProxyHeader* header)
    {
        if (closed_) return;
        if (!header) {
            Note(LogLevel::kWarning, "a trusted proxy sent no readable PROXY header");
            return Shut("");
        }
        if (!header->local) {
            peer_ = header->address + ":" + std::to_string(header->port);
            // Counted by the client the balancer names: the balancer itself carries everyone.
            if (!shared_->perAddress.TryAdd(header->address)) {
                ++stats_.refused;
                ++stats_.refusedPerAddress;
                return Shut("its address holds " + std::to_string(shared_->perAddress.Limit()) +
                            " agent connections already");
            }
            counted_ = header->address;
        }
        Handshake();
    }

    void Handshake()
    {
        auto self = shared_from_this();
        // Asked of agents only: the HTTPS port shares the context and asks browsers for nothing.
        SSL_set_verify(stream_.native_handle(), SSL_VERIFY_PEER, AcceptSelfSigned);
        stream_.async_handshake(ssl::stream_base::server,
                                Guard("agents", "the TLS handshake", [self](boost::system::error_code ec) {
                                    if (ec) {
                                        ++self->stats_.handshakeFailed;
                                        if (!self->closed_ && LogEnabled(LogLevel::kInfo))
                                            self->Note(LogLevel::kInfo,
                                                       "TLS handshake failed: " + ec.message());
                                        self->Shut("");
                                        return;
                                    }
                                    self->handshakeDone_ = true;
                                    X509* peer = SSL_get1_peer_certificate(self->stream_.native_handle());
                                    self->fingerprint_ = PublicKeyFingerprint(peer);
                                    X509_free(peer);
                                    Metrics().handshakes.Add();
                                    self->lastPacket_ = NowMs();
                                    self->ArmIdleTimer();
                                    self->Read();
                                }));
    }

    void ArmIdleTimer()
    {
        const auto idle = std::chrono::seconds(config_.idleTimeoutSeconds);
        const auto since = std::chrono::milliseconds(NowMs() - lastPacket_);
        timer_.expires_after(since >= idle
                                 ? std::chrono::milliseconds(0)
                                 : std::chrono::duration_cast<std::chrono::milliseconds>(idle - since));
        timer_.async_wait(
            Guard("agents", "the idle timer", [self = shared_from_this()](boost::system::error_code ec) {
                if (ec || self->closed_) return;
                if (NowMs() - self->lastPacket_ >= self->config_.idleTimeoutSeconds * 1000LL) {
                    ++self->stats_.timedOut;
                    self->Shut("no packet for " + std::to_string(self->config_.idleTimeoutSeconds) + " s");
                } else {
                    self->ArmIdleTimer();
                }
            }));
    }

    void Read()
    {
        stream_.async_read_some(
            asio::buffer(readBuffer_),
            Guard("agents", "a read",
                  [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                      if (ec) {
                          self->Shut(ec == asio::error::eof || ec == ssl::error::stream_truncated
                                         ? "closed by the agent"
                                         : "read failed: " + ec.message());
                          return;
                      }
                      if (!Guarded("agents", "reading packets", [&] { self->OnBytes(n); }))
                          return self->Shut("the server failed to read its packets");
                      if (!self->closed_) self->Read();
                  }));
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
                if (!BadPacket(frame.oversized ? std::string("an oversized packet")
                                               : "an unreadable packet: " + Sanitize(frame.bytes, 80)))
                    return;
                continue;
            }
            // A packet the agent sent well but the server could not handle (a data error further
            // on, a failing store) is dropped and counted; it does not count towards closing.
            bool read = true;
            const bool handled = Guarded("agents", "handling a packet", [&] { read = Dispatch(*packet); });
            if (!handled) {
                ++stats_.badPackets;
                ++stats_.handlerErrors;
                Note(LogLevel::kWarning, std::string("dropped a ") + PacketTypeName(packet->type) +
                                             " packet it could not handle");
                continue;
            }
            if (!read) {
                if (!BadPacket(std::string("a packet before the hello (") + PacketTypeName(packet->type) +
                               ")"))
                    return;
                continue;
            }
            badInARow_ = 0;
            lastPacket_ = NowMs();
        }
    }

    // Counts a bad packet; false when the run of them closed the session.
    bool BadPacket(const std::string& what)
    {
        ++stats_.badPackets;
        ++badInARow_;
        Note(LogLevel::kWarning, "dropped " + what);
        if (badInARow_ >= config_.badPacketsToClose) {
            Shut(std::to_string(badInARow_) + " bad packets in a row");
            return false;
        }
        return true;
    }

    // False for a packet that is not the hello while none was said.
    bool Dispatch(AgentPacket& p)
    {
        if (!helloSent_) {
            std::wstring name;
            if (p.type != kAck || !p.packet.GetString(L"MachineName", name) || name.empty()) return false;
            if (name.size() > kMaxNameLength) {
                Shut("machine name longer than " + std::to_string(kMaxNameLength) + " characters");
                return true;
            }
            const auto clean = CleanMachineName(name);
            if (!clean) {
                Shut("machine name '" + Sanitize(Utf8FromWide(name), 80) +
                     "' holds control or format characters");
                return true;
            }
            name_ = Utf8FromWide(*clean);
            helloSent_ = true;
            hub_.OnHello(shared_from_this(), name_, fingerprint_);  // answered by HelloAnswered
            return true;
        }
        hub_.OnPacket(shared_from_this(), p.type, std::move(p.packet));
        return true;
    }

    void Write()
    {
        asio::async_write(stream_, asio::buffer(writes_.front()),
                          Guard("agents", "a write",
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                    if (ec) {
                                        self->Shut("write failed: " + ec.message());
                                        return;
                                    }
                                    if (self->writes_.empty()) return;
                                    self->writes_.pop_front();
                                    if (!self->writes_.empty()) self->Write();
                                }));
    }

    std::string Who() const
    {
        return name_.empty() ? peer_ : "device " + Sanitize(name_) + " (" + peer_ + ")";
    }
    void Note(LogLevel level, const std::string& text) { log_.Log(level, "agents", Who(), text, NowMs()); }

    // On the session's strand.
    void Shut(const std::string& reason)
    {
        if (closed_) return;
        closed_ = true;
        if (!reason.empty() && LogEnabled(LogLevel::kInfo))
            Note(LogLevel::kInfo, "connection closed: " + reason);
        timer_.cancel();
        writes_.clear();
        boost::system::error_code ignored;
        stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.next_layer().close(ignored);
        if (helloSent_)
            Guarded("agents", "closing a device's connection", [&] { hub_.OnClosed(shared_from_this()); });
    }

    ssl::stream<tcp::socket> stream_;
    asio::steady_timer timer_;
    std::shared_ptr<AgentListener::Shared> shared_;
    const Config& config_;
    DeviceHub& hub_;
    ListenerStats& stats_;
    AgentFramer framer_;
    std::vector<AgentFramer::Frame> frames_;
    std::deque<std::string> writes_;
    char readBuffer_[2048];
    LineBudget log_;
    std::string counted_;  // the address this session is counted under (empty: none)
    std::string peer_;
    std::string name_;
    std::string fingerprint_;  // of the client certificate's key; empty: none presented
    std::int64_t lastPacket_ = 0;
    int badInARow_ = 0;
    bool helloSent_ = false;
    bool handshakeDone_ = false;
    bool closed_ = false;
    bool viaProxy_ = false;
};

}  // namespace

void AgentListener::Shared::Track(const std::shared_ptr<AgentSession>& session)
{
    std::lock_guard<std::mutex> lock(mutex);
    sessions.emplace(session.get(), session);
}

void AgentListener::Shared::Untrack(const AgentSession* session)
{
    std::lock_guard<std::mutex> lock(mutex);
    sessions.erase(session);
}

// On the strand.
void AgentListener::Shared::Accept()
{
    if (stopped || !acceptor.is_open()) return;
    if (stats.sessions.load() >= sessionCap)
        return Pause("the cap of " + std::to_string(sessionCap) + " agent connections is reached");
    acceptor.async_accept(
        asio::make_strand(io), [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
            // The loop goes on (or pauses) even when handling one connection threw.
            if (!Guarded("agents", "accepting", [&] { self->OnAccept(ec, std::move(socket)); }))
                self->Pause("accepting a connection failed");
        });
}

void AgentListener::Shared::OnAccept(const boost::system::error_code& ec, tcp::socket socket)
{
    if (ec == asio::error::operation_aborted || stopped || !acceptor.is_open()) return;
    if (ec) {
        if (OutOfDescriptors(ec)) return Pause("out of file descriptors (" + ec.message() + ")");
        if (ec == asio::error::connection_aborted) return Accept();
        return Pause("accept failed: " + ec.message());
    }
    backoff.Reset();
    boost::system::error_code peerError;
    const auto endpoint = socket.remote_endpoint(peerError);
    if (peerError) return Accept();  // gone already
    std::string counted;
    if (!IsTrustedProxy(config.trustedProxies, endpoint.address())) {
        counted = endpoint.address().to_string();
        if (!perAddress.TryAdd(counted)) {
            ++stats.refused;
            ++stats.refusedPerAddress;
            std::int64_t skipped = 0;
            if (refuseLog.Due(NowMs(), skipped))
                LogWarning("agents", counted + " holds " + std::to_string(perAddress.Limit()) +
                                         " agent connections; more are refused (" + std::to_string(skipped) +
                                         " refused since the last line)");
            boost::system::error_code ignored;
            socket.close(ignored);
            return Accept();
        }
    }
    ++stats.accepted;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<AgentSession>(std::move(socket), shared_from_this(), std::move(counted));
    Track(session);
    session->Start();
    Accept();
}

// On the strand: try again after a growing pause, and say so once per interval.
void AgentListener::Shared::Pause(const std::string& reason)
{
    ++stats.acceptPauses;
    const auto pause = backoff.Next();
    std::int64_t skipped = 0;
    if (pauseLog.Due(NowMs(), skipped))
        LogWarning("agents", "accepting paused: " + reason + " (" + std::to_string(skipped) +
                                 " more pauses since the last line)");
    pauseTimer.expires_after(pause);
    pauseTimer.async_wait(
        Guard("agents", "the accept pause", [self = shared_from_this()](boost::system::error_code e) {
            if (!e) self->Accept();
        }));
}

AgentListener::AgentListener(asio::io_context& io, ssl::context& tls, const Config& config, DeviceHub& hub,
                             std::int64_t sessionCap)
    : shared_(std::make_shared<Shared>(io, tls, config, hub,
                                       std::min<std::int64_t>(sessionCap, config.maxAgents)))
{
}

AgentListener::~AgentListener()
{
    Stop();
}

bool AgentListener::Start(std::string& error)
{
    auto& config = shared_->config;
    auto& acceptor = shared_->acceptor;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(config.agentAddress, ec);
    if (ec) {
        error = "agent_address '" + config.agentAddress + "' is not an IP address";
        return false;
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(config.agentPort));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen for agents on " + config.agentAddress + ":" +
                std::to_string(config.agentPort) + ": " +
                (ec == asio::error::address_in_use ? std::string("the port is in use") : ec.message());
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return false;
    }
    shared_->port = acceptor.local_endpoint(ec).port();
    LogInfo("agents", "listening on " + config.agentAddress + ":" + std::to_string(shared_->port.load()));
    asio::post(shared_->strand,
               Guard("agents", "starting to accept", [shared = shared_] { shared->Accept(); }));
    return true;
}

void AgentListener::StopAccepting()
{
    if (shared_->stopped.exchange(true)) return;
    // On the strand: the acceptor and the timer are not used from two threads at once.
    asio::post(shared_->strand, [shared = shared_] {
        boost::system::error_code ignored;
        shared->acceptor.close(ignored);
        shared->pauseTimer.cancel();
    });
}

void AgentListener::CloseSessions()
{
    std::vector<std::shared_ptr<AgentSession>> open;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        for (auto& [key, weak] : shared_->sessions)
            if (auto session = weak.lock()) open.push_back(std::move(session));
    }
    for (auto& session : open) session->Close("the server is stopping");
}

void AgentListener::Stop()
{
    StopAccepting();
    CloseSessions();
}

unsigned short AgentListener::Port() const
{
    return shared_->port;
}

std::size_t AgentListener::OpenSessions() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->sessions.size();
}

std::shared_ptr<const ListenerStats> AgentListener::Stats() const
{
    return std::shared_ptr<const ListenerStats>(shared_, &shared_->stats);
}

// Sets TLS 1.2 as the lowest version and loads the server's certificate and key. On failure it
// returns false with a reason that names the file; the context may then be partly set up and
// should not be used.
bool MakeServerTlsContext(const Config& config, ssl::context& tls, std::string& error)
{
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    // Idle sessions keep no buffers: most agent connections are silent most of the time.
    SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    const std::string cert = config.PathOf(config.serverCert);
    const std::string key = config.PathOf(config.serverKey);
    // Opening the files first gives a plain message for a wrong path or missing permission, apart
    // from the later errors about content.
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
    // Both files can be valid and still not belong together; finding this at start avoids
    // handshakes that fail later.
    if (SSL_CTX_check_private_key(tls.native_handle()) != 1) {
        error = "the private key " + key + " does not belong to the certificate " + cert;
        return false;
    }
    return true;
}

std::string PublicKeyFingerprint(X509* certificate)
{
    if (!certificate) return std::string();
    // The key's canonical encoding, not the bytes the certificate carries: some encoders leave out
    // the RSA algorithm's NULL parameters, and the agent logs the canonical form.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (!key) return std::string();
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const bool ok =
        EVP_Digest(der, static_cast<std::size_t>(length), digest, &size, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

}  // namespace console
