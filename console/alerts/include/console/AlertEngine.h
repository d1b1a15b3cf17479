// Alert rules evaluated as reports arrive and as time passes: an alert opens when its condition
// starts and closes when it ends, one open alert per device and rule. A rule with a webhook has
// each opening and closing POSTed as JSON in the background (timeout, a few retries); the
// server never waits for it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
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
    // Offline-duration rules; called every few seconds.
    void Tick(std::int64_t now);

private:
    void Opened(const AlertRule& rule, const Alert& alert);
    void Closed(const AlertRule& rule, const Alert& alert);
    std::vector<AlertRule> Rules();

    Store& store_;
    EventBus& events_;
    std::unique_ptr<WebhookSender> webhooks_;
    std::mutex mutex_;
    std::vector<AlertRule> rules_;
    bool rulesLoaded_ = false;
    // Devices offline since (ms), for offline-duration rules.
    std::vector<std::pair<std::int64_t, std::pair<std::string, std::int64_t>>> offlineSince_;
};

}  // namespace console
