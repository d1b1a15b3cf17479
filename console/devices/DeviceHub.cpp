#include "console/DeviceHub.h"

#include <unistd.h>

#include "console/AlertEngine.h"
#include "console/Clock.h"
#include "console/EventBus.h"
#include "console/Json.h"
#include "console/Log.h"
#include "console/PacketJson.h"
#include "console/Wire.h"

namespace console {
namespace {

// The agent reports utilization every ten minutes and when asked; an agent that sends more keeps
// its latest report, but adds at most one stored sample per interval.
constexpr std::int64_t kMinSampleIntervalMs = 10000;

std::string HostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "console";
    return name;
}

double Number(const nlohmann::json& body, const char* key)
{
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return 0;
    const std::string& text = it->get_ref<const std::string&>();
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    return end == text.c_str() || !std::isfinite(v) ? 0 : v;
}

std::string Field(const nlohmann::json& body, const char* key)
{
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The report kind a packet from the agent is kept under (the latest of each kind is kept).
std::string KindOf(int type, const nlohmann::json& body)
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
        case kDefragCompleted:
            return "defrag_completed/" + Field(body, "DriveName").substr(0, 1);
        case kStartRemoteDesktop:
        case kStopRemoteDesktop:
            return "remote_desktop";
        case kStartScan:
            return "scan_started";
        case kCheckScan:
            return "scan_check";
        case kScanResponse:
            return "scan/" + Field(body, "ScanType");
        case kFixResponse:
            return "fix/" + Field(body, "FixType");
        case kEndScan:
            return "scan_end";
        default:
            return std::string("other/") + PacketTypeName(type);
    }
}

}  // namespace

DeviceHub::DeviceHub(const Config& config, Store& store, EventBus& events, ActionService& actions,
                     AlertEngine* alerts)
    : config_(config),
      store_(store),
      events_(events),
      actions_(actions),
      alerts_(alerts),
      serverId_(ServerIdOf(config))
{
    actions_.SetCourier(this);
    store_.RenewLease(serverId_, NowMs() + kLeaseMs);
    const int cleared = store_.ClearOnline(serverId_);
    if (cleared > 0)
        LogInfo("devices", std::to_string(cleared) + " devices left online by an earlier run marked offline");
}

std::int64_t DeviceHub::OnHello(const std::shared_ptr<AgentLink>& link, const std::string& machineName)
{
    const std::int64_t now = NowMs();
    const Device device = store_.UpsertDevice(
        machineName, config_.admission == "open" ? Admission::kAdmitted : Admission::kPending, now);
    const bool admitted = device.admission == Admission::kAdmitted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = online_.find(device.id);
        if (it != online_.end()) {
            LogWarning("devices", "refused a second connection for online device " + Sanitize(machineName) +
                                      " from " + link->PeerAddress() + " (held by " +
                                      it->second.link->PeerAddress() + ")");
            return 0;
        }
        Presence& p = online_[device.id];
        p.link = link;
        p.name = machineName;
        p.admitted = admitted;
        p.lastPacket = now;
        p.lastStored = now;
    }
    // Another server may hold the device: a live one keeps it (a second connection claiming the
    // name of a connected device is refused, on any server); one found dead gives it up at once.
    std::string takeOverFrom;
    bool refused = false;
    if (device.online && device.holder != serverId_) {
        if (store_.ServerAlive(device.holder, now))
            refused = true;
        else
            takeOverFrom = device.holder;
    }
    if (!refused) refused = !store_.TakeDevice(device.id, serverId_, link->PeerAddress(), now, takeOverFrom);
    if (refused) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = online_.find(device.id);
            if (it != online_.end() && it->second.link == link) online_.erase(it);
        }
        LogWarning("devices", "refused a second connection for online device " + Sanitize(machineName) +
                                  " from " + link->PeerAddress() + " (held by server " +
                                  Sanitize(device.holder) + ")");
        return 0;
    }
    if (!takeOverFrom.empty())
        LogInfo("devices", "device " + Sanitize(machineName) + " taken over from stopped server " +
                               Sanitize(takeOverFrom));
    if (device.firstSeen == now && !admitted)
        store_.Audit("system", "device.pending", machineName,
                     nlohmann::json{{"address", link->PeerAddress()}}.dump(), now);
    LogInfo("devices", "device " + Sanitize(machineName) + " online from " + link->PeerAddress() +
                           (admitted ? "" : " (pending admission)"));
    events_.Publish({{"type", "device.online"}, {"device", device.id}, {"name", machineName}, {"at", now}});
    if (alerts_ && admitted) alerts_->OnPresence(device.id, machineName, true, now);
    if (admitted) actions_.DeviceReady(device.id);
    return device.id;
}

void DeviceHub::OnPacket(std::int64_t deviceId, int type, const agent::Packet& packet)
{
    const std::int64_t now = NowMs();
    bool admitted = false;
    bool takeSample = false;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = online_.find(deviceId);
        if (it == online_.end()) return;
        it->second.lastPacket = now;
        admitted = it->second.admitted;
        name = it->second.name;
        if (type == kUtilization && now - it->second.lastSample >= kMinSampleIntervalMs) {
            it->second.lastSample = now;
            takeSample = true;
        }
    }
    if (type == kAck) return;  // a heartbeat: the last-seen time is written in batches by Tick
    const nlohmann::json body = PacketToJson(packet);
    const std::string kind = KindOf(type, body);
    store_.PutReport(deviceId,
                     {kind, now, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    nlohmann::json event = {{"type", "report"}, {"device", deviceId}, {"kind", kind}, {"at", now}};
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
        event["cpu"] = s.cpuAverage;
        event["memory"] = s.memoryAverage;
        if (alerts_ && admitted) alerts_->OnSample(deviceId, name);
    } else if (type == kSystemInfo) {
        store_.SetDeviceSummary(deviceId, Field(body, "OsName").substr(0, 256),
                                Field(body, "Processor").substr(0, 256));
    } else if (type == kDriveList) {
        if (alerts_ && admitted) alerts_->OnDriveList(deviceId, name, body);
    } else if (type == kScanResponse) {
        if (alerts_ && admitted) alerts_->OnScanReport(deviceId, name, body);
    }
    if (admitted) actions_.OnAgentPacket(deviceId, type, packet, body);
    events_.Publish(event);
}

void DeviceHub::OnClosed(std::int64_t deviceId, const AgentLink* link)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = online_.find(deviceId);
        if (it == online_.end() || it->second.link.get() != link) return;
    }
    SetOffline(deviceId, NowMs(), "connection closed");
}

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
    store_.TouchDevices({{deviceId, p.lastPacket}});
    store_.SetOnline(deviceId, false, serverId_, "", now);
    LogInfo("devices", "device " + Sanitize(p.name) + " offline: " + why);
    events_.Publish({{"type", "device.offline"}, {"device", deviceId}, {"name", p.name}, {"at", now}});
    if (alerts_ && p.admitted) alerts_->OnPresence(deviceId, p.name, false, now);
    actions_.DeviceGone(deviceId);
}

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

bool DeviceHub::Admit(std::int64_t deviceId, const std::string& actor)
{
    auto device = store_.GetDevice(deviceId);
    if (!device) return false;
    if (device->admission == Admission::kAdmitted) return true;
    store_.SetAdmission(deviceId, Admission::kAdmitted);
    store_.Audit(actor, "device.admit", device->name, "{}", NowMs());
    bool online = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = online_.find(deviceId);
        if (it != online_.end()) {
            it->second.admitted = true;
            online = true;
        }
    }
    events_.Publish({{"type", "device.admitted"}, {"device", deviceId}});
    if (online) {
        if (alerts_) alerts_->OnPresence(deviceId, device->name, true, NowMs());
        actions_.DeviceReady(deviceId);
    }
    return true;
}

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

std::string DeviceHub::ServerIdOf(const Config& config)
{
    return config.serverId.empty() ? HostName() : config.serverId;
}

bool DeviceHub::Holds(std::int64_t deviceId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = online_.find(deviceId);
    return it != online_.end() && it->second.admitted;
}

void DeviceHub::Sweep(std::int64_t now)
{
    store_.RenewLease(serverId_, now + kLeaseMs);
    for (const auto& holder : store_.OnlineHolders()) {
        if (holder == serverId_ || store_.ServerAlive(holder, now)) continue;
        const auto ids = store_.OnlineOf(holder);
        const int cleared = store_.ClearOnline(holder);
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

void DeviceHub::AdmittedElsewhere(std::int64_t deviceId)
{
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = online_.find(deviceId);
        if (it == online_.end() || it->second.admitted) return;
        it->second.admitted = true;
        name = it->second.name;
    }
    if (alerts_) alerts_->OnPresence(deviceId, name, true, NowMs());
    actions_.DeviceReady(deviceId);
}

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

void DeviceHub::Tick(std::int64_t now)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> touched;
    std::vector<std::int64_t> silent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, p] : online_) {
            if (now - p.lastPacket >= config_.offlineAfterSeconds * 1000LL) {
                silent.push_back(id);
            } else if (p.lastPacket > p.lastStored) {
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
            if (it != online_.end()) link = it->second.link;
        }
        SetOffline(id, now, "silent");
        if (link) link->Close("silent for " + std::to_string(config_.offlineAfterSeconds) + " s");
    }
}

void DeviceHub::Shutdown()
{
    std::vector<std::pair<std::int64_t, std::int64_t>> touched;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, p] : online_) touched.emplace_back(id, p.lastPacket);
        online_.clear();
    }
    store_.TouchDevices(touched);
    store_.ClearOnline(serverId_);
}

}  // namespace console
