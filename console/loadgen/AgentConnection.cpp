#include "AgentConnection.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cmath>
#include <cstdio>

namespace loadgen {

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

// Requests the server may send (the other types are the agent's own or never handled).
bool IsRequestType(std::int64_t type)
{
    // Types 10 and 17 to 21 lie in the gaps and do not count as requests.
    return (type >= 1 && type <= 9) || (type >= 11 && type <= 16) || type == 22;
}

// Bounds one SSL_write, which also keeps the length within the int that call takes.
constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr int kMaxLoggedErrors = 20;

// Lock-free maximum. A failed exchange reloads seen with the current peak, so the loop ends once
// another thread has stored a value at least as high: offering 7 against 5 stops when a rival has
// put 9 there.
void Raise(std::atomic<std::uint64_t>& peak, std::uint64_t value)
{
    std::uint64_t seen = peak.load(std::memory_order_relaxed);
    while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Empties this thread's OpenSSL error queue, oldest entry first. The result is an empty string
// when nothing was queued, a case Handshake checks for.
std::string OpenSslErrorText()
{
    std::string text;
    while (const unsigned long e = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof(buffer));
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

// A P-256 key and a self-signed certificate naming the machine, as the agent makes at install.
bool MakeClientKey(const std::string& machineName, EVP_PKEY*& key, X509*& cert)
{
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (key == nullptr || cert == nullptr) return false;
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 20L * 365 * 24 * 3600);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(machineName.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, subject);
    return X509_set_pubkey(cert, key) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
}

}  // namespace

AgentConnection::AgentConnection(boost::asio::io_context& io, Shared& shared, SimAgent sim,
                                 std::uint64_t seed)
    : shared_(shared), socket_(io), netTimer_(io), simTimer_(io), sim_(std::move(sim)), random_(seed)
{
}

AgentConnection::~AgentConnection()
{
    if (ssl_ != nullptr) SSL_free(ssl_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

AgentTime AgentConnection::Now() const
{
    // The agent clock is the real time since the shared start multiplied by timeFactor and rounded
    // down: 1500 ms at a factor of 10 reads 15000. The second value is wall-clock seconds and is
    // not scaled.
    const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - shared_.start).count();
    return {static_cast<std::int64_t>(std::floor(elapsed * shared_.options.timeFactor)), std::time(nullptr)};
}

// One timer serves the reconnect delay and the connection deadline, so arming it replaces whatever
// was pending. Cancelling cannot recall a handler that is already queued as expired; the sequence
// number is what makes such a handler do nothing.
template <typename Then>
void AgentConnection::ArmNet(Clock::duration after, Then then)
{
    const std::uint32_t seq = ++netSeq_;
    netTimer_.expires_after(after);
    netTimer_.async_wait([this, seq, then](const boost::system::error_code& ec) {
        if (ec || seq != netSeq_ || state_ == State::kStopped) return;
        then();
    });
}

void AgentConnection::CancelNet()
{
    ++netSeq_;
    netTimer_.cancel();
}

void AgentConnection::LogError(const std::string& text)
{
    // The count is shared by the process, so an unreachable server yields twenty lines in all, not
    // one for each connection.
    if (shared_.errorsLogged.fetch_add(1, std::memory_order_relaxed) < kMaxLoggedErrors) {
        std::fprintf(stderr, "loadgen: %ls: %s\n", sim_.MachineName().c_str(), text.c_str());
    }
}

void AgentConnection::Start(Clock::duration delay)
{
    // Even a zero delay goes through the timer, so Connect runs from a handler and not inside this
    // call.
    ArmNet(delay, [this] { Connect(); });
}

void AgentConnection::Connect()
{
    Stats& stats = shared_.stats;
    stats.connectAttempts.fetch_add(1, std::memory_order_relaxed);
    state_ = State::kConnecting;
    boost::system::error_code ec;
    // Opening can fail by itself, for instance when the process has no descriptors left. No
    // deadline is armed yet, so this path has to schedule the next attempt directly.
    socket_.open(tcp::v4(), ec);
    if (ec) {
        stats.connectFailed.fetch_add(1, std::memory_order_relaxed);
        LogError("socket: " + ec.message());
        Close();
        ScheduleReconnect();
        return;
    }
    // One deadline spans connect and handshake together, and OnHandshakeDone cancels it. Running
    // out while connecting counts as a timeout only; during the handshake it counts as a failed
    // handshake too.
    ArmNet(std::chrono::duration_cast<Clock::duration>(
               std::chrono::duration<double>(shared_.options.handshakeTimeout)),
           [this] {
               shared_.stats.timeouts.fetch_add(1, std::memory_order_relaxed);
               if (state_ == State::kHandshaking)
                   shared_.stats.handshakesFailed.fetch_add(1, std::memory_order_relaxed);
               Lost("no connection or handshake in time");
           });
    socket_.async_connect(shared_.endpoint, [this, g = generation_](const boost::system::error_code& error) {
        if (g != generation_ || state_ == State::kStopped) return;
        OnTcpConnected(error);
    });
}

void AgentConnection::OnTcpConnected(const boost::system::error_code& ec)
{
    if (ec) {
        shared_.stats.connectFailed.fetch_add(1, std::memory_order_relaxed);
        Lost(("connect: " + ec.message()).c_str());
        return;
    }
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    socket_.set_option(tcp::no_delay(true), ignored);

    if (shared_.options.misbehaviour == Misbehaviour::kNoHandshake) {
        // Holds the TCP connection without a word until the server gives up on it.
        CancelNet();
        state_ = State::kHandshaking;
        WaitReadable();
        return;
    }

    ssl_ = SSL_new(shared_.tls);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle())) != 1) {
        shared_.stats.handshakesFailed.fetch_add(1, std::memory_order_relaxed);
        Lost(("TLS set-up: " + OpenSslErrorText()).c_str());
        return;
    }
    if (shared_.options.clientKeys) {
        if (cert_ == nullptr) {
            std::string machine;
            for (wchar_t c : sim_.MachineName()) machine.push_back(c < 0x80 ? static_cast<char>(c) : '?');
            if (!MakeClientKey(machine, key_, cert_)) {
                shared_.stats.handshakesFailed.fetch_add(1, std::memory_order_relaxed);
                Lost(("client key: " + OpenSslErrorText()).c_str());
                return;
            }
        }
        if (SSL_use_certificate(ssl_, cert_) != 1 || SSL_use_PrivateKey(ssl_, key_) != 1) {
            shared_.stats.handshakesFailed.fetch_add(1, std::memory_order_relaxed);
            Lost(("client key: " + OpenSslErrorText()).c_str());
            return;
        }
    }
    const char* name = shared_.serverName.c_str();
    if (shared_.serverNameIsAddress) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name);
    } else {
        SSL_set_tlsext_host_name(ssl_, name);
        SSL_set1_host(ssl_, name);
    }
    SSL_set_connect_state(ssl_);
    state_ = State::kHandshaking;
    Handshake();
}

// Advances the handshake as far as the socket allows, waits for the direction OpenSSL asks for,
// then runs again from the handler. The error queue is cleared first because it belongs to the
// thread, and SSL_get_error would misread entries left by another connection.
void AgentConnection::Handshake()
{
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
        OnHandshakeDone();
        return;
    }
    const int error = SSL_get_error(ssl_, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        const auto wait = error == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write;
        socket_.async_wait(wait, [this, g = generation_](const boost::system::error_code& ec) {
            if (g != generation_ || state_ == State::kStopped) return;
            if (ec) {
                shared_.stats.handshakesFailed.fetch_add(1, std::memory_order_relaxed);
                Lost(("handshake: " + ec.message()).c_str());
                return;
            }
            Handshake();
        });
        return;
    }
    std::string reason = OpenSslErrorText();
    // Has to be read before Lost, which frees the SSL object holding the result.
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK)
        reason += std::string(" (certificate: ") + X509_verify_cert_error_string(verify) + ")";
    if (reason.empty()) reason = "connection closed";
    shared_.stats.handshakesFailed.fetch_add(1, std::memory_order_relaxed);
    Lost(("TLS handshake failed: " + reason).c_str());
}

void AgentConnection::OnHandshakeDone()
{
    // Without this the handshake deadline would later tear down a working connection.
    CancelNet();
    state_ = State::kConnected;
    everConnected_ = true;
    Stats& stats = shared_.stats;
    stats.handshakesOk.fetch_add(1, std::memory_order_relaxed);
    // fetch_add returns the count before this connection, hence the + 1.
    Raise(stats.peakConnected, stats.connected.fetch_add(1, std::memory_order_relaxed) + 1);

    if (shared_.options.misbehaviour != Misbehaviour::kSilent) {
        SimAgent::Out out;
        sim_.OnConnected(Now(), out);
        if (shared_.options.misbehaviour == Misbehaviour::kOversize && !out.empty()) {
            // The hello, then a value that never ends within the size cap.
            std::wstring big = L"{\"PacketType\": \"0\", \"MachineName\": \"";
            big.append(3 * ReceiveFramer::kDefaultLimit, L'A');
            big += L"\"}\n";
            // Position 1 puts it behind the hello; the check that out is not empty keeps begin() +
            // 1 valid.
            out.insert(out.begin() + 1, std::move(big));
        }
        Deliver(out);
        // A failed write inside Deliver has already closed the connection and gone through
        // ScheduleReconnect, so no read wait may start on the closed socket.
        if (state_ != State::kConnected) return;
        ArmSimTimer();
    }
    WaitReadable();
}

void AgentConnection::WaitReadable()
{
    // Keeps a single read wait outstanding. Close clears the flag itself, because the outdated
    // handler returns before reaching the line that would.
    if (readWait_) return;
    readWait_ = true;
    socket_.async_wait(tcp::socket::wait_read, [this, g = generation_](const boost::system::error_code& ec) {
        if (g != generation_ || state_ == State::kStopped) return;
        readWait_ = false;
        if (ec) {
            Lost(("wait: " + ec.message()).c_str());
            return;
        }
        if (ssl_ == nullptr) {
            DrainPlain();
        } else {
            OnReadable();
        }
    });
}

// Discards and counts whatever arrives until the socket would block. Every other error, end of
// file included, ends the connection, and since the state is still kHandshaking Lost logs it
// instead of counting a disconnect.
void AgentConnection::DrainPlain()
{
    char buffer[4096];
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(boost::asio::buffer(buffer), ec);
        if (ec == boost::asio::error::would_block) break;
        if (ec) {
            Lost("connection closed");
            return;
        }
        shared_.stats.bytesReceived.fetch_add(n, std::memory_order_relaxed);
    }
    WaitReadable();
}

void AgentConnection::OnReadable()
{
    // Shared by the connections that run on one thread, which saves 16 KB in each object.
    static thread_local char buffer[16384];
    const std::uint32_t g = generation_;
    // Reads until OpenSSL asks for more input. Stopping earlier could leave decrypted bytes inside
    // the SSL object, and a wait on the socket would not report those.
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(ssl_, buffer, sizeof(buffer));
        if (n > 0) {
            shared_.stats.bytesReceived.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            // A silent agent still takes the bytes off the socket but never frames or answers
            // them.
            if (shared_.options.misbehaviour == Misbehaviour::kSilent) continue;
            framer_.Feed(
                std::string_view(buffer, static_cast<std::size_t>(n)),
                [&](std::string_view packet) {
                    // One read can hold several packets. Once answering one of them has lost the
                    // connection, the rest are skipped.
                    if (g == generation_) HandlePacket(packet);
                },
                [&] { shared_.stats.oversizedReceived.fetch_add(1, std::memory_order_relaxed); });
            if (g != generation_) return;  // an answer could not be written: the connection is gone
            continue;
        }
        const int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_READ) break;
        if (error == SSL_ERROR_WANT_WRITE) {
            // Rare (a key update): the read goes on once the socket takes bytes again.
            if (!writeWait_) {
                writeWait_ = true;
                socket_.async_wait(tcp::socket::wait_write, [this, g](const boost::system::error_code& ec) {
                    if (g != generation_ || state_ == State::kStopped) return;
                    writeWait_ = false;
                    if (ec) {
                        Lost(("wait: " + ec.message()).c_str());
                        return;
                    }
                    OnReadable();
                });
            }
            return;
        }
        Lost(error == SSL_ERROR_ZERO_RETURN ? "closed by the server" : "connection lost");
        return;
    }
    if (!tx_.empty()) Flush();  // a write may have waited for the read side
    // Flush may have lost the connection, and then neither the buffers nor the read wait concern
    // this socket any more.
    if (g != generation_) return;
    ReleaseIdleBuffers();
    WaitReadable();
}

void AgentConnection::ReleaseIdleBuffers()
{
    // The read that found nothing left OpenSSL's 16 KB record buffer allocated for the next record;
    // an idle connection does not need it (OpenSSL keeps it when a record is half read).
    if (ssl_ != nullptr && tx_.empty() && inflight_ == 0) (void)SSL_free_buffers(ssl_);
}

void AgentConnection::HandlePacket(std::string_view bytes)
{
    Stats& stats = shared_.stats;
    stats.packetsReceived.fetch_add(1, std::memory_order_relaxed);
    const agent::Packet packet = agent::Packet::Parse(shared_.codePage.Decode(bytes));
    const std::int64_t type = packet.GetInt64(L"PacketType");
    if (IsRequestType(type)) {
        stats.requests.fetch_add(1, std::memory_order_relaxed);
        if (shared_.receivedLog != nullptr) LogRequest(type, packet);
    }
    SimAgent::Out out;
    if (sim_.OnPacket(packet, Now(), out)) stats.requestsAnswered.fetch_add(1, std::memory_order_relaxed);
    Deliver(out);
    if (state_ == State::kConnected) ArmSimTimer();
}

void AgentConnection::LogRequest(std::int64_t type, const agent::Packet& packet)
{
    std::wstring tie;
    for (const wchar_t* key : {L"ScanUuid", L"FixUuid", L"ConnectionID", L"DriveName"})
        if (packet.GetString(key, tie)) break;
    std::string line = shared_.codePage.Encode(sim_.MachineName()) + "\t" + std::to_string(type) + "\t";
    for (wchar_t c : tie) line.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(shared_.receivedLogMutex);
    std::fwrite(line.data(), 1, line.size(), shared_.receivedLog);
    std::fflush(shared_.receivedLog);
}

// Drops the packets when the connection is not up. Otherwise they are counted as sent once queued,
// before SSL_write has taken them, and go behind any bytes still waiting, so their order holds.
void AgentConnection::Deliver(SimAgent::Out& out)
{
    if (out.empty() || state_ != State::kConnected) return;
    Stats& stats = shared_.stats;
    for (const std::wstring& text : out) {
        std::string bytes = shared_.codePage.Encode(text);
        stats.packetsSent.fetch_add(1, std::memory_order_relaxed);
        stats.bytesSent.fetch_add(bytes.size(), std::memory_order_relaxed);
        if (tx_.empty()) {
            tx_ = std::move(bytes);
        } else {
            tx_ += bytes;
        }
    }
    Flush();
}

// Writes from the front of the buffer, one chunk at a time, until it is empty or OpenSSL has to
// wait. It can end in Lost, so callers must check the state or the generation before using the
// connection again.
void AgentConnection::Flush()
{
    while (!tx_.empty()) {
        if (writeWait_) return;
        // OpenSSL wants an interrupted write repeated with the same data and length, so the length
        // is pinned even if Deliver has appended since: a stalled write of 100 bytes is retried as
        // 100 although 150 are now queued.
        const std::size_t length = inflight_ != 0 ? inflight_ : std::min(tx_.size(), kWriteChunk);
        ERR_clear_error();
        const int n = SSL_write(ssl_, tx_.data(), static_cast<int>(length));
        if (n > 0) {
            tx_.erase(0, static_cast<std::size_t>(n));
            inflight_ = 0;
            continue;
        }
        const int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_WRITE) {
            inflight_ = length;
            writeWait_ = true;
            socket_.async_wait(tcp::socket::wait_write,
                               [this, g = generation_](const boost::system::error_code& ec) {
                                   if (g != generation_ || state_ == State::kStopped) return;
                                   writeWait_ = false;
                                   if (ec) {
                                       Lost(("wait: " + ec.message()).c_str());
                                       return;
                                   }
                                   Flush();
                               });
            return;
        }
        if (error == SSL_ERROR_WANT_READ) {
            inflight_ = length;  // the read side, always waited for, flushes again
            return;
        }
        Lost("write failed");
        return;
    }
    // Everything went out: an idle connection keeps no send buffer (most packets are a few
    // dozen bytes, the first reports kilobytes).
    std::string().swap(tx_);
    ReleaseIdleBuffers();
}

// Releases everything tied to the current socket and leaves the object ready for another Connect.
// state_ is not changed here, so the caller has to set what follows; the simulation timer keeps
// running.
void AgentConnection::Close()
{
    ++generation_;
    readWait_ = false;
    writeWait_ = false;
    // Only a connection that reached kConnected was added to the count and announced to the
    // simulation, so only that one is undone.
    if (state_ == State::kConnected) {
        shared_.stats.connected.fetch_sub(1, std::memory_order_relaxed);
        sim_.OnDisconnected();
    }
    // Freed before the socket is closed, because the SSL object refers to the descriptor by number
    // and the system may reuse that number after the close.
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
    framer_.Reset();
    std::string().swap(tx_);
    inflight_ = 0;
    CancelNet();
}

// Common end of a failed or dropped connection: one that was up counts as a disconnect, an earlier
// failure is logged. The socket and the SSL object are gone on return, so callers return at once.
void AgentConnection::Lost(const char* what)
{
    if (state_ == State::kConnected) {
        shared_.stats.disconnects.fetch_add(1, std::memory_order_relaxed);
    } else {
        LogError(what);
    }
    Close();
    if (state_ != State::kStopped) ScheduleReconnect();
}

void AgentConnection::ScheduleReconnect()
{
    state_ = State::kIdle;
    // Once the process is stopping, no new attempt is armed and the connection stays idle.
    if (shared_.stopping.load(std::memory_order_relaxed)) return;
    // The agent draws 10000..32767 ms.
    const double ms = static_cast<double>(random_.Between(10000, 32767)) * shared_.options.reconnectScale;
    // The scale shortens or stretches the draw: 20000 ms at 0.1 waits 2 seconds.
    ArmNet(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms)),
           [this] {
               shared_.stats.reconnects.fetch_add(1, std::memory_order_relaxed);
               Connect();
           });
    // Jobs still run while the connection is down (their packets are lost), as on the agent.
    ArmSimTimer();
}

// Called after whatever may have moved the next due time. A wait already armed for that time is
// kept; otherwise the new sequence number outdates it.
void AgentConnection::ArmSimTimer()
{
    const std::int64_t due = sim_.NextDue();
    if (due == armedDue_ && simWaiting_) return;
    armedDue_ = due;
    const std::uint32_t seq = ++simSeq_;
    if (due == SimAgent::kNever) {
        simWaiting_ = false;
        simTimer_.cancel();
        return;
    }
    // Rounded up, so that the agent clock has reached due when the timer fires.
    const double realMs = static_cast<double>(due) / shared_.options.timeFactor;
    // Inverse of Now: due 15000 at a factor of 10 lies 1500 ms after the shared start. The expiry
    // is absolute, so a late pass does not delay later ones, and a time already past fires at
    // once.
    simTimer_.expires_at(
        shared_.start +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(realMs)) +
        std::chrono::microseconds(1));
    simWaiting_ = true;
    simTimer_.async_wait([this, seq](const boost::system::error_code& ec) {
        // A superseded handler must not clear simWaiting_, which by now describes the newer wait.
        if (seq != simSeq_ || state_ == State::kStopped) return;
        simWaiting_ = false;
        if (ec) return;
        OnSimTimer();
    });
}

void AgentConnection::OnSimTimer()
{
    SimAgent::Out out;
    sim_.OnTimer(Now(), out);
    Deliver(out);
    ArmSimTimer();
}

// Final, unlike Close: it also ends the simulation timer, and kStopped makes the handlers still
// queued return at once. A second call finds kStopped and neither counts nor notifies again.
void AgentConnection::Shutdown()
{
    if (state_ == State::kConnected && ssl_ != nullptr) {
        ERR_clear_error();
        (void)SSL_shutdown(ssl_);  // one try: a close_notify if the socket takes it now
    }
    if (state_ == State::kConnected) sim_.OnDisconnected();
    // Remembered because the state is overwritten before the counter is adjusted.
    const bool wasConnected = state_ == State::kConnected;
    state_ = State::kStopped;
    if (wasConnected) shared_.stats.connected.fetch_sub(1, std::memory_order_relaxed);
    ++generation_;
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
    CancelNet();
    ++simSeq_;
    simTimer_.cancel();
}

}  // namespace loadgen
