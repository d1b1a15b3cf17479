#include "console/ClusterLink.h"

#include <nlohmann/json.hpp>

#include "console/ActionService.h"
#include "console/AlertEngine.h"
#include "console/DeviceHub.h"
#include "console/EventBus.h"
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
    return store_.Listen(
        serverId, {kEventChannel, ActionService::kWakeChannel},
        [this, post = std::move(post)](const std::string& channel, const std::string& payload) {
            post([this, channel, payload] { Handle(channel, payload); });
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
    if (type == "device.identity_reset") hub_->ResetElsewhere(device->get<std::int64_t>());
    if (type == "device.identity_claim") hub_->ClaimedElsewhere(device->get<std::int64_t>());
    if (type == "device.online" && alerts_)
        alerts_->OnPresence(device->get<std::int64_t>(), event.value("name", ""), true,
                            event.value("at", std::int64_t{0}));
}

}  // namespace console
