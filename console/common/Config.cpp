/*
 * Reads console.conf into a Config and writes a Config back as text, both driven by one table of
 * settings. Each entry joins a key to a getter and a setter for one field, and the setter also
 * judges the value. LoadFile finds the entry for each line and stops at the first error; Text,
 * Keys and Value walk the same table. A new setting therefore needs only its field in Config and
 * an entry in the table.
 */
#include "console/Config.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "console/Log.h"

namespace console {
namespace {

// One line of the configuration, with its type hidden behind two functions that speak text. The
// setter returns false for a value it refuses and then leaves the Config as it was; what the
// getter returns should be acceptable to the setter, or a written file could not be loaded again.
// The key and comment are plain pointers, so they have to be literals or other text that lives as
// long as the table.
struct Setting {
    const char* key;
    const char* comment;
    std::function<std::string(const Config&)> get;
    std::function<bool(Config&, const std::string&)> set;
};

// Reads a whole decimal number and checks it against both limits, which are themselves allowed. A
// false return can still have changed out: 70000 against a limit of 65535 is stored and then
// refused, so callers use out only after true.
bool ParseInt(const std::string& text, std::int64_t min, std::int64_t max, std::int64_t& out)
{
    if (text.empty()) return false;
    std::size_t used = 0;
    // stoll throws both for text that does not start with a number and for one too large for 64
    // bits; either is simply a bad value here.
    try {
        out = std::stoll(text, &used, 10);
    } catch (...) {
        return false;
    }
    // stoll stops at the first character that is no digit, so the length it used must be the whole
    // text: "12x" uses 2 of 3 characters and is refused. Base 10 makes "010" ten, not eight.
    return used == text.size() && out >= min && out <= max;
}

// Works for a field of any integer type, named by a pointer to member, so one pair of functions
// serves every Config. The limits must fit in T, because the setter's cast does not check for it.
template <typename T>
Setting IntSetting(const char* key, const char* comment, T Config::*field, std::int64_t min, std::int64_t max)
{
    return {key, comment, [field](const Config& c) { return std::to_string(c.*field); },
            [field, min, max](Config& c, const std::string& v) {
                // Parsed into a local first, so that a refused value never reaches the field.
                std::int64_t n = 0;
                if (!ParseInt(v, min, max, n)) return false;
                c.*field = static_cast<T>(n);
                return true;
            }};
}

// Without a valid function any text is accepted, the empty one included. With one, the text is
// stored exactly as given once it passes, so a check may judge a value but cannot tidy it.
Setting TextSetting(const char* key, const char* comment, std::string Config::*field,
                    std::function<bool(const std::string&)> valid = nullptr)
{
    return {key, comment, [field](const Config& c) { return c.*field; },
            [field, valid](Config& c, const std::string& v) {
                if (valid && !valid(v)) return false;
                c.*field = v;
                return true;
            }};
}

// Only the exact words yes and no are taken; "Yes", "true" and "1" are errors, so a mistyped
// switch stops the load and does not silently count as no.
Setting YesNoSetting(const char* key, const char* comment, bool Config::*field)
{
    return {key, comment, [field](const Config& c) { return std::string(c.*field ? "yes" : "no"); },
            [field](Config& c, const std::string& v) {
                if (v != "yes" && v != "no") return false;
                c.*field = v == "yes";
                return true;
            }};
}

// A comma-separated list of IPv4 or IPv6 addresses (empty: none).
bool ValidAddressList(const std::string& text)
{
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        // For an item of spaces only, the search finds nothing and the erase empties it; the next
        // line then adds 1 to npos, which wraps to 0, and erases nothing from the empty text.
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        unsigned char buffer[sizeof(in6_addr)];
        if (inet_pton(AF_INET, item.c_str(), buffer) != 1 && inet_pton(AF_INET6, item.c_str(), buffer) != 1)
            return false;
    }
    return true;
}

// The table behind all loading and writing. Its order is the order of the settings in the written
// file and in Keys. The limits given here are the only ones this file applies, and each setting is
// judged alone: nothing compares one with another.
const std::vector<Setting>& Settings()
{
    // Built at the first call and then kept; the language makes that first construction happen
    // once even when several threads arrive together.
    static const std::vector<Setting> settings = {
        TextSetting("agent_address",
                    "Address the agent listener binds (0.0.0.0: every IPv4 address; :: for IPv6)",
                    &Config::agentAddress),
        IntSetting(
            "agent_port",
            "Port of the agent listener (the agent always connects to 8181; 0: any free port, logged as "
            "'agents: listening on ADDRESS:PORT')",
            &Config::agentPort, 0, 65535),
        TextSetting("http_address", "Address the HTTPS API and page bind", &Config::httpAddress),
        IntSetting(
            "http_port",
            "Port of the HTTPS API and page (0: any free port, logged as 'api: listening on ADDRESS:PORT')",
            &Config::httpPort, 0, 65535),
        TextSetting("ca_cert",
                    "Certificate authority the agents trust (give this file to the installer as SERVERCA)",
                    &Config::caCert),
        TextSetting("server_cert", "Server certificate (PEM), issued by ca_cert", &Config::serverCert),
        TextSetting("server_key", "Private key of the server certificate (PEM, readable by the server only)",
                    &Config::serverKey),
        TextSetting("database",
                    "Storage: sqlite:FILE (relative to this folder) or postgres:CONNECTION STRING",
                    &Config::database),
        TextSetting("admission",
                    "approve: a machine name seen for the first time waits until an administrator admits it; "
                    "open: every name is admitted",
                    &Config::admission, [](const std::string& v) { return v == "approve" || v == "open"; }),
        TextSetting(
            "unproven_devices",
            "Agents that present no key of their own: refuse: their connections are refused; pending: "
            "they can be admitted by hand and are marked unproven, but a name whose key is pinned "
            "refuses them; allow: the same (a pinned key still wins)",
            &Config::unprovenDevices,
            [](const std::string& v) { return v == "refuse" || v == "pending" || v == "allow"; }),
        IntSetting("code_page",
                   "ANSI code page of the agents' packets (1252: Western European; 28591: ISO-8859-1)",
                   &Config::codePage, 1, 65535),
        IntSetting("handshake_timeout_seconds",
                   "An agent connection that completes no TLS handshake in this time is closed",
                   &Config::handshakeTimeoutSeconds, 1, 3600),
        IntSetting("idle_timeout_seconds",
                   "An agent connection that sends no complete packet in this time is closed (agents send a "
                   "heartbeat "
                   "every 60 s)",
                   &Config::idleTimeoutSeconds, 5, 86400),
        IntSetting("offline_after_seconds", "A device with no packet for this long is offline",
                   &Config::offlineAfterSeconds, 5, 86400),
        IntSetting("max_packet_bytes", "Largest packet an agent may send; a longer one closes the connection",
                   &Config::maxPacketBytes, 1024, 64 * 1024 * 1024),
        IntSetting("bad_packets_to_close", "Unreadable packets in a row that close an agent connection",
                   &Config::badPacketsToClose, 1, 1000),
        IntSetting("max_agents", "Most agent connections held at once; more are refused", &Config::maxAgents,
                   1, 10000000),
        IntSetting("storage_threads",
                   "Threads that store what the agents send (apart from the network threads)",
                   &Config::storageThreads, 1, 64),
        IntSetting("agent_queue_packets",
                   "Packets of one agent connection that may wait to be stored; more are dropped and counted",
                   &Config::agentQueuePackets, 1, 100000),
        IntSetting("device_queue_packets",
                   "Packets of all agent connections together that may wait to be stored; more are dropped",
                   &Config::deviceQueuePackets, 1, 100000000),
        IntSetting("agent_queue_megabytes",
                   "Size of the packets of one agent connection that may wait to be stored",
                   &Config::agentQueueMegabytes, 1, 4096),
        IntSetting("device_queue_megabytes",
                   "Size of the packets of all agent connections together that may wait to be stored",
                   &Config::deviceQueueMegabytes, 1, 65536),
        IntSetting(
            "pending_names_per_minute",
            "New machine names (waiting for admission) accepted per address and minute; more are refused",
            &Config::pendingNamesPerMinute, 1, 100000),
        IntSetting(
            "max_pending_devices",
            "Devices waiting for admission at most; a further new name is refused until some are admitted "
            "or removed",
            &Config::maxPendingDevices, 1, 10000000),
        IntSetting("max_agent_connections_per_address",
                   "Most agent connections from one client address (behind a trusted proxy: the address its "
                   "PROXY header names; the proxy's own address is not limited); raise it for sites behind "
                   "one NAT address. 0: no limit",
                   &Config::maxAgentConnectionsPerAddress, 0, 10000000),
        IntSetting(
            "max_http_connections",
            "Most HTTPS connections held at once; when full, the oldest idle one is closed for a new one",
            &Config::maxHttpConnections, 1, 100000),
        IntSetting(
            "max_http_connections_per_address",
            "Most HTTPS connections from one client address (as for agents); when full, that address's "
            "oldest idle connection is closed for a new one. 0: no limit",
            &Config::maxHttpConnectionsPerAddress, 0, 100000),
        IntSetting(
            "http_header_timeout_seconds",
            "Time an HTTPS connection has for its TLS handshake, for its first request to start, and for "
            "the header of each request once it started",
            &Config::httpHeaderTimeoutSeconds, 1, 300),
        IntSetting("descriptor_reserve",
                   "File descriptors kept free for the database, the log and webhook calls; agent and HTTPS "
                   "connections share the rest of the process limit (ulimit -n)",
                   &Config::descriptorReserve, 0, 1000000),
        IntSetting("action_expiry_hours",
                   "Default time an action waits for an offline device before it expires",
                   &Config::actionExpiryHours, 1, 24 * 365),
        IntSetting("action_answer_timeout_seconds",
                   "Time a sent action waits for its answer before it times out",
                   &Config::actionAnswerTimeoutSeconds, 5, 7 * 86400),
        IntSetting("raw_sample_days", "Utilization samples are kept as they came for this many days",
                   &Config::rawSampleDays, 1, 3650),
        IntSetting("hourly_sample_days", "Hourly averages of utilization are kept for this many days",
                   &Config::hourlySampleDays, 1, 36500),
        IntSetting("session_idle_minutes", "A login session ends after this many idle minutes",
                   &Config::sessionIdleMinutes, 1, 7 * 24 * 60),
        IntSetting("session_max_hours",
                   "A login session ends this many hours after the login, even when busy",
                   &Config::sessionMaxHours, 1, 24 * 30),
        IntSetting("login_attempts_per_minute",
                   "Failed logins allowed per minute for one account from one address; then that address "
                   "waits a minute for that account",
                   &Config::loginAttemptsPerMinute, 1, 1000),
        IntSetting("login_account_attempts_per_minute",
                   "Failed logins per minute for one account from all addresses together (and from one "
                   "address for all accounts) before each further attempt waits a growing delay, 1 s "
                   "doubling up to 60 s; no address is locked out by the failures of another",
                   &Config::loginAccountAttemptsPerMinute, 1, 100000),
        IntSetting("password_hash_threads",
                   "Threads that check and hash passwords (each check takes 64 MiB for a moment), apart "
                   "from those that answer other requests",
                   &Config::passwordHashThreads, 1, 64),
        IntSetting("password_hash_queue",
                   "Logins and password changes waiting for a hashing thread; more are answered 503 at once",
                   &Config::passwordHashQueue, 1, 100000),
        IntSetting("webhook_timeout_seconds", "Time a webhook call may take", &Config::webhookTimeoutSeconds,
                   1, 300),
        IntSetting("webhook_retries", "Further attempts of a failed webhook call", &Config::webhookRetries, 0,
                   20),
        YesNoSetting("webhook_allow_private",
                     "yes: webhooks may call private addresses (10/8, 172.16/12, 192.168/16, 100.64/10, "
                     "fc00::/7: receivers on your own network); no: only public ones. Loopback, link-local, "
                     "multicast and unspecified addresses are never called",
                     &Config::webhookAllowPrivate),
        IntSetting("threads", "Network threads (0: one per processor core)", &Config::threads, 0, 256),
        TextSetting("server_id", "Name of this server among several (empty: the host name)",
                    &Config::serverId),
        TextSetting(
            "trusted_proxies",
            "Balancers (IP addresses, comma-separated) that send the PROXY protocol v2 header ahead of "
            "each connection (HAProxy: send-proxy-v2); a connection from one of them must start with it. "
            "From any other address no header is believed. Empty: none",
            &Config::trustedProxies, ValidAddressList),
        TextSetting(
            "metrics_address",
            "Address of a plain-HTTP port that serves only GET /metrics without authentication, for a "
            "Prometheus on this host (127.0.0.1 or ::1); empty: none (/metrics on the HTTPS port takes "
            "an API key of the metrics role)",
            &Config::metricsAddress),
        IntSetting("metrics_port",
                   "Port of metrics_address (0: any free port, logged as 'metrics: listening on "
                   "ADDRESS:PORT')",
                   &Config::metricsPort, 0, 65535),
        YesNoSetting(
            "metrics_allow_remote",
            "yes: metrics_address may be an address other than loopback (anyone who reaches it reads "
            "the metrics); no: such an address is refused at start",
            &Config::metricsAllowRemote),
        TextSetting("log_level", "Least level written to the log: error, warning, info or debug",
                    &Config::logLevel, [](const std::string& v) { return LogLevelFromName(v).has_value(); }),
        TextSetting("log_format",
                    "text: one readable line per event; json: one JSON object per line (time, level, "
                    "component, message) for log collectors",
                    &Config::logFormat,
                    [](const std::string& v) { return LogFormatFromName(v).has_value(); }),
    };
    return settings;
}

// Strips spaces and tabs at both ends, and the carriage return that getline leaves on each line of
// a file with Windows line ends. Spaces inside the text stay.
std::string Trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r");
    // Text of blanks only must end here: both searches would give npos, and substr would throw for
    // that start.
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

// With the folder /data, "server.crt" becomes /data/server.crt and "/etc/server.crt" stays as it
// is. The path is only put together, so the file need not exist.
std::string Config::PathOf(const std::string& file) const
{
    if (!file.empty() && file[0] == '/') return file;
    return folder + "/" + file;
}

std::optional<Config> Config::Load(const std::string& folder, std::string& error)
{
    const std::string path = folder + "/console.conf";
    // Tested ahead of LoadFile only for the better message: the usual cause is a wrong folder, and
    // the error says so. LoadFile still checks for itself that the file opens.
    if (access(path.c_str(), R_OK) != 0) {
        error = "cannot read " + path + " (is " + folder + " a data folder made by 'halvex-console init'?)";
        return std::nullopt;
    }
    return LoadFile(path, folder, error);
}

// Takes the path and the folder separately, so the file may lie elsewhere while relative names in
// it still resolve against the folder. On failure the caller gets nullopt and an error with the
// file and line, never a half-filled Config.
std::optional<Config> Config::LoadFile(const std::string& path, const std::string& folder, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    // Settings that the file does not mention keep what a new Config starts with. The folder is no
    // setting and has to be set here, as PathOf depends on it.
    Config config;
    config.folder = folder;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = Trim(line);
        // Only a whole line can be a comment. In "http_port = 8443 # page" the rest belongs to the
        // value, which is then refused as a number; a text setting without a check would keep it.
        if (line.empty() || line[0] == '#') continue;
        // The first equals sign divides the line, so a value may contain more of them: "database =
        // postgres:host=db user=console" gives the key "database" and the value "postgres:host=db
        // user=console".
        const auto eq = line.find('=');
        const std::string where = path + ":" + std::to_string(number);
        if (eq == std::string::npos) {
            error = where + ": expected 'key = value'";
            return std::nullopt;
        }
        const std::string key = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        bool known = false;
        // Nothing remembers which keys were already seen, so when a key stands in the file twice,
        // both values must be valid and the later one wins.
        for (const auto& s : Settings()) {
            if (key != s.key) continue;
            known = true;
            if (!s.set(config, value)) {
                error = where + ": bad value for " + key + ": '" + value + "'";
                return std::nullopt;
            }
        }
        // A misspelt key is an error and not skipped, since otherwise the setting meant would
        // quietly stay at its default.
        if (!known) {
            error = where + ": unknown setting '" + key + "'";
            return std::nullopt;
        }
    }
    return config;
}

// Writes a file that LoadFile can read back, with each explanation above its setting. A setting's
// comment must stay on one line: only its start gets the number sign, and a second line would be
// read as a setting.
std::string Config::Text() const
{
    std::ostringstream out;
    out << "# halvex-console configuration. Every setting is listed; a missing one takes its default.\n";
    for (const auto& s : Settings()) {
        out << "\n# " << s.comment << "\n" << s.key << " = " << s.get(*this) << "\n";
    }
    return out.str();
}

// In table order. Together with Value it lets a caller go through two Configs setting by setting
// without knowing the fields.
std::vector<std::string> Config::Keys()
{
    std::vector<std::string> keys;
    for (const auto& s : Settings()) keys.emplace_back(s.key);
    return keys;
}

// Gives the value as it would stand in the file, so a number comes as digits and a switch as yes
// or no. An unknown key gives an empty text, the same as a text setting that is empty; Keys tells
// the two apart.
std::string Config::Value(const std::string& key) const
{
    for (const auto& s : Settings())
        if (key == s.key) return s.get(*this);
    return {};
}

}  // namespace console
