#include "Server.h"

#include <sys/resource.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "Pki.h"
#include "console/Clock.h"
#include "console/Guard.h"
#include "console/Log.h"
#include "console/WebPage.h"

namespace console {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kExpiryWarningDays = 30;

// The settings SIGHUP applies: the certificate files are read again. Every other one is read
// once at start.
bool ReloadedWhileRunning(const std::string& key)
{
    return key == "server_cert" || key == "server_key" || key == "ca_cert" || key == "log_level";
}

std::string Day(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
    return text;
}

StorageExecutor::Limits StorageLimitsOf(const Config& config)
{
    StorageExecutor::Limits limits;
    limits.perKeyJobs = static_cast<std::size_t>(config.agentQueuePackets);
    limits.perKeyBytes = static_cast<std::size_t>(config.agentQueueMegabytes) << 20;
    limits.totalJobs = static_cast<std::size_t>(config.deviceQueuePackets);
    limits.totalBytes = static_cast<std::size_t>(config.deviceQueueMegabytes) << 20;
    return limits;
}

unsigned ThreadsOf(const Config& config)
{
    return config.threads > 0 ? static_cast<unsigned>(config.threads)
                              : std::max(1u, std::thread::hardware_concurrency());
}

// Each agent holds a socket: take every descriptor the system allows.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

std::unique_ptr<Server> Server::Open(const Config& config, std::string& error)
{
    RaiseDescriptorLimit();
    const auto budget = DescriptorBudget::Of(DescriptorBudget::ProcessLimit(), config.descriptorReserve,
                                             config.maxHttpConnections, config.maxAgents);
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    if (!MakeServerTlsContext(config, *tls, error)) return nullptr;
    auto store = Store::Open(config.database, config.folder, OpenMode::kExisting, error);
    if (!store) return nullptr;
    try {
        return std::unique_ptr<Server>(new Server(config, std::move(tls), std::move(store), budget));
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
}

Server::Server(const Config& config, std::unique_ptr<asio::ssl::context> tls, std::unique_ptr<Store> store,
               DescriptorBudget budget)
    : config_(config),
      budget_(budget),
      threads_(ThreadsOf(config)),
      io_(static_cast<int>(threads_)),
      tls_(std::move(tls)),
      store_(std::move(store)),
      storage_(static_cast<unsigned>(config_.storageThreads), StorageLimitsOf(config_)),
      cluster_(*store_, events_),
      joined_(JoinCluster()),
      actions_(*store_, events_, config_.actionAnswerTimeoutSeconds, config_.actionExpiryHours),
      alerts_(io_, *store_, events_, config_),
      hub_(config_, *store_, events_, actions_, &alerts_, &storage_),
      listener_(io_, *tls_, config_, hub_, budget_.agents),
      // The web page, built into the binary; its live socket is the API's.
      api_(io_, *tls_, config_, *store_, hub_, actions_, alerts_, events_, FindPageFile, budget_.http),
      metricsPort_(
          io_, [this] { return api_.MetricsText(); },
          [this](std::function<void()> f) { api_.PostToWorkers(std::move(f)); }),
      scheduler_(io_),
      signals_(io_, SIGINT, SIGTERM),
      hangup_(io_, SIGHUP),
      reloaded_(config)
{
    std::string error;
    if (!certificates_.Load(config_.PathOf(config_.serverCert), config_.PathOf(config_.serverKey), error))
        throw std::runtime_error(error);
    certificates_.Attach(*tls_);
    // The cluster link is made before the parts it hands notices to (it must join first); it
    // learns them here, before anything runs.
    cluster_.Attach(actions_, hub_, &alerts_);
    AddJobs();
    api_.SetProbes({[this] { return MetricsText(); }, [this] { return ReadyChecks(); }});
}

Server::~Server()
{
    Stop();
    std::remove((config_.folder + "/ports").c_str());
}

// Several servers on one database: notices from the others are handled in order, on one key of
// the storage executor.
bool Server::JoinCluster()
{
    std::string error;
    if (!cluster_.Join(
            DeviceHub::ServerIdOf(config_),
            [this, key = storage_.NewKey()](std::function<void()> f) {
                storage_.PostAlways(key, Guard("cluster", "a notice from another server", std::move(f)));
            },
            error))
        throw std::runtime_error(error);
    return true;
}

Scheduler::Post Server::OnStorage()
{
    return [this, key = storage_.NewKey()](std::function<void()> run) {
        // Refused only once the executor stops, after the scheduler: the run then only releases
        // its job (the scheduler does not run a halted job's body).
        if (!storage_.PostAlways(key, run)) run();
    };
}

void Server::AddJobs()
{
    scheduler_.Add("certificate expiry", std::chrono::hours(24), [this] { CheckCertificates(); });
    scheduler_.Add(
        "presence", std::chrono::seconds(1),
        [this] {
            const auto now = NowMs();
            hub_.Tick(now);
            alerts_.Tick(now);
        },
        OnStorage());
    scheduler_.Add(
        "action queue", std::chrono::seconds(2), [this] { actions_.Tick(NowMs()); }, OnStorage());
    // The lease, the devices of servers that stopped, and queued actions a lost notice left waiting.
    scheduler_.Add(
        "sweep", std::chrono::milliseconds(DeviceHub::kSweepMs),
        [this] {
            hub_.Sweep(NowMs());
            for (std::int64_t id : store_->QueuedDevicesOf(hub_.ServerId())) actions_.DeviceReady(id);
            if (store_->Shared()) alerts_.RulesChanged();  // rules another server changed
        },
        OnStorage());
    scheduler_.Add(
        "api housekeeping", std::chrono::minutes(1), [this] { api_.Housekeeping(); },
        [this](std::function<void()> run) { api_.PostToWorkers(std::move(run)); });
    scheduler_.Add(
        "housekeeping", std::chrono::minutes(10),
        [this] {
            const auto now = NowMs();
            const int folded = store_->CompactSamples(now - config_.rawSampleDays * 86400000LL,
                                                      now - config_.hourlySampleDays * 86400000LL);
            if (folded > 0)
                LogInfo("server", std::to_string(folded) + " samples folded into hourly averages");
            store_->DeleteIdleSessions(now - config_.sessionIdleMinutes * 60000LL);
        },
        OnStorage());
}

bool Server::Start(std::string& error)
{
    if (!listener_.Start(error)) return false;
    if (!api_.Start(error)) return false;
    if (!config_.metricsAddress.empty() &&
        !metricsPort_.Start(config_.metricsAddress, config_.metricsPort, config_.metricsAllowRemote, error))
        return false;
    LogInfo("server", budget_.Describe());
    WritePortsFile();
    scheduler_.Start();
    signals_.async_wait(
        Guard("server", "the signal handler", [this](boost::system::error_code ec, int signal) {
            if (ec) return;
            RequestStop(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        }));
    ArmHangup();
    CheckCertificates();
    serving_ = true;
    LogInfo("server", "serving " + config_.folder + " with " + std::to_string(threads_) + " threads");
    return true;
}

void Server::ArmHangup()
{
    hangup_.async_wait(Guard("server", "the reload on SIGHUP", [this](boost::system::error_code ec, int) {
        if (ec) return;
        Reload();
        ArmHangup();
    }));
}

void Server::Reload()
{
    std::string error;
    auto next = Config::Load(config_.folder, error);
    if (!next) {
        LogWarning("reload", error + "; keeping the running settings");
    } else {
        // Port 0 was the port bound.
        Config running = config_;
        if (running.agentPort == 0) running.agentPort = AgentPort();
        if (running.httpPort == 0) running.httpPort = HttpPort();
        std::string restart;
        for (const auto& key : Config::Keys())
            if (!ReloadedWhileRunning(key) && next->Value(key) != running.Value(key))
                restart += (restart.empty() ? "" : ", ") + key;
        if (!restart.empty())
            LogWarning("reload", "changed settings that take effect at restart: " + restart);
        if (next->logLevel != running.logLevel) {
            if (const auto level = LogLevelFromName(next->logLevel)) {
                SetLogLevel(*level);
                LogWarning("reload", "log level now " + next->logLevel);
            }
        }
    }
    std::string cert, key;
    {
        std::lock_guard<std::mutex> lock(reloadMutex_);
        if (next) {
            reloaded_.caCert = next->caCert;
            reloaded_.serverCert = next->serverCert;
            reloaded_.serverKey = next->serverKey;
        }
        cert = reloaded_.PathOf(reloaded_.serverCert);
        key = reloaded_.PathOf(reloaded_.serverKey);
    }
    if (certificates_.Load(cert, key, error)) {
        const auto notAfter = CertificateNotAfter(cert);
        LogInfo("reload", "server certificate " + cert + " loaded: serial " + certificates_.Serial() +
                              (notAfter ? ", valid until " + Day(*notAfter) : std::string()) +
                              "; new connections use it");
    } else {
        LogWarning("reload",
                   error + "; keeping the certificate in use (serial " + certificates_.Serial() + ")");
    }
    CheckCertificates();
}

void Server::CheckCertificates()
{
    std::string files[2];
    {
        std::lock_guard<std::mutex> lock(reloadMutex_);
        files[0] = reloaded_.PathOf(reloaded_.serverCert);
        files[1] = reloaded_.PathOf(reloaded_.caCert);
    }
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    for (int i = 0; i < 2; ++i) {
        const std::string what = i == 0 ? "the server certificate " : "the certificate authority ";
        const auto notAfter = CertificateNotAfter(files[i]);
        if (!notAfter) {
            LogWarning("certificates", "cannot read " + files[i] + " for its expiry");
            continue;
        }
        const std::int64_t left = *notAfter - now;
        const std::string fix = i == 0 ? "renew it with 'halvex-console cert renew' and send SIGHUP"
                                       : "make a new one and give the agents its certificate";
        if (left <= 0)
            LogWarning("certificates", what + files[i] + " expired on " + Day(*notAfter) + ": " + fix);
        else if (left < kExpiryWarningDays * 86400)
            LogWarning("certificates", what + files[i] + " expires on " + Day(*notAfter) + ", in " +
                                           std::to_string(left / 86400) + " days: " + fix);
    }
}

// DIR/ports: the bound ports for scripts, "agents PORT" and "api PORT", written whole or not at all.
void Server::WritePortsFile()
{
    const std::string path = config_.folder + "/ports";
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "agents " << listener_.Port() << "\napi " << api_.Port() << "\n";
        if (metricsPort_.Port() != 0) out << "metrics " << metricsPort_.Port() << "\n";
        if (!out) {
            LogWarning("server", "cannot write " + path);
            return;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) LogWarning("server", "cannot write " + path);
}

void Server::RequestStop(const std::string& why)
{
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        if (stopRequested_) return;
        stopRequested_ = true;
        stopReason_ = why;
    }
    stopWanted_.notify_all();
}

void Server::Run()
{
    for (unsigned i = 0; i < threads_; ++i) pool_.emplace_back([this] { RunGuarded(io_); });
    {
        std::unique_lock<std::mutex> lock(stopMutex_);
        stopWanted_.wait(lock, [this] { return stopRequested_; });
        LogInfo("server", stopReason_);
    }
    Stop();
    LogInfo("server", "stopped");
}

void Server::Stop()
{
    if (pool_.empty() && io_.stopped()) return;
    serving_ = false;  // the ready check fails from now, so a balancer sends no one new
    // 1. No new connections on either port.
    listener_.StopAccepting();
    api_.StopAccepting();
    metricsPort_.Stop();
    boost::system::error_code ignored;
    signals_.cancel(ignored);
    hangup_.cancel(ignored);
    // Periodic jobs start no new run (one may go to the API's workers, which end in phase 3).
    scheduler_.Halt();
    // 2. Requests being handled get their answers.
    if (!api_.Drain(std::chrono::seconds(10))) LogWarning("server", "requests still running at stop");
    // 3. Sessions close (each agent's device goes offline in the hub).
    listener_.CloseSessions();
    api_.Stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (listener_.OpenSessions() > 0 && std::chrono::steady_clock::now() < deadline && !pool_.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 4. Periodic runs still in progress end.
    if (!scheduler_.Stop(std::chrono::seconds(30))) LogWarning("server", "a periodic job still runs at stop");
    // 5. The network threads end; then the parts that outlive them.
    io_.stop();
    for (auto& t : pool_) t.join();
    pool_.clear();
    // 6. What the sessions and jobs left queued is stored, then the executor's threads end.
    storage_.Stop();
    store_->StopListening();
    hub_.Shutdown();
    // 7. The store closes when the object goes, after every part that uses it.
}

}  // namespace console
