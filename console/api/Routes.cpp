/*
 * Answers the console's HTTP API. A request is matched against one static route table, its caller
 * is identified and held to the route's rules, and the route's handler then reads the input, works
 * through the store and the services and builds a JSON response. Refusals are largely thrown as
 * ApiError and turned into responses in Handle, which also counts each answer. The checks run in a
 * fixed order before the handler, so a handler can rely on a permitted caller, parsed ids and
 * known query names. The page handler and the probes may be replaced while requests run, so they
 * are copied under a mutex before use.
 */
#include <algorithm>
#include <cctype>

#include "ApiCore.h"
#include "console/ActionService.h"
#include "console/AlertEngine.h"
#include "console/Clock.h"
#include "console/DeviceHub.h"
#include "console/EventBus.h"
#include "console/Log.h"
#include "console/Webhook.h"

namespace console {

using nlohmann::json;

namespace {

// This is 2^53 - 1; beyond it a browser's double could no longer tell neighbouring ids apart. Ids
// in paths and queries are bounded by it.
constexpr std::int64_t kMaxId = 9007199254740991;  // what a JSON number holds exactly
// The largest limit of the paged lists; a request without a limit gets a page of 100.
constexpr int kMaxPage = 1000;
// Bounds one bulk admission and one batch of actions, whether its devices are listed or matched by
// a filter.
constexpr std::size_t kMaxDevicesPerRequest = 100000;
constexpr std::size_t kMinPassword = 8, kMaxPassword = 1024;
constexpr const char* kIssuer = "Halvex Console";

ApiResponse Json(int status, const json& body)
{
    ApiResponse response;
    response.status = status;
    response.body = DumpJson(body);
    return response;
}

// The message reaches the client unchanged, so it must hold nothing internal. For an unexpected
// exception Handle passes a fixed text and logs the details.
ApiResponse Error(int status, const std::string& message)
{
    return Json(status, json{{"error", message}});
}

// The same answer for every limited attempt, whether the name exists or not; the wait is in
// Retry-After.
ApiResponse TooManyAttempts(int seconds)
{
    auto response = Error(429, "too many failed attempts; try again later");
    response.headers.emplace_back("Retry-After", std::to_string(seconds));
    return response;
}

const char* AdmissionName(Admission a)
{
    return a == Admission::kAdmitted ? "admitted" : "pending";
}

// Compares the numeric values of the enumerators, so Role must keep viewer, operator and
// administrator in rising order. An operator then passes a viewer route but not an administrator
// one, while kMetrics equals only itself and fails even the viewer routes.
bool AtLeast(Role role, Role least)
{
    // The metrics role stands outside the order of the others: it may only read the metrics.
    if (role == Role::kMetrics || least == Role::kMetrics) return role == least;
    return static_cast<int>(role) >= static_cast<int>(least);
}

// Stored text that should be JSON (reports, answers, parameters) goes out as JSON data; anything
// else goes out as a string.
json StoredJson(const std::string& text)
{
    // Null tells a reader that nothing was stored, which differs from a stored empty JSON string.
    if (text.empty()) return nullptr;
    // With exceptions off, text that does not parse comes back as a discarded value. A stored 42
    // goes out as a number, while disk full goes out as the string "disk full".
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return text;
    return value;
}

// A cpu or memory figure below 0 means none is known and goes out as null, so 0 stays a real
// reading. proven is derived from the fingerprint here and cannot disagree with it.
json DeviceJson(const Device& d)
{
    return json{{"id", d.id},
                {"name", d.name},
                {"admission", AdmissionName(d.admission)},
                {"online", d.online},
                {"first_seen", d.firstSeen},
                {"last_seen", d.lastSeen},
                {"address", d.address},
                {"os", d.osName},
                {"processor", d.processor},
                {"cpu", d.cpu < 0 ? json(nullptr) : json(d.cpu)},
                {"memory", d.memory < 0 ? json(nullptr) : json(d.memory)},
                {"open_alerts", d.openAlerts},
                {"fingerprint", d.keyFingerprint},
                {"offered_fingerprint", d.offeredFingerprint},
                {"proven", !d.keyFingerprint.empty()},
                {"name_keyed", d.nameKeyed}};
}

// Lists, single look-ups and the answer to a cancel all use this form, so a client can treat an
// action the same way wherever it came from.
json ActionJson(const Action& a)
{
    return json{{"id", a.id},
                {"device_id", a.deviceId},
                {"device_name", a.deviceName},
                {"type", a.type},
                {"params", StoredJson(a.params)},
                {"state", ActionStateName(a.state)},
                {"created_by", a.createdBy},
                {"created_at", a.createdAt},
                {"expires_at", a.expiresAt},
                {"sent_at", a.sentAt},
                {"finished_at", a.finishedAt},
                {"answer", StoredJson(a.answer)},
                {"error", a.error},
                {"batch", a.batch}};
}

// A closedAt of 0 marks an alert that is still open; open is worked out from it, so the two fields
// cannot contradict each other.
json AlertJson(const Alert& a)
{
    return json{{"id", a.id},
                {"rule_id", a.ruleId},
                {"rule_name", a.ruleName},
                {"device_id", a.deviceId},
                {"device_name", a.deviceName},
                {"opened_at", a.openedAt},
                {"closed_at", a.closedAt},
                {"open", a.closedAt == 0},
                {"detail", a.detail}};
}

// Carries allowPrivate over from the configuration and leaves the rest of the policy at its
// defaults. Creating and updating a rule both take their policy from here, so an address is judged
// alike in both.
WebhookPolicy WebhookPolicyOf(const Config& config)
{
    WebhookPolicy policy;
    policy.allowPrivate = config.webhookAllowPrivate;
    return policy;
}

// The result holds either webhook or has_webhook, never both, so a reader who may not see the
// address still learns that one is set.
json RuleJson(const AlertRule& r, bool showWebhook)
{
    json out{
        {"id", r.id},       {"name", r.name},      {"kind", RuleKindName(r.kind)}, {"threshold", r.threshold},
        {"count", r.count}, {"enabled", r.enabled}};
    // A webhook address often carries a token: only administrators see it.
    if (showWebhook)
        out["webhook"] = r.webhook;
    else
        out["has_webhook"] = !r.webhook.empty();
    return out;
}

// A rule as the audit log keeps it: the webhook only as scheme and host, since its path or query
// often carries a token and every role reads the audit log.
json RuleAuditJson(const AlertRule& r)
{
    json out = RuleJson(r, false);
    if (!r.webhook.empty()) out["webhook_host"] = WebhookUrlForAudit(r.webhook);
    return out;
}

// A rule's audit entry keeps its webhook as scheme and host only, and only administrators (who
// see the whole address on the rule anyway) see even that. Entries written before webhooks were
// kept out of the audit log may still hold the whole address: it is cut here.
json AuditDetailJson(const AuditEntry& e, bool admin)
{
    json detail = StoredJson(e.detail);
    // rfind with position 0 is a prefix test: alert_rule.update matches, user.update does not.
    // Detail that is not an object passes through unchanged.
    if (e.action.rfind("alert_rule.", 0) == 0 && detail.is_object()) {
        if (auto it = detail.find("webhook"); it != detail.end()) {
            // The address is copied out before the erase, which destroys the string the iterator
            // refers to.
            const std::string url = it->is_string() ? it->get<std::string>() : std::string();
            detail.erase(it);
            detail["has_webhook"] = !url.empty();
            if (!url.empty()) detail["webhook_host"] = WebhookUrlForAudit(url);
        }
        // This covers both kinds of entry: the host may have been stored by RuleAuditJson or added
        // just above.
        if (!admin) detail.erase("webhook_host");
    }
    return detail;
}

// The password hash and the one-time-code secret are left out. A field added here goes out for
// every user listed.
json UserJson(const User& u)
{
    return json{{"id", u.id},
                {"name", u.name},
                {"role", RoleName(u.role)},
                {"second_factor", u.totpEnabled},
                {"created_at", u.createdAt}};
}

// The prefix lets an owner recognise a key, and the hash is left out. The key refers to its user
// by id, so the caller looks up the name. A revokedAt of 0 means the key is still in use.
json KeyJson(const ApiKey& k, const std::string& userName)
{
    return json{{"id", k.id},
                {"name", k.name},
                {"user_id", k.userId},
                {"user", userName},
                {"prefix", k.prefix},
                {"created_at", k.createdAt},
                {"revoked_at", k.revokedAt},
                {"revoked", k.revokedAt != 0}};
}

// Walks the header one part at a time and returns the first cookie of exactly this name, or an
// empty string. In "a=1; sid=xyz" a search for sid skips the first part, strips the space before
// the second and returns xyz.
std::string CookieValue(std::string_view header, std::string_view name)
{
    while (!header.empty()) {
        const auto semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        // The last part has no semicolon. Without this test npos + 1 would wrap to 0 and the same
        // text would be scanned again without end.
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        // The size test comes first so that the index name.size() exists, and the test for = keeps
        // a search for sid from matching sidebar=1.
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
    }
    return {};
}

// Upper-case digits are refused. Authenticate uses this to turn away a malformed cookie before it
// hashes anything or asks the store.
bool IsHexToken(std::string_view text, std::size_t size)
{
    if (text.size() != size) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 give where char is signed.
std::string Lower(std::string text)
{
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Without Max-Age the cookie lasts as long as the browser's session, and the limits in
// Authenticate decide how long it is good for. A browser drops a cookie only when name and path
// agree with the one it holds, so setting and clearing share this text.
std::string SessionCookie(const std::string& token, bool clear)
{
    std::string cookie =
        std::string(ApiServer::kSessionCookie) + "=" + token + "; Path=/; Secure; HttpOnly; SameSite=Strict";
    if (clear) cookie += "; Max-Age=0";
    return cookie;
}

// Matches a path against a pattern; {id} segments take positive integers.
bool MatchPath(std::string_view pattern, std::string_view path, std::vector<std::int64_t>& ids)
{
    // ids is filled along the way, so after a false return it may hold values of a partial match:
    // /api/v1/actions/5 against the cancel pattern leaves 5 in it.
    ids.clear();
    while (true) {
        // Both sides must run out together. /api/v1/devices/{id} matches /api/v1/devices/42 and
        // yields 42, but /api/v1/devices/42/ still has a slash left when the pattern is used up,
        // so it fails.
        if (pattern.empty() || path.empty()) return pattern.empty() && path.empty();
        if (pattern[0] != '/' || path[0] != '/') return false;
        pattern.remove_prefix(1);
        path.remove_prefix(1);
        // find returns npos for the last segment; min turns that into the length of what remains,
        // so the later remove_prefix stays within the text.
        const auto pEnd = std::min(pattern.find('/'), pattern.size());
        const auto sEnd = std::min(path.find('/'), path.size());
        const std::string_view want = pattern.substr(0, pEnd), have = path.substr(0, sEnd);
        if (want == "{id}") {
            auto id = ParseInt(have, 1, kMaxId);
            // A leading zero is refused so that each id has a single spelling: 7 matches, 07 does
            // not. The test of id must come first, since the segment may be empty.
            if (!id || have[0] == '0') return false;
            ids.push_back(*id);
        } else if (want != have) {
            return false;
        }
        pattern.remove_prefix(pEnd);
        path.remove_prefix(sEnd);
    }
}

// Throws 400 when the field is absent, not text or too long. The cap limits how much a caller can
// have hashed. An empty password passes here, as no minimum applies when a password is only
// checked.
std::string PasswordField(const json& body, const char* key)
{
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) throw ApiError(400, std::string("missing field: ") + key);
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() > kMaxPassword) throw ApiError(400, std::string("field too long: ") + key);
    return text;
}

// For passwords being set, not for those being checked: a login must still accept whatever was
// stored earlier. The length is counted in bytes.
std::string NewPasswordField(const json& body, const char* key)
{
    std::string password = PasswordField(body, key);
    if (password.size() < kMinPassword)
        throw ApiError(400, "a password needs at least " + std::to_string(kMinPassword) + " characters");
    return password;
}

std::string UserNameField(const json& body)
{
    auto name = JsonText(body, "name", true, 64);
    // The empty test has to come first, because front and back are undefined on an empty string.
    // Spaces inside a name are allowed.
    if (name->empty() || name->front() == ' ' || name->back() == ' ')
        throw ApiError(400, "a user name is 1 to 64 characters without spaces around it");
    return *name;
}

// fallback is what an absent role means. UpdateUser passes the user's present role, so a body
// without one leaves it as it is.
Role RoleField(const json& body, bool required, Role fallback)
{
    auto text = JsonText(body, "role", required, 32);
    if (!text) return fallback;
    auto role = RoleFromName(*text);
    if (!role) throw ApiError(400, "role must be viewer, operator or administrator");
    return *role;
}

// One of the two pointers must be set: the device list passes query, CreateAction passes filter,
// and filter is dereferenced whenever query is null. Both fill the same DeviceQuery, so a
// selection tried in the list means the same when an action is sent to it.
DeviceQuery DeviceFilter(const QueryParams* query, const json* filter)
{
    DeviceQuery q;
    auto admission = [](const std::string& text) {
        if (text == "pending") return Admission::kPending;
        if (text == "admitted") return Admission::kAdmitted;
        throw ApiError(400, "admission must be pending or admitted");
    };
    if (query) {
        q.text = query->Text("q").value_or("");
        q.online = query->Bool("online");
        q.hasAlerts = query->Bool("alerts");
        if (auto a = query->Text("admission")) q.admission = admission(*a);
    } else {
        // Dispatch checks the names in a query string but not those inside a body. A misspelt key
        // must fail here, or the filter would match more devices than meant.
        OnlyKeys(*filter, {"q", "online", "admission", "alerts"});
        q.text = JsonText(*filter, "q", false).value_or("");
        q.online = JsonBool(*filter, "online", false);
        q.hasAlerts = JsonBool(*filter, "alerts", false);
        if (auto a = JsonText(*filter, "admission", false)) q.admission = admission(*a);
    }
    return q;
}

}  // namespace

// Parses anew at each call, so handlers call it once and keep the result. The emptiness test sits
// here because Dispatch lets an empty body through for routes that need none.
json ApiCore::Call::Body() const
{
    if (request.body.empty()) throw ApiError(400, "a JSON body is required");
    return ParseJsonObject(request.body);
}

// The rules of every route. An entry gives method, pattern, whether a caller is needed, the least
// role, whether it changes something and so needs a CSRF token from a session, then the handler,
// the accepted query names and whether it stays open to a caller who still has to complete the
// second factor. A route's position here is also its row in requests_.
const std::vector<ApiCore::Route>& ApiCore::Table()
{
    using R = Role;
    const R v = R::kViewer, o = R::kOperator, a = R::kAdministrator;
    // Built on the first call, once even if several threads arrive together, and constant
    // afterwards, so pointers into it and positions in it stay valid.
    static const std::vector<Route> table = {
        {{"GET", "/api/v1/health", false, v, false}, &ApiCore::Health, {}, true},
        {{"GET", "/api/v1/health/live", false, v, false}, &ApiCore::HealthLive, {}, true},
        {{"GET", "/api/v1/health/ready", false, v, false}, &ApiCore::HealthReady, {}, true},
        {{"POST", "/api/v1/session", false, v, true}, &ApiCore::Login, {}, true},
        {{"GET", "/api/v1/session", true, v, false}, &ApiCore::WhoAmI, {}, true},
        {{"DELETE", "/api/v1/session", true, v, true}, &ApiCore::Logout, {}, true},
        {{"PUT", "/api/v1/account/password", true, v, true}, &ApiCore::ChangeOwnPassword, {}, false},
        {{"POST", "/api/v1/account/totp", true, v, true}, &ApiCore::BeginTotp, {}, true},
        {{"POST", "/api/v1/account/totp/confirm", true, v, true}, &ApiCore::ConfirmTotp, {}, true},
        {{"DELETE", "/api/v1/account/totp", true, v, true}, &ApiCore::DisableTotp, {}, false},
        {{"GET", "/api/v1/devices", true, v, false},
         &ApiCore::ListDevices,
         {"q", "online", "admission", "alerts", "sort", "order", "offset", "limit"},
         false},
        {{"POST", "/api/v1/devices/admit", true, o, true}, &ApiCore::AdmitDevices, {}, false},
        {{"GET", "/api/v1/devices/{id}", true, v, false}, &ApiCore::GetDevice, {}, false},
        {{"DELETE", "/api/v1/devices/{id}", true, a, true}, &ApiCore::RemoveDevice, {}, false},
        {{"GET", "/api/v1/devices/{id}/reports", true, v, false}, &ApiCore::DeviceReports, {"kind"}, false},
        {{"GET", "/api/v1/devices/{id}/utilization", true, v, false},
         &ApiCore::DeviceUtilization,
         {"from", "to", "points"},
         false},
        {{"POST", "/api/v1/devices/{id}/admit", true, o, true}, &ApiCore::AdmitDevice, {}, false},
        {{"POST", "/api/v1/devices/{id}/reset-identity", true, a, true},
         &ApiCore::ResetDeviceIdentity,
         {},
         false},
        {{"GET", "/api/v1/actions", true, v, false},
         &ApiCore::ListActions,
         {"device", "state", "batch", "offset", "limit"},
         false},
        {{"POST", "/api/v1/actions", true, o, true}, &ApiCore::CreateAction, {}, false},
        {{"GET", "/api/v1/actions/{id}", true, v, false}, &ApiCore::GetAction, {}, false},
        {{"POST", "/api/v1/actions/{id}/cancel", true, o, true}, &ApiCore::CancelAction, {}, false},
        {{"GET", "/api/v1/action-types", true, v, false}, &ApiCore::ActionTypes, {}, false},
        {{"GET", "/api/v1/alerts", true, v, false},
         &ApiCore::ListAlerts,
         {"open", "device", "offset", "limit"},
         false},
        {{"GET", "/api/v1/alert-rules", true, v, false}, &ApiCore::ListRules, {}, false},
        {{"POST", "/api/v1/alert-rules", true, a, true}, &ApiCore::CreateRule, {}, false},
        {{"PUT", "/api/v1/alert-rules/{id}", true, a, true}, &ApiCore::UpdateRule, {}, false},
        {{"DELETE", "/api/v1/alert-rules/{id}", true, a, true}, &ApiCore::DeleteRule, {}, false},
        {{"GET", "/api/v1/audit", true, v, false}, &ApiCore::ListAudit, {"offset", "limit"}, false},
        {{"GET", "/api/v1/users", true, a, false}, &ApiCore::ListUsers, {}, false},
        {{"POST", "/api/v1/users", true, a, true}, &ApiCore::CreateUser, {}, false},
        {{"PUT", "/api/v1/users/{id}", true, a, true}, &ApiCore::UpdateUser, {}, false},
        {{"DELETE", "/api/v1/users/{id}", true, a, true}, &ApiCore::DeleteUser, {}, false},
        {{"GET", "/api/v1/api-keys", true, v, false}, &ApiCore::ListKeys, {"user"}, false},
        {{"POST", "/api/v1/api-keys", true, o, true}, &ApiCore::CreateKey, {}, false},
        {{"DELETE", "/api/v1/api-keys/{id}", true, o, true}, &ApiCore::RevokeKey, {}, false},
        {{"GET", "/api/v1/settings", true, v, false}, &ApiCore::GetSettings, {}, false},
        {{"PUT", "/api/v1/settings", true, a, true}, &ApiCore::PutSettings, {}, false},
        {{"GET", "/api/v1/live", true, v, false}, &ApiCore::Live, {}, false},
    };
    return table;
}

// The request counters get one row per route and one more at the end, at index Table().size(), for
// answers that belong to no route.
ApiCore::ApiCore(const Config& config, Store& store, DeviceHub& devices, ActionService& actions,
                 AlertEngine& alerts, EventBus& events, SessionsEndedHandler sessionsEnded)
    : config_(config),
      store_(store),
      devices_(devices),
      actions_(actions),
      alerts_(alerts),
      events_(events),
      limiter_(config.loginAttemptsPerMinute, config.loginAccountAttemptsPerMinute),
      sessionsEnded_(std::move(sessionsEnded)),
      requests_(new std::array<Counter, kStatusCount>[Table().size() + 1])
{
    // Read at the start so that Login has a value to report before the first session request
    // refreshes it.
    requireSecondFactor_ = store_.GetSetting("require_second_factor", "false") == "true";
    DummyPasswordHash();  // made now, so the first unknown name costs what a wrong password costs
}

// The handler may be replaced while requests run: Dispatch copies it under the same mutex and
// calls the copy with the lock released.
void ApiCore::SetPageHandler(ApiServer::PageHandler handler)
{
    std::lock_guard<std::mutex> lock(pageMutex_);
    pages_ = std::move(handler);
}

// Readers copy what they need under probesMutex_ and run it unlocked, so a slow probe does not
// hold up other readers or a replacement.
void ApiCore::SetProbes(ApiServer::Probes probes)
{
    std::lock_guard<std::mutex> lock(probesMutex_);
    probes_ = std::move(probes);
}

void ApiCore::CountRequest(std::size_t routeIndex, int status)
{
    // The search stops at the last column at the latest, so a status that is not in kStatuses is
    // counted there; MetricsExposition labels that column other.
    std::size_t s = 0;
    while (s + 1 < kStatusCount && kStatuses[s] != status) ++s;
    // min sends an index past the table to the extra row instead of beyond the array.
    requests_[std::min(routeIndex, Table().size())][s].Add();
}

// /metrics is not in the route table, so the checks of method, caller, role and query that
// Dispatch makes for routes are made here. Its answers are counted in the row for other.
ApiResponse ApiCore::MetricsText(const ApiRequest& request)
{
    if (request.method != "GET") {
        auto response = Error(405, "method not allowed");
        response.headers.emplace_back("Allow", "GET");
        return response;
    }
    // A key only: a monitoring system has no session, and a page must not be able to read this.
    if (request.authorization.empty() && request.apiKey.empty())
        throw ApiError(401, "an API key is required");
    // One of the two key headers is set at this point, and Authenticate then ignores any cookie,
    // so a browser's session alone does not get in.
    auto caller = Authenticate(request, false);
    if (!caller) throw ApiError(401, "authentication required");
    // The roles are compared one by one because AtLeast(kMetrics, kAdministrator) is false and
    // would shut out the role meant for this.
    if (caller->user.role != Role::kMetrics && caller->user.role != Role::kAdministrator)
        throw ApiError(403, std::string("not allowed for the role ") + RoleName(caller->user.role));
    if (SplitTarget(request.target).second.size() > 0) throw ApiError(400, "/metrics takes no query");
    ApiResponse response;
    response.body = MetricsExposition();
    response.headers.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    return response;
}

std::string ApiCore::MetricsExposition()
{
    ApiServer::Probes probes;
    {
        std::lock_guard<std::mutex> lock(probesMutex_);
        // Copied so that the metrics probe further down runs without the lock.
        probes = probes_;
    }
    Exposition out;
    out.Family("halvex_api_requests_total", "HTTP API requests answered, by route pattern and status",
               "counter");
    const auto& table = Table();
    for (std::size_t r = 0; r <= table.size(); ++r) {
        for (std::size_t s = 0; s < kStatusCount; ++s) {
            const auto n = requests_[r][s].Value();
            // Pairs of route and status that have not occurred are left out, rather than sending a
            // zero for each combination.
            if (n == 0) continue;
            // The label is the pattern, not the requested path. Requests for devices 1 and 2 share
            // one series, and the number of series stays bounded by the table.
            const std::string route = r < table.size() ? table[r].info.pattern : "other";
            const std::string method = r < table.size() ? table[r].info.method : "";
            const std::string status = s + 1 < kStatusCount ? std::to_string(kStatuses[s]) : "other";
            out.Sample("halvex_api_requests_total",
                       {{"route", route}, {"method", method}, {"status", status}}, static_cast<double>(n));
        }
    }
    std::string text = out.Take();
    // Appended as it comes, so the probe must return text already in exposition format.
    if (probes.metrics) text += probes.metrics();
    return text;
}

void ApiCore::Housekeeping()
{
    const auto now = NowMs();
    // Authenticate refuses an idle session by itself; this clears the rows whose cookie nobody
    // sends again. The product is made in 64 bits: 40000 minutes are 2400000000 ms, more than a
    // 32-bit int holds.
    store_.DeleteIdleSessions(now - std::int64_t{config_.sessionIdleMinutes} * 60000);
    limiter_.Prune(now);
}

ApiResponse ApiCore::Handle(const ApiRequest& request)
{
    // Starts as the row for requests without a route. Dispatch sets it by reference as soon as a
    // route matches, before the caller is checked, so a 401 or a handler that throws is still
    // counted under its route.
    std::size_t routeIndex = Table().size();
    ApiResponse response;
    try {
        response = Dispatch(request, routeIndex);
    } catch (const ApiError& e) {
        // An ApiError carries a status and a text meant for the client. It is caught ahead of the
        // general case, which would answer 500.
        response = Error(e.status(), e.what());
    } catch (const StoreError& e) {
        // The database cannot do this now (the store logged why): nothing was kept, and the same
        // request may be tried again later.
        response = Json(503, json{{"error", "storage unavailable"}, {"reason", Sanitize(e.what())}});
        response.headers.emplace_back("Retry-After", "10");
    } catch (const std::exception& e) {
        LogError("api", std::string("request failed: ") + Sanitize(e.what()));
        response = Error(500, "internal error");
    }
    CountRequest(routeIndex, response.status);
    return response;
}

// Checks in order: target, path, method, caller, CSRF token, second factor, role, query names and
// body type. The handler runs only once all of them have passed, and a refusal names the first
// that failed. Reordering them changes what an unauthenticated client can learn about a route.
ApiResponse ApiCore::Dispatch(const ApiRequest& request, std::size_t& routeIndex)
{
    const auto [path, queryText] = SplitTarget(request.target);
    if (path.empty() || path[0] != '/') throw ApiError(400, "bad request target");
    // Returns before routeIndex is set, as does the branch for pages below, so neither is counted
    // under a route.
    if (path == "/metrics") return MetricsText(request);

    if (path.substr(0, 5) != "/api/") {
        ApiServer::PageHandler pages;
        {
            std::lock_guard<std::mutex> lock(pageMutex_);
            pages = pages_;
        }
        ApiResponse response;
        std::string contentType;
        // An unset handler is ruled out before the call. A path the handler does not know, or a
        // method other than GET, ends in the 404 below.
        if (request.method == "GET" && pages && pages(std::string(path), response.body, contentType)) {
            response.headers.emplace_back("Content-Type", contentType);
            return response;
        }
        throw ApiError(404, "not found");
    }

    const Route* route = nullptr;
    std::vector<std::int64_t> ids, matched;
    std::string allow;
    // The search goes on after a match so that allow collects every method of the path: DELETE on
    // /api/v1/actions is answered 405 with Allow: GET, POST.
    for (const auto& candidate : Table()) {
        if (!MatchPath(candidate.info.pattern, path, matched)) continue;
        allow += (allow.empty() ? "" : ", ") + candidate.info.method;
        if (candidate.info.method == request.method) {
            route = &candidate;
            // MatchPath clears matched for each candidate, so the ids of the chosen route are kept
            // apart. Fixed words such as admit are not numbers and do not match {id}, so one
            // method and path fit one route.
            ids = matched;
        }
    }
    if (allow.empty()) throw ApiError(404, "no such route");
    if (!route) {
        auto response = Error(405, "method not allowed");
        response.headers.emplace_back("Allow", allow);
        return response;
    }

    // route points into the table's own storage, so the distance from its start is the route's
    // index.
    routeIndex = static_cast<std::size_t>(route - Table().data());
    Call call{request, {}, std::move(ids), {}};
    if (route->info.authenticated) {
        auto caller = Authenticate(request);
        if (!caller) throw ApiError(401, "authentication required");
        // A browser attaches the cookie by itself, even to a request another site started, so a
        // change made through a session must also show the token. A key is attached by the client
        // on purpose and needs none. The constant-time comparison keeps the duration from telling
        // how many characters agree.
        if (route->info.changes && !caller->viaKey &&
            (request.csrf.empty() || !ConstantTimeEquals(request.csrf, caller->csrf)))
            throw ApiError(403, "missing or wrong CSRF token");
        // Leaves a restricted session only what it needs to see itself, set up the second factor
        // or log out.
        if (caller->restricted && !route->duringEnrolment)
            throw ApiError(403, "set up the second factor first");
        if (!AtLeast(caller->user.role, route->info.minRole))
            throw ApiError(403, std::string("not allowed for the role ") + RoleName(caller->user.role));
        call.caller = std::move(*caller);
    }

    call.query = QueryParams::Parse(queryText);
    // Unknown names are refused rather than ignored: with a misspelt filter the device list would
    // otherwise answer as if no filter had been given.
    for (const auto& item : call.query.Items()) {
        if (std::find_if(route->query.begin(), route->query.end(),
                         [&](const char* k) { return item.first == k; }) == route->query.end())
            throw ApiError(400, "unknown query parameter: " + item.first.substr(0, 64));
    }
    if (!request.body.empty()) {
        // Parameters behind a semicolon are dropped and case is ignored, so Application/JSON;
        // charset=utf-8 passes. Without a semicolon substr takes the whole text.
        const std::string type = Lower(request.contentType.substr(0, request.contentType.find(';')));
        if (type != "application/json") throw ApiError(415, "the body must be application/json");
    }
    return (this->*route->handler)(call);
}

// Identifies the caller by key or by session cookie. Failures give nullopt, so the client is not
// told whether the key, the session or the user was missing. With touch false the session's
// lastSeen stays as it is, so the request does not prolong it.
std::optional<ApiCore::Caller> ApiCore::Authenticate(const ApiRequest& request, bool touch)
{
    const auto now = NowMs();
    std::string key;
    if (!request.authorization.empty()) {
        // Another scheme fails outright and does not fall back to the other key header or the
        // cookie. The comparison is case-sensitive and includes the space.
        if (request.authorization.compare(0, 7, "Bearer ") != 0) return std::nullopt;
        key = request.authorization.substr(7);
    } else {
        key = request.apiKey;
    }
    // The second test keeps an Authorization header with nothing behind Bearer on this branch,
    // instead of letting it fall through to the cookie.
    if (!key.empty() || !request.authorization.empty()) {
        // A key header is the only credential looked at when present, even beside a cookie.
        if (key.size() > 128) return std::nullopt;
        // The store knows a key only by its hash, so the hash is what is looked up; the stored
        // value cannot itself be sent as a key.
        auto stored = store_.GetApiKeyByHash(Sha256Hex(key));
        if (!stored || stored->revokedAt != 0) return std::nullopt;
        // The user is read for each request, so a changed role or a deleted user takes effect with
        // the next request a key makes.
        auto user = store_.GetUser(stored->userId);
        if (!user) return std::nullopt;
        Caller caller;
        caller.user = std::move(*user);
        // A key has no session id or CSRF token and is not put under the second-factor rule.
        // Handlers that need a session test viaKey or look for an empty sessionId.
        caller.viaKey = true;
        caller.keyName = stored->name;
        caller.actor = caller.user.name + " (key " + stored->name + ")";
        return caller;
    }

    const std::string token = CookieValue(request.cookie, ApiServer::kSessionCookie);
    if (!IsHexToken(token, 64)) return std::nullopt;
    // The cookie carries the token and the store holds its hash, which serves as the session's id
    // everywhere else.
    const std::string id = Sha256Hex(token);
    auto session = store_.GetSession(id);
    if (!session) return std::nullopt;
    const std::int64_t idle = std::int64_t{config_.sessionIdleMinutes} * 60000;
    // Two limits apply: idle counts from the last use, maxEnd from the login, and use does not
    // move maxEnd. With 30 minutes and 12 hours configured, a session in constant use still ends
    // 12 hours after its login.
    const std::int64_t maxEnd = session->createdAt + std::int64_t{config_.sessionMaxHours} * 3600000;
    if (now - session->lastSeen > idle || now >= maxEnd) {
        store_.DeleteSession(id);
        return std::nullopt;
    }
    std::int64_t lastSeen = session->lastSeen;
    if (touch && now - session->lastSeen > 10000) {  // not a write per request
        // The stored lastSeen may therefore trail the real last use by up to ten seconds.
        store_.TouchSession(id, now);
        lastSeen = now;
    }
    auto user = store_.GetUser(session->userId);
    if (!user) return std::nullopt;
    Caller caller;
    caller.user = std::move(*user);
    caller.sessionId = id;
    // The earlier of the two limits as they stand now. LiveUser hands it on for a connection that
    // outlives this request.
    caller.sessionEndsAt = std::min(maxEnd, lastSeen + idle);
    caller.csrf = session->csrf;
    // Read each time: another server may have changed it.
    requireSecondFactor_ = store_.GetSetting("require_second_factor", "false") == "true";
    // Two cases: the second factor is demanded and the user has none, or the user has one but this
    // session did not go through it, as with a session opened before the factor was turned on
    // elsewhere.
    caller.restricted = (requireSecondFactor_ && !caller.user.totpEnabled) ||
                        (caller.user.totpEnabled && !session->secondFactorDone);
    caller.actor = caller.user.name;
    return caller;
}

// Only the cookie is filled in, so a key cannot open the live socket. The session is not touched,
// so connecting does not extend its idle time, and a restricted session is refused like a missing
// one.
std::optional<ApiCore::LiveAccess> ApiCore::LiveUser(const std::string& cookie)
{
    ApiRequest request;
    request.cookie = cookie;
    auto caller = Authenticate(request, false);
    if (!caller || caller->restricted) return std::nullopt;
    return LiveAccess{std::move(caller->user), caller->sessionId, caller->sessionEndsAt};
}

// Judges by method and path alone, before anything is authenticated or parsed, whether a request
// may run the slow password hash. A PUT on a user counts even if it changes only the role, since
// the body is not looked at. A new route that hashes or verifies passwords has to be added here.
bool ApiCore::HashesPassword(const ApiRequest& request)
{
    const std::string_view path = SplitTarget(request.target).first;
    if (request.method == "POST") return path == "/api/v1/session" || path == "/api/v1/users";
    if (request.method == "PUT")
        return path == "/api/v1/account/password" || path.rfind("/api/v1/users/", 0) == 0;
    return false;
}

// Callers remove the sessions from the store first and then report them here. A sessionId names
// one session; an empty one stands for the user's sessions apart from exceptId.
void ApiCore::EndedSessions(std::int64_t userId, const std::string& sessionId, const std::string& exceptId)
{
    if (sessionsEnded_) sessionsEnded_(SessionsEnded{userId, sessionId, exceptId});
}

// Called after the change is stored, so a refused request leaves no entry. A null detail is kept
// as empty text, which StoredJson turns back into null when the log is read.
void ApiCore::AuditChange(const Caller& caller, const std::string& action, const std::string& target,
                          const json& detail)
{
    store_.Audit(caller.actor, action, target, detail.is_null() ? std::string() : DumpJson(detail), NowMs());
}

// Lets the routes below a device answer 404 for an unknown id, where the store's empty result
// would look like a device without data.
std::int64_t ApiCore::CheckedDeviceId(std::int64_t id)
{
    if (!store_.GetDevice(id)) throw ApiError(404, "no such device");
    return id;
}

// --- Session and account ---------------------------------------------------------------------

json ApiCore::ReadyChecks(bool& ready)
{
    std::function<std::vector<ApiServer::HealthCheck>()> probe;
    {
        std::lock_guard<std::mutex> lock(probesMutex_);
        probe = probes_.ready;
    }
    ready = true;
    json checks = json::object();
    // Without a probe the server counts as ready, with an empty set of checks.
    if (!probe) return checks;
    for (const auto& check : probe()) {
        // The loop does not stop at a failure, so the answer names every failing check while ready
        // is false as soon as one fails.
        ready = ready && check.ok;
        json one{{"ok", check.ok}};
        if (!check.ok) one["error"] = check.detail;
        checks[check.name] = std::move(one);
    }
    return checks;
}

// Open to all: they say only whether this server works, nothing about the fleet or its data.
ApiResponse ApiCore::Health(Call&)
{
    bool ready = false;
    // Only the flag is used. The status stays 200 even when the server is not ready; HealthReady
    // gives the single checks and a 503.
    ReadyChecks(ready);
    return Json(200, json{{"status", "running"}, {"live", true}, {"ready", ready}});
}

// Asks no probe, so it answers as long as requests are served at all, even while something the
// server depends on is down.
ApiResponse ApiCore::HealthLive(Call&)
{
    return Json(200, json{{"live", true}});
}

ApiResponse ApiCore::HealthReady(Call&)
{
    bool ready = false;
    json checks = ReadyChecks(ready);
    return Json(ready ? 200 : 503, json{{"ready", ready}, {"checks", std::move(checks)}});
}

// Limiter, password, one-time code, session, in that order. The limiter is asked first so that a
// blocked attempt costs no hash, and the session is made only when every step has passed. The
// failures after that share one lambda, which counts them against both account and address.
ApiResponse ApiCore::Login(Call& call)
{
    const json body = call.Body();
    OnlyKeys(body, {"name", "password", "code"});
    auto nameField = body.find("name");
    if (nameField == body.end() || !nameField->is_string() ||
        nameField->get_ref<const std::string&>().size() > 256)
        throw ApiError(400, "name must be text of at most 256 bytes");
    const std::string name = nameField->get<std::string>();
    const std::string password = PasswordField(body, "password");
    const auto code = JsonText(body, "code", false, 16);

    const auto now = NowMs();
    // Lower-casing makes Admin and ADMIN share one count, so varying the case gains no extra
    // attempts.
    const std::string account = Lower(name), address = call.request.peer;
    if (const int wait = limiter_.WaitSeconds(account, address, now)) return TooManyAttempts(wait);
    auto failed = [&](const char* message, bool codeRequired) {
        limiter_.Failed(account, address, now);
        LogWarning("api", "failed login from " + Sanitize(call.request.peer, 64));
        json out{{"error", message}};
        if (codeRequired) out["code_required"] = true;
        return Json(401, out);
    };

    auto user = store_.GetUserByName(name);
    // An unknown name is still hashed against the dummy, so it takes about as long as a wrong
    // password. The comma operator drops that result: the value is false even if the password
    // happened to match the dummy.
    const bool passwordOk = user ? VerifyPassword(user->passwordHash, password)
                                 : (VerifyPassword(DummyPasswordHash(), password), false);
    if (!passwordOk) return failed("wrong name or password", false);

    if (user->totpEnabled) {
        // Only a caller who gave the right password gets this answer, so it does not show to
        // others that the account has a second factor.
        if (!code || code->empty()) return failed("a one-time code is required", true);
        // MatchTotp yields the time step the code belongs to. UseTotpStep records that step as
        // used, so it may run only after a match, as the order of the test below ensures.
        auto step = MatchTotp(user->totpSecret, *code, now);
        // Used steps are kept in the database: a code is good once on every server.
        if (!step || !store_.UseTotpStep(user->id, *step)) return failed("wrong one-time code", true);
    }

    const std::string token = RandomHex(32);
    Session session;
    // The browser gets the token and the store only its hash, so a row read from the database does
    // not work as a cookie. Authenticate expects the token to be 64 hex digits.
    session.id = Sha256Hex(token);
    session.userId = user->id;
    session.csrf = RandomHex(32);
    session.createdAt = now;
    session.lastSeen = now;
    // A user with the factor on has passed the code check by now. For one without it, the session
    // stays marked as not done until ConfirmTotp.
    session.secondFactorDone = user->totpEnabled;
    store_.CreateSession(session);
    store_.Audit(user->name, "session.login", user->name, DumpJson(json{{"address", call.request.peer}}),
                 now);

    // This only tells the page where to go next; the rule itself is enforced by the restricted
    // flag in Authenticate.
    const bool mustEnrol = requireSecondFactor_ && !user->totpEnabled;
    auto response = Json(200, json{{"name", user->name},
                                   {"role", RoleName(user->role)},
                                   {"csrf", session.csrf},
                                   {"second_factor", user->totpEnabled},
                                   {"must_enrol_second_factor", mustEnrol}});
    response.headers.emplace_back("Set-Cookie", SessionCookie(token, false));
    return response;
}

// Stays open to restricted sessions, because the page needs the CSRF token from here before it can
// send the requests that set up the second factor.
ApiResponse ApiCore::WhoAmI(Call& call)
{
    const auto& c = call.caller;
    json out{{"id", c.user.id},
             {"name", c.user.name},
             {"role", RoleName(c.user.role)},
             {"via", c.viaKey ? "key" : "session"},
             {"second_factor", c.user.totpEnabled},
             {"must_enrol_second_factor", c.restricted},
             {"require_second_factor", requireSecondFactor_.load()}};
    if (!c.viaKey) out["csrf"] = c.csrf;  // the page keeps it in memory only; a reload fetches it here
    return Json(200, out);
}

ApiResponse ApiCore::Logout(Call& call)
{
    // A caller with a key has no session, so nothing is deleted and the answer is the same.
    if (!call.caller.sessionId.empty()) {
        store_.DeleteSession(call.caller.sessionId);
        EndedSessions(call.caller.user.id, call.caller.sessionId);
    }
    auto response = Json(200, json{{"logged_out", true}});
    response.headers.emplace_back("Set-Cookie", SessionCookie("", true));
    return response;
}

// Asks for the current password although the session is valid, so that an open session alone is
// not enough to take over the account. Wrong tries count in the limiter under the same account
// name as logins, so neither way offers extra guesses.
ApiResponse ApiCore::ChangeOwnPassword(Call& call)
{
    if (call.caller.viaKey) throw ApiError(403, "an API key cannot change its user's password");
    const json body = call.Body();
    OnlyKeys(body, {"current_password", "new_password"});
    const std::string current = PasswordField(body, "current_password");
    const std::string next = NewPasswordField(body, "new_password");
    const auto now = NowMs();
    const std::string account = Lower(call.caller.user.name);
    if (const int wait = limiter_.WaitSeconds(account, call.request.peer, now)) return TooManyAttempts(wait);
    // Checked before the new password is hashed, so a refused request costs one hash and not two.
    if (!VerifyPassword(call.caller.user.passwordHash, current)) {
        limiter_.Failed(account, call.request.peer, now);
        throw ApiError(403, "wrong current password");
    }
    User user = call.caller.user;
    user.passwordHash = HashPassword(next);
    // False means that the user is gone, for instance deleted since Authenticate read it.
    if (!store_.UpdateUser(user)) throw ApiError(404, "no such user");
    store_.DeleteUserSessions(user.id, call.caller.sessionId);  // a stolen session ends here
    EndedSessions(user.id, "", call.caller.sessionId);
    AuditChange(call.caller, "user.password", user.name, nullptr);
    return Json(200, json{{"changed", true}});
}

// Stores a fresh secret but leaves the factor off, so a set-up that is never confirmed locks
// nobody out. Calling it again replaces the secret, and a code from the earlier one no longer
// confirms.
ApiResponse ApiCore::BeginTotp(Call& call)
{
    if (call.caller.viaKey) throw ApiError(403, "the second factor is set up from a session");
    User user = call.caller.user;
    if (user.totpEnabled) throw ApiError(409, "the second factor is already on");
    user.totpSecret = NewTotpSecret();
    if (!store_.UpdateUser(user)) throw ApiError(404, "no such user");
    const std::string uri = TotpUri(kIssuer, user.name, user.totpSecret);
    return Json(200, json{{"secret", user.totpSecret}, {"uri", uri}, {"qr_svg", QrSvg(uri)}});
}

// Turns the factor on only after a code shows that the user's authenticator holds the secret.
// Tries are limited like logins.
ApiResponse ApiCore::ConfirmTotp(Call& call)
{
    if (call.caller.viaKey) throw ApiError(403, "the second factor is set up from a session");
    const json body = call.Body();
    OnlyKeys(body, {"code"});
    const std::string code = *JsonText(body, "code", true, 16);
    User user = call.caller.user;
    if (user.totpEnabled) throw ApiError(409, "the second factor is already on");
    if (user.totpSecret.empty()) throw ApiError(409, "start the set-up first");
    const auto now = NowMs();
    const std::string account = Lower(user.name);
    if (const int wait = limiter_.WaitSeconds(account, call.request.peer, now)) return TooManyAttempts(wait);
    auto step = MatchTotp(user.totpSecret, code, now);
    // Recording the step also means that the code used here cannot be used again for a login.
    if (!step || !store_.UseTotpStep(user.id, *step)) {
        limiter_.Failed(account, call.request.peer, now);
        throw ApiError(400, "wrong one-time code");
    }
    user.totpEnabled = true;
    if (!store_.UpdateUser(user)) throw ApiError(404, "no such user");
    // This session was opened without a code. Left unmarked, it would be restricted from its next
    // request on, now that the user has the factor.
    store_.SetSessionSecondFactor(call.caller.sessionId);
    AuditChange(call.caller, "user.second_factor.on", user.name, nullptr);
    return Json(200, json{{"second_factor", true}});
}

ApiResponse ApiCore::DisableTotp(Call& call)
{
    if (call.caller.viaKey) throw ApiError(403, "the second factor is changed from a session");
    const json body = call.Body();
    OnlyKeys(body, {"code"});
    const std::string code = *JsonText(body, "code", true, 16);
    User user = call.caller.user;
    if (!user.totpEnabled) throw ApiError(409, "the second factor is not on");
    // For a session, Authenticate has refreshed this value earlier in the same request.
    if (requireSecondFactor_) throw ApiError(409, "the second factor is required for every user");
    // Like a login: limited per account and address, and a code counts once (not one already used
    // to log in, nor one seen on the way to this request).
    const auto now = NowMs();
    const std::string account = Lower(user.name);
    if (const int wait = limiter_.WaitSeconds(account, call.request.peer, now)) return TooManyAttempts(wait);
    auto step = MatchTotp(user.totpSecret, code, now);
    if (!step || !store_.UseTotpStep(user.id, *step)) {
        limiter_.Failed(account, call.request.peer, now);
        throw ApiError(400, "wrong one-time code");
    }
    user.totpEnabled = false;
    // With the secret gone, turning the factor on again has to start at BeginTotp; ConfirmTotp
    // refuses an empty secret.
    user.totpSecret.clear();
    if (!store_.UpdateUser(user)) throw ApiError(404, "no such user");
    AuditChange(call.caller, "user.second_factor.off", user.name, nullptr);
    return Json(200, json{{"second_factor", false}});
}

// --- Devices ---------------------------------------------------------------------------------

ApiResponse ApiCore::ListDevices(Call& call)
{
    DeviceQuery q = DeviceFilter(&call.query, nullptr);
    if (auto sort = call.query.Text("sort")) {
        static const char* kSorts[] = {"name", "last_seen", "cpu", "memory", "os", "online", "alerts"};
        // The sort name is held to this fixed list before it reaches the store, so an unknown one
        // is the client's error and not a failed query.
        if (std::find_if(std::begin(kSorts), std::end(kSorts), [&](const char* s) { return *sort == s; }) ==
            std::end(kSorts))
            throw ApiError(400, "sort must be one of name, last_seen, cpu, memory, os, online, alerts");
        q.sort = *sort;
    }
    if (auto order = call.query.Text("order")) {
        if (*order != "asc" && *order != "desc") throw ApiError(400, "order must be asc or desc");
        q.descending = *order == "desc";
    }
    // The upper bounds given to Int fit an int, so the narrowing casts lose nothing. Both values
    // go back in the answer with their defaults filled in.
    q.offset = static_cast<int>(call.query.Int("offset", 0, 1000000000).value_or(0));
    q.limit = static_cast<int>(call.query.Int("limit", 1, kMaxPage).value_or(100));
    const DevicePage page = store_.ListDevices(q);
    json devices = json::array();
    for (const auto& d : page.devices) devices.push_back(DeviceJson(d));
    return Json(200,
                json{{"total", page.total}, {"offset", q.offset}, {"limit", q.limit}, {"devices", devices}});
}

ApiResponse ApiCore::GetDevice(Call& call)
{
    // The route's pattern has one {id}, and MatchPath stores one value for each, so ids[0] exists
    // in every handler of such a route.
    auto device = store_.GetDevice(call.ids[0]);
    if (!device) throw ApiError(404, "no such device");
    return Json(200, DeviceJson(*device));
}

ApiResponse ApiCore::DeviceReports(Call& call)
{
    const auto id = CheckedDeviceId(call.ids[0]);
    const std::string kind = call.query.Text("kind", 128).value_or("");
    json reports = json::array();
    for (const auto& r : store_.GetReports(id, kind))
        reports.push_back(
            json{{"kind", r.kind}, {"received_at", r.receivedAt}, {"body", StoredJson(r.body)}});
    return Json(200, json{{"device_id", id}, {"reports", reports}});
}

ApiResponse ApiCore::DeviceUtilization(Call& call)
{
    const auto id = CheckedDeviceId(call.ids[0]);
    constexpr std::int64_t kMaxTime = 32503680000000;  // year 3000
    const auto to = call.query.Int("to", 0, kMaxTime).value_or(NowMs());
    // The default window is the 86400000 ms, or 24 hours, before to, so to must be read first. A
    // request with only to gets the day up to that moment, and max stops a small value from going
    // below zero: to=1000 gives from=0.
    const auto from = call.query.Int("from", 0, kMaxTime).value_or(std::max<std::int64_t>(0, to - 86400000));
    if (from > to) throw ApiError(400, "from must not be after to");
    const int points = static_cast<int>(call.query.Int("points", 1, 2000).value_or(300));
    json out = json::array();
    for (const auto& p : store_.GetSeries(id, from, to, points))
        out.push_back(json{{"at", p.at},
                           {"cpu_average", p.cpuAverage},
                           {"cpu_peak", p.cpuPeak},
                           {"memory_average", p.memoryAverage},
                           {"memory_peak", p.memoryPeak}});
    return Json(200, json{{"device_id", id}, {"from", from}, {"to", to}, {"points", out}});
}

ApiResponse ApiCore::AdmitDevice(Call& call)
{
    const auto id = CheckedDeviceId(call.ids[0]);
    // The hub writes the audit entry of an admission and of a removal.
    if (!devices_.Admit(id, call.caller.actor)) throw ApiError(404, "no such device");
    // Read again so that the answer shows the device as it is after the admission. The second test
    // covers a removal in between.
    auto device = store_.GetDevice(id);
    if (!device) throw ApiError(404, "no such device");
    return Json(200, DeviceJson(*device));
}

ApiResponse ApiCore::ResetDeviceIdentity(Call& call)
{
    const auto id = CheckedDeviceId(call.ids[0]);
    // The hub writes the audit entry.
    if (!devices_.ResetIdentity(id, call.caller.actor)) throw ApiError(404, "no such device");
    // The device is read afresh, so the fingerprints in the answer are those after the reset.
    auto device = store_.GetDevice(id);
    if (!device) throw ApiError(404, "no such device");
    return Json(200, DeviceJson(*device));
}

ApiResponse ApiCore::AdmitDevices(Call& call)
{
    const json body = call.Body();
    OnlyKeys(body, {"ids"});
    const auto ids = *JsonIds(body, "ids", true, kMaxDevicesPerRequest);
    if (ids.empty()) throw ApiError(400, "ids must name at least one device");
    json admitted = json::array(), missing = json::array();
    for (auto id : ids) {
        // Each id stands for itself: with ids [3, 9] and no device 9, device 3 is admitted, 9 is
        // listed as missing and the status is still 200.
        if (store_.GetDevice(id) && devices_.Admit(id, call.caller.actor))
            admitted.push_back(id);
        else
            missing.push_back(id);
    }
    return Json(200, json{{"admitted", admitted}, {"missing", missing}});
}

ApiResponse ApiCore::RemoveDevice(Call& call)
{
    auto device = store_.GetDevice(call.ids[0]);
    if (!device) throw ApiError(404, "no such device");
    // Remove answers false if the device went away after the look-up, so of two removals at once
    // the later gets a 404.
    if (!devices_.Remove(device->id, call.caller.actor)) throw ApiError(404, "no such device");
    return Json(200, json{{"removed", device->id}});
}

// --- Actions ---------------------------------------------------------------------------------

ApiResponse ApiCore::CreateAction(Call& call)
{
    // Everything is checked before anything is created: type, parameters, expiry and then the
    // devices. A refused request therefore leaves no actions behind.
    const json body = call.Body();
    OnlyKeys(body, {"type", "params", "devices", "filter", "expires_in"});
    const std::string type = *JsonText(body, "type", true, 64);
    json params = json::object();
    // Absent and null both count as no parameters and go to Validate as an empty object.
    if (auto it = body.find("params"); it != body.end() && !it->is_null()) {
        if (!it->is_object()) throw ApiError(400, "params must be an object");
        params = *it;
    }
    if (!ActionService::FindType(type)) throw ApiError(400, "unknown action type");
    if (auto problem = actions_.Validate(type, params)) throw ApiError(400, *problem);
    // In seconds, from one minute to 30 days (2592000). An absent value is passed on as 0.
    const auto expires = JsonInt(body, "expires_in", false, 60, 30LL * 86400).value_or(0);

    const bool hasList = body.contains("devices") && !body["devices"].is_null();
    const bool hasFilter = body.contains("filter") && !body["filter"].is_null();
    // Equal flags mean both or neither were given. A null counts as not given, so
    // {"devices":null,"filter":{}} is a filter.
    if (hasList == hasFilter) throw ApiError(400, "give either devices or filter");
    std::vector<std::int64_t> ids;
    if (hasList) {
        ids = *JsonIds(body, "devices", true, kMaxDevicesPerRequest);
        // Unlike AdmitDevices, one unknown id refuses the whole request, so a batch is not started
        // for only part of its list.
        for (auto id : ids)
            if (!store_.GetDevice(id)) throw ApiError(404, "no such device: " + std::to_string(id));
    } else {
        const json& filter = body["filter"];
        if (!filter.is_object()) throw ApiError(400, "filter must be an object");
        // The filter is turned into ids now; a device that comes to match it later is not part of
        // the batch.
        ids = store_.MatchDeviceIds(DeviceFilter(nullptr, &filter));
        if (ids.size() > kMaxDevicesPerRequest) throw ApiError(400, "the filter matches too many devices");
    }
    if (ids.empty()) throw ApiError(400, "no device to act on");

    std::string error;
    const auto created = actions_.Create(ids, type, params, expires, call.caller.actor, error);
    // An empty result is how Create reports failure, with the reason in error if it has one. Past
    // this line created.front() exists.
    if (created.empty()) throw ApiError(400, error.empty() ? "the action was not created" : error);
    json createdIds = json::array();
    for (const auto& a : created) createdIds.push_back(a.id);
    // One entry for the whole batch: the batch is the target, and the detail gives the number of
    // devices rather than naming them.
    AuditChange(call.caller, "action.create", created.front().batch,
                json{{"type", type}, {"devices", created.size()}});
    return Json(201,
                json{{"batch", created.front().batch}, {"count", created.size()}, {"actions", createdIds}});
}

ApiResponse ApiCore::ListActions(Call& call)
{
    ActionQuery q;
    q.deviceId = call.query.Int("device", 1, kMaxId);
    if (auto state = call.query.Text("state", 32)) {
        q.state = ActionStateFromName(*state);
        // An empty state means no filter on state, so an unknown name must be refused instead of
        // listing every action.
        if (!q.state) throw ApiError(400, "unknown action state");
    }
    q.batch = call.query.Text("batch", 128).value_or("");
    q.offset = static_cast<int>(call.query.Int("offset", 0, 1000000000).value_or(0));
    q.limit = static_cast<int>(call.query.Int("limit", 1, kMaxPage).value_or(100));
    std::int64_t total = 0;
    json actions = json::array();
    // The store fills total during this call, so the answer is put together after the loop.
    for (const auto& a : store_.ListActions(q, &total)) actions.push_back(ActionJson(a));
    return Json(200, json{{"total", total}, {"offset", q.offset}, {"limit", q.limit}, {"actions", actions}});
}

ApiResponse ApiCore::GetAction(Call& call)
{
    auto action = store_.GetAction(call.ids[0]);
    if (!action) throw ApiError(404, "no such action");
    return Json(200, ActionJson(*action));
}

ApiResponse ApiCore::CancelAction(Call& call)
{
    auto action = store_.GetAction(call.ids[0]);
    if (!action) throw ApiError(404, "no such action");
    // Cancel decides whether the action can still be stopped; the state read above only serves the
    // message.
    if (!actions_.Cancel(action->id, call.caller.actor))
        throw ApiError(409, std::string("the action is already ") + ActionStateName(action->state));
    AuditChange(call.caller, "action.cancel", std::to_string(action->id), nullptr);
    // Read again for the new state, with the earlier copy as a fallback if the action is gone by
    // now.
    auto now = store_.GetAction(action->id);
    return Json(200, ActionJson(now ? *now : *action));
}

ApiResponse ApiCore::ActionTypes(Call&)
{
    json types = json::array();
    for (const auto& t : ActionService::Types()) {
        json params = json::array();
        for (const char* p : t.params) params.push_back(p);
        // answered tells a client whether to wait for a result: a negative answerType marks an
        // action without one.
        types.push_back(json{
            {"name", t.name}, {"summary", t.summary}, {"params", params}, {"answered", t.answerType >= 0}});
    }
    return Json(200, json{{"types", types}});
}

// --- Alerts ----------------------------------------------------------------------------------

ApiResponse ApiCore::ListAlerts(Call& call)
{
    // open and device stay optional, so the store can tell a filter that was not given from
    // open=false.
    const auto open = call.query.Bool("open");
    const auto device = call.query.Int("device", 1, kMaxId);
    const int offset = static_cast<int>(call.query.Int("offset", 0, 1000000000).value_or(0));
    const int limit = static_cast<int>(call.query.Int("limit", 1, kMaxPage).value_or(100));
    std::int64_t total = 0;
    json alerts = json::array();
    for (const auto& a : store_.ListAlerts(open, device, offset, limit, &total))
        alerts.push_back(AlertJson(a));
    return Json(200, json{{"total", total}, {"offset", offset}, {"limit", limit}, {"alerts", alerts}});
}

namespace {
// Fields of a rule from a body, over the values already in rule.
void ReadRule(const json& body, AlertRule& rule, bool isNew, const WebhookPolicy& policy)
{
    // A field the body leaves out keeps the value in rule, so one function serves both cases:
    // isNew makes name and kind required, and an update may send a single field. A throw can leave
    // rule partly changed, so callers save it only after this returns.
    OnlyKeys(body, {"name", "kind", "threshold", "count", "webhook", "enabled"});
    if (auto name = JsonText(body, "name", isNew, 128)) {
        if (name->empty()) throw ApiError(400, "a rule needs a name");
        rule.name = *name;
    }
    if (auto kind = JsonText(body, "kind", isNew, 32)) {
        auto parsed = RuleKindFromName(*kind);
        if (!parsed) throw ApiError(400, "unknown rule kind");
        rule.kind = *parsed;
    }
    // Has to follow the kind, since the meaning of threshold depends on the new kind if one was
    // sent and on the present one otherwise.
    const bool percent =
        rule.kind == RuleKind::kCpu || rule.kind == RuleKind::kMemory || rule.kind == RuleKind::kDiskFree;
    // Required for a new rule, except for the offline and identity-mismatch kinds. The upper bound
    // is 100 for the percentage kinds and 1e9 for the others.
    if (auto threshold =
            JsonNumber(body, "threshold",
                       isNew && rule.kind != RuleKind::kOffline && rule.kind != RuleKind::kIdentityMismatch,
                       0, percent ? 100 : 1e9))
        rule.threshold = *threshold;
    // Catches a change of kind alone: a rule with threshold 500 switched to kCpu without a new
    // threshold passes the range check above, as there is no value to check, and is refused here.
    if (percent && rule.threshold > 100) throw ApiError(400, "threshold must be a percentage");
    if (auto count = JsonInt(body, "count", false, 1, 100000)) rule.count = static_cast<int>(*count);
    if (auto webhook = JsonText(body, "webhook", false, 2048)) {
        std::string why;
        if (!CheckWebhookUrl(*webhook, policy, why)) throw ApiError(400, "webhook: " + why);
        rule.webhook = *webhook;
    }
    if (auto enabled = JsonBool(body, "enabled", false)) rule.enabled = *enabled;
}
}  // namespace

ApiResponse ApiCore::ListRules(Call& call)
{
    const bool admin = AtLeast(call.caller.user.role, Role::kAdministrator);
    json rules = json::array();
    for (const auto& r : store_.ListRules()) rules.push_back(RuleJson(r, admin));
    return Json(200, json{{"rules", rules}});
}

ApiResponse ApiCore::CreateRule(Call& call)
{
    AlertRule rule;
    // If this throws, nothing has been saved, announced or logged yet.
    ReadRule(call.Body(), rule, true, WebhookPolicyOf(config_));
    rule.id = 0;
    const AlertRule saved = store_.SaveRule(rule);
    // Must follow the save, or the engine would be told of a change the store does not hold yet.
    alerts_.RulesChanged();
    AuditChange(call.caller, "alert_rule.create", std::to_string(saved.id), RuleAuditJson(saved));
    return Json(201, RuleJson(saved, true));
}

ApiResponse ApiCore::UpdateRule(Call& call)
{
    const json body = call.Body();
    auto rule = store_.GetRule(call.ids[0]);
    if (!rule) throw ApiError(404, "no such rule");
    // Kept before ReadRule overwrites it. The audit log shows only the host, so a new path or
    // token on the same host would go unnoticed without the webhook_changed flag.
    const std::string webhookBefore = rule->webhook;
    ReadRule(body, *rule, false, WebhookPolicyOf(config_));
    const AlertRule saved = store_.SaveRule(*rule);
    alerts_.RulesChanged();
    json detail = RuleAuditJson(saved);
    detail["webhook_changed"] = saved.webhook != webhookBefore;
    AuditChange(call.caller, "alert_rule.update", std::to_string(saved.id), detail);
    return Json(200, RuleJson(saved, true));
}

ApiResponse ApiCore::DeleteRule(Call& call)
{
    if (!store_.DeleteRule(call.ids[0])) throw ApiError(404, "no such rule");
    alerts_.RulesChanged();
    AuditChange(call.caller, "alert_rule.delete", std::to_string(call.ids[0]), nullptr);
    return Json(200, json{{"deleted", call.ids[0]}});
}

// --- Audit, users, keys, settings ------------------------------------------------------------

ApiResponse ApiCore::ListAudit(Call& call)
{
    const int offset = static_cast<int>(call.query.Int("offset", 0, 1000000000).value_or(0));
    const int limit = static_cast<int>(call.query.Int("limit", 1, kMaxPage).value_or(100));
    // The route is open to viewers; this flag decides whether they get the webhook's host in the
    // detail.
    const bool admin = AtLeast(call.caller.user.role, Role::kAdministrator);
    std::int64_t total = 0;
    json entries = json::array();
    for (const auto& e : store_.ListAudit(offset, limit, &total))
        entries.push_back(json{{"id", e.id},
                               {"at", e.at},
                               {"actor", e.actor},
                               {"action", e.action},
                               {"target", e.target},
                               {"detail", AuditDetailJson(e, admin)}});
    return Json(200, json{{"total", total}, {"offset", offset}, {"limit", limit}, {"entries", entries}});
}

ApiResponse ApiCore::ListUsers(Call&)
{
    json users = json::array();
    for (const auto& u : store_.ListUsers()) users.push_back(UserJson(u));
    return Json(200, json{{"users", users}});
}

ApiResponse ApiCore::CreateUser(Call& call)
{
    const json body = call.Body();
    OnlyKeys(body, {"name", "password", "role"});
    User user;
    user.name = UserNameField(body);
    user.role = RoleField(body, true, Role::kViewer);
    // Hashed last, so a bad name, role or password length is refused without the cost of a hash.
    user.passwordHash = HashPassword(NewPasswordField(body, "password"));
    user.createdAt = NowMs();
    // The store decides whether the name is free. A separate look-up beforehand would leave a gap
    // in which two requests could both find it unused.
    auto created = store_.CreateUser(user);
    if (!created) throw ApiError(409, "a user of that name exists");
    AuditChange(call.caller, "user.create", created->name, json{{"role", RoleName(created->role)}});
    return Json(201, UserJson(*created));
}

ApiResponse ApiCore::UpdateUser(Call& call)
{
    const json body = call.Body();
    OnlyKeys(body, {"role", "password", "second_factor"});
    // Held from the read to the write, and taken by DeleteUser too. Otherwise two administrators
    // demoted at the same moment on this server could each see a count of 2, and none would be
    // left.
    std::lock_guard<std::mutex> lock(usersMutex_);
    auto user = store_.GetUser(call.ids[0]);
    if (!user) throw ApiError(404, "no such user");
    const Role role = RoleField(body, false, user->role);
    // Collects what really changed, for the audit log, and decides further down whether sessions
    // end. The password itself is not put in.
    json detail = json::object();
    if (role != user->role) {
        // Only a change away from administrator can reduce the count, so the store is asked just
        // then.
        if (user->role == Role::kAdministrator && store_.CountAdministrators() <= 1)
            throw ApiError(409, "the last administrator cannot be demoted");
        detail["role"] = RoleName(role);
        user->role = role;
    }
    if (body.contains("password")) {
        user->passwordHash = HashPassword(NewPasswordField(body, "password"));
        detail["password"] = "changed";
    }
    if (auto secondFactor = JsonBool(body, "second_factor", false)) {
        // Administrators can only turn it off (a lost phone); each user turns it on themselves.
        if (*secondFactor) throw ApiError(400, "only the user can turn the second factor on");
        user->totpEnabled = false;
        user->totpSecret.clear();
        detail["second_factor"] = "off";
    }
    if (!store_.UpdateUser(*user)) throw ApiError(404, "no such user");
    // A reset password or second factor ends the user's other sessions.
    if (detail.contains("password") || detail.contains("second_factor")) {
        // The exception matters when administrators change their own account: they stay logged in
        // here. For another user the caller's id matches none of the sessions, so all of them end.
        store_.DeleteUserSessions(user->id, call.caller.sessionId);
        EndedSessions(user->id, "", call.caller.sessionId);
    }
    AuditChange(call.caller, "user.update", user->name, detail);
    return Json(200, UserJson(*user));
}

ApiResponse ApiCore::DeleteUser(Call& call)
{
    std::lock_guard<std::mutex> lock(usersMutex_);
    auto user = store_.GetUser(call.ids[0]);
    if (!user) throw ApiError(404, "no such user");
    if (user->role == Role::kAdministrator && store_.CountAdministrators() <= 1)
        throw ApiError(409, "the last administrator cannot be removed");
    if (!store_.DeleteUser(user->id)) throw ApiError(404, "no such user");
    // With both ids empty, all of the user's sessions are reported as ended, with no exception.
    EndedSessions(user->id, "", "");
    AuditChange(call.caller, "user.delete", user->name, nullptr);
    return Json(200, json{{"deleted", user->id}});
}

ApiResponse ApiCore::ListKeys(Call& call)
{
    const bool admin = AtLeast(call.caller.user.role, Role::kAdministrator);
    // Starts as the caller's own id. For an administrator it is replaced by the query's user and
    // becomes empty when none is given, which asks for the keys of all users. Others are refused
    // if they send user at all, even with their own id.
    std::optional<std::int64_t> userId = call.caller.user.id;
    if (admin)
        userId = call.query.Int("user", 1, kMaxId);
    else if (call.query.Find("user"))
        throw ApiError(403, "only administrators list the keys of others");
    std::unordered_map<std::int64_t, std::string> names;
    for (const auto& u : store_.ListUsers()) names[u.id] = u.name;
    json keys = json::array();
    // A key whose user is not in the list gets an empty name, because operator[] adds a blank
    // entry.
    for (const auto& k : store_.ListApiKeys(userId)) keys.push_back(KeyJson(k, names[k.userId]));
    return Json(200, json{{"keys", keys}});
}

ApiResponse ApiCore::CreateKey(Call& call)
{
    const json body = call.Body();
    OnlyKeys(body, {"name", "user_id"});
    const std::string name = *JsonText(body, "name", true, 64);
    if (name.empty()) throw ApiError(400, "a key needs a name");
    // Without user_id the key is for the caller. Naming oneself is also allowed, so the role
    // counts only for a different user.
    const auto userId = JsonInt(body, "user_id", false, 1, kMaxId).value_or(call.caller.user.id);
    if (userId != call.caller.user.id && !AtLeast(call.caller.user.role, Role::kAdministrator))
        throw ApiError(403, "only administrators make keys for others");
    auto owner = store_.GetUser(userId);
    if (!owner) throw ApiError(404, "no such user");

    const std::string secret = "hxk_" + RandomHex(32);
    ApiKey key;
    key.name = name;
    key.userId = owner->id;
    // The first 12 characters are hxk_ and 8 random digits: enough to tell keys apart in a list,
    // far too little to use one. Together with the hash this is all that is stored of the secret.
    key.prefix = secret.substr(0, 12);
    key.hash = Sha256Hex(secret);
    key.createdAt = NowMs();
    const ApiKey saved = store_.CreateApiKey(key);
    AuditChange(call.caller, "api_key.create", std::to_string(saved.id),
                json{{"name", saved.name}, {"user", owner->name}, {"prefix", saved.prefix}});
    json out = KeyJson(saved, owner->name);
    out["key"] = secret;  // the only time it is shown
    return Json(201, out);
}

ApiResponse ApiCore::RevokeKey(Call& call)
{
    const bool admin = AtLeast(call.caller.user.role, Role::kAdministrator);
    std::optional<ApiKey> key;
    // Others than administrators search only their own keys, so a foreign id gives the same 404 as
    // one that does not exist.
    for (const auto& k :
         store_.ListApiKeys(admin ? std::nullopt : std::optional<std::int64_t>(call.caller.user.id)))
        if (k.id == call.ids[0]) key = k;
    if (!key) throw ApiError(404, "no such key");
    // A revoked key stays in the store with its time, so a second revocation is a conflict and
    // does not overwrite the first time.
    if (key->revokedAt != 0) throw ApiError(409, "the key is already revoked");
    if (!store_.RevokeApiKey(key->id, NowMs())) throw ApiError(404, "no such key");
    AuditChange(call.caller, "api_key.revoke", std::to_string(key->id), json{{"name", key->name}});
    return Json(200, json{{"revoked", key->id}});
}

ApiResponse ApiCore::GetSettings(Call&)
{
    return Json(200, json{{"require_second_factor", requireSecondFactor_.load()}});
}

ApiResponse ApiCore::PutSettings(Call& call)
{
    const json body = call.Body();
    OnlyKeys(body, {"require_second_factor"});
    if (auto require = JsonBool(body, "require_second_factor", false)) {
        // Stored before the copy in memory changes: if the store throws, both keep the old value.
        // Other servers pick it up when Authenticate reads the setting.
        store_.SetSetting("require_second_factor", *require ? "true" : "false");
        requireSecondFactor_ = *require;
    }
    // OnlyKeys has limited the body to the known setting, so it can be logged whole. An empty
    // object is accepted and changes nothing, but is still logged.
    AuditChange(call.caller, "settings.update", "", body);
    return Json(200, json{{"require_second_factor", requireSecondFactor_.load()}});
}

// The live socket is taken over by the HTTP layer before routing; a request that arrives here did
// not ask for the upgrade.
ApiResponse ApiCore::Live(Call&)
{
    auto response = Error(426, "this address takes a WebSocket upgrade");
    // A 426 answer has to name the wanted protocol in an Upgrade header.
    response.headers.emplace_back("Upgrade", "websocket");
    return response;
}

}  // namespace console
