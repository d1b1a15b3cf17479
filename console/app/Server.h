// The server object of `serve`: it owns every part of a running console in dependency order,
// gives each its collaborators at construction, starts them in order and stops them in phases.
//
// Order (construction; destruction is the reverse): the io_context, the TLS context, the store,
// the event bus, the storage executor, the cluster link (which joins the other servers before the device hub
// marks this server's devices), the action service, the alert engine, the device hub, the agent listener, the
// API server, the plain metrics port (bound only when metrics_address is set) and the scheduler of
// periodic work.
//
// Stop, in phases: stop accepting on both ports (and start no new periodic run); drain the
// requests being handled; close agent sessions and HTTPS connections; wait for periodic runs in
// progress; stop the network threads; run what the storage executor still holds (the sessions'
// closes among it) and stop it; stop listening for other servers and let the device hub go; the
// store closes last, when the object is destroyed.
//
// SIGHUP: the server certificate and key files are read again (new handshakes use them; connected
// agents stay), and console.conf too: the settings that need a restart are named in the log.
//
// Threads: Run blocks on the calling thread, which runs no handlers: it only waits for the stop
// signal and then carries out the phases while the network threads still run.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CertificateReloader.h"
#include "MetricsPort.h"
#include "console/ActionService.h"
#include "console/AgentListener.h"
#include "console/AlertEngine.h"
#include "console/ApiServer.h"
#include "console/BoundedCheck.h"
#include "console/ClusterLink.h"
#include "console/Config.h"
#include "console/ConnectionLimits.h"
#include "console/DeviceHub.h"
#include "console/EventBus.h"
#include "console/Scheduler.h"
#include "console/StorageExecutor.h"
#include "console/Store.h"

namespace console {

class Server {
public:
    // Everything that can fail before serving (certificates, the database, joining the other
    // servers); nullptr with a readable error.
    static std::unique_ptr<Server> Open(const Config& config, std::string& error);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds both ports (a port in use is an error) and arms the periodic jobs.
    bool Start(std::string& error);
    // Serves until SIGINT or SIGTERM (or RequestStop), then stops in phases.
    void Run();
    // Callable from any thread, a signal handler's included.
    void RequestStop(const std::string& why);

    unsigned short AgentPort() const { return listener_.Port(); }
    unsigned short HttpPort() const { return api_.Port(); }

private:
    Server(const Config& config, std::unique_ptr<boost::asio::ssl::context> tls, std::unique_ptr<Store> store,
           DescriptorBudget budget);
    bool JoinCluster();
    void AddJobs();
    void Stop();
    void WritePortsFile();
    void ArmHangup();
    // SIGHUP: certificates again, and the log says which changed settings wait for a restart.
    void Reload();
    // Warns when the server certificate or the CA ends within kExpiryWarningDays.
    void CheckCertificates();
    // A scheduler post that runs a job on the storage executor, in order with its own earlier runs.
    Scheduler::Post OnStorage();
    // /metrics (the parts beyond the API's own counters) and the ready check (ServerMetrics.cpp);
    // both on the API's workers.
    std::string MetricsText();
    std::vector<ApiServer::HealthCheck> ReadyChecks();

    const Config config_;
    const DescriptorBudget budget_;
    const unsigned threads_;
    boost::asio::io_context io_;
    // Before the TLS context, which calls into it for each handshake.
    CertificateReloader certificates_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::unique_ptr<Store> store_;
    EventBus events_;
    // Device work, the periodic jobs and the notices of other servers run against the database
    // here, never on the network threads. Made before every part that posts to it; stopped
    // explicitly in Stop, after the network threads and before the hub lets its devices go.
    StorageExecutor storage_;
    ClusterLink cluster_;
    const bool joined_;
    ActionService actions_;
    AlertEngine alerts_;
    DeviceHub hub_;
    AgentListener listener_;
    ApiServer api_;
    MetricsPort metricsPort_;  // bound only when metrics_address is set
    Scheduler scheduler_;
    boost::asio::signal_set signals_;
    boost::asio::signal_set hangup_;
    // The file settings of the last reload (certificates), guarded by reloadMutex_.
    std::mutex reloadMutex_;
    Config reloaded_;

    std::mutex stopMutex_;
    std::condition_variable stopWanted_;
    std::string stopReason_;
    bool stopRequested_ = false;
    std::vector<std::thread> pool_;
    std::atomic<bool> serving_{false};  // from the end of Start to the first phase of Stop
    // The ready check's database query; made last, so it is gone before anything it queries.
    BoundedCheck databaseCheck_;
};

}  // namespace console
