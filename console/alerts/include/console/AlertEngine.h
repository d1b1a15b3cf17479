// Alert rules evaluated as reports arrive and as time passes: an alert opens when its condition
// starts and closes when it ends, one open alert per device and rule. A rule with a webhook has
// each opening and closing POSTed as JSON in the background (timeout, a few retries); the
// server never waits for it.
//
// How each kind decides (threshold and count are the rule's):
// - offline: opens once the device has been offline longer than count minutes; closes when it
//   connects again.
// - cpu, memory: opens when the averages of the device's last count samples are all above
//   threshold percent; closes at the first sample at or below it.
// - disk free: open while some volume of the latest drive list has less than threshold percent
//   free (the detail names them); closes on a list where none has. Volumes without a readable
//   figure or without capacity are left out; a list with no readable volume changes nothing.
// - scan findings: open while the latest scan of some engine found more than threshold problems;
//   closes when the latest scan of every engine is at or below it.
// - identity mismatch: opens when a connection names the device but does not prove its pinned
//   key (the detail says from where and with which key); closes when the device next proves its
//   key, or when its identity is reset. A database gets one such rule enabled at creation.
// A rule that is disabled or removed has its open alerts closed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "console/Config.h"
#include "console/Store.h"

namespace console {

class EventBus;
class WebhookSender;

class AlertEngine {
public:
    AlertEngine(boost::asio::io_context& io, Store& store, EventBus& events, const Config& config);
    ~AlertEngine();

    // Rules were added, changed or removed.
    void RulesChanged();

    // A utilization sample of an admitted device was stored.
    void OnSample(std::int64_t deviceId, const std::string& deviceName);
    // A drive list (JSON body as stored) arrived.
    void OnDriveList(std::int64_t deviceId, const std::string& deviceName, const nlohmann::json& body);
    // A scan report of one engine (JSON body as stored) arrived.
    void OnScanReport(std::int64_t deviceId, const std::string& deviceName, const nlohmann::json& body);
    // Device came online / went offline.
    void OnPresence(std::int64_t deviceId, const std::string& deviceName, bool online, std::int64_t now);
    // A connection naming the device was refused for not proving its key / the device proved it
    // (or its identity was reset).
    void OnIdentityMismatch(std::int64_t deviceId, const std::string& deviceName, const std::string& detail,
                            std::int64_t now);
    void OnIdentityProven(std::int64_t deviceId, const std::string& deviceName, std::int64_t now);
    // Offline-duration rules; called every few seconds. The first call also picks up the admitted
    // devices that were offline before this server started (counted from their last packet, but
    // not from before the start, so a restart alone raises nothing).
    void Tick(std::int64_t now);

    // The webhook sender's counts (attempts, delivered, failed, dropped, refused); any thread.
    struct WebhookCounts {
        std::uint64_t attempts = 0, delivered = 0, failed = 0, dropped = 0, refused = 0;
    };
    WebhookCounts Webhooks() const;

private:
    // A device that is offline, for the offline-duration rules.
    struct OfflineDevice {
        std::string name;
        std::int64_t since = 0;              // ms
        std::vector<std::int64_t> notified;  // rules already opened (or found open) for this absence
    };

    // All below run with mutex_ held: evaluation is serialised so that an opening and a closing of
    // the same alert cannot overtake each other.
    const std::vector<AlertRule>& RulesLocked();
    void Open(const AlertRule& rule, std::int64_t deviceId, const std::string& deviceName, std::int64_t now,
              const std::string& detail);
    void Close(const AlertRule& rule, std::int64_t deviceId, const std::string& deviceName, std::int64_t now,
               const char* reason);
    void Opened(const AlertRule& rule, const Alert& alert);
    void Closed(const AlertRule& rule, const Alert& alert, const char* reason);
    void CloseAlertsOfInactiveRules(std::int64_t now);
    void LoadOfflineDevices(std::int64_t now);

    Store& store_;
    EventBus& events_;
    std::unique_ptr<WebhookSender> webhooks_;
    std::mutex mutex_;
    std::vector<AlertRule> rules_;  // enabled rules only
    bool rulesLoaded_ = false;
    bool offlineLoaded_ = false;
    std::unordered_map<std::int64_t, OfflineDevice> offline_;
};

}  // namespace console
