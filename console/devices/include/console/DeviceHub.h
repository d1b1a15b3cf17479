// The devices as the agent connections see them: presence (which device is online on which
// connection), admission, and the road of an agent's packet: stored as a report or a sample, an
// answer handed to the action queue, alerts evaluated, a live event published.
//
// Threads. The network threads only hand over: OnHello, OnPacket and OnClosed post the work to
// the storage executor under one key per connection (so one connection's hello, packets and close
// run in the order they came, one at a time) and return; heartbeats are counted at once and
// posted nowhere. The hello's answer comes back on an executor thread through
// AgentLink::HelloAnswered. Tick, Sweep and FlushPendingAudit are run by the server's periodic
// jobs on the executor. Admit, Remove, IsOnline, OnlineCount, Holds and SendToDevice may be called
// from any thread (API workers, the action queue); AdmittedElsewhere and RemovedElsewhere from
// wherever the cluster link delivers its notices (serve: their own strand of the executor).
// Shutdown runs once the executor has stopped.
//
// Failures. Nothing the executor runs for the hub escapes it: a packet whose data cannot be read
// or bounded is dropped and counted as a bad packet; a storage failure drops the packet (a hello:
// the connection is refused and the agent reconnects later) and is logged once per interval.
//
// Lock order: mutex_ (connections and presence) and pendingMutex_ (new pending names) are leaves,
// never held together and never held across a store call, a publish, an alert, an action, a link
// call or a post to the executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "console/ActionService.h"
#include "console/Config.h"
#include "console/Log.h"
#include "console/Store.h"

namespace console {

class AlertEngine;
class EventBus;
class StorageExecutor;

// One agent connection as the hub sees it.
class AgentLink {
public:
    virtual ~AgentLink() = default;
    virtual void SendText(std::string bytes) = 0;       // framed, encoded bytes; any thread
    virtual void Close(const std::string& reason) = 0;  // any thread
    virtual std::string PeerAddress() const = 0;
    // The answer to the connection's hello, on an executor thread: the device id, or 0 when the
    // hello was refused (the connection is then to be closed).
    virtual void HelloAnswered(std::int64_t deviceId) = 0;
};

struct HubStats {
    std::atomic<std::int64_t> packets{0}, badPackets{0}, shed{0}, storageErrors{0}, refusedNames{0};
    std::atomic<std::int64_t> identityRefused{0};  // connections that did not prove a device's key
};

class DeviceHub : public Courier {
public:
    // executor: where device work runs; null runs it on the calling thread (for tests of other
    // parts that drive the hub directly).
    DeviceHub(const Config& config, Store& store, EventBus& events, ActionService& actions,
              AlertEngine* alerts, StorageExecutor* executor = nullptr);

    // Network threads. A connection said hello with this machine name (at most once, cleaned by
    // CleanMachineName); fingerprint: the SHA-256 (hex) of the public key of its TLS client
    // certificate, empty when it presented none.
    //
    // Identity. A name is matched by MachineNameKey. A device with a pinned key accepts only a
    // connection that proves it: any other is refused, logged (at most once per 10 s, with a
    // count), its fingerprint kept as the device's offered one, and the identity mismatch rule's
    // alert opened; it never becomes the device's connection. A new name is pending with the
    // fingerprint offered; admission pins it. A connection that proves the pinned key takes the
    // device from an unproven connection of this server that holds it (which is closed).
    // unproven_devices: refuse closes connections without a key at hello; pending keeps new
    // names without a key pending even under admission = open; allow admits them as before.
    void OnHello(const std::shared_ptr<AgentLink>& link, const std::string& machineName,
                 const std::string& fingerprint = std::string());
    // A packet of a connection that said hello; shed (and counted) when its queue is full.
    void OnPacket(const std::shared_ptr<AgentLink>& link, int type, agent::Packet packet);
    // The connection closed (after its hello; never for one that said none).
    void OnClosed(const std::shared_ptr<AgentLink>& link);

    bool IsOnline(std::int64_t deviceId);
    std::size_t OnlineCount();
    // Admitting pins the fingerprint the device last offered (none: admitted unproven).
    bool Admit(std::int64_t deviceId, const std::string& actor);
    // Back to pending with no pinned key (a reinstalled machine); its connection, if any, closes
    // and its next one offers the new key. Audited.
    bool ResetIdentity(std::int64_t deviceId, const std::string& actor);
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
    void ResetElsewhere(std::int64_t deviceId);  // its identity was reset: the connection closes
    // A connection on another server proved the device's key: an unproven one held here closes.
    void ClaimedElsewhere(std::int64_t deviceId);
    // How long a lease lasts, and how often Sweep should run.
    static constexpr std::int64_t kLeaseMs = 60000;
    static constexpr std::int64_t kSweepMs = 10000;

    // Offline after silence, batched last-seen writes, the summary of new pending names once a
    // minute; called every second or so.
    void Tick(std::int64_t now);
    // Writes the one audit entry that sums up the new pending names since the last one (and those
    // refused), if there were any.
    void FlushPendingAudit(std::int64_t now);
    // Marks every device this server held offline (start and clean stop).
    void Shutdown();

    const HubStats& Stats() const { return stats_; }

    // A pending device stores no report but its system information, and that at most this large.
    static constexpr std::size_t kMaxPendingReportBytes = 16 * 1024;
    static constexpr std::int64_t kPendingWindowMs = 60000;

private:
    struct Presence {
        std::shared_ptr<AgentLink> link;
        std::string name;
        std::string fingerprint;  // the connection's
        bool admitted = false;
        bool proven = false;  // the connection proved the device's pinned key
        std::int64_t lastPacket = 0;
        std::int64_t lastStored = 0;
        std::int64_t lastSample = 0;  // a flood of utilization reports keeps one sample per interval
    };
    struct Connection {
        std::uint64_t key = 0;  // the executor's strand
        std::int64_t deviceId = 0;
        std::string who;  // for log lines, sanitised
        std::int64_t shed = 0;
        std::int64_t lastShedLog = 0;
    };
    struct PendingSummary {
        std::int64_t since = 0;
        std::int64_t created = 0;
        std::int64_t refused = 0;
        std::vector<std::string> names;                 // the first few
        std::map<std::string, std::int64_t> addresses;  // new names per address (the first few)
    };
    struct AddressWindow {
        std::int64_t start = 0;
        std::int64_t count = 0;
    };

    void Post(const AgentLink* link, std::uint64_t key, std::function<void()> job, bool always,
              std::size_t bytes = 0);
    void HandleHello(const std::shared_ptr<AgentLink>& link, const std::string& machineName,
                     const std::string& fingerprint);
    std::int64_t Hello(const std::shared_ptr<AgentLink>& link, const std::string& machineName,
                       const std::string& fingerprint);
    void RefuseIdentity(const Device& device, const std::shared_ptr<AgentLink>& link,
                        const std::string& fingerprint, std::int64_t now);
    bool AllowNewPending(const std::string& address, const std::string& name, std::int64_t now);
    void HandlePacket(const std::shared_ptr<AgentLink>& link, int type, const agent::Packet& packet);
    void StorePacket(std::int64_t deviceId, int type, const agent::Packet& packet);
    void HandleClosed(const std::shared_ptr<AgentLink>& link);
    void SetOffline(std::int64_t deviceId, std::int64_t now, const char* why);
    // Runs f, catching what it throws: data errors count as bad packets, the rest as storage
    // failures. Returns whether f completed.
    bool Guarded(const std::string& who, const std::function<void()>& f);
    void BadPacket(const std::string& who, const std::string& why);

    const Config& config_;
    Store& store_;
    EventBus& events_;
    ActionService& actions_;
    AlertEngine* alerts_;
    StorageExecutor* executor_;
    std::string serverId_;
    HubStats stats_;
    LogThrottle storageLog_{10000};
    LogThrottle badLog_{10000};
    LogThrottle identityLog_{10000};
    std::mutex mutex_;
    std::unordered_map<std::int64_t, Presence> online_;
    std::unordered_map<const AgentLink*, Connection> links_;
    std::mutex pendingMutex_;
    PendingSummary pending_;
    std::unordered_map<std::string, AddressWindow> pendingByAddress_;
};

// The report kind a packet is kept under (the latest of each kind is kept), or nullopt for a
// packet that names an engine or a drive the agent does not have: kinds are a bounded set.
std::optional<std::string> ReportKindOf(int type, const nlohmann::json& body);

}  // namespace console
