// Several servers on one database: what one server tells the others. Live events published here
// reach the listeners of every other server (and come back to none); an action accepted by
// another server wakes this one when it holds the device; an admission or removal elsewhere
// reaches the connection held here; a device that came online elsewhere is no longer counted
// offline by this server's alerts. On an engine of one server it does nothing.
#pragma once

#include <functional>
#include <string>

namespace console {

class ActionService;
class AlertEngine;
class DeviceHub;
class EventBus;
class Store;

class ClusterLink {
public:
    static constexpr const char* kEventChannel = "console_events";

    ClusterLink(Store& store, EventBus& events);
    ~ClusterLink();
    ClusterLink(const ClusterLink&) = delete;
    ClusterLink& operator=(const ClusterLink&) = delete;

    // Joins as the server id; each notice is handed to post, which runs it on the server's threads.
    // false with error when another running server has the id or the engine cannot listen.
    bool Join(const std::string& serverId, std::function<void(std::function<void()>)> post,
              std::string& error);
    // Who handles wake-ups and device changes (until then only events are delivered).
    void Attach(ActionService& actions, DeviceHub& hub, AlertEngine* alerts);

private:
    void Handle(const std::string& channel, const std::string& payload);

    Store& store_;
    EventBus& events_;
    const bool shared_;
    ActionService* actions_ = nullptr;
    DeviceHub* hub_ = nullptr;
    AlertEngine* alerts_ = nullptr;
};

}  // namespace console
