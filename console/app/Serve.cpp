#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <iostream>
#include <thread>

#include "Commands.h"
#include "console/ActionService.h"
#include "console/AgentListener.h"
#include "console/AlertEngine.h"
#include "console/ApiServer.h"
#include "console/Clock.h"
#include "console/ClusterLink.h"
#include "console/Config.h"
#include "console/DeviceHub.h"
#include "console/EventBus.h"
#include "console/Log.h"
#include "console/Store.h"
#include "console/WebPage.h"

namespace console {
namespace {

namespace asio = boost::asio;

// Each agent holds a socket: take every descriptor the system allows.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Runs f every period on the io_context until the context stops.
class Every {
public:
    Every(asio::io_context& io, std::chrono::milliseconds period, std::function<void()> f)
        : timer_(io), period_(period), f_(std::move(f))
    {
        Arm();
    }
    void Cancel() { timer_.cancel(); }

private:
    void Arm()
    {
        timer_.expires_after(period_);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            try {
                f_();
            } catch (const std::exception& e) {
                LogError("server", std::string("periodic work failed: ") + e.what());
            }
            Arm();
        });
    }
    asio::steady_timer timer_;
    std::chrono::milliseconds period_;
    std::function<void()> f_;
};

int Fail(const std::string& text)
{
    std::cerr << "halvex-console: " << text << "\n";
    return 1;
}

}  // namespace

int ServeCommand(const Args& args)
{
    if (args.size() != 1) return Fail("serve takes one data folder");
    std::string error;
    FolderLock folderLock;  // first: a second server on the folder stops before it touches anything
    if (!folderLock.Take(args[0], error)) return Fail(error);
    auto config = Config::Load(args[0], error);
    if (!config) return Fail(error);
    if (config->codePage != 1252 && config->codePage != 28591)
        return Fail("code_page " + std::to_string(config->codePage) + " is not supported (1252 or 28591)");
    RaiseDescriptorLimit();

    asio::ssl::context tls(asio::ssl::context::tls_server);
    if (!MakeServerTlsContext(*config, tls, error)) return Fail(error);
    auto store = Store::Open(config->database, config->folder, OpenMode::kExisting, error);
    if (!store) return Fail(error);

    const unsigned threads = config->threads > 0 ? static_cast<unsigned>(config->threads)
                                                 : std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(threads));
    EventBus events;
    // Several servers on one database: notices from the others are handled on the io_context.
    ClusterLink cluster(*store, events);
    if (!cluster.Join(
            DeviceHub::ServerIdOf(*config), [&io](std::function<void()> f) { asio::post(io, std::move(f)); },
            error))
        return Fail(error);
    ActionService actions(*store, events, config->actionAnswerTimeoutSeconds, config->actionExpiryHours);
    AlertEngine alerts(io, *store, events, *config);
    DeviceHub hub(*config, *store, events, actions, &alerts);
    cluster.Attach(actions, hub, &alerts);
    AgentListener listener(io, tls, *config, hub);
    ApiServer api(io, tls, *config, *store, hub, actions, alerts, events);
    api.SetPageHandler(FindPageFile);  // the web page, built into the binary; its live socket is the API's
    if (!listener.Start(error)) return Fail(error);
    if (!api.Start(error)) return Fail(error);
    LogInfo("server", "serving " + config->folder + " with " + std::to_string(threads) + " threads");

    Every presence(io, std::chrono::seconds(1), [&] {
        const auto now = NowMs();
        hub.Tick(now);
        alerts.Tick(now);
    });
    Every queue(io, std::chrono::seconds(2), [&] { actions.Tick(NowMs()); });
    // The lease, the devices of servers that stopped, and queued actions a lost notice left waiting.
    Every sweep(io, std::chrono::milliseconds(DeviceHub::kSweepMs), [&] {
        hub.Sweep(NowMs());
        for (std::int64_t id : store->QueuedDevicesOf(hub.ServerId())) actions.DeviceReady(id);
        if (store->Shared()) alerts.RulesChanged();  // rules another server changed
    });
    Every housekeeping(io, std::chrono::minutes(10), [&] {
        const auto now = NowMs();
        const int folded = store->CompactSamples(now - config->rawSampleDays * 86400000LL,
                                                 now - config->hourlySampleDays * 86400000LL);
        if (folded > 0) LogInfo("server", std::to_string(folded) + " samples folded into hourly averages");
        store->DeleteIdleSessions(now - config->sessionIdleMinutes * 60000LL);
    });

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code ec, int signal) {
        if (ec) return;
        LogInfo("server", std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        listener.Stop();
        api.Stop();
        presence.Cancel();
        queue.Cancel();
        sweep.Cancel();
        housekeeping.Cancel();
        io.stop();
    });

    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    store->StopListening();
    hub.Shutdown();
    LogInfo("server", "stopped");
    return 0;
}

}  // namespace console
