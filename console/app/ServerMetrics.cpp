// What the server object adds to /metrics, read from its parts when a scrape asks (nothing here
// runs on the packet path), and the ready check.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "Server.h"
#include "console/Metrics.h"
#include "console/Wire.h"

namespace console {

namespace {

// The notAfter (seconds since 1970) of the first certificate in a PEM file; false when it cannot
// be read. Parsing PEM costs more than the rest of a scrape, so each file's figure is kept until
// the file changes (a renewed certificate is seen at the next scrape).
bool NotAfterOf(const std::string& path, std::int64_t& notAfter)
{
    // The stamp a file was last read under (modification time to the nanosecond, size and inode)
    // and what came of reading it. The size starts at -1, which no real file has, so a fresh entry
    // cannot match and the first call for a path parses the file.
    struct Known {
        timespec mtime{};
        off_t size = -1;
        ino_t inode = 0;
        bool ok = false;
        std::int64_t notAfter = 0;
    };
    // Shared by all scrapes for the life of the process. The lock stays held through the parsing
    // too, so a second scrape arriving meanwhile waits and then finds the kept figure.
    static std::mutex mutex;
    static std::map<std::string, Known> known;
    struct stat st {};
    // Asked on each call, before the kept figures are looked at: a certificate file that was
    // deleted gives false and not its old date.
    if (::stat(path.c_str(), &st) != 0) return false;
    std::lock_guard<std::mutex> lock(mutex);
    Known& k = known[path];
    // All parts of the stamp must match. A new file renamed over the path has another inode, so it
    // is noticed even with the same size and time.
    if (k.size == st.st_size && k.inode == st.st_ino && k.mtime.tv_sec == st.st_mtim.tv_sec &&
        k.mtime.tv_nsec == st.st_mtim.tv_nsec) {
        notAfter = k.notAfter;
        return k.ok;
    }
    // The new stamp is stored and ok cleared before the file is opened, so a failure is kept like
    // a success: a file without a PEM certificate is not parsed again until its stamp changes.
    k.mtime = st.st_mtim;
    k.size = st.st_size;
    k.inode = st.st_ino;
    k.ok = false;
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return false;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!cert) return false;
    std::tm tm{};
    // The conversion comes before X509_free because X509_get0_notAfter only lends a pointer into
    // the certificate. The result is in UTC, hence timegm below; mktime would shift it by the
    // server's time zone.
    k.ok = ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1;
    X509_free(cert);
    if (k.ok) k.notAfter = static_cast<std::int64_t>(timegm(&tm));
    notAfter = k.notAfter;
    return k.ok;
}

// A packet type's name, or its number for one the agent does not define (each series stays apart).
std::string PacketLabel(int type)
{
    // kPacketTypes itself is a valid slot of the counters: MetricsText loops up to and including
    // it, and this line labels it.
    if (type >= ProcessMetrics::kPacketTypes) return "other";
    const std::string name = PacketTypeName(type);
    // If PacketTypeName gave UNKNOWN for 57, the label would be "57". Two such types under one
    // label would be duplicate series in the same scrape.
    return name == "UNKNOWN" ? std::to_string(type) : name;
}

// For a family of one unlabelled sample whose value can fall as well as rise. Families with labels
// call Family once and add their samples themselves.
void Gauge(Exposition& out, const char* name, const char* help, double value)
{
    out.Family(name, help, "gauge");
    out.Sample(name, value);
}

// For figures that only grow while the process runs: Prometheus takes a drop in a counter for a
// restart, so a value that can go down belongs in Gauge.
void Total(Exposition& out, const char* name, const char* help, double value)
{
    out.Family(name, help, "counter");
    out.Sample(name, value);
}

}  // namespace

// Builds the whole text in a local Exposition. The counters are loaded one after another while the
// server goes on working, so related figures can differ by the events between two loads; the text
// is not one snapshot.
std::string Server::MetricsText()
{
    Exposition out;
    auto& m = Metrics();
    const auto listener = listener_.Stats();
    const auto& hub = hub_.Stats();

    Gauge(out, "halvex_agents_connected", "Agents online on this server (devices with an open session)",
          static_cast<double>(hub_.OnlineCount()));
    Gauge(out, "halvex_agent_sessions", "Open agent TLS sessions, online or not yet identified",
          static_cast<double>(listener_.OpenSessions()));
    Total(out, "halvex_agent_connections_accepted_total", "Agent connections accepted",
          static_cast<double>(listener->accepted.load()));
    Total(out, "halvex_agent_connections_refused_total", "Agent connections refused (limits)",
          static_cast<double>(listener->refused.load()));
    Total(out, "halvex_agent_handshakes_total", "Agent TLS handshakes completed",
          static_cast<double>(m.handshakes.Value()));
    Total(out, "halvex_agent_handshake_failures_total", "Agent TLS handshakes that failed",
          static_cast<double>(listener->handshakeFailed.load()));
    Total(out, "halvex_agent_timeouts_total", "Agent sessions closed by a handshake or idle timeout",
          static_cast<double>(listener->timedOut.load()));

    out.Family("halvex_agent_packets_total", "Packets received from agents, by packet type", "counter");
    // The bound is inclusive, for the extra slot that PacketLabel calls "other". Types with a
    // count of 0 are left out, so a series first appears once its type has been received.
    for (int type = 0; type <= ProcessMetrics::kPacketTypes; ++type) {
        const auto n = m.packetsByType[static_cast<std::size_t>(type)].Value();
        if (n == 0) continue;
        out.Sample("halvex_agent_packets_total", {{"type", PacketLabel(type)}}, static_cast<double>(n));
    }
    // The listener and the hub each keep a count of their own, and the series is their sum: 3 and
    // 2 are shown as 5.
    Total(out, "halvex_agent_bad_packets_total", "Agent packets that could not be framed, parsed or handled",
          static_cast<double>(listener->badPackets.load() + hub.badPackets.load()));
    Total(out, "halvex_agent_packets_shed_total",
          "Agent packets dropped because a connection's or the server's queue for the database was full",
          static_cast<double>(hub.shed.load()));
    Total(out, "halvex_storage_errors_total", "Device packets whose storing failed",
          static_cast<double>(hub.storageErrors.load()));

    // Unlike the packet types, a state with a count of 0 is written too, so its series exists
    // before the first action enters it.
    out.Family("halvex_actions_total", "Actions moved into each state by this server", "counter");
    for (int state = 0; state < ProcessMetrics::kActionStates; ++state)
        out.Sample("halvex_actions_total", {{"state", ActionStateName(static_cast<ActionState>(state))}},
                   static_cast<double>(m.actionsEntered[static_cast<std::size_t>(state)].Value()));
    out.Histo("halvex_action_answer_seconds", "Time from sending an action to the agent's answer",
              m.actionAnswerSeconds.Take());

    Gauge(out, "halvex_storage_queue_jobs", "Device and periodic jobs waiting for the database",
          static_cast<double>(storage_.Queued()));
    out.Histo("halvex_storage_job_seconds",
              "Time of each job on the storage threads (a device's packet stored, a periodic job): "
              "mostly database statements",
              m.storageJobSeconds.Take());
    // The family is opened once and both histograms follow under it, told apart by their label;
    // the text format allows one HELP and one TYPE line per name.
    out.Family("halvex_database_call_seconds",
               "Time of each call of the store on its database connection (its statements, without the wait "
               "for the connection), by connection",
               "histogram");
    out.HistoSamples("halvex_database_call_seconds", m.databaseReadSeconds.Take(), {{"connection", "read"}});
    out.HistoSamples("halvex_database_call_seconds", m.databaseWriteSeconds.Take(),
                     {{"connection", "write"}});

    // Taken once, so that all outcomes below come from the same reading.
    const auto hooks = alerts_.Webhooks();
    out.Family("halvex_webhook_calls_total", "Webhook deliveries by outcome", "counter");
    out.Sample("halvex_webhook_calls_total", {{"outcome", "attempted"}}, static_cast<double>(hooks.attempts));
    out.Sample("halvex_webhook_calls_total", {{"outcome", "delivered"}},
               static_cast<double>(hooks.delivered));
    out.Sample("halvex_webhook_calls_total", {{"outcome", "failed"}}, static_cast<double>(hooks.failed));
    out.Sample("halvex_webhook_calls_total", {{"outcome", "refused"}}, static_cast<double>(hooks.refused));
    out.Sample("halvex_webhook_calls_total", {{"outcome", "dropped"}}, static_cast<double>(hooks.dropped));

    const auto http = api_.Connections();
    Gauge(out, "halvex_http_connections", "Open HTTPS connections", static_cast<double>(http.open));
    Gauge(out, "halvex_live_sockets", "Open live sockets of the page",
          static_cast<double>(api_.LiveSockets()));
    Total(out, "halvex_http_connections_refused_total", "HTTPS connections refused (limits)",
          static_cast<double>(http.refused));

    out.Family("halvex_certificate_expiry_seconds",
               "Seconds until the certificate's notAfter (negative: expired)", "gauge");
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::int64_t notAfter = 0;
    // A certificate that cannot be read gets no sample at all, since 0 would read as expiring now;
    // the other one is still reported. With notAfter 3600 s ahead of now the value is 3600, and an
    // hour after expiry it is -3600.
    if (NotAfterOf(config_.PathOf(config_.serverCert), notAfter))
        out.Sample("halvex_certificate_expiry_seconds", {{"certificate", "server"}},
                   static_cast<double>(notAfter - now));
    if (NotAfterOf(config_.PathOf(config_.caCert), notAfter))
        out.Sample("halvex_certificate_expiry_seconds", {{"certificate", "ca"}},
                   static_cast<double>(notAfter - now));

    // One reading serves the three families. Each family loops over the jobs again because the
    // format wants all samples of a name together.
    const auto jobs = scheduler_.Stats();
    out.Family("halvex_scheduler_runs_total", "Runs of each periodic job", "counter");
    for (const auto& job : jobs)
        out.Sample("halvex_scheduler_runs_total", {{"task", job.name}}, static_cast<double>(job.runs));
    out.Family("halvex_scheduler_failures_total", "Runs of each periodic job that failed", "counter");
    for (const auto& job : jobs)
        out.Sample("halvex_scheduler_failures_total", {{"task", job.name}},
                   static_cast<double>(job.failures));
    out.Family("halvex_scheduler_skipped_total",
               "Runs of each periodic job skipped while the previous one ran", "counter");
    for (const auto& job : jobs)
        out.Sample("halvex_scheduler_skipped_total", {{"task", job.name}}, static_cast<double>(job.skipped));
    return out.Take();
}

// Ready: the database answers a trivial query within 2 s, and both ports accept. The schema's
// migrations are done before the server listens at all, so a server that answers has them.
std::vector<ApiServer::HealthCheck> Server::ReadyChecks()
{
    std::vector<ApiServer::HealthCheck> checks;
    ApiServer::HealthCheck database{"database", false, ""};
    // The setting's value is ignored: only an exception or a late answer fails the check. The
    // query runs on BoundedCheck's thread, so a hanging database holds this API worker for 2 s at
    // most, and the reason lands in detail.
    database.ok = databaseCheck_.Run([this] { store_->GetSetting("require_second_factor", ""); },
                                     std::chrono::seconds(2), database.detail);
    checks.push_back(std::move(database));
    ApiServer::HealthCheck listeners{"listeners", false, ""};
    // The ports alone are not enough: serving_ turns false in the first phase of Stop, so a server
    // that is shutting down reports itself not ready while it still answers.
    listeners.ok = serving_ && listener_.Port() != 0 && api_.Port() != 0;
    if (!listeners.ok) listeners.detail = "not accepting connections";
    checks.push_back(std::move(listeners));
    return checks;
}

}  // namespace console
