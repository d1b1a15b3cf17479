// halvex-loadgen: many simulated agents in one process, for the console's benchmarks and tests.
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AgentConnection.h"
#include "Options.h"
#include "SimAgent.h"

namespace loadgen {
namespace {

using Clock = std::chrono::steady_clock;

// Each connection takes one descriptor; the soft limit goes up to the hard one if needed.
void RaiseDescriptorLimit(std::uint64_t wanted)
{
    // A limit that cannot be read is left as it is, without a warning.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        // Only the soft limit changes, since a process may raise that up to the hard one without
        // privileges. With a soft limit of 1024, a hard one of 4096 and 10064 wanted, the result
        // is 4096 and the warning below follows.
        limit.rlim_cur =
            (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted) ? wanted : limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        // Read back because setrlimit may have failed: the check below then judges the limit in
        // force, not the one asked for.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        std::fprintf(stderr, "loadgen: warning: only %llu descriptors allowed, %llu wanted\n",
                     static_cast<unsigned long long>(limit.rlim_cur),
                     static_cast<unsigned long long>(wanted));
    }
}

// One number per pair of seed and index. Neighbouring indexes start from states that differ by
// one, and the mixing in Next() turns those into unrelated values.
std::uint64_t Mix(std::uint64_t seed, std::uint64_t index)
{
    Random r(seed * 0x9E3779B97F4A7C15ull + index);
    return r.Next();
}

// Converts byte by byte without decoding, so the text is expected to be ASCII.
std::wstring Widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

std::wstring LocalAddress(std::uint32_t index)
{
    return L"10." + std::to_wstring((index / 62500) % 256) + L"." + std::to_wstring((index / 250) % 250) +
           L"." + std::to_wstring(index % 250 + 2);
}

// The peak of the whole process so far, not its present size; Linux reports it in kilobytes.
long MaxRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs the agents on one event loop per thread. An agent belongs to one loop for its whole life,
// so its work needs no lock against other agents; what the loops share is in Shared. Loop 0 runs
// on the calling thread and also carries the signals, the timers and the stop.
class Runner {
public:
    // The hint 1 tells Asio that a single thread runs each loop. There must be at least one
    // thread, because Run() takes loops_.front().
    explicit Runner(Shared& shared) : shared_(shared)
    {
        for (unsigned i = 0; i < shared_.options.threads; ++i)
            loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    }

    int Run()
    {
        const Options& o = shared_.options;
        auto& main = *loops_.front();
        // Handlers posted below refer to this vector, so it must outlive the loops' threads: Run()
        // joins them before it returns.
        std::vector<std::vector<std::unique_ptr<AgentConnection>>> agents(loops_.size());
        for (std::uint32_t i = 0; i < o.agents; ++i) {
            // Name, address and seeds follow from the index alone, so an agent is the same machine
            // whatever the number of threads or agents in the run.
            const std::uint32_t index = o.firstIndex + i;
            const std::size_t loop = i % loops_.size();
            SimAgent sim(Widen(MachineName(o.namePrefix, index)), LocalAddress(index), Mix(o.seed, index));
            // The changed seed gives the connection a random sequence of its own, apart from the
            // one that shapes the simulated machine.
            agents[loop].push_back(std::make_unique<AgentConnection>(*loops_[loop], shared_, std::move(sim),
                                                                     Mix(o.seed ^ 0xC0FFEE, index)));
        }
        // Set before any other thread exists, so the loops can read it without a lock.
        shared_.start = Clock::now();
        for (std::size_t loop = 0; loop < loops_.size(); ++loop) {
            // Posted, not called, so that each agent starts on the thread that runs its loop.
            boost::asio::post(*loops_[loop], [&, loop] {
                // k is the agent's position in the whole run, undoing i % loops_.size(). With 4
                // loops and a ramp of 100 per second, loop 1 holds agents 1, 5 and 9, which start
                // at 10, 50 and 90 ms. A ramp of 0 starts all at once.
                std::size_t k = loop;
                for (auto& agent : agents[loop]) {
                    const double at = o.ramp > 0 ? static_cast<double>(k) / o.ramp : 0.0;
                    agent->Start(
                        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)));
                    k += loops_.size();
                }
            });
        }

        // Asio delivers the signal as an ordinary handler on loop 0, so Stop() may lock, allocate
        // and print.
        boost::asio::signal_set signals(main, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code& ec, int) {
            if (!ec) Stop(agents, signals);
        });
        boost::asio::steady_timer end(main);
        // A duration of 0 sets no end: the run then lasts until a signal.
        if (o.duration > 0) {
            end.expires_after(
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration)));
            end.async_wait([&](const boost::system::error_code& ec) {
                if (!ec) Stop(agents, signals);
            });
        }
        if (o.statsInterval > 0) ScheduleStats(main);
        ScheduleTrim(main);

        // A loop whose agents all wait on nothing must not return before the stop.
        std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
        for (auto& loop : loops_) guards.push_back(boost::asio::make_work_guard(*loop));
        std::vector<std::thread> threads;
        for (std::size_t loop = 1; loop < loops_.size(); ++loop)
            threads.emplace_back([this, loop] { loops_[loop]->run(); });
        main.run();
        // Joined before the summary so that the counters include what the other loops did while
        // shutting down.
        for (auto& t : threads) t.join();
        end.cancel();
        PrintSummary();
        return 0;
    }

private:
    void ScheduleStats(boost::asio::io_context& main)
    {
        const auto interval = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(shared_.options.statsInterval));
        // From the last due time, not from now: the lines keep their interval when the loop is busy.
        if (!statsTimer_) {
            statsTimer_ = std::make_unique<boost::asio::steady_timer>(main);
            statsTimer_->expires_after(interval);
        } else {
            // With a 5 s interval, a line due at 5 s but printed at 7 s is followed by one at 10
            // s, not 12 s. After a longer stall the overdue lines come one right after another.
            statsTimer_->expires_at(statsTimer_->expiry() + interval);
        }
        statsTimer_->async_wait([this, &main](const boost::system::error_code& ec) {
            // The flag is needed besides ec: a handler already queued when the timer is cancelled
            // still arrives without an error.
            if (ec || shared_.stopping) return;
            PrintStats();
            ScheduleStats(main);
        });
    }

    // Handshakes and first reports come in bursts whose buffers are freed afterwards; the heap
    // gives that memory back to the system only when asked.
    void ScheduleTrim(boost::asio::io_context& main)
    {
        if (!trimTimer_) trimTimer_ = std::make_unique<boost::asio::steady_timer>(main);
        // Counted from the end of the last trim, so slow trims never pile up.
        trimTimer_->expires_after(std::chrono::seconds(10));
        trimTimer_->async_wait([this, &main](const boost::system::error_code& ec) {
            if (ec || shared_.stopping) return;
            malloc_trim(0);
            ScheduleTrim(main);
        });
    }

    double Elapsed() const { return std::chrono::duration<double>(Clock::now() - shared_.start).count(); }

    // Goes to stderr, which leaves stdout to the JSON summary. The counters are read one by one
    // while the loops run, so figures in a line may differ slightly in age.
    void PrintStats() const
    {
        const Stats& s = shared_.stats;
        std::fprintf(stderr,
                     "loadgen: t=%.0fs connected=%" PRIu64 "/%u handshakes=%" PRIu64 " failed=%" PRIu64
                     " sent=%" PRIu64 " received=%" PRIu64 " requests=%" PRIu64 " answered=%" PRIu64
                     " disconnects=%" PRIu64 " reconnects=%" PRIu64 "\n",
                     Elapsed(), s.connected.load(), shared_.options.agents, s.handshakesOk.load(),
                     s.handshakesFailed.load(), s.packetsSent.load(), s.packetsReceived.load(),
                     s.requests.load(), s.requestsAnswered.load(), s.disconnects.load(), s.reconnects.load());
    }

    // One JSON object on one line. "connected" is the value Stop() saved, as the connections have
    // been shut down by now.
    void PrintSummary() const
    {
        const Stats& s = shared_.stats;
        std::printf(
            "{\"agents\": %u, \"first_index\": %u, \"seconds\": %.3f, \"time_factor\": %g, \"connected\": "
            "%" PRIu64 ", \"peak_connected\": %" PRIu64 ", \"connect_attempts\": %" PRIu64
            ", \"connect_failed\": %" PRIu64 ", \"handshakes_ok\": %" PRIu64
            ", \"handshakes_failed\": %" PRIu64 ", \"timeouts\": %" PRIu64 ", \"disconnects\": %" PRIu64
            ", \"reconnects\": %" PRIu64 ", \"packets_sent\": %" PRIu64 ", \"packets_received\": %" PRIu64
            ", \"bytes_sent\": %" PRIu64 ", \"bytes_received\": %" PRIu64 ", \"requests\": %" PRIu64
            ", \"requests_answered\": %" PRIu64 ", \"oversized_received\": %" PRIu64
            ", \"max_rss_kb\": %ld}\n",
            shared_.options.agents, shared_.options.firstIndex, Elapsed(), shared_.options.timeFactor,
            connectedAtStop_, s.peakConnected.load(), s.connectAttempts.load(), s.connectFailed.load(),
            s.handshakesOk.load(), s.handshakesFailed.load(), s.timeouts.load(), s.disconnects.load(),
            s.reconnects.load(), s.packetsSent.load(), s.packetsReceived.load(), s.bytesSent.load(),
            s.bytesReceived.load(), s.requests.load(), s.requestsAnswered.load(), s.oversizedReceived.load(),
            MaxRssKb());
        std::fflush(stdout);
    }

    void Stop(std::vector<std::vector<std::unique_ptr<AgentConnection>>>& agents,
              boost::asio::signal_set& signals)
    {
        // A signal and the end timer may both lead here; only the first call does the work.
        if (shared_.stopping.exchange(true)) return;
        connectedAtStop_ = shared_.stats.connected.load();
        PrintStats();
        boost::system::error_code ignored;
        signals.cancel(ignored);
        if (statsTimer_) statsTimer_->cancel();
        if (trimTimer_) trimTimer_->cancel();
        // Each loop ends its own connections, then stops: handlers still queued for closed
        // sockets have nothing left to do.
        for (std::size_t loop = 0; loop < loops_.size(); ++loop) {
            boost::asio::io_context& io = *loops_[loop];
            // Shutdown() has to run on the agents' own loop, like the rest of their work. stop()
            // then makes run() return in spite of the work guards.
            boost::asio::post(io, [&agents, &io, loop] {
                for (auto& agent : agents[loop]) agent->Shutdown();
                io.stop();
            });
        }
    }

    Shared& shared_;
    // Held by pointer because an io_context cannot be moved. Declared before the timers, so that
    // these are destroyed first.
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::unique_ptr<boost::asio::steady_timer> statsTimer_;
    std::unique_ptr<boost::asio::steady_timer> trimTimer_;
    std::uint64_t connectedAtStop_ = 0;
};

// Sets up what all connections share, then hands over to Runner. Returns 0 after a run or a help
// request, 2 for bad options and 1 when the setup fails.
int Main(int argc, char** argv)
{
    std::string message;
    const auto options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), message);
    if (!options) {
        // ParseOptions gives no options for a help request either; a message equal to the usage
        // text tells it from an error.
        const bool help = message == UsageText();
        std::fputs((help ? message : "halvex-loadgen: " + message + "\n" + UsageText()).c_str(),
                   help ? stdout : stderr);
        return help ? 0 : 2;
    }
    std::signal(SIGPIPE, SIG_IGN);  // a write to a closed connection is an error, not an exit

    Shared shared;
    shared.options = *options;
    shared.codePage = *CodePage::FromNumber(options->codePage);
    shared.serverName = options->serverName;
    boost::system::error_code ec;
    // Used only as a test: parsing fails unless the server name is an IP address.
    boost::asio::ip::make_address(options->serverName, ec);
    shared.serverNameIsAddress = !ec;

    {
        // A loop just for this blocking lookup, done once before the agents exist. Only IPv4 is
        // asked for, and the first result is kept.
        boost::asio::io_context io;
        boost::asio::ip::tcp::resolver resolver(io);
        const auto results =
            resolver.resolve(boost::asio::ip::tcp::v4(), options->host, std::to_string(options->port), ec);
        if (ec || results.empty()) {
            std::fprintf(stderr, "halvex-loadgen: cannot resolve %s: %s\n", options->host.c_str(),
                         ec.message().c_str());
            return 1;
        }
        shared.endpoint = results.begin()->endpoint();
    }

    SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
    if (tls == nullptr) {
        std::fprintf(stderr, "halvex-loadgen: no TLS context\n");
        return 1;
    }
    SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
    // Any value other than "1.2" allows TLS 1.3.
    SSL_CTX_set_max_proto_version(tls, options->tlsMax == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION);
    // Idle connections give their record buffers back; writes may be partial and move.
    SSL_CTX_set_mode(
        tls, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(tls, SSL_SESS_CACHE_OFF);
    // The server's certificate must chain to the CA file loaded next; the system's own certificate
    // store is not loaded, so a failed load ends the program.
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(tls, options->caFile.c_str(), nullptr) != 1) {
        std::fprintf(stderr, "halvex-loadgen: cannot read the CA certificate %s\n", options->caFile.c_str());
        SSL_CTX_free(tls);
        return 1;
    }
    shared.tls = tls;

    if (!options->receivedLog.empty()) {
        // Opened for appending: the entries of earlier runs stay.
        shared.receivedLog = std::fopen(options->receivedLog.c_str(), "a");
        if (shared.receivedLog == nullptr) {
            std::fprintf(stderr, "halvex-loadgen: cannot write %s\n", options->receivedLog.c_str());
            SSL_CTX_free(tls);
            return 1;
        }
    }
    // One descriptor per agent and 64 to spare for the loops, the log and the standard streams:
    // 10000 agents ask for 10064.
    RaiseDescriptorLimit(static_cast<std::uint64_t>(options->agents) + 64);
    int status = 0;
    {
        // The inner scope destroys the runner and its loops before the TLS context is freed and
        // the log closed.
        Runner runner(shared);
        status = runner.Run();
    }
    SSL_CTX_free(tls);
    if (shared.receivedLog != nullptr) std::fclose(shared.receivedLog);
    return status;
}

}  // namespace
}  // namespace loadgen

int main(int argc, char** argv)
{
    return loadgen::Main(argc, argv);
}
