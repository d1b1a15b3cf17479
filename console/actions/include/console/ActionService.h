// The action queue: an administrator's request to one device or many. An action is stored first
// (so it survives a kill), sent when its device is online and admitted, and moves
// queued -> sent -> answered, or to delivered (requests the agent never answers), failed,
// timed out, expired or cancelled. Requests that would be answered with the same packet type are
// sent to a device one at a time, so that each answer belongs to exactly one action.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "console/Store.h"

namespace agent {
class Packet;
}

namespace console {

class EventBus;

// What the queue needs of the agent connections: send a packet to a device if this server holds
// its connection.
class Courier {
public:
    virtual ~Courier() = default;
    // true when this server holds the device's connection and the device is admitted.
    virtual bool Holds(std::int64_t deviceId) = 0;
    // true when the packet was handed to the device's connection.
    virtual bool SendToDevice(std::int64_t deviceId, const agent::Packet& packet) = 0;
};

struct ActionType {
    const char* name;                 // API name, e.g. "process_list"
    int requestType;                  // packet type sent
    int answerType;                   // packet type that answers it; -1: none (delivered when sent)
    const char* summary;              // one line for the API description
    std::vector<const char*> params;  // names of parameters (all text or numbers)
    int answerSeconds;                // time to wait for the answer; 0: the configured default
};

class ActionService {
public:
    ActionService(Store& store, EventBus& events, int answerTimeoutSeconds, int defaultExpiryHours);

    static const std::vector<ActionType>& Types();
    static const ActionType* FindType(const std::string& name);

    // Checks the request; on error returns the reason for the caller.
    std::optional<std::string> Validate(const std::string& type, const nlohmann::json& params) const;
    // Stores one action per device (one batch) and sends to the online ones. expirySeconds 0 takes
    // the default.
    std::vector<Action> Create(const std::vector<std::int64_t>& deviceIds, const std::string& type,
                               const nlohmann::json& params, std::int64_t expirySeconds,
                               const std::string& actor, std::string& error);
    bool Cancel(std::int64_t id, const std::string& actor);

    void SetCourier(Courier* courier) { courier_ = courier; }
    // The device is online and admitted on this server: send what waits for it. Also the wake-up
    // of another server's notice; a device this server does not hold is left to its holder.
    void DeviceReady(std::int64_t deviceId);
    // The notice channel on which the server that accepted an action wakes the device's holder;
    // the payload is device ids separated by commas.
    static constexpr const char* kWakeChannel = "console_actions";
    static std::vector<std::int64_t> WokenDevices(const std::string& payload);
    // The device went offline: what was sent and not answered stays sent until its timeout.
    void DeviceGone(std::int64_t deviceId);
    // A packet from an admitted device: if it answers an outstanding action, the action is
    // answered (true); else it is a report only (false).
    bool OnAgentPacket(std::int64_t deviceId, int type, const agent::Packet& packet,
                       const nlohmann::json& body);
    // Expiry and answer timeouts; called every few seconds.
    void Tick(std::int64_t now);

private:
    void SendQueued(std::int64_t deviceId);
    bool Busy(const std::vector<Action>& sent, const ActionType& type, const nlohmann::json& params) const;
    void Publish(const Action& action);

    Store& store_;
    EventBus& events_;
    Courier* courier_ = nullptr;
    int answerTimeoutSeconds_;
    int defaultExpiryHours_;
    std::mutex sendMutex_;  // one sender per device at a time keeps the per-type rule
};

}  // namespace console
