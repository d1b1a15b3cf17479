// The PostgreSQL engine, for several servers on one database: a session for the store's writes
// (under its mutex) and two for reads (statements prepared once per session), and one session of
// the server's own, run by the store's own thread, that holds its advisory lock, listens for other
// servers' notices and sends this server's in batches. The kernel closes a killed server's socket
// and PostgreSQL then releases its lock, so the others learn at once that it is gone.
//
// A lost session is opened again on its next use, at most once per pause (growing from half a
// second to kMaxPause); until then its calls fail with StoreError. The lock session comes back the
// same way on its own thread and takes the server's lock again; when another process took it
// meanwhile, this server is fenced: every write is refused and the lock-lost handler is told.
//
// Threads: the write session on whichever thread writes (write_.mutex), a read session per reader
// (the pool), the lock session only on the store's thread; queue_ under queueMutex_, which is
// never held while calling the database.
#include <pqxx/pqxx>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <regex>
#include <thread>
#include <unordered_map>

#include "Engines.h"
#include "Schema.h"
#include "SqlStore.h"

namespace console {
namespace {

using sql::StoreError;

// The class of the advisory locks that name running servers (the object is the hash of the id).
constexpr int kServerLockClass = 0x48584331;
// NOTIFY carries at most 8000 bytes; longer notices go through the notices table.
constexpr std::size_t kInlineNotice = 7000;

// The SQL of both engines writes parameters as ?N; PostgreSQL numbers them $1.. in the order they
// appear and wants every number used. Returns the text and, for each $k, the N it stands for.
std::string Renumber(const std::string& text, std::vector<int>& order)
{
    std::string out;
    out.reserve(text.size());
    std::unordered_map<int, int> number;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'') quoted = !quoted;
        if (quoted || c != '?' || i + 1 >= text.size() ||
            !std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            out.push_back(c);
            continue;
        }
        int n = 0;
        while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))
            n = n * 10 + (text[++i] - '0');
        auto it = number.find(n);
        if (it == number.end()) {
            order.push_back(n);
            it = number.emplace(n, static_cast<int>(order.size())).first;
        }
        out += "$" + std::to_string(it->second);
    }
    return out;
}

// The schema's SQL in PostgreSQL's words: 64-bit integers, generated ids, double precision.
std::string PostgresSchema(const std::string& text)
{
    std::string out =
        std::regex_replace(text, std::regex(R"(\bINTEGER PRIMARY KEY\b)"), "BIGSERIAL PRIMARY KEY");
    out = std::regex_replace(out, std::regex(R"(\bINTEGER\b)"), "BIGINT");
    return std::regex_replace(out, std::regex(R"(\bREAL\b)"), "DOUBLE PRECISION");
}

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kFirstPause{500};
constexpr std::chrono::milliseconds kMaxPause{8000};
// After this server lost a session of its own (PostgreSQL restarted, so every lock is gone, or the
// connection was cut), another server without its lock is given this long to take it again before
// it is taken for dead: more than its longest pause between tries, with room for its sweep.
constexpr std::chrono::milliseconds kLockGrace{30000};
// Notices waiting for the lock session; more are dropped (and counted): a server cut off from the
// database for long must not grow without bound, and a lost wake-up is mended by the sweep.
constexpr std::size_t kMaxQueuedNotices = 100000;
constexpr std::size_t kNoticesPerBatch = 500;

// Whether a failure means the session is gone (PostgreSQL stopped or restarted, the connection
// cut) rather than a failed statement on a working session.
bool SessionLost(const pqxx::failure& e, const pqxx::connection* db)
{
    if (dynamic_cast<const pqxx::broken_connection*>(&e) || dynamic_cast<const pqxx::in_doubt_error*>(&e))
        return true;
    if (const auto* q = dynamic_cast<const pqxx::sql_error*>(&e)) {
        const std::string& state = q->sqlstate();
        if (state.rfind("08", 0) == 0 || state.rfind("57", 0) == 0) return true;
    }
    return db == nullptr || !db->is_open();
}

std::unique_ptr<pqxx::connection> Connect(const std::string& conninfo)
{
    auto db = std::make_unique<pqxx::connection>(conninfo);
    // A session reopened behind our back would have lost its prepared statements and locks. The
    // call is deprecated in this libpqxx, but reactivation is still on by default there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    db->inhibit_reactivation(true);
#pragma GCC diagnostic pop
    return db;
}

class Connection;

class Statement {
public:
    Statement(Connection& c, const std::string& name, std::vector<int> order)
        : c_(c), name_(name), order_(std::move(order))
    {
    }
    Statement& Bind(int i, std::int64_t v) { return Set(i, std::to_string(v)); }
    Statement& Bind(int i, int v) { return Set(i, std::to_string(v)); }
    Statement& Bind(int i, double v)
    {
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", v);
        return Set(i, text);
    }
    Statement& Bind(int i, const std::string& v) { return Set(i, v); }
    Statement& Bind(int i, const char* v) { return Set(i, v); }

    bool Step()
    {
        if (!ran_) Execute();
        if (row_ >= result_.size()) return false;
        ++row_;
        return true;
    }
    void Run() { Execute(); }
    std::int64_t Int(int c) const
    {
        const auto f = Field(c);
        return f.is_null() ? 0 : std::strtoll(f.c_str(), nullptr, 10);
    }
    double Real(int c) const
    {
        const auto f = Field(c);
        return f.is_null() ? 0 : std::strtod(f.c_str(), nullptr);
    }
    std::string Text(int c) const
    {
        const auto f = Field(c);
        return f.is_null() ? std::string() : std::string(f.c_str(), f.size());
    }

private:
    Statement& Set(int i, std::string v)
    {
        values_[i] = std::move(v);
        return *this;
    }
    pqxx::field Field(int c) const { return result_[static_cast<pqxx::result::size_type>(row_ - 1)][c]; }
    void Execute();

    Connection& c_;
    std::string name_;
    std::vector<int> order_;
    std::unordered_map<int, std::string> values_;
    pqxx::result result_;
    pqxx::result::size_type row_ = 0;
    bool ran_ = false;
};

class Connection {
public:
    static constexpr const char* kBegin = "BEGIN";
    bool Open(const std::string& conninfo, std::string& error)
    {
        conninfo_ = conninfo;
        try {
            db_ = Connect(conninfo);
            return true;
        } catch (const std::exception& e) {
            error = std::string("cannot connect to PostgreSQL: ") + e.what();
            return false;
        }
    }
    pqxx::connection& Db()
    {
        Ensure();
        return *db_;
    }
    pqxx::result Exec(const std::string& text)
    {
        const bool begin = text == kBegin, end = text == "COMMIT" || text == "ROLLBACK";
        if (text == "ROLLBACK" && (!db_ || Closed())) {
            // The transaction died with its session: there is nothing to roll back.
            inTransaction_ = false;
            return {};
        }
        Ensure();
        try {
            pqxx::nontransaction w(*db_);
            auto r = w.exec(text);
            changes_ = static_cast<int>(r.affected_rows());
            if (begin) inTransaction_ = true;
            if (end) inTransaction_ = false;
            return r;
        } catch (const pqxx::failure& e) {
            Failed(e);
        }
    }
    Statement Prepare(const std::string& text)
    {
        Ensure();
        auto it = cache_.find(text);
        if (it == cache_.end()) {
            Prepared p;
            p.name = "q" + std::to_string(++prepared_);
            const std::string numbered = Renumber(text, p.order);
            try {
                db_->prepare(p.name, numbered);
            } catch (const pqxx::failure& e) {
                Failed(e, " in: " + text);
            }
            it = cache_.emplace(text, std::move(p)).first;
        }
        return Statement(*this, it->second.name, it->second.order);
    }
    pqxx::result Run(const std::string& name, const std::vector<std::string>& params)
    {
        Ensure();
        try {
            pqxx::nontransaction w(*db_);
            auto r = w.exec_prepared(name, pqxx::prepare::make_dynamic_params(params));
            changes_ = static_cast<int>(r.affected_rows());
            return r;
        } catch (const pqxx::failure& e) {
            Failed(e);
        }
    }
    std::int64_t LastId()
    {
        auto r = Exec("SELECT lastval()");
        return r.empty() ? 0 : r[0][0].as<std::int64_t>();
    }
    int Changes() const { return changes_; }
    // Where the time of each lost session is recorded (the store's, shared by its sessions).
    void RecordLossesIn(std::atomic<Clock::rep>* clock) { losses_ = clock; }
    std::mutex mutex;

private:
    struct Prepared {
        std::string name;
        std::vector<int> order;
    };

    // Opens the session again when it was lost and the pause since the last try is over.
    // Inside a transaction a lost session is never replaced: the statements before would be gone
    // and the rest would run on their own.
    void Ensure()
    {
        if (db_ && Closed()) {
            // PostgreSQL ended the idle session (a restart, a kill): open a new one now rather
            // than fail the next statement on the old one.
            db_.reset();
            cache_.clear();
            if (losses_) *losses_ = Clock::now().time_since_epoch().count();
            nextTry_ = Clock::now();
        }
        if (!db_ && inTransaction_)
            throw sql::SessionLost("the connection to PostgreSQL was lost inside a transaction");
        if (db_) return;
        const auto now = Clock::now();
        if (now < nextTry_)
            throw StoreError("no connection to PostgreSQL (" + lastError_ + "); trying again shortly");
        try {
            db_ = Connect(conninfo_);
        } catch (const std::exception& e) {
            lastError_ = Sanitize(e.what(), 160);
            nextTry_ = now + pause_;
            pause_ = std::min(pause_ * 2, kMaxPause);
            throw StoreError("cannot connect to PostgreSQL: " + lastError_);
        }
        pause_ = kFirstPause;
        LogInfo("storage", "connected to PostgreSQL again");
    }

    // An idle session has nothing to read; something readable is the server's goodbye or its end.
    bool Closed() const
    {
        pollfd p{db_->sock(), POLLIN, 0};
        return p.fd < 0 || ::poll(&p, 1, 0) != 0;
    }

    [[noreturn]] void Failed(const pqxx::failure& e, const std::string& where = "")
    {
        std::string text = e.what();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (SessionLost(e, db_.get())) {
            // The session is gone with its prepared statements; the next call opens a new one.
            db_.reset();
            cache_.clear();
            if (losses_) *losses_ = Clock::now().time_since_epoch().count();
            lastError_ = Sanitize(text, 160);
            nextTry_ = Clock::now();
            throw sql::SessionLost("the connection to PostgreSQL was lost: " + text);
        }
        throw StoreError(text + where);
    }

    std::string conninfo_;
    std::unique_ptr<pqxx::connection> db_;
    std::unordered_map<std::string, Prepared> cache_;
    std::uint64_t prepared_ = 0;
    int changes_ = 0;
    Clock::time_point nextTry_{};
    std::chrono::milliseconds pause_ = kFirstPause;
    std::string lastError_;
    std::atomic<Clock::rep>* losses_ = nullptr;
    bool inTransaction_ = false;
};

void Statement::Execute()
{
    std::vector<std::string> params;
    params.reserve(order_.size());
    for (int n : order_) {
        auto it = values_.find(n);
        if (it == values_.end())
            throw StoreError("parameter ?" + std::to_string(n) + " of " + name_ + " not bound");
        params.push_back(it->second);
    }
    result_ = c_.Run(name_, params);
    row_ = 0;
    ran_ = true;
}

using Transaction = sql::ScopedTransaction<Connection>;

struct PostgresDb {
    using Connection = console::Connection;
    using Statement = console::Statement;
    using Transaction = console::Transaction;
    static constexpr const char* kGreatest = "GREATEST";
    static constexpr const char* kSkipLocked = " FOR UPDATE OF a SKIP LOCKED";
};

class PgStore final : public sql::SqlStore<PostgresDb> {
public:
    static constexpr int kReaders = 2;

    ~PgStore() override
    {
        StopListening();
        if (wake_ >= 0) ::close(wake_);
    }

    void StopListening() override
    {
        stop_ = true;
        Wake();
        if (thread_.joinable()) thread_.join();
        receivers_.clear();
        session_.reset();
    }

    bool Open(const std::string& conninfo, OpenMode mode, std::string& error)
    {
        conninfo_ = conninfo;
        write_.RecordLossesIn(&lastLoss_);
        if (!write_.Open(conninfo, error)) return false;
        for (int i = 0; i < kReaders; ++i) {
            Connection& read = readers_.Add();
            read.RecordLossesIn(&lastLoss_);
            if (!read.Open(conninfo, error)) return false;
        }
        try {
            Migrate(mode);
        } catch (const std::exception& e) {
            error = std::string("database: ") + e.what();
            return false;
        }
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) {
            error = "cannot make an event descriptor";
            return false;
        }
        return true;
    }

    bool Shared() const override { return true; }

    // Heartbeats of a second in one statement: one round trip instead of one per device.
    void TouchDevices(const std::vector<std::pair<std::int64_t, std::int64_t>>& idAndTime) override
    {
        if (idAndTime.empty()) return;
        std::string ids = "{", times = "{";
        for (const auto& [id, at] : idAndTime) {
            ids += std::to_string(id) + ",";
            times += std::to_string(at) + ",";
        }
        ids.back() = '}';
        times.back() = '}';
        Write([&] {
            write_
                .Prepare(
                    "UPDATE devices d SET last_seen = GREATEST(d.last_seen, v.at) "
                    "FROM unnest(?1::bigint[], ?2::bigint[]) AS v(id, at) WHERE d.id = v.id")
                .Bind(1, ids)
                .Bind(2, times)
                .Run();
            return 0;
        });
    }

    // A server is running while its lease is current and its session holds its lock. A missing
    // lock proves nothing while this server itself lost a session a moment ago: PostgreSQL may
    // have restarted, taking every lock with it, and the other server may still be on its way
    // back. Only a view this server has held without a break for kLockGrace counts.
    bool ServerAlive(const std::string& server, std::int64_t now) override
    {
        if (!LeaseCurrent(server, now)) return false;
        const bool locked = Read([&](Connection& read) {
            auto s = read.Prepare(
                "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid = "
                "?1::bigint::oid AND objid = (hashtext(?2)::bigint & 4294967295)::oid AND objsubid = 2");
            s.Bind(1, static_cast<std::int64_t>(kServerLockClass)).Bind(2, server);
            return s.Step() && s.Int(0) > 0;
        });
        if (locked) return true;
        const auto loss = lastLoss_.load();
        return loss != 0 && Clock::now() - Clock::time_point(Clock::duration(loss)) < kLockGrace;
    }

    bool Listen(const std::string& server, const std::vector<std::string>& channels, NoticeHandler handler,
                std::string& error) override
    {
        server_ = server;
        channels_ = channels;
        handler_ = std::move(handler);
        bool taken = false;
        try {
            taken = OpenSession();
        } catch (const std::exception& e) {
            error = std::string("cannot join as server '") + server + "': " + e.what();
            return false;
        }
        if (!taken) {
            error = "a running server already uses the server id '" + server + "'";
            return false;
        }
        thread_ = std::thread([this] { Run(); });
        return true;
    }

    void OnLockLost(std::function<void(const std::string&)> handler) override
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        lockLost_ = std::move(handler);
    }

    // Queued for the store's thread, which sends what is waiting in one transaction. Without a
    // listening thread (a command, a test) the notice goes out at once.
    void Notify(const std::string& channel, const std::string& payload) override
    {
        if (!thread_.joinable()) {
            Write([&] {
                SendOn(write_, channel, payload);
                return 0;
            });
            return;
        }
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            if (queue_.size() >= kMaxQueuedNotices) {
                ++dropped_;
                return;
            }
            queue_.emplace_back(channel, payload);
        }
        Wake();
    }

private:
    class Receiver final : public pqxx::notification_receiver {
    public:
        Receiver(PgStore& store, pqxx::connection& db, const std::string& channel)
            : pqxx::notification_receiver(db, channel), store_(store)
        {
        }
        void operator()(const std::string& payload, int backendPid) override
        {
            if (backendPid == store_.ownPid_) return;  // our own notice
            store_.pending_.emplace_back(channel(), payload);
        }

    private:
        PgStore& store_;
    };

    static std::int64_t NowMsForNotices()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    void CheckWritable() override
    {
        if (fenced_)
            throw StoreError("another server holds this server's id '" + server_ + "': writes refused");
    }

    // A notice on a session: inline when it fits, else through the notices table.
    static void SendOn(Connection& c, const std::string& channel, const std::string& payload)
    {
        std::string text = "=" + payload;
        if (text.size() > kInlineNotice) {
            const std::int64_t now = NowMsForNotices();
            c.Prepare("DELETE FROM notices WHERE at < ?1").Bind(1, now - 600000).Run();
            c.Prepare("INSERT INTO notices(at, body) VALUES(?1, ?2)").Bind(1, now).Bind(2, payload).Run();
            text = "@" + std::to_string(c.LastId());
        }
        c.Prepare("SELECT pg_notify(?1, ?2)").Bind(1, channel).Bind(2, text).Run();
    }

    void Wake()
    {
        if (wake_ < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    }

    // Opens the lock session, takes the server's lock and listens. false: another process holds
    // the lock. Throws when PostgreSQL cannot be reached.
    bool OpenSession()
    {
        receivers_.clear();
        session_.reset();
        auto db = Connect(conninfo_);
        {
            pqxx::nontransaction w(*db);
            auto r =
                w.exec_params("SELECT pg_try_advisory_lock($1, hashtext($2))", kServerLockClass, server_);
            if (!r[0][0].as<bool>()) return false;
        }
        ownPid_ = db->backendpid();
        for (const auto& channel : channels_)
            receivers_.push_back(std::make_unique<Receiver>(*this, *db, channel));
        session_ = std::move(db);
        return true;
    }

    void Run()
    {
        auto pause = kFirstPause;
        bool lost = false;
        while (!stop_) {
            if (!session_) {
                try {
                    if (!OpenSession()) {
                        Fence();
                        return;
                    }
                    LogInfo("storage", "the lock session is back: server '" + Sanitize(server_) +
                                           "' holds its lock again");
                    pause = kFirstPause;
                    lost = false;
                } catch (const std::exception& e) {
                    failures_.Failed(std::string("the lock session cannot reach PostgreSQL: ") + e.what());
                    Sleep(pause);
                    pause = std::min(pause * 2, kMaxPause);
                    continue;
                }
            }
            try {
                SendQueued();
                Await();
                Deliver();
            } catch (const pqxx::failure& e) {
                if (SessionLost(e, session_.get())) {
                    if (!lost)
                        LogWarning("storage", std::string("the lock session was lost (") +
                                                  Sanitize(e.what()) + "); opening it again");
                    lost = true;
                    lastLoss_ = Clock::now().time_since_epoch().count();
                    receivers_.clear();
                    session_.reset();
                    pending_.clear();
                } else {
                    failures_.Failed(std::string("notices between servers: ") + e.what());
                    Sleep(kFirstPause);
                }
            } catch (const std::exception& e) {
                failures_.Failed(std::string("notices between servers: ") + e.what());
                Sleep(kFirstPause);
            }
        }
    }

    // Another process took this server's id while the session was away: this one stops writing
    // so it cannot touch the devices the other now holds under the same id, and says so.
    void Fence()
    {
        fenced_ = true;
        LogError("storage",
                 "another server took the server id '" + Sanitize(server_) +
                     "' while this one was cut off from PostgreSQL: this server stops holding devices "
                     "and writing");
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            handler = lockLost_;
        }
        if (handler) handler(server_);
    }

    void Sleep(std::chrono::milliseconds d)
    {
        pollfd p{wake_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(d.count()));
        Drain();
    }

    void Drain()
    {
        std::uint64_t n = 0;
        [[maybe_unused]] const auto r = ::read(wake_, &n, sizeof n);
    }

    // Waits for a notice from PostgreSQL or a notice of ours to send, at most a second.
    void Await()
    {
        pollfd p[2] = {{session_->sock(), POLLIN, 0}, {wake_, POLLIN, 0}};
        if (p[0].fd < 0) throw pqxx::broken_connection("the lock session has no socket");
        ::poll(p, 2, 1000);
        if (p[1].revents) Drain();
        session_->get_notifs();  // hands what arrived to the receivers; notices a lost session
    }

    void SendQueued()
    {
        std::vector<std::pair<std::string, std::string>> batch;
        std::uint64_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            while (!queue_.empty() && batch.size() < kNoticesPerBatch) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            dropped = dropped_;
            dropped_ = 0;
        }
        if (dropped > 0)
            failures_.Failed(std::to_string(dropped) +
                             " notices to other servers dropped while PostgreSQL was away");
        if (batch.empty()) return;
        try {
            pqxx::work w(*session_);
            const std::int64_t now = NowMsForNotices();
            bool pruned = false;
            for (const auto& [channel, payload] : batch) {
                std::string text = "=" + payload;
                if (text.size() > kInlineNotice) {
                    if (!pruned) w.exec_params("DELETE FROM notices WHERE at < $1", now - 600000);
                    pruned = true;
                    auto r = w.exec_params("INSERT INTO notices(at, body) VALUES($1, $2) RETURNING id", now,
                                           payload);
                    text = "@" + std::to_string(r[0][0].as<std::int64_t>());
                }
                w.exec_params("SELECT pg_notify($1, $2)", channel, text);
            }
            w.commit();
        } catch (...) {
            // Kept for the session that comes next (in their order, before later ones).
            std::lock_guard<std::mutex> lock(queueMutex_);
            for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(std::move(*it));
            throw;
        }
    }

    void Deliver()
    {
        auto pending = std::move(pending_);
        pending_.clear();
        for (auto& [channel, text] : pending) {
            std::string payload;
            if (!text.empty() && text[0] == '=') {
                payload = text.substr(1);
            } else if (!text.empty() && text[0] == '@') {
                pqxx::nontransaction w(*session_);
                auto r = w.exec_params("SELECT body FROM notices WHERE id = $1",
                                       std::strtoll(text.c_str() + 1, nullptr, 10));
                if (r.empty()) continue;
                payload = r[0][0].c_str();
            } else {
                continue;
            }
            try {
                handler_(channel, payload);
            } catch (const std::exception& e) {
                LogError("storage",
                         std::string("a notice from another server failed: ") + Sanitize(e.what()));
            }
        }
    }

    bool HasColumn(const char* table, const char* column)
    {
        auto r = write_.Exec(std::string("SELECT 1 FROM information_schema.columns WHERE table_schema = "
                                         "current_schema() AND table_name = '") +
                             table + "' AND column_name = '" + column + "'");
        return !r.empty();
    }

    void Migrate(OpenMode mode)
    {
        Transaction t(write_);
        // One server migrates at a time; the others wait here and find the work done.
        write_.Exec("SELECT pg_advisory_xact_lock(" + std::to_string(kServerLockClass) + ", 0)");
        if (mode == OpenMode::kExisting &&
            write_.Exec("SELECT to_regclass('schema_version')")[0][0].is_null())
            throw StoreError(
                "the database has no console schema (a data folder and its schema are made by "
                "'halvex-console "
                "init')");
        write_.Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        auto r = write_.Exec("SELECT version FROM schema_version");
        int version = 0;
        if (r.empty())
            write_.Exec("INSERT INTO schema_version VALUES (0)");
        else
            version = r[0][0].as<int>();
        const auto& migrations = Migrations();
        if (version > static_cast<int>(migrations.size()))
            throw StoreError("the database is of a newer schema version (" + std::to_string(version) +
                             ") than this program knows (" + std::to_string(migrations.size()) +
                             "): run the newer program, or restore a backup made for this one");
        for (int v = version; v < static_cast<int>(migrations.size()); ++v) {
            if (*migrations[v].sql) write_.Exec(PostgresSchema(migrations[v].sql));
            for (const auto& c : migrations[v].columns)
                if (!HasColumn(c.table, c.name))
                    write_.Exec(PostgresSchema(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " +
                                               c.name + " " + c.definition));
            write_.Exec("UPDATE schema_version SET version = " + std::to_string(v + 1));
            LogInfo("storage", "schema migrated to version " + std::to_string(v + 1));
        }
        t.Commit();
    }

    std::string conninfo_;
    std::string server_;
    std::vector<std::string> channels_;
    // The lock session and what hangs on it: only the store's thread touches them once it runs.
    std::unique_ptr<pqxx::connection> session_;
    std::vector<std::unique_ptr<Receiver>> receivers_;
    std::vector<std::pair<std::string, std::string>> pending_;
    int ownPid_ = 0;
    std::atomic<Clock::rep> lastLoss_{0};  // steady clock; 0: no session lost yet
    NoticeHandler handler_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> fenced_{false};
    int wake_ = -1;
    std::mutex queueMutex_;
    std::deque<std::pair<std::string, std::string>> queue_;
    std::uint64_t dropped_ = 0;
    std::function<void(const std::string&)> lockLost_;
};

}  // namespace

std::unique_ptr<Store> OpenPostgresStore(const std::string& conninfo, OpenMode mode, std::string& error)
{
    auto store = std::make_unique<PgStore>();
    if (!store->Open(conninfo, mode, error)) return nullptr;
    return store;
}

}  // namespace console
