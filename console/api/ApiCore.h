// The routes of the API and the checks in front of them, independent of the network.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "console/ApiInput.h"
#include "console/ApiServer.h"
#include "console/Auth.h"
#include "console/Config.h"
#include "console/Metrics.h"

namespace console {

class ApiCore {
public:
    // Sessions that a route has just ended: one (sessionId), or every session of userId except
    // exceptId (sessionId empty). The server closes their live sockets at once.
    struct SessionsEnded {
        std::int64_t userId = 0;
        std::string sessionId;
        std::string exceptId;
    };
    using SessionsEndedHandler = std::function<void(const SessionsEnded&)>;

    ApiCore(const Config& config, Store& store, DeviceHub& devices, ActionService& actions,
            AlertEngine& alerts, EventBus& events, SessionsEndedHandler sessionsEnded = nullptr);

    ApiResponse Handle(const ApiRequest& request);
    // Idle sessions and old login failures are forgotten; called every minute.
    void Housekeeping();
    void SetPageHandler(ApiServer::PageHandler handler);
    void SetProbes(ApiServer::Probes probes);
    // The whole /metrics text: the API's counters, then the owner's part.
    std::string MetricsExposition();

    struct Caller {
        User user;
        bool viaKey = false;
        std::string keyName;
        std::string sessionId;           // empty for a key
        std::int64_t sessionEndsAt = 0;  // when the session ends unless used again (ms)
        std::string csrf;
        bool restricted = false;  // second factor still to enrol or confirm
        std::string actor;        // as written to the audit log
    };
    struct Call {
        const ApiRequest& request;
        QueryParams query;
        std::vector<std::int64_t> ids;  // the {id} parts of the path
        Caller caller;
        nlohmann::json Body() const;  // the JSON object body (400 when it is not one)
    };
    using Handler = ApiResponse (ApiCore::*)(Call&);
    struct Route {
        RouteInfo info;
        Handler handler;
        std::vector<const char*> query;  // query parameters it takes
        bool duringEnrolment;            // open to a session that must still set up its second factor
    };
    static const std::vector<Route>& Table();

    // The live socket's check: the user of a valid session cookie (API keys are not taken: a
    // browser cannot send them on a WebSocket), nullopt when there is none or when it must still
    // set up its second factor. It does not count as activity: an open page alone does not keep
    // a session from its idle timeout.
    struct LiveAccess {
        User user;
        std::string sessionId;
        std::int64_t endsAt = 0;  // the earlier of its maximum lifetime and its idle timeout (ms)
    };
    std::optional<LiveAccess> LiveUser(const std::string& cookie);

    // Whether a request checks or hashes a password (the login and password changes): these run
    // on the hashing threads, apart from the other requests.
    static bool HashesPassword(const ApiRequest& request);

private:
    // routeIndex: the route's place in Table(), or Table().size() when none matched.
    ApiResponse Dispatch(const ApiRequest& request, std::size_t& routeIndex);
    // /metrics: the API's own counters and the owner's text; an API key of the metrics or
    // administrator role.
    ApiResponse MetricsText(const ApiRequest& request);
    void CountRequest(std::size_t routeIndex, int status);
    // touch: the call counts as the session's activity (the live socket's checks do not).
    std::optional<Caller> Authenticate(const ApiRequest& request, bool touch = true);
    void AuditChange(const Caller& caller, const std::string& action, const std::string& target,
                     const nlohmann::json& detail);
    std::int64_t CheckedDeviceId(std::int64_t id);
    void EndedSessions(std::int64_t userId, const std::string& sessionId, const std::string& exceptId = "");

    // Routes.
    ApiResponse Health(Call&);
    ApiResponse HealthLive(Call&);
    ApiResponse HealthReady(Call&);
    nlohmann::json ReadyChecks(bool& ready);
    ApiResponse Login(Call&);
    ApiResponse WhoAmI(Call&);
    ApiResponse Logout(Call&);
    ApiResponse ChangeOwnPassword(Call&);
    ApiResponse BeginTotp(Call&);
    ApiResponse ConfirmTotp(Call&);
    ApiResponse DisableTotp(Call&);
    ApiResponse ListDevices(Call&);
    ApiResponse GetDevice(Call&);
    ApiResponse DeviceReports(Call&);
    ApiResponse DeviceUtilization(Call&);
    ApiResponse AdmitDevice(Call&);
    ApiResponse ResetDeviceIdentity(Call&);
    ApiResponse AdmitDevices(Call&);
    ApiResponse RemoveDevice(Call&);
    ApiResponse CreateAction(Call&);
    ApiResponse ListActions(Call&);
    ApiResponse GetAction(Call&);
    ApiResponse CancelAction(Call&);
    ApiResponse ActionTypes(Call&);
    ApiResponse ListAlerts(Call&);
    ApiResponse ListRules(Call&);
    ApiResponse CreateRule(Call&);
    ApiResponse UpdateRule(Call&);
    ApiResponse DeleteRule(Call&);
    ApiResponse ListAudit(Call&);
    ApiResponse ListUsers(Call&);
    ApiResponse CreateUser(Call&);
    ApiResponse UpdateUser(Call&);
    ApiResponse DeleteUser(Call&);
    ApiResponse ListKeys(Call&);
    ApiResponse CreateKey(Call&);
    ApiResponse RevokeKey(Call&);
    ApiResponse GetSettings(Call&);
    ApiResponse PutSettings(Call&);
    ApiResponse Live(Call&);

    const Config& config_;
    Store& store_;
    DeviceHub& devices_;
    ActionService& actions_;
    AlertEngine& alerts_;
    EventBus& events_;
    LoginLimiter limiter_;
    std::atomic<bool> requireSecondFactor_{false};
    std::mutex usersMutex_;  // the last-administrator rule holds across concurrent changes
    std::mutex pageMutex_;
    ApiServer::PageHandler pages_;
    const SessionsEndedHandler sessionsEnded_;
    std::mutex probesMutex_;  // a leaf: held only to copy probes_, never while calling them
    ApiServer::Probes probes_;
    // Requests by route (the last: none matched) and status (kStatuses, the last: any other).
    static constexpr int kStatuses[] = {200, 201, 204, 400, 401, 403, 404, 405, 409, 413, 415, 429, 500, 503};
    static constexpr std::size_t kStatusCount = sizeof kStatuses / sizeof kStatuses[0] + 1;
    std::unique_ptr<std::array<Counter, kStatusCount>[]> requests_;
};

}  // namespace console
