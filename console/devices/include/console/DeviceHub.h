// The devices as the agent connections see them: presence (which device is online on which
// connection), admission, and the road of an agent's packet: stored as a report or a sample, an
// answer handed to the action queue, alerts evaluated, a live event published.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "console/ActionService.h"
#include "console/Config.h"
#include "console/Store.h"

namespace console {

class AlertEngine;
class EventBus;

// One agent connection as the hub sees it.
class AgentLink {
public:
    virtual ~AgentLink() = default;
    virtual void SendText(std::string bytes) = 0;  // framed, encoded bytes
    virtual void Close(const std::string& reason) = 0;
    virtual std::string PeerAddress() const = 0;
};

class DeviceHub : public Courier {
public:
    DeviceHub(const Config& config, Store& store, EventBus& events, ActionService& actions,
              AlertEngine* alerts);

    // A connection said hello with this machine name. Returns the device id, or 0 when refused
    // (a live connection already holds the name).
    std::int64_t OnHello(const std::shared_ptr<AgentLink>& link, const std::string& machineName);
    // A packet from the device of a connection that said hello.
    void OnPacket(std::int64_t deviceId, int type, const agent::Packet& packet);
    void OnClosed(std::int64_t deviceId, const AgentLink* link);

    bool IsOnline(std::int64_t deviceId);
    std::size_t OnlineCount();
    bool Admit(std::int64_t deviceId, const std::string& actor);
    bool Remove(std::int64_t deviceId, const std::string& actor);

    // Courier.
    bool Holds(std::int64_t deviceId) override;
    bool SendToDevice(std::int64_t deviceId, const agent::Packet& packet) override;

    const std::string& ServerId() const { return serverId_; }
    static std::string ServerIdOf(const Config& config);  // the configured id, else the host name
    // Several servers: renews this server's lease and marks offline the devices of servers found
    // dead; called every few seconds.
    void Sweep(std::int64_t now);
    // Another server admitted or removed a device this server may hold.
    void AdmittedElsewhere(std::int64_t deviceId);
    void RemovedElsewhere(std::int64_t deviceId);
    // How long a lease lasts, and how often Sweep should run.
    static constexpr std::int64_t kLeaseMs = 60000;
    static constexpr std::int64_t kSweepMs = 10000;

    // Offline after silence, batched last-seen writes; called every second or so.
    void Tick(std::int64_t now);
    // Marks every device this server held offline (start and clean stop).
    void Shutdown();

private:
    struct Presence {
        std::shared_ptr<AgentLink> link;
        std::string name;
        bool admitted = false;
        std::int64_t lastPacket = 0;
        std::int64_t lastStored = 0;
        std::int64_t lastSample = 0;  // a flood of utilization reports keeps one sample per interval
    };
    void StoreReport(std::int64_t deviceId, int type, const agent::Packet& packet, std::int64_t now);
    void SetOffline(std::int64_t deviceId, std::int64_t now, const char* why);

    const Config& config_;
    Store& store_;
    EventBus& events_;
    ActionService& actions_;
    AlertEngine* alerts_;
    std::string serverId_;
    std::mutex mutex_;
    std::unordered_map<std::int64_t, Presence> online_;
};

}  // namespace console
