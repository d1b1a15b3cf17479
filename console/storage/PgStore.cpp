// The PostgreSQL engine, for several servers on one database: two sessions for the store's
// reads and writes (each under its own mutex, statements prepared once per session), and one
// session of the server's own that holds its advisory lock and listens for other servers'
// notices. The kernel closes a killed server's socket and PostgreSQL then releases its lock, so
// the others learn at once that it is gone.
#include <pqxx/pqxx>

#include <atomic>
#include <cstdio>
#include <cstdlib>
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

class Connection;

class Statement {
public:
    Statement(Connection& c, const std::string& name, const std::vector<int>& order)
        : c_(c), name_(name), order_(order)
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
    const std::vector<int>& order_;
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
        try {
            db_ = std::make_unique<pqxx::connection>(conninfo);
            return true;
        } catch (const std::exception& e) {
            error = std::string("cannot connect to PostgreSQL: ") + e.what();
            return false;
        }
    }
    pqxx::connection& Db() { return *db_; }
    pqxx::result Exec(const std::string& text)
    {
        try {
            pqxx::nontransaction w(*db_);
            auto r = w.exec(text);
            changes_ = static_cast<int>(r.affected_rows());
            return r;
        } catch (const pqxx::failure& e) {
            throw StoreError(e.what());
        }
    }
    Statement Prepare(const std::string& text)
    {
        auto it = cache_.find(text);
        if (it == cache_.end()) {
            Prepared p;
            p.name = "q" + std::to_string(cache_.size() + 1);
            const std::string numbered = Renumber(text, p.order);
            try {
                db_->prepare(p.name, numbered);
            } catch (const pqxx::failure& e) {
                throw StoreError(std::string(e.what()) + " in: " + text);
            }
            it = cache_.emplace(text, std::move(p)).first;
        }
        return Statement(*this, it->second.name, it->second.order);
    }
    pqxx::result Run(const std::string& name, const std::vector<std::string>& params)
    {
        try {
            pqxx::nontransaction w(*db_);
            auto r = w.exec_prepared(name, pqxx::prepare::make_dynamic_params(params));
            changes_ = static_cast<int>(r.affected_rows());
            return r;
        } catch (const pqxx::failure& e) {
            throw StoreError(e.what());
        }
    }
    std::int64_t LastId()
    {
        auto r = Exec("SELECT lastval()");
        return r.empty() ? 0 : r[0][0].as<std::int64_t>();
    }
    int Changes() const { return changes_; }
    std::mutex mutex;

private:
    struct Prepared {
        std::string name;
        std::vector<int> order;
    };
    std::unique_ptr<pqxx::connection> db_;
    std::unordered_map<std::string, Prepared> cache_;
    int changes_ = 0;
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
    ~PgStore() override { StopListening(); }

    void StopListening() override
    {
        stop_ = true;
        if (listener_.joinable()) listener_.join();
    }

    bool Open(const std::string& conninfo, std::string& error)
    {
        conninfo_ = conninfo;
        if (!write_.Open(conninfo, error) || !read_.Open(conninfo, error)) return false;
        try {
            Migrate();
        } catch (const std::exception& e) {
            error = std::string("database: ") + e.what();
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

    bool ServerAlive(const std::string& server, std::int64_t now) override
    {
        if (!LeaseCurrent(server, now)) return false;
        return Read([&] {
            auto s = read_.Prepare(
                "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid = "
                "?1::bigint::oid AND objid = (hashtext(?2)::bigint & 4294967295)::oid AND objsubid = 2");
            s.Bind(1, static_cast<std::int64_t>(kServerLockClass)).Bind(2, server);
            return s.Step() && s.Int(0) > 0;
        });
    }

    bool Listen(const std::string& server, const std::vector<std::string>& channels, NoticeHandler handler,
                std::string& error) override
    {
        if (!session_.Open(conninfo_, error)) return false;
        try {
            pqxx::nontransaction w(session_.Db());
            auto r = w.exec_params("SELECT pg_try_advisory_lock($1, hashtext($2))", kServerLockClass, server);
            if (!r[0][0].as<bool>()) {
                error = "a running server already uses the server id '" + server + "'";
                return false;
            }
        } catch (const std::exception& e) {
            error = std::string("cannot join as server '") + server + "': " + e.what();
            return false;
        }
        ownPids_ = {write_.Db().backendpid(), read_.Db().backendpid(), session_.Db().backendpid()};
        for (const auto& channel : channels) receivers_.push_back(std::make_unique<Receiver>(*this, channel));
        handler_ = std::move(handler);
        listener_ = std::thread([this] { ListenLoop(); });
        return true;
    }

    void Notify(const std::string& channel, const std::string& payload) override
    {
        Write([&] {
            std::string text = "=" + payload;
            if (text.size() > kInlineNotice) {
                const std::int64_t now = NowMsForNotices();
                Transaction t(write_);
                write_.Prepare("DELETE FROM notices WHERE at < ?1").Bind(1, now - 600000).Run();
                write_.Prepare("INSERT INTO notices(at, body) VALUES(?1, ?2)")
                    .Bind(1, now)
                    .Bind(2, payload)
                    .Run();
                text = "@" + std::to_string(write_.LastId());
                t.Commit();
            }
            write_.Prepare("SELECT pg_notify(?1, ?2)").Bind(1, channel).Bind(2, text).Run();
            return 0;
        });
    }

private:
    class Receiver final : public pqxx::notification_receiver {
    public:
        Receiver(PgStore& store, const std::string& channel)
            : pqxx::notification_receiver(store.session_.Db(), channel), store_(store)
        {
        }
        void operator()(const std::string& payload, int backendPid) override
        {
            for (int pid : store_.ownPids_)
                if (pid == backendPid) return;  // our own notice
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

    void ListenLoop()
    {
        while (!stop_) {
            try {
                session_.Db().await_notification(1, 0);
                auto pending = std::move(pending_);
                pending_.clear();
                for (auto& [channel, text] : pending) {
                    std::string payload;
                    if (!text.empty() && text[0] == '=') {
                        payload = text.substr(1);
                    } else if (!text.empty() && text[0] == '@') {
                        pqxx::nontransaction w(session_.Db());
                        auto r = w.exec_params("SELECT body FROM notices WHERE id = $1",
                                               std::strtoll(text.c_str() + 1, nullptr, 10));
                        if (r.empty()) continue;
                        payload = r[0][0].c_str();
                    } else {
                        continue;
                    }
                    handler_(channel, payload);
                }
            } catch (const std::exception& e) {
                LogError("storage", std::string("listening for other servers failed: ") + e.what());
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        }
    }

    void Migrate()
    {
        Transaction t(write_);
        // One server migrates at a time; the others wait here and find the work done.
        write_.Exec("SELECT pg_advisory_xact_lock(" + std::to_string(kServerLockClass) + ", 0)");
        write_.Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        auto r = write_.Exec("SELECT version FROM schema_version");
        int version = 0;
        if (r.empty())
            write_.Exec("INSERT INTO schema_version VALUES (0)");
        else
            version = r[0][0].as<int>();
        const auto& migrations = Migrations();
        if (version > static_cast<int>(migrations.size()))
            throw StoreError("the database is of a newer version (" + std::to_string(version) +
                             ") than this program knows (" + std::to_string(migrations.size()) + ")");
        for (int v = version; v < static_cast<int>(migrations.size()); ++v) {
            write_.Exec(PostgresSchema(migrations[v]));
            write_.Exec("UPDATE schema_version SET version = " + std::to_string(v + 1));
            LogInfo("storage", "schema migrated to version " + std::to_string(v + 1));
        }
        t.Commit();
    }

    std::string conninfo_;
    Connection session_;
    std::vector<int> ownPids_;
    std::vector<std::unique_ptr<Receiver>> receivers_;
    std::vector<std::pair<std::string, std::string>> pending_;  // filled and read on the listening thread
    NoticeHandler handler_;
    std::thread listener_;
    std::atomic<bool> stop_{false};
};

}  // namespace

std::unique_ptr<Store> OpenPostgresStore(const std::string& conninfo, std::string& error)
{
    auto store = std::make_unique<PgStore>();
    if (!store->Open(conninfo, error)) return nullptr;
    return store;
}

}  // namespace console
