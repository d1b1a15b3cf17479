/*
 * Turns device reports, presence changes and timer ticks into alerts that open once and close once
 * per rule and device. Each handler takes mutex_, gets the enabled rules from RulesLocked, tests
 * its own kind of rule and calls Open or Close; the store decides whether that changes anything,
 * and only then do Opened or Closed log, publish an event and post the webhook. Offline alerts
 * take two steps: OnPresence records when a device went away, and Tick opens the alert once the
 * rule's minutes have passed. Handlers log a std::exception instead of passing it on to the
 * caller.
 */
#include "console/AlertEngine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "console/Clock.h"
#include "console/EventBus.h"
#include "console/Json.h"
#include "console/Log.h"
#include "console/Webhook.h"

namespace console {

using nlohmann::json;

namespace {

constexpr char kComponent[] = "alerts";
// Reports in a row a processor or memory rule may ask for; more is a typing error, not a wish to
// read thousands of samples per report.
constexpr int kMaxSamplesInRow = 1000;
// Names listed in a detail line before NameList switches to a count of the rest.
constexpr std::size_t kMaxNamedInDetail = 10;
// Longest list text, in bytes, that ListAt will parse; a longer one counts as no list.
constexpr std::size_t kMaxEmbeddedListBytes = 4 * 1024 * 1024;

// A number the agent sent: a JSON number, or text holding only a decimal number (spaces around it
// allowed). Anything else, including inf and nan, is no number.
std::optional<double> NumberOf(const json& value)
{
    if (value.is_number()) {
        const double d = value.get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 64) return std::nullopt;
    std::size_t begin = text.find_first_not_of(" \t");
    std::size_t end = text.find_last_not_of(" \t");
    if (begin == std::string::npos) return std::nullopt;
    const std::string trimmed = text.substr(begin, end - begin + 1);
    for (char c : trimmed) {
        // strtod alone would also take hex, exponents, "inf" and "nan". This filter leaves only
        // digits, signs and points, so "1e5" is no number here.
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.'))
            return std::nullopt;
    }
    errno = 0;
    char* stop = nullptr;
    const double d = std::strtod(trimmed.c_str(), &stop);
    // The whole text must be used up: "1-2" passes the character filter, but strtod stops after
    // the 1, so it is rejected. ERANGE catches values out of double's range.
    if (stop != trimmed.c_str() + trimmed.size() || errno == ERANGE || !std::isfinite(d)) return std::nullopt;
    return d;
}

// A missing key and an unusable value give the same nullopt, so callers need one test for both.
std::optional<double> NumberAt(const json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return NumberOf(*it);
}

// Agent text for a detail line: printable, valid UTF-8, short.
std::string CleanText(const json& value, std::size_t max = 64)
{
    if (value.is_null()) return std::string();
    // A name that is not text is shown as its JSON form.
    std::string text = value.is_string()
                           ? std::string(Utf8Prefix(value.get_ref<const std::string&>(), max + 4))
                           : value.dump(-1, ' ', false, json::error_handler_t::replace);
    text = Sanitize(text, max);
    if (!IsValidUtf8(text)) {
        for (char& c : text) {
            if (static_cast<unsigned char>(c) >= 0x80) c = '?';
        }
    }
    return text;
}

// One decimal, with a trailing ".0" dropped: 12.5 gives "12.5%", and 89.96 rounds to "90.0" and
// gives "90%". The text is for display only; rules compare the unrounded values.
std::string Percent(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string out = text;
    if (out.size() > 2 && out.compare(out.size() - 2, 2, ".0") == 0) out.resize(out.size() - 2);
    return out + "%";
}

// Percent's rounding without the sign, for plain counts: 12 gives "12".
std::string Figure(double value)
{
    std::string out = Percent(value);
    out.pop_back();
    return out;
}

// A list value as the hub may give it: a JSON array, or the agent's list text not yet parsed.
const json* ListAt(const json& object, const char* key, json& holder)
{
    const auto it = object.find(key);
    if (it == object.end()) return nullptr;
    if (it->is_array()) return &*it;
    if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        if (text.size() > kMaxEmbeddedListBytes || text.empty() || text[0] != '[') return nullptr;
        holder = json::parse(text, nullptr, false);
        if (holder.is_array()) return &holder;
    }
    return nullptr;
}

struct Volume {
    std::string name;
    double percentFree = 0;
};

// The volumes of a drive list whose free share can be read; volumes without capacity (an empty
// card reader or disc drive) are left out.
std::vector<Volume> ReadVolumes(const json& body)
{
    std::vector<Volume> volumes;
    if (!body.is_object()) return volumes;
    json holder;
    const json* list = ListAt(body, "DriveList", holder);
    if (!list) return volumes;
    for (const json& row : *list) {
        if (!row.is_object()) continue;
        const auto capacity = NumberAt(row, "Capacity");
        // Only a capacity that is known and not positive drops the row. One without a readable
        // capacity can still count through its PercentFree.
        if (capacity && *capacity <= 0) continue;
        auto percent = NumberAt(row, "PercentFree");
        if (!percent) {
            const auto free = NumberAt(row, "Free");
            // Used only when the agent sent no readable percentage: Free 25 of Capacity 200 gives
            // 12.5. The range test also keeps out a Free larger than the volume.
            if (free && capacity && *free >= 0 && *free <= *capacity) percent = *free / *capacity * 100.0;
        }
        if (!percent || *percent < 0 || *percent > 100) continue;
        const auto name = row.find("VolumeName");
        volumes.push_back({name == row.end() ? std::string("?") : CleanText(*name), *percent});
    }
    return volumes;
}

// Problems found by one engine's scan: the count it states (the list may be cut short), else the
// length of the list.
std::optional<double> FindingsOf(const json& body)
{
    if (!body.is_object()) return std::nullopt;
    const auto count = NumberAt(body, "ProblemCount");
    if (count && *count >= 0) return count;
    json holder;
    if (const json* list = ListAt(body, "Problems", holder)) return static_cast<double>(list->size());
    return std::nullopt;
}

// The name inside the report wins; without one, a stored report falls back on its kind, so
// "scan/abc" gives "abc". Both go through CleanText, so the same name gives the same key in
// OnScanReport's map. Empty when neither source has a name.
std::string EngineOf(const json& body, const std::string& kind)
{
    if (body.is_object()) {
        const auto it = body.find("ScanType");
        if (it != body.end() && it->is_string()) return CleanText(*it);
    }
    return kind.rfind("scan/", 0) == 0 ? CleanText(json(kind.substr(5))) : std::string();
}

// True only for a text "finished" other than "scan". A body without that field, or one that failed
// to parse, is not taken for a fix result and goes on to FindingsOf.
bool IsFixResult(const json& body)
{
    if (!body.is_object()) return false;
    const auto it = body.find("finished");
    return it != body.end() && it->is_string() && it->get_ref<const std::string&>() != "scan";
}

// "a, b, c and 4 more"
std::string NameList(const std::vector<std::string>& items)
{
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < kMaxNamedInDetail; ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    if (items.size() > kMaxNamedInDetail)
        out += " and " + std::to_string(items.size() - kMaxNamedInDetail) + " more";
    return out;
}

// The rule name kept with the alert comes first; the rule's present name only fills in when that
// is empty.
json AlertJson(const AlertRule& rule, const Alert& alert)
{
    return json{{"id", alert.id},
                {"ruleId", alert.ruleId},
                {"rule", alert.ruleName.empty() ? rule.name : alert.ruleName},
                {"kind", RuleKindName(rule.kind)},
                {"deviceId", alert.deviceId},
                {"device", alert.deviceName},
                {"openedAt", alert.openedAt},
                {"closedAt", alert.closedAt},
                {"detail", alert.detail}};
}

// Invalid UTF-8 is replaced in the output; with the default handler dump would throw on it and the
// webhook would not be posted.
std::string Dump(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Configured values are forced into range rather than refused: a timeout of 0 becomes 1 second,
// and 20 retries become 10.
WebhookSender::Options SenderOptions(const Config& config)
{
    WebhookSender::Options options;
    options.timeout = std::chrono::seconds(std::clamp(config.webhookTimeoutSeconds, 1, 300));
    options.retries = std::clamp(config.webhookRetries, 0, 10);
    options.policy.allowPrivate = config.webhookAllowPrivate;
    return options;
}

}  // namespace

AlertEngine::AlertEngine(boost::asio::io_context& io, Store& store, EventBus& events, const Config& config)
    : store_(store), events_(events), webhooks_(std::make_unique<WebhookSender>(io, SenderOptions(config)))
{
}

// Defined here, where console/Webhook.h makes WebhookSender a complete type, as deleting it
// through a unique_ptr requires.
AlertEngine::~AlertEngine() = default;

// The caller must hold mutex_, and may use the returned reference only while holding it, since a
// reload replaces the vector. The list is read from the store on first use and after RulesChanged.
// If ListRules throws, rulesLoaded_ stays false and the next call tries again.
const std::vector<AlertRule>& AlertEngine::RulesLocked()
{
    if (!rulesLoaded_) {
        std::vector<AlertRule> rules = store_.ListRules();
        rules.erase(std::remove_if(rules.begin(), rules.end(), [](const AlertRule& r) { return !r.enabled; }),
                    rules.end());
        rules_ = std::move(rules);
        rulesLoaded_ = true;
    }
    return rules_;
}

void AlertEngine::RulesChanged()
{
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        // Clearing the flag makes RulesLocked read the store again. The steps below need the new
        // list: first the notified marks, then the alerts whose rule is no longer in it.
        rulesLoaded_ = false;
        const auto& rules = RulesLocked();
        // A re-enabled offline rule notifies again for devices still offline.
        for (auto& [id, device] : offline_) {
            auto& notified = device.notified;
            notified.erase(std::remove_if(notified.begin(), notified.end(),
                                          [&](std::int64_t ruleId) {
                                              return std::none_of(
                                                  rules.begin(), rules.end(), [&](const AlertRule& r) {
                                                      return r.id == ruleId && r.kind == RuleKind::kOffline;
                                                  });
                                          }),
                           notified.end());
        }
        CloseAlertsOfInactiveRules(NowMs());
    } catch (const std::exception& e) {
        // The failure may have come after the reload set the flag, so it is cleared again and the
        // next handler starts from the store.
        rulesLoaded_ = false;
        LogError(kComponent, std::string("reloading the rules failed: ") + e.what());
    }
}

// Reads rules_ directly, so the caller must hold mutex_ and have just refreshed the list through
// RulesLocked. Since rules_ holds enabled rules only, a disabled rule and a removed one both count
// as inactive here.
void AlertEngine::CloseAlertsOfInactiveRules(std::int64_t now)
{
    // Alerts are collected over all pages first and closed afterwards. Closing during the paging
    // could shift later rows below the offset, and they would be missed.
    std::vector<Alert> open;
    for (int offset = 0;;) {
        std::int64_t total = 0;
        auto page = store_.ListAlerts(true, std::nullopt, offset, 500, &total);
        if (page.empty()) break;
        offset += static_cast<int>(page.size());
        for (auto& alert : page) {
            const bool active = std::any_of(rules_.begin(), rules_.end(),
                                            [&](const AlertRule& r) { return r.id == alert.ruleId; });
            if (!active) open.push_back(std::move(alert));
        }
        if (offset >= total) break;
    }
    for (const Alert& alert : open) {
        const auto rule = store_.GetRule(alert.ruleId);
        // Closed needs a rule for its event. For a removed one, id and name are taken from the
        // alert itself.
        AlertRule shown;
        if (rule) {
            shown = *rule;
        } else {
            shown.id = alert.ruleId;
            shown.name = alert.ruleName;
        }
        if (auto closed = store_.CloseAlert(alert.ruleId, alert.deviceId, now)) {
            if (!rule) closed->ruleName = alert.ruleName;
            // A removed rule has no webhook to call any more; a disabled one still reports the end.
            Closed(shown, *closed, rule ? "rule disabled" : "rule removed");
        }
    }
}

// Safe to repeat while the condition lasts: the store returns no alert when one is already open
// for this rule and device, so only the first call logs, publishes and posts. The caller holds
// mutex_.
void AlertEngine::Open(const AlertRule& rule, std::int64_t deviceId, const std::string& deviceName,
                       std::int64_t now, const std::string& detail)
{
    auto alert = store_.OpenAlert(rule.id, deviceId, now, detail);
    if (!alert) return;  // already open
    // The caller's names only fill gaps; names the store returned are kept.
    if (alert->deviceName.empty()) alert->deviceName = deviceName;
    if (alert->ruleName.empty()) alert->ruleName = rule.name;
    Opened(rule, *alert);
}

// Called each time a condition is found not to hold, mostly with nothing open. The store then
// returns no alert and nothing is announced.
void AlertEngine::Close(const AlertRule& rule, std::int64_t deviceId, const std::string& deviceName,
                        std::int64_t now, const char* reason)
{
    auto alert = store_.CloseAlert(rule.id, deviceId, now);
    if (!alert) return;  // none open
    if (alert->deviceName.empty()) alert->deviceName = deviceName;
    if (alert->ruleName.empty()) alert->ruleName = rule.name;
    Closed(rule, *alert, reason);
}

void AlertEngine::Opened(const AlertRule& rule, const Alert& alert)
{
    LogInfo(kComponent, "opened \"" + Sanitize(alert.ruleName) + "\" on " + Sanitize(alert.deviceName) +
                            ": " + Sanitize(alert.detail));
    // mutex_ is held here and in Closed, and it is not recursive: anything that Publish or Post
    // runs on this thread must not call back into a handler of the engine.
    events_.Publish(
        json{{"type", "alert.opened"}, {"deviceId", alert.deviceId}, {"alert", AlertJson(rule, alert)}});
    if (!rule.webhook.empty()) {
        webhooks_->Post(rule.webhook, Dump(json{{"event", "opened"},
                                                {"alertId", alert.id},
                                                {"rule", alert.ruleName},
                                                {"ruleId", rule.id},
                                                {"kind", RuleKindName(rule.kind)},
                                                {"device", alert.deviceName},
                                                {"deviceId", alert.deviceId},
                                                {"detail", alert.detail},
                                                {"at", alert.openedAt}}));
    }
}

// Mirrors Opened, but "at" in the webhook is the closing time and the opening time moves to
// "openedAt". The reason is passed on in the log, event and webhook but is not part of the alert.
void AlertEngine::Closed(const AlertRule& rule, const Alert& alert, const char* reason)
{
    LogInfo(kComponent,
            "closed \"" + Sanitize(alert.ruleName) + "\" on " + Sanitize(alert.deviceName) + ": " + reason);
    events_.Publish(json{{"type", "alert.closed"},
                         {"deviceId", alert.deviceId},
                         {"reason", reason},
                         {"alert", AlertJson(rule, alert)}});
    if (!rule.webhook.empty()) {
        webhooks_->Post(rule.webhook, Dump(json{{"event", "closed"},
                                                {"alertId", alert.id},
                                                {"rule", alert.ruleName},
                                                {"ruleId", rule.id},
                                                {"kind", RuleKindName(rule.kind)},
                                                {"device", alert.deviceName},
                                                {"deviceId", alert.deviceId},
                                                {"detail", alert.detail},
                                                {"reason", reason},
                                                {"openedAt", alert.openedAt},
                                                {"at", alert.closedAt}}));
    }
}

// Opening takes a full run of reports above the threshold, while closing takes a single report at
// or below it. In between, when the newest is above but the run is too short, an open alert stays
// open and none is opened.
void AlertEngine::OnSample(std::int64_t deviceId, const std::string& deviceName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        const auto& rules = RulesLocked();
        // One query serves every processor and memory rule: with counts 3 and 5, five samples are
        // fetched and the first rule looks at the newest three.
        int wanted = 0;
        for (const auto& rule : rules) {
            if (rule.kind == RuleKind::kCpu || rule.kind == RuleKind::kMemory) {
                wanted = std::max(wanted, std::clamp(rule.count, 1, kMaxSamplesInRow));
            }
        }
        if (wanted == 0) return;
        const std::vector<Sample> samples = store_.LastSamples(deviceId, wanted);  // newest first
        if (samples.empty()) return;
        const std::int64_t now = NowMs();
        for (const auto& rule : rules) {
            if (rule.kind != RuleKind::kCpu && rule.kind != RuleKind::kMemory) continue;
            const bool cpu = rule.kind == RuleKind::kCpu;
            auto value = [cpu](const Sample& s) { return cpu ? s.cpuAverage : s.memoryAverage; };
            const double newest = value(samples.front());
            // An unusable newest value says nothing about the condition, so the alert is left as
            // it is.
            if (!std::isfinite(newest)) continue;
            if (newest <= rule.threshold) {
                Close(rule, deviceId, deviceName, now, "condition ended");
                continue;
            }
            const std::size_t inRow = static_cast<std::size_t>(std::clamp(rule.count, 1, kMaxSamplesInRow));
            // Fewer stored samples than the rule asks for cannot prove a run, so a new device
            // cannot open the alert early.
            if (samples.size() < inRow) continue;
            const bool allAbove = std::all_of(samples.begin(), samples.begin() + inRow, [&](const Sample& s) {
                // A value that is not finite breaks the run. At threshold 90 with count 3, the
                // values 95, 92, 91 open the alert, and 95, 90, 97 do not, as 90 is not above 90.
                return std::isfinite(value(s)) && value(s) > rule.threshold;
            });
            if (allAbove) {
                Open(rule, deviceId, deviceName, now,
                     std::string(cpu ? "processor" : "memory") + " average above " + Percent(rule.threshold) +
                         " for " + std::to_string(inRow) + (inRow == 1 ? " report" : " reports in a row") +
                         " (last " + Percent(newest) + ")");
            }
        }
    } catch (const std::exception& e) {
        LogError(kComponent, std::string("evaluating a sample failed: ") + e.what());
    }
}

// One alert covers all low volumes of a device under a rule. It closes only when no readable
// volume is below the threshold; one exactly at the threshold is not low. A volume that
// ReadVolumes left out has no say.
void AlertEngine::OnDriveList(std::int64_t deviceId, const std::string& deviceName, const json& body)
{
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        const auto& rules = RulesLocked();
        if (std::none_of(rules.begin(), rules.end(),
                         [](const AlertRule& r) { return r.kind == RuleKind::kDiskFree; }))
            return;
        const std::vector<Volume> volumes = ReadVolumes(body);
        if (volumes.empty()) return;  // nothing readable: no reason to open or to close
        const std::int64_t now = NowMs();
        for (const auto& rule : rules) {
            if (rule.kind != RuleKind::kDiskFree) continue;
            std::vector<std::string> low;
            for (const auto& v : volumes) {
                if (v.percentFree < rule.threshold)
                    low.push_back(v.name + " " + Percent(v.percentFree) + " free");
            }
            if (low.empty()) {
                Close(rule, deviceId, deviceName, now, "condition ended");
            } else {
                Open(rule, deviceId, deviceName, now,
                     "free space below " + Percent(rule.threshold) + ": " + NameList(low));
            }
        }
    } catch (const std::exception& e) {
        LogError(kComponent, std::string("evaluating a drive list failed: ") + e.what());
    }
}

void AlertEngine::OnScanReport(std::int64_t deviceId, const std::string& deviceName, const json& body)
{
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        const auto& rules = RulesLocked();
        if (std::none_of(rules.begin(), rules.end(),
                         [](const AlertRule& r) { return r.kind == RuleKind::kScanFindings; }))
            return;
        // A fix result carries no fresh scan count, so it neither opens nor closes anything.
        if (IsFixResult(body)) return;
        const auto findings = FindingsOf(body);
        if (!findings) return;  // unreadable count: keep what is open
        const std::string engine = EngineOf(body, "");
        // The latest scan of every engine decides; this report replaces its engine's stored one
        // whether or not it has been stored yet.
        std::map<std::string, double> latest;
        // Stored reports supply the other engines' counts. Without them, a clean scan by one
        // engine would close an alert that another engine's findings still justify.
        for (const Report& report : store_.GetReports(deviceId, "scan/")) {
            // Parsing without exceptions lets one damaged stored report be skipped through
            // FindingsOf instead of ending the evaluation.
            const json stored = json::parse(report.body, nullptr, false);
            if (IsFixResult(stored)) continue;
            const auto count = FindingsOf(stored);
            if (count) latest[EngineOf(stored, report.kind)] = *count;
        }
        latest[engine] = *findings;
        const std::int64_t now = NowMs();
        for (const auto& rule : rules) {
            if (rule.kind != RuleKind::kScanFindings) continue;
            std::vector<std::string> over;
            for (const auto& [name, count] : latest) {
                // With threshold 5 and counts 5 and 8, only the second engine is named. The map is
                // ordered by name, so the detail lists engines in a steady order.
                if (count > rule.threshold) over.push_back((name.empty() ? "?" : name) + " " + Figure(count));
            }
            if (over.empty()) {
                Close(rule, deviceId, deviceName, now, "condition ended");
            } else {
                Open(rule, deviceId, deviceName, now,
                     "scan findings above " + Figure(rule.threshold) + ": " + NameList(over));
            }
        }
    } catch (const std::exception& e) {
        LogError(kComponent, std::string("evaluating a scan report failed: ") + e.what());
    }
}

// Going offline only records the time; Tick opens the alert later. Coming online forgets the
// record, including which rules have notified, and closes the device's offline alerts, so the next
// absence is timed from its own start.
void AlertEngine::OnPresence(std::int64_t deviceId, const std::string& deviceName, bool online,
                             std::int64_t now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        if (!online) {
            // emplace leaves an existing entry alone, so a repeated offline notice does not
            // restart the clock or clear the notified marks.
            offline_.emplace(deviceId, OfflineDevice{deviceName, now, {}});
            return;
        }
        offline_.erase(deviceId);
        for (const auto& rule : RulesLocked()) {
            if (rule.kind == RuleKind::kOffline) Close(rule, deviceId, deviceName, now, "device online");
        }
    } catch (const std::exception& e) {
        LogError(kComponent, std::string("evaluating a presence change failed: ") + e.what());
    }
}

// Opens at the first mismatch; further ones change nothing while the alert is open.
// OnIdentityProven closes it.
void AlertEngine::OnIdentityMismatch(std::int64_t deviceId, const std::string& deviceName,
                                     const std::string& detail, std::int64_t now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        for (const auto& rule : RulesLocked())
            if (rule.kind == RuleKind::kIdentityMismatch) Open(rule, deviceId, deviceName, now, detail);
    } catch (const std::exception& e) {
        LogError(kComponent, std::string("evaluating an identity mismatch failed: ") + e.what());
    }
}

void AlertEngine::OnIdentityProven(std::int64_t deviceId, const std::string& deviceName, std::int64_t now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        for (const auto& rule : RulesLocked())
            if (rule.kind == RuleKind::kIdentityMismatch)
                Close(rule, deviceId, deviceName, now, "the device proved its key");
    } catch (const std::exception& e) {
        LogError(kComponent, std::string("evaluating an identity proof failed: ") + e.what());
    }
}

// Adds devices that were already offline when the engine began, for which OnPresence recorded
// nothing. Tick calls it under mutex_. If it throws halfway, the next Tick runs it again, and
// emplace keeps the entries already present.
void AlertEngine::LoadOfflineDevices(std::int64_t now)
{
    DeviceQuery query;
    query.online = false;
    query.admission = Admission::kAdmitted;
    query.sort = "name";
    query.limit = 1000;
    for (;;) {
        const DevicePage page = store_.ListDevices(query);
        for (const Device& device : page.devices) {
            // since is never earlier than now, so a 10-minute rule opens no sooner than 10 minutes
            // after this load, however long the device has been away.
            offline_.emplace(device.id, OfflineDevice{device.name, std::max(device.lastSeen, now), {}});
        }
        query.offset += static_cast<int>(page.devices.size());
        if (page.devices.empty() || query.offset >= page.total) break;
    }
}

// Must be called regularly with the current time in milliseconds, as offline alerts open nowhere
// else. Each rule notifies once per absence, through the device's notified list.
void AlertEngine::Tick(std::int64_t now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        if (!offlineLoaded_) {
            LoadOfflineDevices(now);
            offlineLoaded_ = true;
        }
        const auto& rules = RulesLocked();
        for (auto it = offline_.begin(); it != offline_.end();) {
            OfflineDevice& device = it->second;
            bool checked = false;
            bool drop = false;
            for (const auto& rule : rules) {
                if (rule.kind != RuleKind::kOffline) continue;
                if (std::find(device.notified.begin(), device.notified.end(), rule.id) !=
                    device.notified.end())
                    continue;
                const std::int64_t minutes = std::max(0, rule.count);
                // Strictly more than the limit: with 5 minutes, an absence of 300000 ms is passed
                // over and 300001 ms opens the alert. A negative count was raised to 0 above.
                if (now - device.since <= minutes * 60000) continue;
                if (!checked) {
                    // The store has the last word: a device removed, back online or not admitted
                    // gets no offline alert.
                    checked = true;
                    const auto current = store_.GetDevice(it->first);
                    // Asked at most once per device and tick, and only when a rule is due, which
                    // spares the store a query for every waiting device.
                    drop = !current || current->online || current->admission != Admission::kAdmitted;
                    if (drop) break;
                }
                device.notified.push_back(rule.id);
                Open(rule, it->first, device.name, now,
                     "offline for more than " + std::to_string(minutes) +
                         (minutes == 1 ? " minute" : " minutes"));
            }
            // erase returns the next element; advancing an iterator to an erased entry would be
            // undefined.
            it = drop ? offline_.erase(it) : std::next(it);
        }
    } catch (const std::exception& e) {
        LogError(kComponent, std::string("evaluating offline devices failed: ") + e.what());
    }
}

// Does not take mutex_, since it reads only the sender's own statistics. The values are matched by
// position, so their order must follow the fields of WebhookCounts.
AlertEngine::WebhookCounts AlertEngine::Webhooks() const
{
    const auto s = webhooks_->GetStats();
    return {s.attempts, s.delivered, s.failed, s.dropped, s.refused};
}

}  // namespace console
