// The console's storage: one interface, with an engine behind it chosen by the configuration
// ("sqlite:FILE" or "postgres:CONNECTION"). Only this folder speaks SQL, and only with bound parameters:
// everything that came from an agent or a browser is data. Every method is safe to call from any thread; a
// method that writes more than one row does so in one transaction, so a kill leaves either all
// of it or none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace console {

enum class Admission { kPending, kAdmitted };

struct Device {
    std::int64_t id = 0;
    std::string name;
    Admission admission = Admission::kPending;
    bool online = false;
    std::string holder;  // server id holding the connection, when online
    std::int64_t firstSeen = 0;
    std::int64_t lastSeen = 0;  // ms; time of the last packet
    std::string address;        // peer address of the last connection
    std::string osName;
    std::string processor;
    double cpu = -1;     // last processor percentage, -1: none yet
    double memory = -1;  // last memory percentage, -1: none yet
    int openAlerts = 0;
    // Identity: the SHA-256 (hex) of the public key admission pinned (empty: none, the device is
    // unproven), the one a pending device or a refused connection last offered, and whether this
    // row holds its name's key (false only for a row whose name compares equal to an older one's).
    std::string keyFingerprint;
    std::string offeredFingerprint;
    bool nameKeyed = true;
};

struct DeviceQuery {
    std::string text;                    // matches name, OS or processor (substring, case-insensitive)
    std::optional<bool> online;          // filter
    std::optional<Admission> admission;  // filter
    std::optional<bool> hasAlerts;       // filter
    std::string sort = "name";           // name | last_seen | cpu | memory | os | online | alerts
    bool descending = false;
    int offset = 0;
    int limit = 100;
};

struct DevicePage {
    std::int64_t total = 0;
    std::vector<Device> devices;
};

struct Report {
    std::string kind;  // system_info, process_list, startup_applications, drive_list, scan/<engine>, ...
    std::int64_t receivedAt = 0;
    std::string body;  // JSON
};

struct Sample {
    std::int64_t at = 0;  // ms
    double cpuAverage = 0, cpuPeak = 0, memoryAverage = 0, memoryPeak = 0;
    double cpuNow = 0;
    std::int64_t visibleMemory = 0, availableMemory = 0;
};

struct SeriesPoint {
    std::int64_t at = 0;
    double cpuAverage = 0, cpuPeak = 0, memoryAverage = 0, memoryPeak = 0;
};

enum class ActionState { kQueued, kSent, kAnswered, kDelivered, kFailed, kTimedOut, kExpired, kCancelled };
const char* ActionStateName(ActionState state);
std::optional<ActionState> ActionStateFromName(const std::string& name);
inline bool IsFinal(ActionState s)
{
    return s != ActionState::kQueued && s != ActionState::kSent;
}

struct Action {
    std::int64_t id = 0;
    std::int64_t deviceId = 0;
    std::string deviceName;
    std::string type;    // request name, e.g. "process_list", "start_scan"
    std::string params;  // JSON object
    ActionState state = ActionState::kQueued;
    std::string createdBy;
    std::int64_t createdAt = 0;
    std::int64_t expiresAt = 0;
    std::int64_t sentAt = 0;
    std::int64_t finishedAt = 0;
    std::string answer;  // JSON, when answered
    std::string error;
    std::string batch;  // shared by the actions created by one request
};

struct ActionQuery {
    std::optional<std::int64_t> deviceId;
    std::optional<ActionState> state;
    std::string batch;
    int offset = 0;
    int limit = 100;
};

enum class RuleKind { kOffline, kCpu, kMemory, kDiskFree, kScanFindings, kIdentityMismatch };
const char* RuleKindName(RuleKind kind);
std::optional<RuleKind> RuleKindFromName(const std::string& name);

struct AlertRule {
    std::int64_t id = 0;
    std::string name;
    RuleKind kind = RuleKind::kOffline;
    double threshold = 0;  // percent (cpu, memory, disk free) or findings count
    int count = 1;         // minutes (offline) or reports in a row (cpu, memory)
    std::string webhook;   // https?://... or empty
    bool enabled = true;
};

struct Alert {
    std::int64_t id = 0;
    std::int64_t ruleId = 0;
    std::string ruleName;
    std::int64_t deviceId = 0;
    std::string deviceName;
    std::int64_t openedAt = 0;
    std::int64_t closedAt = 0;  // 0: open
    std::string detail;
};

struct AuditEntry {
    std::int64_t id = 0;
    std::int64_t at = 0;
    std::string actor;   // user name, "apikey:<name>" or "system"
    std::string action;  // e.g. "device.admit"
    std::string target;
    std::string detail;  // JSON
};

// The first three are ordered, each allowed what the one before may do; metrics reads /metrics
// and nothing else (a monitoring system's key).
enum class Role { kViewer, kOperator, kAdministrator, kMetrics };
const char* RoleName(Role role);
std::optional<Role> RoleFromName(const std::string& name);

struct User {
    std::int64_t id = 0;
    std::string name;
    Role role = Role::kViewer;
    std::string passwordHash;  // Argon2id, libsodium's string form
    std::string totpSecret;    // base32; empty: none
    bool totpEnabled = false;
    std::int64_t createdAt = 0;
};

struct ApiKey {
    std::int64_t id = 0;
    std::string name;
    std::int64_t userId = 0;
    std::string prefix;  // first characters of the key, to recognise it in lists
    std::string hash;    // SHA-256 of the key (hex)
    std::int64_t createdAt = 0;
    std::int64_t revokedAt = 0;
};

struct Session {
    std::string id;  // SHA-256 (hex) of the cookie's token; the token itself is never stored
    std::int64_t userId = 0;
    std::string csrf;
    std::int64_t createdAt = 0;
    std::int64_t lastSeen = 0;
    bool secondFactorDone = false;
};

// The database could not do what was asked (disk full, file removed, replaced or made read-only,
// connection lost, ...): nothing of the call was kept. what() is a short reason fit for a log line
// and for an API answer (503). The store logs each kind of failure at most once per interval itself.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class OpenMode {
    kCreate,    // a missing database is made (init, tests)
    kExisting,  // a missing database is an error (serve and the other commands)
};

class Store {
public:
    virtual ~Store() = default;

    // Opens the database of the "engine:where" text and brings its schema to the current version;
    // refuses a database of a newer version. Returns nullptr and sets error on failure.
    static std::unique_ptr<Store> Open(const std::string& setting, const std::string& folder, OpenMode mode,
                                       std::string& error);
    // The same, creating a missing database.
    static std::unique_ptr<Store> Open(const std::string& setting, const std::string& folder,
                                       std::string& error)
    {
        return Open(setting, folder, OpenMode::kCreate, error);
    }
    static int SchemaVersion();

    // Devices.
    // The device of a name, created (pending or admitted as given) when new.
    virtual Device UpsertDevice(const std::string& name, Admission admissionIfNew, std::int64_t now) = 0;
    virtual std::optional<Device> GetDevice(std::int64_t id) = 0;
    virtual std::optional<Device> GetDeviceByName(const std::string& name) = 0;
    virtual DevicePage ListDevices(const DeviceQuery& query) = 0;
    virtual std::vector<std::int64_t> MatchDeviceIds(const DeviceQuery& query) = 0;  // no paging
    virtual bool SetAdmission(std::int64_t id, Admission admission) = 0;
    virtual bool RemoveDevice(std::int64_t id) = 0;  // with its reports, samples, actions and alerts
    virtual void SetOnline(std::int64_t id, bool online, const std::string& holder,
                           const std::string& address, std::int64_t now) = 0;
    // Many last-seen times in one transaction (heartbeats are batched).
    virtual void TouchDevices(const std::vector<std::pair<std::int64_t, std::int64_t>>& idAndTime) = 0;
    // Every device marked online by this holder is marked offline (a server start).
    virtual int ClearOnline(const std::string& holder) = 0;
    virtual void SetDeviceSummary(std::int64_t id, const std::string& osName,
                                  const std::string& processor) = 0;

    // Device identity. Names are matched by their key (MachineNameKey): the device holding the key,
    // created when new with the given admission, pinned fingerprint and offered fingerprint.
    virtual Device UpsertDeviceByKey(const std::string& name, const std::string& key,
                                     Admission admissionIfNew, const std::string& pinnedIfNew,
                                     const std::string& offeredIfNew, std::int64_t now) = 0;
    virtual std::optional<Device> GetDeviceByKey(const std::string& key) = 0;
    // Admits the device and pins the fingerprint (empty: admitted unproven).
    virtual bool AdmitWithKey(std::int64_t id, const std::string& fingerprint) = 0;
    virtual void SetOfferedFingerprint(std::int64_t id, const std::string& fingerprint) = 0;
    // Back to pending with no pinned key (the offered fingerprint is kept for comparison).
    virtual bool ResetIdentity(std::int64_t id) = 0;
    // Gives each row without a key its name's key, oldest row first; a row whose key an older row
    // holds keeps none. Returns those rows, each with the name of the row that holds the key.
    virtual std::vector<std::pair<std::string, std::string>> FillNameKeys(
        const std::function<std::string(const std::string&)>& keyOf) = 0;

    // Reports: the latest of each kind per device.
    virtual void PutReport(std::int64_t deviceId, const Report& report) = 0;
    virtual std::vector<Report> GetReports(std::int64_t deviceId, const std::string& kindPrefix) = 0;

    // Utilization.
    virtual void AddSample(std::int64_t deviceId, const Sample& sample) = 0;
    // Points between from and to (ms): raw samples where they exist, else hourly averages;
    // at most maxPoints (averaged into equal buckets when there are more).
    virtual std::vector<SeriesPoint> GetSeries(std::int64_t deviceId, std::int64_t from, std::int64_t to,
                                               int maxPoints) = 0;
    // Raw samples older than rawBefore are folded into hourly averages and removed; hourly
    // averages older than hourlyBefore are removed. Returns the raw samples folded.
    virtual int CompactSamples(std::int64_t rawBefore, std::int64_t hourlyBefore) = 0;
    // The last n samples of a device, newest first.
    virtual std::vector<Sample> LastSamples(std::int64_t deviceId, int n) = 0;

    // Actions.
    virtual std::vector<Action> CreateActions(const std::vector<Action>& actions) = 0;  // ids filled in
    virtual std::optional<Action> GetAction(std::int64_t id) = 0;
    virtual std::vector<Action> ListActions(const ActionQuery& query, std::int64_t* total) = 0;
    // Queued actions of a device, oldest first.
    virtual std::vector<Action> QueuedActions(std::int64_t deviceId) = 0;
    virtual std::vector<Action> SentActions(std::int64_t deviceId) = 0;
    // Moves an action from one state to another; false when it was not in `from` (someone else
    // moved it first).
    virtual bool MoveAction(std::int64_t id, ActionState from, ActionState to, std::int64_t now,
                            const std::string& answer, const std::string& error) = 0;
    // Queued actions past their expiry become expired; sent actions sent before sentBefore time out.
    // Returns the actions moved.
    virtual std::vector<Action> ExpireActions(std::int64_t now, std::int64_t sentBefore) = 0;
    // Sent actions sent at or before the time, oldest first (at most limit).
    virtual std::vector<Action> SentBefore(std::int64_t sentBefore, int limit) = 0;

    // Alerts.
    virtual std::vector<AlertRule> ListRules() = 0;
    virtual std::optional<AlertRule> GetRule(std::int64_t id) = 0;
    virtual AlertRule SaveRule(const AlertRule& rule) = 0;  // id 0: new
    virtual bool DeleteRule(std::int64_t id) = 0;
    // Opens an alert unless one is open for the rule and device; returns it when newly opened.
    virtual std::optional<Alert> OpenAlert(std::int64_t ruleId, std::int64_t deviceId, std::int64_t now,
                                           const std::string& detail) = 0;
    // Closes the open alert of the rule and device; returns it when one was open.
    virtual std::optional<Alert> CloseAlert(std::int64_t ruleId, std::int64_t deviceId, std::int64_t now) = 0;
    virtual std::vector<Alert> ListAlerts(std::optional<bool> open, std::optional<std::int64_t> deviceId,
                                          int offset, int limit, std::int64_t* total) = 0;

    // Audit log.
    virtual void Audit(const std::string& actor, const std::string& action, const std::string& target,
                       const std::string& detail, std::int64_t now) = 0;
    virtual std::vector<AuditEntry> ListAudit(int offset, int limit, std::int64_t* total) = 0;

    // Users, keys, sessions.
    virtual std::optional<User> CreateUser(const User& user) = 0;  // nullopt: the name exists
    virtual std::optional<User> GetUser(std::int64_t id) = 0;
    virtual std::optional<User> GetUserByName(const std::string& name) = 0;
    virtual std::vector<User> ListUsers() = 0;
    virtual bool UpdateUser(const User& user) = 0;
    virtual bool DeleteUser(std::int64_t id) = 0;  // with its sessions and keys
    virtual int CountAdministrators() = 0;
    // Records that a one-time code of the step was used; false when that step or a later one was
    // used before (a code is good once).
    virtual bool UseTotpStep(std::int64_t userId, std::int64_t step) = 0;

    virtual ApiKey CreateApiKey(const ApiKey& key) = 0;
    virtual std::optional<ApiKey> GetApiKeyByHash(const std::string& hash) = 0;
    virtual std::vector<ApiKey> ListApiKeys(std::optional<std::int64_t> userId) = 0;
    virtual bool RevokeApiKey(std::int64_t id, std::int64_t now) = 0;

    virtual void CreateSession(const Session& session) = 0;
    virtual std::optional<Session> GetSession(const std::string& id) = 0;
    // Best effort: a failure is logged, not thrown (it must not fail the read that touched).
    virtual void TouchSession(const std::string& id, std::int64_t now) = 0;
    virtual void SetSessionSecondFactor(const std::string& id) = 0;
    virtual void DeleteSession(const std::string& id) = 0;
    // Ends every session of a user except one (a password change keeps the session that made it).
    virtual int DeleteUserSessions(std::int64_t userId, const std::string& exceptId) = 0;
    virtual int DeleteIdleSessions(std::int64_t idleBefore) = 0;

    // Several servers on one database. A server is named by its server id; the devices it holds
    // carry that id as their holder.
    //
    // Moves queued actions of the device to sent (oldest first, each that take accepts) in one
    // transaction; rows another server is claiming at the same moment are skipped, so an action is
    // claimed once. take must not call the store. Returns the actions claimed, now sent.
    virtual std::vector<Action> ClaimQueued(std::int64_t deviceId, std::int64_t now,
                                            const std::function<bool(const Action&)>& take) = 0;
    // Marks the device online on holder unless another server holds it; a device online on
    // takeOverFrom (a server found dead) is taken over. false: it is held elsewhere.
    virtual bool TakeDevice(std::int64_t id, const std::string& holder, const std::string& address,
                            std::int64_t now, const std::string& takeOverFrom) = 0;
    virtual std::vector<std::string> OnlineHolders() = 0;
    virtual std::vector<std::int64_t> OnlineOf(const std::string& holder) = 0;
    // Online devices of the holder with queued actions.
    virtual std::vector<std::int64_t> QueuedDevicesOf(const std::string& holder) = 0;
    virtual void RenewLease(const std::string& server, std::int64_t until) = 0;
    // Whether a server is running: its lease is current and, where the engine can tell, its
    // process still holds its database session.
    virtual bool ServerAlive(const std::string& server, std::int64_t now) = 0;

    // Notices between servers (engines that several servers share). Listen joins as the server
    // (refused while a running server holds that id) and hands every notice another process sent
    // on the channels to handler, on a thread of the engine's own; a payload may be of any length.
    using NoticeHandler = std::function<void(const std::string& channel, const std::string& payload)>;
    virtual bool Shared() const { return false; }
    virtual bool Listen(const std::string& server, const std::vector<std::string>& channels,
                        NoticeHandler handler, std::string& error)
    {
        return true;
    }
    // Queued and sent from the engine's own thread (in batches); never waits for the database.
    virtual void Notify(const std::string& channel, const std::string& payload) {}
    // Called (on the engine's thread) when the server's id was taken by another process while
    // this one was cut off from the database: the store then refuses every write, and the server
    // must let go of its devices.
    virtual void OnLockLost(std::function<void(const std::string& server)> handler) {}
    // Ends the listening thread (before what the handler uses goes away).
    virtual void StopListening() {}

    // Settings that administrators change at run time (e.g. "require_second_factor").
    virtual std::string GetSetting(const std::string& key, const std::string& fallback) = 0;
    virtual void SetSetting(const std::string& key, const std::string& value) = 0;
};

}  // namespace console
