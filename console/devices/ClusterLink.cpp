#include "console/ClusterLink.h"

#include <csignal>
#include <nlohmann/json.hpp>

#include "console/ActionService.h"
#include "console/AlertEngine.h"
#include "console/DeviceHub.h"
#include "console/EventBus.h"
#include "console/Log.h"
#include "console/Store.h"

namespace console {

ClusterLink::ClusterLink(Store& store, EventBus& events)
    : store_(store), events_(events), shared_(store.Shared())
{
    if (!shared_) return;
    events_.SetRelay([this](const nlohmann::json& e) {
        store_.Notify(kEventChannel, e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
}

ClusterLink::~ClusterLink()
{
    if (shared_) events_.SetRelay(nullptr);
}

bool ClusterLink::Join(const std::string& serverId, std::function<void(std::function<void()>)> post,
                       std::string& error)
{
    if (!shared_) return true;
    // Two processes under one id cannot tell their devices apart: the one that lost the lock
    // stops, in the server's usual order, so its agents' connections close and go to the other
    // servers (its store already refuses every write).
    store_.OnLockLost([](const std::string& server) {
        LogError("cluster", "server id '" + Sanitize(server) +
                                "' is held by another process now: this server lets its agents go and stops");
        std::raise(SIGTERM);
    });
    return store_.Listen(
        serverId, {kEventChannel, ActionService::kWakeChannel},
        [this, post = std::move(post)](const std::string& channel, const std::string& payload) {
            post([this, channel, payload] {
                try {
                    Handle(channel, payload);
                } catch (const StoreError&) {
                    // Logged by the store; a wake-up lost here is found by the next sweep.
                } catch (const std::exception& e) {
                    LogError("cluster",
                             std::string("a notice from another server failed: ") + Sanitize(e.what()));
                }
            });
        },
        error);
}

void ClusterLink::Attach(ActionService& actions, DeviceHub& hub, AlertEngine* alerts)
{
    actions_ = &actions;
    hub_ = &hub;
    alerts_ = alerts;
}

void ClusterLink::Handle(const std::string& channel, const std::string& payload)
{
    if (channel == ActionService::kWakeChannel) {
        if (actions_)
            for (std::int64_t id : ActionService::WokenDevices(payload)) actions_->DeviceReady(id);
        return;
    }
    const auto event = nlohmann::json::parse(payload, nullptr, false);
    if (!event.is_object()) return;
    events_.Deliver(event);  // to this server's listeners only: it is not relayed again
    if (!hub_) return;
    const std::string type = event.value("type", "");
    const auto device = event.find("device");
    if (device == event.end() || !device->is_number_integer()) return;
    if (type == "device.admitted") hub_->AdmittedElsewhere(device->get<std::int64_t>());
    if (type == "device.removed") hub_->RemovedElsewhere(device->get<std::int64_t>());
    if (type == "device.online" && alerts_)
        alerts_->OnPresence(device->get<std::int64_t>(), event.value("name", ""), true,
                            event.value("at", std::int64_t{0}));
}

}  // namespace console
