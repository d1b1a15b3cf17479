#include "console/ActionService.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "console/Clock.h"
#include "console/EventBus.h"
#include "console/Json.h"
#include "console/Log.h"
#include "console/Metrics.h"
#include "console/Wire.h"

namespace console {
namespace {

// The engines a fix may name.
const char* const kEngines[] = {"Net Boost", "Boot List", "Link Mend", "Junk Sweep", "Hive Mend", "Ram Trim"};

// Makes a random (version 4) UUID in the usual 8-4-4-4-12 lower-case form. The result is 36
// characters, so the 40-byte buffer also has room for the terminator.
std::string RandomUuid()
{
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
    // The high half of byte 6 holds the version and the top two bits of byte 8 the variant; the
    // other 122 bits stay random. For example, 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8
    // becomes 0xBF.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    char text[40];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

// Reads a parameter as text whether the caller sent text or an integer, so 5900 and "5900" both
// give "5900". A missing key and a value of another kind both give an empty string, which callers
// treat as "not given".
std::string Text(const nlohmann::json& params, const char* key)
{
    auto it = params.find(key);
    if (it == params.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    return {};
}

std::wstring W(const std::string& s)
{
    return WideFromUtf8(s);
}

// What an answer to the action looks like: its packet type and, for requests that carry one, the
// value that ties the answer to the request (scan or fix id, drive letter).
struct AnswerKey {
    // -1 stands for "no answer". Busy and OnAgentPacket skip such types before they compare keys,
    // so two unanswered types never count as equal.
    int type = -1;
    std::string tie;
    bool operator==(const AnswerKey& o) const { return type == o.type && tie == o.tie; }
};

std::string DriveLetter(const std::string& drive)
{
    return Utf8First(drive);  // a whole character, even when the agent sends a non-ASCII one
}

// The key of the answer that a request waits for. Types without a tie match on the packet type
// alone: drive_list and defrag_analysis are both answered by kDriveList and therefore wait for
// each other. A defrag of "C:\" and a defrag_check of "C" share the key kDefragCompleted with "C",
// while a defrag of "D:" has another key and can run beside them.
AnswerKey KeyOf(const ActionType& type, const nlohmann::json& params)
{
    AnswerKey key{type.answerType, {}};
    if (type.requestType == kStartScan) key.tie = Text(params, "scan_uuid");
    if (type.requestType == kStartFix) key.tie = Text(params, "fix_uuid");
    if (type.requestType == kDefragRequest || type.requestType == kDefragCheck)
        key.tie = DriveLetter(Text(params, "drive"));
    // The two collection requests are answered alike.
    if (type.requestType == kStopCollection) key.type = kStartCollection;
    return key;
}

// The tie an incoming packet carries for the answer key of its type.
std::string TieOf(int type, const agent::Packet& packet)
{
    // A packet that lacks its id field gives an empty tie. It then matches no scan or fix action,
    // because Create makes sure that each of those has an id.
    std::wstring value;
    if (type == kStartScan && packet.GetString(L"ScanUuid", value)) return Utf8FromWide(value);
    if (type == kFixResponse && packet.GetString(L"FixUuid", value)) return Utf8FromWide(value);
    if (type == kDefragCompleted && packet.GetString(L"DriveName", value))
        return DriveLetter(Utf8FromWide(value));
    return {};
}

// Parsing is told not to throw: stored text that is not valid JSON, or not an object, yields an
// empty object, so callers can look up keys without checking.
nlohmann::json ParamsOf(const Action& a)
{
    auto j = nlohmann::json::parse(a.params, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
}

// Builds the packet for an action and expects params that have passed Validate. std::stoll throws
// on an empty port, and the lookup of "problem" on a constant object requires the key to exist.
// Types without a case need nothing but their packet type.
agent::Packet RequestPacket(const ActionType& type, const nlohmann::json& params)
{
    agent::Packet p;
    p.SetInt64(L"PacketType", type.requestType);
    switch (type.requestType) {
        case kDefragAnalysis:
        case kDefragRequest:
        case kDefragCheck:
            p.SetString(L"DriveName", W(Text(params, "drive")));
            break;
        case kStartRemoteDesktop:
            p.SetInt64(L"RemotePort", std::stoll(Text(params, "port")));
            p.SetString(L"UserID", W(Text(params, "user_id")));
            p.SetString(L"ConnectionID", W(Text(params, "connection_id")));
            p.SetString(L"UserName", W(Text(params, "user")));
            break;
        case kStartScan:
            p.SetString(L"ScanUuid", W(Text(params, "scan_uuid")));
            break;
        case kStartFix: {
            p.SetString(L"FixType", W(Text(params, "engine")));
            p.SetString(L"FixUuid", W(Text(params, "fix_uuid")));
            // The finding is first built as a packet of its own so that its entries get the same
            // text form as any packet; that text then becomes the single element of the bracketed
            // list in Problems.
            agent::Packet problem;
            for (auto& [k, v] : params["problem"].items()) problem.SetString(W(k), W(v.get<std::string>()));
            std::wstring text = problem.ToText();
            while (!text.empty() && text.back() == L'\n') text.pop_back();
            p.SetString(L"Problems", L"[" + text + L"]");
            break;
        }
        default:
            break;
    }
    return p;
}

// Accepts a letter alone, with a colon, or with a colon and one backslash: "C", "C:" and "C:\"
// pass, while "C:\Temp" and "CD" do not.
bool ValidDrive(const std::string& d)
{
    static const std::regex pattern("^[A-Za-z](:\\\\?)?$");
    return std::regex_match(d, pattern);
}

// Text that goes into the agent's packet text as a key or value: no control characters, and no
// characters that would end a key or change how the agent's reader splits the text.
bool PlainText(const std::string& s, std::size_t max, bool key)
{
    // The limit counts UTF-8 bytes, not characters, so text outside ASCII reaches it sooner.
    if (s.size() > max || !IsValidUtf8(s)) return false;
    // The bytes are read as unsigned because plain char may be signed: 0xC3, the first byte of
    // many accented letters, would then be -61 and be refused as a control character.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) return false;
        if (key && (c == ':' || c == '"' || c == '{' || c == '}' || c == ',' || c == '[' || c == ']'))
            return false;
    }
    return true;
}

}  // namespace

// The table behind validation, sending, matching and timeouts. It is built on first use and never
// changed, so the pointers FindType returns stay valid while the program runs. A new type that
// needs packet fields also needs a case in RequestPacket, and one whose answers carry an id needs
// entries in KeyOf and TieOf.
const std::vector<ActionType>& ActionService::Types()
{
    static const std::vector<ActionType> types = {
        {"utilization", kUtilization, kUtilization, "Report processor and memory use now", {}, 0},
        {"system_info", kSystemInfo, kSystemInfo, "Report system information", {}, 0},
        {"process_list", kProcessList, kProcessList, "Report the running processes", {}, 0},
        {"startup_applications",
         kStartupApplications,
         kStartupApplications,
         "Report the startup applications",
         {},
         0},
        {"drive_list", kDriveList, kDriveList, "Report the drives and analyse each", {}, 0},
        {"defrag_analysis", kDefragAnalysis, kDriveList, "Analyse one drive's fragmentation", {"drive"}, 0},
        {"defrag", kDefragRequest, kDefragCompleted, "Defragment one drive", {"drive"}, 24 * 3600},
        {"defrag_check",
         kDefragCheck,
         kDefragCompleted,
         "Ask whether a defragmentation finished",
         {"drive"},
         60},
        {"remote_desktop_start",
         kStartRemoteDesktop,
         kStartRemoteDesktop,
         "Start the remote-desktop server for a user",
         {"user", "port", "user_id", "connection_id"},
         0},
        {"remote_desktop_stop", kStopRemoteDesktop, -1, "Stop the remote-desktop server", {}, 0},
        {"scan_start", kStartScan, kStartScan, "Start a scan with every engine", {"scan_uuid"}, 0},
        {"scan_check", kCheckScan, -1, "Ask for the last scan or fix result again", {}, 0},
        {"scan_stop", kStopScan, -1, "Cancel the running scan or fix", {}, 0},
        {"fix_start",
         kStartFix,
         kFixResponse,
         "Fix one finding with its engine",
         {"engine", "problem", "fix_uuid"},
         0},
        {"fix_check", kCheckFix, -1, "Ask about a fix (the agent does not answer)", {}, 0},
        {"fix_stop", kStopFix, -1, "Stop a fix (the agent does not answer)", {}, 0},
        {"collection_start",
         kStartCollection,
         kStartCollection,
         "Toggle collection (answered with the new state)",
         {},
         0},
        {"collection_stop",
         kStopCollection,
         kStartCollection,
         "Toggle collection (answered with the new state)",
         {},
         0},
    };
    return types;
}

// Null means an unknown name. That can also happen for stored actions, so the code that reads
// types back from the store checks for it.
const ActionType* ActionService::FindType(const std::string& name)
{
    for (const auto& t : Types())
        if (name == t.name) return &t;
    return nullptr;
}

ActionService::ActionService(Store& store, EventBus& events, int answerTimeoutSeconds, int defaultExpiryHours)
    : store_(store),
      events_(events),
      answerTimeoutSeconds_(answerTimeoutSeconds),
      defaultExpiryHours_(defaultExpiryHours)
{
}

// Checks in two passes: first that each given parameter is known to the type and is plain text or
// an integer, then the rules of the single type. The first pass looks only at what is present, so
// a parameter is required only where the second pass says so; scan_uuid, fix_uuid and
// connection_id may be missing because Create fills them in.
std::optional<std::string> ActionService::Validate(const std::string& typeName,
                                                   const nlohmann::json& params) const
{
    const ActionType* type = FindType(typeName);
    if (!type) return "unknown action type '" + Sanitize(typeName, 40) + "'";
    if (!params.is_object()) return std::string("params must be an object");
    for (auto& [key, value] : params.items()) {
        if (std::find_if(type->params.begin(), type->params.end(), [&](const char* p) { return key == p; }) ==
            type->params.end())
            return "unknown parameter '" + Sanitize(key, 40) + "' for " + type->name;
        // The one parameter that is an object. Only fix_start lists it, so any other type has
        // already refused it above, and its content is checked under kStartFix.
        if (key == "problem") continue;
        if (!value.is_string() && !value.is_number_integer())
            return "parameter '" + key + "' must be text or a number";
        if (value.is_string() && !PlainText(value.get<std::string>(), 256, false))
            return "parameter '" + key + "' holds control characters or is too long";
    }
    switch (type->requestType) {
        case kDefragAnalysis:
        case kDefragRequest:
        case kDefragCheck:
            if (!ValidDrive(Text(params, "drive")))
                return std::string("drive must be a drive letter such as \"C:\"");
            break;
        case kStartRemoteDesktop: {
            const std::string port = Text(params, "port");
            char* end = nullptr;
            const long n = std::strtol(port.c_str(), &end, 10);
            // The empty test is needed because strtol on an empty string also stops at the
            // terminator. "80x" fails on the character left over, and 0 and 65536 fail on the
            // range.
            if (port.empty() || *end != '\0' || n < 1 || n > 65535)
                return std::string("port must be from 1 to 65535");
            if (Text(params, "user").empty()) return std::string("user is required");
            break;
        }
        case kStartFix: {
            const std::string engine = Text(params, "engine");
            if (std::find_if(std::begin(kEngines), std::end(kEngines),
                             [&](const char* e) { return engine == e; }) == std::end(kEngines))
                return std::string("engine must be one of the scan engines' names");
            auto problem = params.find("problem");
            if (problem == params.end() || !problem->is_object() || problem->empty())
                return std::string("problem must be a finding: an object of text values");
            // Together with the limits below, 64 bytes for a key and 4096 for a value, this bounds
            // a finding to 64 * 4160 = 266240 bytes of content.
            if (problem->size() > 64) return std::string("problem has too many entries");
            for (auto& [k, v] : problem->items()) {
                // Keys follow the stricter rule without separators, while values may hold quotes,
                // braces and commas. The is_string test must come first, because
                // get<std::string>() throws on other kinds.
                if (!v.is_string() || !PlainText(k, 64, true) ||
                    !PlainText(v.get<std::string>(), 4096, false))
                    return std::string("problem entries must be plain text");
            }
            break;
        }
        default:
            break;
    }
    return std::nullopt;
}

std::vector<Action> ActionService::Create(const std::vector<std::int64_t>& deviceIds,
                                          const std::string& typeName, const nlohmann::json& params,
                                          std::int64_t expirySeconds, const std::string& actor,
                                          std::string& error)
{
    if (auto why = Validate(typeName, params)) {
        error = *why;
        return {};
    }
    if (deviceIds.empty()) {
        error = "no device matches";
        return {};
    }
    const std::int64_t now = NowMs();
    const std::int64_t expiry = expirySeconds > 0 ? expirySeconds : defaultExpiryHours_ * 3600LL;
    const std::string batch = deviceIds.size() > 1 ? RandomUuid() : std::string();
    std::vector<Action> actions;
    actions.reserve(deviceIds.size());
    for (std::int64_t id : deviceIds) {
        nlohmann::json p = params;
        // Every device gets its own ids, so each answer belongs to one action.
        if (typeName == "scan_start" && Text(p, "scan_uuid").empty()) p["scan_uuid"] = RandomUuid();
        if (typeName == "fix_start" && Text(p, "fix_uuid").empty()) p["fix_uuid"] = RandomUuid();
        if (typeName == "remote_desktop_start" && Text(p, "connection_id").empty())
            p["connection_id"] = RandomUuid();
        Action a;
        a.deviceId = id;
        a.type = typeName;
        a.params = p.dump();
        a.createdBy = actor;
        a.createdAt = now;
        a.expiresAt = now + expiry * 1000;
        a.batch = batch;
        actions.push_back(std::move(a));
    }
    actions = store_.CreateActions(actions);
    for (const auto& a : actions) Publish(a);
    // Sent here when this server holds the device; else its holder is woken.
    std::string elsewhere;
    for (const auto& a : actions) {
        if (courier_ && courier_->Holds(a.deviceId)) {
            SendQueued(a.deviceId);
            continue;
        }
        const std::string id = std::to_string(a.deviceId);
        if (elsewhere.size() + id.size() + 1 > 4000) {
            store_.Notify(kWakeChannel, elsewhere);
            elsewhere.clear();
        }
        elsewhere += (elsewhere.empty() ? "" : ",") + id;
    }
    if (!elsewhere.empty()) store_.Notify(kWakeChannel, elsewhere);
    // Re-read: sending may have moved them on.
    for (auto& a : actions)
        if (auto now = store_.GetAction(a.id)) a = *now;
    return actions;
}

// Only a queued action can be cancelled; one already sent may be running on the device. The state
// is tested again by the move itself, since a sender on another thread can take the action after
// it was read here.
bool ActionService::Cancel(std::int64_t id, const std::string& actor)
{
    auto a = store_.GetAction(id);
    if (!a || a->state != ActionState::kQueued) return false;
    if (!store_.MoveAction(id, ActionState::kQueued, ActionState::kCancelled, NowMs(), "",
                           "cancelled by " + actor))
        return false;
    if (auto moved = store_.GetAction(id)) Publish(*moved);
    return true;
}

void ActionService::DeviceReady(std::int64_t deviceId)
{
    SendQueued(deviceId);
}

// Nothing to do: Tick ends the sent actions that get no answer, and the queued ones go out at the
// next DeviceReady.
void ActionService::DeviceGone(std::int64_t) {}

// True when a sent action waits for an answer that could not be told apart from the answer to this
// request. Types without an answer are never busy, so scan_stop goes out while a scan_start is
// still outstanding.
bool ActionService::Busy(const std::vector<Action>& sent, const ActionType& type,
                         const nlohmann::json& params) const
{
    if (type.answerType < 0) return false;
    const AnswerKey key = KeyOf(type, params);
    for (const auto& s : sent) {
        const ActionType* t = FindType(s.type);
        if (t && t->answerType >= 0 && KeyOf(*t, ParamsOf(s)) == key) return true;
    }
    return false;
}

std::vector<std::int64_t> ActionService::WokenDevices(const std::string& payload)
{
    std::vector<std::int64_t> ids;
    std::size_t at = 0;
    while (at < payload.size() && ids.size() < 10000) {
        std::size_t end = payload.find(',', at);
        if (end == std::string::npos) end = payload.size();
        char* stop = nullptr;
        const std::string item = payload.substr(at, end - at);
        const long long id = std::strtoll(item.c_str(), &stop, 10);
        if (!item.empty() && *stop == '\0' && id > 0) ids.push_back(id);
        at = end + 1;
    }
    return ids;
}

void ActionService::SendQueued(std::int64_t deviceId)
{
    if (!courier_ || !courier_->Holds(deviceId)) return;
    std::lock_guard<std::mutex> lock(sendMutex_);
    auto sent = store_.SentActions(deviceId);
    std::vector<std::int64_t> unknown;
    // Claimed (moved to sent) before they are sent: an answer can then never find its action still
    // queued, and another server can never send it too.
    const auto claimed = store_.ClaimQueued(deviceId, NowMs(), [&](const Action& a) {
        const ActionType* type = FindType(a.type);
        if (!type) {
            unknown.push_back(a.id);
            return false;
        }
        if (Busy(sent, *type, ParamsOf(a))) return false;  // waits for the answer of the one before
        if (type->answerType >= 0) sent.push_back(a);
        return true;
    });
    const std::int64_t now = NowMs();
    for (std::int64_t id : unknown)
        store_.MoveAction(id, ActionState::kQueued, ActionState::kFailed, now, "", "unknown action type");
    bool gone = false;
    for (const auto& a : claimed) {
        const ActionType* type = FindType(a.type);
        if (gone || !courier_->SendToDevice(deviceId, RequestPacket(*type, ParamsOf(a)))) {
            // The device went away meanwhile: back in the queue for its next connection.
            store_.MoveAction(a.id, ActionState::kSent, ActionState::kQueued, now, "", "");
            gone = true;
            continue;
        }
        Action moved = a;
        if (type->answerType < 0) {
            store_.MoveAction(a.id, ActionState::kSent, ActionState::kDelivered, now, "", "");
            moved.state = ActionState::kDelivered;
            moved.finishedAt = now;
        }
        Publish(moved);
    }
}

bool ActionService::OnAgentPacket(std::int64_t deviceId, int type, const agent::Packet& packet,
                                  const nlohmann::json& body)
{
    const std::string tie = TieOf(type, packet);
    std::optional<Action> answered;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        for (const auto& a : store_.SentActions(deviceId)) {
            const ActionType* t = FindType(a.type);
            if (!t || t->answerType < 0) continue;
            const AnswerKey key = KeyOf(*t, ParamsOf(a));
            const int incoming = type == kStopCollection ? kStartCollection : type;
            if (key.type != incoming || key.tie != tie) continue;
            const std::int64_t now = NowMs();
            if (store_.MoveAction(a.id, ActionState::kSent, ActionState::kAnswered, now, body.dump(), "")) {
                answered = a;
                answered->state = ActionState::kAnswered;
                answered->finishedAt = now;
                answered->answer = body.dump();
                if (a.sentAt > 0)
                    Metrics().actionAnswerSeconds.Observe(static_cast<double>(now - a.sentAt) / 1000.0);
            }
            break;  // the oldest sent action of this kind takes the answer
        }
    }
    if (!answered) return false;
    Publish(*answered);
    SendQueued(deviceId);  // one of the same kind may have waited for this answer
    return true;
}

void ActionService::Tick(std::int64_t now)
{
    // Queued actions past their expiry; answer times differ by type, so those are checked here.
    for (const auto& a : store_.ExpireActions(now, 0)) Publish(a);
    // The store is asked once with the shortest limit of all types, and each action is then
    // measured against its own. With a default of 300 seconds the shortest is the 60 of
    // defrag_check: after 100 seconds a defrag_check times out, a process_list stays until 300 and
    // a defrag until 86400.
    std::int64_t shortest = answerTimeoutSeconds_;
    for (const auto& t : Types())
        if (t.answerSeconds > 0) shortest = std::min<std::int64_t>(shortest, t.answerSeconds);
    for (auto& a : store_.SentBefore(now - shortest * 1000, 10000)) {
        const ActionType* t = FindType(a.type);
        const std::int64_t limit = t && t->answerSeconds > 0 ? t->answerSeconds : answerTimeoutSeconds_;
        if (now - a.sentAt < limit * 1000) continue;
        const char* why = t && t->requestType == kDefragCheck
                              ? "the device knows of no finished defragmentation of the drive"
                              : "the device did not answer in time";
        // Only a move that succeeded is announced, so an answer that arrived since the query wins.
        // The timeout also frees the action's kind, hence the new attempt to send what waited
        // behind it.
        if (store_.MoveAction(a.id, ActionState::kSent, ActionState::kTimedOut, now, "", why)) {
            a.state = ActionState::kTimedOut;
            Publish(a);
            SendQueued(a.deviceId);
        }
    }
}

void ActionService::Publish(const Action& a)
{
    Metrics().CountAction(static_cast<int>(a.state));
    events_.Publish({{"type", "action"},
                     {"id", a.id},
                     {"device", a.deviceId},
                     {"action", a.type},
                     {"state", ActionStateName(a.state)}});
}

}  // namespace console
