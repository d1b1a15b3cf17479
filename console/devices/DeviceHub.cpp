/*
 * Decides which agent connection speaks for which device on this server, and turns agents' packets
 * into stored reports, samples, alerts and events. The network side calls OnHello, OnPacket and
 * OnClosed; each posts its work under the connection's key, so one connection's jobs run in order.
 * links_ holds the connections, online_ the one that holds each device. Both are guarded by
 * mutex_, which is released before the store is called or a connection is closed, so state is
 * looked up again afterwards. Tick and Sweep have to be called regularly.
 */
#include "console/DeviceHub.h"

#include <unistd.h>

#include <stdexcept>

#include "console/AlertEngine.h"
#include "console/Clock.h"
#include "console/EventBus.h"
#include "console/Json.h"
#include "console/Log.h"
#include "console/MachineName.h"
#include "console/Metrics.h"
#include "console/PacketJson.h"
#include "console/StorageExecutor.h"
#include "console/Wire.h"

namespace console {
namespace {

// The agent reports utilization every ten minutes and when asked; an agent that sends more keeps
// its latest report, but adds at most one stored sample per interval.
constexpr std::int64_t kMinSampleIntervalMs = 10000;

// The buffer starts zeroed and its last byte is withheld from the call, so a name that is cut
// still ends in a null. The result can become the server id.
std::string HostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "console";
    return name;
}

// Numbers arrive as text. The leading number counts, so "12.5 %" gives 12.5; a missing or
// non-string field, text without a number, an infinity and NaN all give 0.
double Number(const nlohmann::json& body, const char* key)
{
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return 0;
    const std::string& text = it->get_ref<const std::string&>();
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    return end == text.c_str() || !std::isfinite(v) ? 0 : v;
}

// A missing field and one that is not a string both give an empty string; callers cannot tell them
// apart.
std::string Field(const nlohmann::json& body, const char* key)
{
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The engines a scan runs (their names are the ScanType of its responses), and those a fix may
// name: the scan engines and the memory engine.
const char* const kScanEngines[] = {"Net Boost", "Boot List", "Link Mend", "Junk Sweep", "Hive Mend"};
const char* const kFixEngines[] = {"Net Boost",  "Boot List", "Link Mend",
                                   "Junk Sweep", "Hive Mend", "Ram Trim"};

// Exact, case-sensitive match. Report kinds are built from the result, so an agent cannot create
// new kinds by inventing engine names.
template <std::size_t N>
std::optional<std::string> OneOf(const char* const (&names)[N], const std::string& name)
{
    for (const char* n : names)
        if (name == n) return name;
    return std::nullopt;
}

// "C", "c:", "C:\" all name drive C; anything else names no drive.
std::optional<std::string> DriveLetter(const std::string& name)
{
    if (name.empty()) return std::nullopt;
    const char c = name[0];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
    // "C" passes by length alone, "C:" needs the colon and "C:\" the backslash; a longer path such
    // as "C:\x" is refused by its size of 4.
    if (name.size() > 3 || (name.size() >= 2 && name[1] != ':') || (name.size() == 3 && name[2] != '\\'))
        return std::nullopt;
    // Upper case, so that "c:" and "C:\" end up under the same report kind.
    return std::string(1, static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c));
}

// Tells a bad packet from a failing store. The invalid_argument and length_error that StorePacket
// throws are logic errors, so they are blamed on the sender; what is neither a JSON nor a logic
// error counts as a storage failure.
bool IsDataError(const std::exception& e)
{
    return dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr ||
           dynamic_cast<const std::logic_error*>(&e) != nullptr;
}

// The address part of "address:port".
std::string AddressOf(const std::string& peer)
{
    // The last colon, because an IPv6 address has colons of its own: "::1:5000" gives "::1".
    const auto colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// Bounds the names and the distinct addresses kept for one pending summary; the totals go on
// counting beyond it.
constexpr std::size_t kSummaryNames = 20;

}  // namespace

// Gives the name a report is stored under. Empty means that the packet names an unknown engine or
// drive, which StorePacket turns into a bad-packet error.
std::optional<std::string> ReportKindOf(int type, const nlohmann::json& body)
{
    switch (type) {
        case kStartCollection:
        case kStopCollection:
            return "collection";
        case kUtilization:
            return "utilization";
        case kSystemInfo:
            return "system_info";
        case kProcessList:
            return "process_list";
        case kDriveList:
            return "drive_list";
        case kStartupApplications:
            return "startup_applications";
        // "d:\" gives "defrag_completed/D", so each drive has a kind of its own.
        case kDefragCompleted: {
            auto letter = DriveLetter(Field(body, "DriveName"));
            if (!letter) return std::nullopt;
            return "defrag_completed/" + *letter;
        }
        case kStartRemoteDesktop:
        case kStopRemoteDesktop:
            return "remote_desktop";
        case kStartScan:
            return "scan_started";
        case kCheckScan:
            return "scan_check";
        case kScanResponse: {
            auto engine = OneOf(kScanEngines, Field(body, "ScanType"));
            if (!engine) return std::nullopt;
            return "scan/" + *engine;
        }
        case kFixResponse: {
            auto engine = OneOf(kFixEngines, Field(body, "FixType"));
            if (!engine) return std::nullopt;
            return "fix/" + *engine;
        }
        case kEndScan:
            return "scan_end";
        default:
            return std::string("other/") + PacketTypeName(type);
    }
}

DeviceHub::DeviceHub(const Config& config, Store& store, EventBus& events, ActionService& actions,
                     AlertEngine* alerts, StorageExecutor* executor)
    : config_(config),
      store_(store),
      events_(events),
      actions_(actions),
      alerts_(alerts),
      executor_(executor),
      serverId_(ServerIdOf(config))
{
    actions_.SetCourier(this);
    // The lease comes before any device is taken, so that another server asking whether this one
    // is alive finds it renewed.
    store_.RenewLease(serverId_, NowMs() + kLeaseMs);
    // No agent is connected to this hub yet, so a device still marked online under this server id
    // is left over.
    const int cleared = store_.ClearOnline(serverId_);
    if (cleared > 0)
        LogInfo("devices", std::to_string(cleared) + " devices left online by an earlier run marked offline");
    // Rows from before names were compared by their key: nothing is merged behind anyone's back.
    for (const auto& [name, holder] :
         store_.FillNameKeys([](const std::string& n) { return MachineNameKey(n); }))
        LogWarning("devices", "devices " + Sanitize(holder) + " and " + Sanitize(name) +
                                  " have names that compare equal: both are kept, and a connection with "
                                  "either name is " +
                                  Sanitize(holder) + " (the older); remove the other when it is not needed");
}

// Without an executor the job runs at once on the caller's thread. With one, hellos and closes
// pass always, since losing either would leave links_ or online_ wrong; packets are subject to the
// queue bounds and are dropped when these are reached.
void DeviceHub::Post(const AgentLink* link, std::uint64_t key, std::function<void()> job, bool always,
                     std::size_t bytes)
{
    if (!executor_) {
        job();
        return;
    }
    if (always) {
        executor_->PostAlways(key, std::move(job));
        return;
    }
    const auto posted = executor_->Post(key, std::move(job), bytes);
    // A stopped executor is not counted as shedding: the server is going down.
    if (posted == StorageExecutor::Posted::kQueued || posted == StorageExecutor::Posted::kStopped) return;
    ++stats_.shed;
    const std::int64_t now = NowMs();
    std::string who;
    std::int64_t shed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto c = links_.find(link);
        if (c == links_.end()) return;
        shed = ++c->second.shed;
        // At most one line a minute for each connection, carrying its running total. An empty who
        // below means that no line is due.
        if (now - c->second.lastShedLog >= 60000) {
            c->second.lastShedLog = now;
            who = c->second.who;
        }
    }
    if (!who.empty())
        LogWarning("devices", who + ": " + std::to_string(shed) + " packets dropped so far: " +
                                  (posted == StorageExecutor::Posted::kKeyFull
                                       ? "it sends faster than they can be stored"
                                       : "the storage queue of all connections is full"));
}

// Runs f and lets no exception out, so one failed job neither ends a worker nor affects the next
// packet. Returns false after any exception, which HandleHello uses to undo a hello that was half
// done.
bool DeviceHub::Guarded(const std::string& who, const std::function<void()>& f)
{
    std::string what;
    bool data = false;
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        what = e.what();
        data = IsDataError(e);
    } catch (...) {
        what = "an unknown exception";
    }
    if (data) {
        BadPacket(who, what);
        return false;
    }
    ++stats_.storageErrors;
    std::int64_t heldBack = 0;
    // Each failure is counted above, but the log line is limited; heldBack says how many went
    // unlogged since the last one.
    if (storageLog_.Allow(NowMs(), heldBack))
        LogError("devices",
                 "storage failed, " + who + "'s packet dropped: " + Sanitize(what) +
                     (heldBack > 0 ? " (and " + std::to_string(heldBack) + " more since the last report)"
                                   : std::string()));
    return false;
}

// Used for faults of the sender. The counter rises each time, while the log line is limited apart
// from that of storage failures, so neither kind hides the other.
void DeviceHub::BadPacket(const std::string& who, const std::string& why)
{
    ++stats_.badPackets;
    std::int64_t heldBack = 0;
    if (badLog_.Allow(NowMs(), heldBack))
        LogWarning("devices",
                   who + ": packet dropped: " + Sanitize(why) +
                       (heldBack > 0 ? " (and " + std::to_string(heldBack) + " more since the last report)"
                                     : std::string()));
}

// Registers the connection before posting the hello, because OnPacket and OnClosed return at once
// for a link they do not find. The device id follows when HandleHello has run.
void DeviceHub::OnHello(const std::shared_ptr<AgentLink>& link, const std::string& machineName,
                        const std::string& fingerprint)
{
    // One key for each connection makes its hello, packets and close run in the order they came.
    const std::uint64_t key = executor_ ? executor_->NewKey() : 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Connection& c = links_[link.get()];
        c.key = key;
        // Built once, from cleaned text, because later log lines about this connection reuse it as
        // it is.
        c.who = "device " + Sanitize(machineName, 256) + " (" + Sanitize(link->PeerAddress()) + ")";
    }
    // The job holds the shared pointer, so the link still exists when the job runs, even if the
    // connection has closed by then.
    Post(
        link.get(), key,
        [this, link, machineName, fingerprint] { HandleHello(link, machineName, fingerprint); }, true);
}

// Runs Hello and tells the link the result: the device id, or 0 when the connection was refused or
// the store failed.
void DeviceHub::HandleHello(const std::shared_ptr<AgentLink>& link, const std::string& machineName,
                            const std::string& fingerprint)
{
    std::int64_t id = 0;
    std::string who;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = links_.find(link.get());
        if (it == links_.end()) return;  // closed before its hello was handled
        who = it->second.who;
    }
    if (!Guarded(who, [&] { id = Hello(link, machineName, fingerprint); })) {
        // Whatever the hello left behind is undone; the agent connects again later.
        std::int64_t held = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Searched by link, not by id: when Hello threw, it returned no id, yet it may already
            // have entered the presence.
            for (auto it = online_.begin(); it != online_.end(); ++it) {
                if (it->second.link == link) {
                    held = it->first;
                    online_.erase(it);
                    break;
                }
            }
        }
        if (held != 0) {
            try {
                store_.SetOnline(held, false, serverId_, "", NowMs());
            } catch (const std::exception&) {
                // The store failed a moment ago; the device is marked offline at the next start.
            }
        }
        id = 0;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = links_.find(link.get());
        // From here on HandlePacket can match this connection to its device. It is set before the
        // agent gets its answer.
        if (it != links_.end()) it->second.deviceId = id;
    }
    link->HelloAnswered(id);
}

// Decides whether an unknown name may become a pending device, under two limits: new names from
// one address within a window, and pending devices in all. With pendingNamesPerMinute at 5, a
// sixth new name from one address is refused until its window is over. Both outcomes are gathered
// for the summary that FlushPendingAudit writes.
bool DeviceHub::AllowNewPending(const std::string& address, const std::string& name, std::int64_t now)
{
    bool allowed = true;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        AddressWindow& w = pendingByAddress_[address];
        if (now - w.start >= kPendingWindowMs) {
            w.start = now;
            w.count = 0;
        }
        allowed = w.count < config_.pendingNamesPerMinute;
        // The place is used up even if the total below then refuses the name.
        if (allowed) ++w.count;
    }
    if (allowed) {
        DeviceQuery q;
        q.admission = Admission::kPending;
        // Only the total is needed, so a single row is enough.
        q.limit = 1;
        allowed = store_.ListDevices(q).total < config_.maxPendingDevices;
    }
    // Locked a second time, because the store query above must not hold up other hellos.
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // The first entry of a summary starts its clock, so this has to come before the counters
    // change.
    if (pending_.created == 0 && pending_.refused == 0) pending_.since = now;
    if (allowed) {
        ++pending_.created;
        if (pending_.names.size() < kSummaryNames) pending_.names.push_back(name);
    } else {
        ++pending_.refused;
    }
    // Once the list is full, addresses already in it go on counting and new ones are left out.
    if (allowed && (pending_.addresses.size() < kSummaryNames || pending_.addresses.count(address)))
        ++pending_.addresses[address];
    return allowed;
}

// Handles a connection that gives a pinned device's name without its key. The device's presence is
// not touched, so a rightful connection goes on undisturbed. Only the log line is limited; the
// counter and the alert see each attempt.
void DeviceHub::RefuseIdentity(const Device& device, const std::shared_ptr<AgentLink>& link,
                               const std::string& fingerprint, std::int64_t now)
{
    ++stats_.identityRefused;
    const std::string offered = fingerprint.empty() ? std::string("none") : fingerprint;
    std::int64_t heldBack = 0;
    if (identityLog_.Allow(now, heldBack))
        LogWarning("devices", "identity mismatch: refused a connection for device " + Sanitize(device.name) +
                                  " from " + Sanitize(link->PeerAddress()) + " with key " + offered +
                                  " (pinned key " + device.keyFingerprint + ")" +
                                  (heldBack > 0 ? " (and " + std::to_string(heldBack) +
                                                      " more refused since the last report)"
                                                : std::string()));
    // Kept for the administrator to compare (a reinstalled machine offers its new key here).
    if (!fingerprint.empty() && fingerprint != device.offeredFingerprint)
        store_.SetOfferedFingerprint(device.id, fingerprint);
    if (alerts_)
        alerts_->OnIdentityMismatch(
            device.id, device.name,
            "a connection from " + AddressOf(link->PeerAddress()) +
                (fingerprint.empty() ? std::string(" presented no key") : " presented key " + fingerprint),
            now);
}

// Returns the device id, or 0 for a refusal. The checks go from cheap to binding: the key, the
// limits on new names, the presence on this server, and last the claim in the store that all
// servers share. Presence is entered before that claim and taken back if the claim fails.
std::int64_t DeviceHub::Hello(const std::shared_ptr<AgentLink>& link, const std::string& machineName,
                              const std::string& fingerprint)
{
    const std::int64_t now = NowMs();
    const std::string& unproven = config_.unprovenDevices;
    // Devices are found by this key, not by the spelling of the name, so names that compare equal
    // lead to one device.
    const std::string key = MachineNameKey(machineName);
    const auto known = store_.GetDeviceByKey(key);
    // A pinned device's name without its key is a mismatch whatever the setting: it is alerted.
    if (known && !known->keyFingerprint.empty() && fingerprint != known->keyFingerprint) {
        RefuseIdentity(*known, link, fingerprint, now);
        return 0;
    }
    if (fingerprint.empty() && unproven == "refuse") {
        std::int64_t heldBack = 0;
        if (identityLog_.Allow(now, heldBack))
            LogWarning("devices", "refused a connection without a client key for " + Sanitize(machineName) +
                                      " from " + Sanitize(link->PeerAddress()) +
                                      " (unproven_devices = refuse)");
        return 0;
    }
    // Whether a new device is admitted at once. With open admission, a connection without a key
    // still becomes pending unless unproven devices are set to "allow".
    const bool open = config_.admission == "open" && (!fingerprint.empty() || unproven == "allow");
    // A known device skips the limits, so a flood of new names cannot keep it from reconnecting.
    if (!known && !open && !AllowNewPending(AddressOf(link->PeerAddress()), machineName, now)) {
        ++stats_.refusedNames;
        return 0;
    }
    // A new device admitted at once has its key pinned here; a pending one has it recorded as
    // offered only. For a known device this is a snapshot from before the claim, which the holder
    // checks below rely on.
    const Device device =
        known ? *known
              : store_.UpsertDeviceByKey(machineName, key, open ? Admission::kAdmitted : Admission::kPending,
                                         open ? fingerprint : std::string(), fingerprint, now);
    const bool admitted = device.admission == Admission::kAdmitted;
    // A device without a pinned key cannot be proven, whatever the connection presents.
    const bool proven = !device.keyFingerprint.empty() && fingerprint == device.keyFingerprint;
    std::string heldBy;
    std::shared_ptr<AgentLink> displaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = online_.find(device.id);
        // The holder stays unless the newcomer proves the key and the holder did not. Two proven
        // connections, or two unproven ones, leave the device with the first.
        if (it != online_.end() && !(proven && !it->second.proven)) {
            heldBy = it->second.link->PeerAddress();
        } else {
            // A connection that proves the key takes the device from one that does not.
            if (it != online_.end()) displaced = it->second.link;
            // Entered under the same lock as the check, so two hellos for one device on different
            // workers cannot both win.
            Presence& p = online_[device.id];
            p = Presence{};
            p.link = link;
            p.name = device.name;
            p.fingerprint = fingerprint;
            p.admitted = admitted;
            p.proven = proven;
            p.lastPacket = now;
            p.lastStored = now;
        }
    }
    if (!heldBy.empty()) {
        LogWarning("devices", "refused a second connection for online device " + Sanitize(machineName) +
                                  " from " + link->PeerAddress() + " (held by " + heldBy + ")");
        return 0;
    }
    if (displaced) {
        LogWarning("devices", "device " + Sanitize(device.name) + ": the connection from " +
                                  Sanitize(link->PeerAddress()) +
                                  " proved its key and replaces the one from " +
                                  Sanitize(displaced->PeerAddress()) + ", which did not");
        // The presence already names the new link, so when the old connection's close is handled,
        // HandleClosed does not mark the device offline.
        displaced->Close("another connection proved the device's key");
        // Reported gone first, so that DeviceReady at the end applies to the new connection.
        actions_.DeviceGone(device.id);
    }
    // Another server may hold the device: a live one keeps it (a second connection claiming the
    // name of a connected device is refused, on any server); one found dead gives it up at once.
    std::string takeOverFrom;
    bool refused = false;
    // A device marked online under this server's own id needs no such check: the presence above
    // has settled who holds it.
    if (device.online && device.holder != serverId_) {
        if (store_.ServerAlive(device.holder, now))
            refused = true;
        else
            takeOverFrom = device.holder;
    }
    // The store decides last. The snapshot may be out of date by now, so TakeDevice can refuse
    // even when the checks above found the device free.
    if (!refused) refused = !store_.TakeDevice(device.id, serverId_, link->PeerAddress(), now, takeOverFrom);
    if (refused) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = online_.find(device.id);
            // Compares the link, because a connection that proved the key may have replaced this
            // one while the lock was released.
            if (it != online_.end() && it->second.link == link) online_.erase(it);
        }
        LogWarning("devices", "refused a second connection for online device " + Sanitize(machineName) +
                                  " from " + link->PeerAddress() + " (held by server " +
                                  Sanitize(device.holder) + ")");
        // A connection that proves the key asks the holder to let go of a connection that does
        // not; the agent's next attempt then finds the device free.
        if (proven && device.holder != serverId_)
            events_.Publish(
                {{"type", "device.identity_claim"}, {"device", device.id}, {"server", serverId_}});
        return 0;
    }
    if (!takeOverFrom.empty())
        LogInfo("devices", "device " + Sanitize(machineName) + " taken over from stopped server " +
                               Sanitize(takeOverFrom));
    // What a pending device offers is what admitting it pins: only the connection that holds it
    // says so, never one refused.
    if (!admitted && fingerprint != device.offeredFingerprint)
        store_.SetOfferedFingerprint(device.id, fingerprint);
    if (proven && alerts_) alerts_->OnIdentityProven(device.id, device.name, now);
    LogLazy(LogLevel::kInfo, "devices", [&] {
        return "device " + Sanitize(machineName) + " online from " + link->PeerAddress() +
               (admitted ? "" : " (pending admission)") +
               (proven                ? " (key proven)"
                : fingerprint.empty() ? " (no key)"
                                      : " (key not pinned)");
    });
    // Published only after the claim succeeded, so a refused connection does not appear as online.
    events_.Publish({{"type", "device.online"}, {"device", device.id}, {"name", machineName}, {"at", now}});
    // A pending device raises no presence alert and gets no actions yet; Admit makes up for both
    // if the device is still connected then.
    if (alerts_ && admitted) alerts_->OnPresence(device.id, machineName, true, now);
    if (admitted) actions_.DeviceReady(device.id);
    return device.id;
}

// Notes the time at once on the caller's thread and leaves the rest to the queue. The link check
// on the presence keeps a displaced connection from making the device look alive.
void DeviceHub::OnPacket(const std::shared_ptr<AgentLink>& link, int type, agent::Packet packet)
{
    ++stats_.packets;
    Metrics().CountPacket(type);
    const std::int64_t now = NowMs();
    std::uint64_t key = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto c = links_.find(link.get());
        if (c == links_.end()) return;
        key = c->second.key;
        // Presence is kept here, so that a slow database cannot make a talking device look silent.
        if (c->second.deviceId != 0) {
            auto it = online_.find(c->second.deviceId);
            if (it != online_.end() && it->second.link == link) it->second.lastPacket = now;
        }
    }
    if (type == kAck) return;  // a heartbeat: the last-seen time is written in batches by Tick
    std::size_t bytes = 0;     // what it holds while it waits (UTF-16 text)
    // Summed before the packet is moved into the job; the executor holds this against its byte
    // bounds.
    for (const auto& [k, v] : packet.Entries()) bytes += (k.size() + v.size()) * sizeof(wchar_t);
    Post(
        link.get(), key, [this, link, type, packet = std::move(packet)] { HandlePacket(link, type, packet); },
        false, bytes);
}

// Runs after the connection's hello, which was posted under the same key, so the device id is
// settled by now. The lock covers the lookup only, and the work on the store follows without it.
void DeviceHub::HandlePacket(const std::shared_ptr<AgentLink>& link, int type, const agent::Packet& packet)
{
    std::int64_t deviceId = 0;
    std::string who;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto c = links_.find(link.get());
        if (c == links_.end()) return;
        deviceId = c->second.deviceId;
        who = c->second.who;
        // A connection that no longer holds its device (another proved the device's key) has
        // its packets dropped: they are not the device's.
        auto it = online_.find(deviceId);
        if (it == online_.end() || it->second.link != link) return;
    }
    if (deviceId == 0) return;  // its hello was refused
    LogLazy(LogLevel::kDebug, "devices",
            [&] { return "packet type " + std::to_string(type) + " from " + who; });
    Guarded(who, [&] { StorePacket(deviceId, type, packet); });
}

// Stores the report first, then what is derived from it, then passes the packet to the actions,
// and publishes the event last, so that a listener who asks for the report finds it. An exception
// leaves the remaining steps undone and is sorted by Guarded.
void DeviceHub::StorePacket(std::int64_t deviceId, int type, const agent::Packet& packet)
{
    const std::int64_t now = NowMs();
    bool admitted = false;
    bool takeSample = false;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = online_.find(deviceId);
        if (it == online_.end()) return;
        admitted = it->second.admitted;
        name = it->second.name;
        // With a sample taken at 0 s, a report at 4 s adds none and one at 11 s does; both reports
        // are still stored. The interval is claimed under the lock, before the sample is written.
        if (admitted && type == kUtilization && now - it->second.lastSample >= kMinSampleIntervalMs) {
            it->second.lastSample = now;
            takeSample = true;
        }
    }
    // A device nobody admitted yet keeps its system information only: an outsider's name must
    // not be a way to fill the database.
    if (!admitted && type != kSystemInfo) return;
    const nlohmann::json body = PacketToJson(packet);
    const auto kind = ReportKindOf(type, body);
    if (!kind)
        throw std::invalid_argument(std::string("no such engine or drive in a ") + PacketTypeName(type));
    // Text that is not valid UTF-8 gets replacement characters; the default handler would throw
    // and lose the report.
    std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A logic error, so Guarded counts it as a bad packet and not as a storage failure.
    if (!admitted && text.size() > kMaxPendingReportBytes)
        throw std::length_error("system information of a pending device larger than " +
                                std::to_string(kMaxPendingReportBytes) + " bytes");
    store_.PutReport(deviceId, {*kind, now, std::move(text)});
    nlohmann::json event = {{"type", "report"}, {"device", deviceId}, {"kind", *kind}, {"at", now}};
    // Implies an admitted device, as takeSample is set for no other. Fields that are missing or
    // unreadable are stored as 0.
    if (type == kUtilization && takeSample) {
        Sample s;
        s.at = now;
        s.cpuAverage = Number(body, "AverageProcessorUsage");
        s.cpuPeak = Number(body, "PeakProcessorUsage");
        s.memoryAverage = Number(body, "AverageMemoryUsage");
        s.memoryPeak = Number(body, "PeakMemoryUsage");
        s.cpuNow = Number(body, "PercentProcessorTime");
        s.visibleMemory = static_cast<std::int64_t>(Number(body, "VisibleMemory"));
        s.availableMemory = static_cast<std::int64_t>(Number(body, "AvailableMemory"));
        store_.AddSample(deviceId, s);
        // The event carries figures only when a sample was stored with it; other utilization
        // events just announce the report.
        event["cpu"] = s.cpuAverage;
        event["memory"] = s.memoryAverage;
        if (alerts_) alerts_->OnSample(deviceId, name);
    } else if (type == kSystemInfo) {
        // Cut by characters, not bytes, so UTF-8 stays whole. This also runs for pending devices,
        // which lets an administrator see what is asking for admission.
        store_.SetDeviceSummary(deviceId, Utf8Truncate(Field(body, "OsName"), 256),
                                Utf8Truncate(Field(body, "Processor"), 256));
    } else if (type == kDriveList) {
        if (alerts_) alerts_->OnDriveList(deviceId, name, body);
    } else if (type == kScanResponse) {
        if (alerts_) alerts_->OnScanReport(deviceId, name, body);
    }
    // Agents' answers reach the actions here, after the report is stored; those of a pending
    // device do not.
    if (admitted) actions_.OnAgentPacket(deviceId, type, packet, body);
    events_.Publish(event);
}

// Posted under the connection's key and past the bounds, so packets already waiting are handled
// first and the close itself is not dropped.
void DeviceHub::OnClosed(const std::shared_ptr<AgentLink>& link)
{
    std::uint64_t key = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto c = links_.find(link.get());
        if (c == links_.end()) return;
        key = c->second.key;
    }
    Post(
        link.get(), key, [this, link] { HandleClosed(link); }, true);
}

// Forgets the connection in any case, but marks the device offline only if this connection still
// holds it. One that was refused, displaced or removed ends here without an event.
void DeviceHub::HandleClosed(const std::shared_ptr<AgentLink>& link)
{
    std::int64_t deviceId = 0;
    std::string who;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto c = links_.find(link.get());
        if (c == links_.end()) return;
        deviceId = c->second.deviceId;
        who = c->second.who;
        links_.erase(c);
        auto it = online_.find(deviceId);
        if (deviceId == 0 || it == online_.end() || it->second.link != link) return;
    }
    Guarded(who, [&] { SetOffline(deviceId, NowMs(), "connection closed"); });
}

// Shared by closed and silent connections. Taking the presence out under the lock makes the first
// caller the only one to go on, so a device that falls silent and then closes is reported offline
// once.
void DeviceHub::SetOffline(std::int64_t deviceId, std::int64_t now, const char* why)
{
    Presence p;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = online_.find(deviceId);
        if (it == online_.end()) return;
        p = std::move(it->second);
        online_.erase(it);
    }
    // Tick writes last-seen times in batches, so the latest one may not be in the store yet.
    store_.TouchDevices({{deviceId, p.lastPacket}});
    store_.SetOnline(deviceId, false, serverId_, "", now);
    LogLazy(LogLevel::kInfo, "devices", [&] { return "device " + Sanitize(p.name) + " offline: " + why; });
    events_.Publish({{"type", "device.offline"}, {"device", deviceId}, {"name", p.name}, {"at", now}});
    if (alerts_ && p.admitted) alerts_->OnPresence(deviceId, p.name, false, now);
    // By now SendToDevice returns false for this device, so nothing more goes to the old
    // connection.
    actions_.DeviceGone(deviceId);
}

// Speaks for this server only and includes pending devices; Holds asks for an admitted one.
bool DeviceHub::IsOnline(std::int64_t deviceId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return online_.count(deviceId) > 0;
}

std::size_t DeviceHub::OnlineCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return online_.size();
}

// Admits the device and pins the key it last offered. Returns false only for an unknown device;
// one already admitted gives true and changes nothing, so its pinned key stays.
bool DeviceHub::Admit(std::int64_t deviceId, const std::string& actor)
{
    auto device = store_.GetDevice(deviceId);
    if (!device) return false;
    if (device->admission == Admission::kAdmitted) return true;
    // May be empty when no key was offered. The device is then admitted without a pinned key, and
    // the present connection stays but does not count as proven.
    const std::string& pin = device->offeredFingerprint;
    store_.AdmitWithKey(deviceId, pin);
    store_.Audit(
        actor, "device.admit", device->name,
        nlohmann::json{{"fingerprint", pin}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        NowMs());
    bool online = false;
    std::shared_ptr<AgentLink> other;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = online_.find(deviceId);
        if (it != online_.end()) {
            if (!pin.empty() && it->second.fingerprint != pin) {
                // Held by a connection with another key than the one pinned: it is not the device.
                other = it->second.link;
                // With the presence gone, HandleClosed will not mark the device offline, so that
                // is done below.
                online_.erase(it);
            } else {
                it->second.admitted = true;
                it->second.proven = !pin.empty();
                online = true;
            }
        }
    }
    if (other) {
        other->Close("its key is not the device's pinned key");
        store_.SetOnline(deviceId, false, serverId_, "", NowMs());
    }
    // With a shared store this is relayed, and a server that holds the device's connection follows
    // in AdmittedElsewhere.
    events_.Publish({{"type", "device.admitted"}, {"device", deviceId}});
    if (online) {
        // Makes up for what Hello held back while the device was pending.
        if (alerts_) alerts_->OnPresence(deviceId, device->name, true, NowMs());
        actions_.DeviceReady(deviceId);
    }
    return true;
}

// Forgets the device's keys and closes its connection. The presence stays in online_ until the
// close is handled, and HandleClosed then marks the device offline in the usual way.
bool DeviceHub::ResetIdentity(std::int64_t deviceId, const std::string& actor)
{
    auto device = store_.GetDevice(deviceId);
    if (!device) return false;
    store_.ResetIdentity(deviceId);
    // Uses the copy read before the reset, so the audit still names the keys that were dropped.
    store_.Audit(
        actor, "device.identity_reset", device->name,
        nlohmann::json{{"pinned", device->keyFingerprint}, {"offered", device->offeredFingerprint}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace),
        NowMs());
    std::shared_ptr<AgentLink> link;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = online_.find(deviceId);
        if (it != online_.end()) {
            link = it->second.link;
            it->second.admitted = false;  // nothing more is sent to it while it closes
            it->second.proven = false;
        }
    }
    // Its next connection is pending and offers the key it has now.
    if (link) link->Close("the device's identity was reset by " + actor);
    if (alerts_) alerts_->OnIdentityProven(deviceId, device->name, NowMs());
    events_.Publish({{"type", "device.identity_reset"}, {"device", deviceId}});
    return true;
}

// Returns false for an unknown device. The presence goes before the stored device, so packets
// still waiting are dropped by HandlePacket and the later close writes nothing for a device that
// no longer exists.
bool DeviceHub::Remove(std::int64_t deviceId, const std::string& actor)
{
    auto device = store_.GetDevice(deviceId);
    if (!device) return false;
    std::shared_ptr<AgentLink> link;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = online_.find(deviceId);
        if (it != online_.end()) {
            link = it->second.link;
            online_.erase(it);
        }
    }
    if (link) link->Close("device removed by " + actor);
    store_.RemoveDevice(deviceId);
    store_.Audit(actor, "device.remove", device->name, "{}", NowMs());
    events_.Publish({{"type", "device.removed"}, {"device", deviceId}});
    return true;
}

// The host name serves only when no id is configured, so two servers on one host need ids of their
// own: the id decides whose devices are cleared at start.
std::string DeviceHub::ServerIdOf(const Config& config)
{
    return config.serverId.empty() ? HostName() : config.serverId;
}

// True only for an admitted device connected to this server, the same condition SendToDevice
// requires.
bool DeviceHub::Holds(std::int64_t deviceId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = online_.find(deviceId);
    return it != online_.end() && it->second.admitted;
}

// Renews this server's lease, then marks the devices of stopped servers offline. It has to run
// again before kLeaseMs is over, or the lease runs out and this server's own devices can be taken
// for abandoned.
void DeviceHub::Sweep(std::int64_t now)
{
    store_.RenewLease(serverId_, now + kLeaseMs);
    for (const auto& holder : store_.OnlineHolders()) {
        if (holder == serverId_ || store_.ServerAlive(holder, now)) continue;
        // Read before the clearing, after which the store no longer lists them as online.
        const auto ids = store_.OnlineOf(holder);
        const int cleared = store_.ClearOnline(holder);
        // Nothing cleared means that another server's sweep came first; going on would announce
        // the same devices twice.
        if (cleared == 0) continue;
        LogWarning("devices", "server " + Sanitize(holder) + " stopped: " + std::to_string(cleared) +
                                  " of its devices marked offline");
        for (std::int64_t id : ids) {
            const auto device = store_.GetDevice(id);
            if (!device) continue;
            events_.Publish(
                {{"type", "device.offline"}, {"device", id}, {"name", device->name}, {"at", now}});
            if (alerts_ && device->admission == Admission::kAdmitted)
                alerts_->OnPresence(id, device->name, false, now);
        }
    }
}

// Applies an admission made on another server to a connection held here. The notice carries only
// the id, so the pinned key is read from the store, where Admit wrote it before publishing.
void DeviceHub::AdmittedElsewhere(std::int64_t deviceId)
{
    const auto device = store_.GetDevice(deviceId);
    if (!device) return;
    std::string name;
    std::shared_ptr<AgentLink> other;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = online_.find(deviceId);
        // Not held here, or admitted already: a repeated notice has no effect.
        if (it == online_.end() || it->second.admitted) return;
        if (!device->keyFingerprint.empty() && it->second.fingerprint != device->keyFingerprint) {
            // The presence stays this time, so HandleClosed marks the device offline when the
            // connection ends.
            other = it->second.link;  // admitted with another key than this connection's
        } else {
            it->second.admitted = true;
            it->second.proven = !device->keyFingerprint.empty();
            name = it->second.name;
        }
    }
    if (other) {
        other->Close("its key is not the device's pinned key");
        return;
    }
    if (alerts_) alerts_->OnPresence(deviceId, name, true, NowMs());
    actions_.DeviceReady(deviceId);
}

// Lets go of a device whose key was proved on another server. A connection that proved the key
// itself is kept and the claim ignored.
void DeviceHub::ClaimedElsewhere(std::int64_t deviceId)
{
    std::shared_ptr<AgentLink> link;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = online_.find(deviceId);
        if (it == online_.end() || it->second.proven) return;
        link = it->second.link;
        name = it->second.name;
        // Stops sending at once; the device becomes free when the close has been handled.
        it->second.admitted = false;
    }
    LogWarning("devices", "device " + Sanitize(name) +
                              ": a connection on another server proved its key; the one from " +
                              Sanitize(link->PeerAddress()) + " did not and is closed");
    link->Close("a connection on another server proved the device's key");
}

// The server that reset the identity has done the storing and the audit, so only the connection
// held here is left to deal with.
void DeviceHub::ResetElsewhere(std::int64_t deviceId)
{
    std::shared_ptr<AgentLink> link;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = online_.find(deviceId);
        if (it == online_.end()) return;
        link = it->second.link;
        it->second.admitted = false;
        it->second.proven = false;
    }
    link->Close("the device's identity was reset");
}

// Erasing the presence first keeps the close from writing an offline state for a device already
// removed.
void DeviceHub::RemovedElsewhere(std::int64_t deviceId)
{
    std::shared_ptr<AgentLink> link;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = online_.find(deviceId);
        if (it == online_.end()) return;
        link = it->second.link;
        online_.erase(it);
    }
    link->Close("device removed");
}

// False means that nothing was sent, because the device is pending or not connected here. True
// means that the packet was handed to the link, not that the agent received it. The shared pointer
// keeps the link alive after the lock is released.
bool DeviceHub::SendToDevice(std::int64_t deviceId, const agent::Packet& packet)
{
    std::shared_ptr<AgentLink> link;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = online_.find(deviceId);
        if (it == online_.end() || !it->second.admitted) return false;  // pending devices get no request
        link = it->second.link;
    }
    link->SendText(EncodeForAgent(packet, config_.codePage));
    return true;
}

// Writes the pending summary when its window is over, stores last-seen times in one batch, and
// drops connections that have been silent too long. The lists are gathered under the lock and
// worked through without it.
void DeviceHub::Tick(std::int64_t now)
{
    bool flush = false;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        flush = (pending_.created > 0 || pending_.refused > 0) && now - pending_.since >= kPendingWindowMs;
    }
    if (flush) FlushPendingAudit(now);
    std::vector<std::pair<std::int64_t, std::int64_t>> touched;
    std::vector<std::int64_t> silent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, p] : online_) {
            // With offlineAfterSeconds at 90, a last packet exactly 90000 ms old already counts as
            // silent. Such a device is left out of the batch, as SetOffline writes its time.
            if (now - p.lastPacket >= config_.offlineAfterSeconds * 1000LL) {
                silent.push_back(id);
            } else if (p.lastPacket > p.lastStored) {
                // Only devices heard from since their last write, so an unchanged time costs no
                // update.
                touched.emplace_back(id, p.lastPacket);
                p.lastStored = p.lastPacket;
            }
        }
    }
    store_.TouchDevices(touched);
    for (std::int64_t id : silent) {
        std::shared_ptr<AgentLink> link;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = online_.find(id);
            // Fetched before SetOffline, which removes the presence and with it the hub's way to
            // the link.
            if (it != online_.end()) link = it->second.link;
        }
        SetOffline(id, now, "silent");
        // Closed after the device went offline, so the close job finds no presence and does not
        // report it again.
        if (link) link->Close("silent for " + std::to_string(config_.offlineAfterSeconds) + " s");
    }
}

// Writes one audit entry for all new names of a window, so a flood of them does not fill the audit
// as well.
void DeviceHub::FlushPendingAudit(std::int64_t now)
{
    PendingSummary s;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        // Drops windows that are over; otherwise the map would keep an entry for each address ever
        // seen.
        for (auto it = pendingByAddress_.begin(); it != pendingByAddress_.end();)
            it = now - it->second.start >= kPendingWindowMs ? pendingByAddress_.erase(it) : std::next(it);
        // Shutdown calls this without checking first, so an empty summary has to end here.
        if (pending_.created == 0 && pending_.refused == 0) return;
        s = std::move(pending_);
        // Moving leaves the plain counters as they were, so the summary is reset explicitly.
        pending_ = PendingSummary{};
    }
    nlohmann::json addresses = nlohmann::json::object();
    for (const auto& [address, count] : s.addresses) addresses[address] = count;
    // A single new device is named itself, as "PC1"; three give "3 new devices".
    const std::string target =
        s.created == 1 && s.names.size() == 1 ? s.names.front() : std::to_string(s.created) + " new devices";
    store_.Audit("system", "device.pending", target,
                 nlohmann::json{{"created", s.created},
                                {"refused", s.refused},
                                {"names", s.names},
                                {"addresses", addresses},
                                {"since", s.since}}
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                 now);
    if (s.refused > 0)
        LogWarning("devices",
                   std::to_string(s.refused) +
                       " new machine names refused (too many from one address, or too many pending)");
}

// Stores what is still only in memory and releases this server's devices, without offline events
// or alerts for each. A summary that cannot be written is logged and does not keep the devices
// from being released.
void DeviceHub::Shutdown()
{
    try {
        FlushPendingAudit(NowMs());
    } catch (const std::exception& e) {
        LogError("devices", std::string("the summary of new pending devices was not stored: ") + e.what());
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> touched;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, p] : online_) touched.emplace_back(id, p.lastPacket);
        // Close jobs that run after this find no presence and write nothing more.
        online_.clear();
    }
    store_.TouchDevices(touched);
    store_.ClearOnline(serverId_);
}

}  // namespace console
