// The SQLite engine: WAL, one connection for writes (under its mutex) and a few for reads, each
// used by one caller at a time (readers never wait for a writer in WAL mode); statements prepared
// once per connection and kept.
#include <sqlite3.h>

#include <sys/stat.h>
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

#include "Engines.h"
#include "Schema.h"
#include "SqlStore.h"
#include "console/Log.h"
#include "console/Store.h"

namespace console {
namespace {

using sql::StoreError;

// A borrowed view of a statement that the Connection's cache owns: the destructor resets it and
// clears its bindings but does not finalize it, so the next Prepare of the same SQL finds it
// clean. Two live Statements for the same SQL on one connection would share one cursor. Copying is
// barred because a dying copy would reset the statement under the other.
class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~Statement()
    {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, while the columns read by Int, Real and Text count from 0.
    Statement& Bind(int i, std::int64_t v)
    {
        Check(sqlite3_bind_int64(stmt_, i, v));
        return *this;
    }
    Statement& Bind(int i, int v) { return Bind(i, static_cast<std::int64_t>(v)); }
    Statement& Bind(int i, double v)
    {
        Check(sqlite3_bind_double(stmt_, i, v));
        return *this;
    }
    Statement& Bind(int i, const std::string& v)
    {
        // SQLITE_TRANSIENT makes SQLite take its own copy, which the const char* overload relies
        // on: its temporary string is gone before Step runs.
        Check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& Bind(int i, const char* v) { return Bind(i, std::string(v)); }

    // true while a row is available.
    bool Step()
    {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw StoreError(sqlite3_errmsg(db_));
    }
    void Run()
    {
        while (Step()) {
        }
    }
    std::int64_t Int(int c) const { return sqlite3_column_int64(stmt_, c); }
    double Real(int c) const { return sqlite3_column_double(stmt_, c); }
    std::string Text(int c) const
    {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
        // NULL and empty text both come back as an empty string. The byte count is asked for after
        // the text, so it fits the UTF-8 form and keeps embedded zero bytes.
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c))) : std::string();
    }

private:
    void Check(int rc)
    {
        if (rc != SQLITE_OK) throw StoreError(sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// One SQLite handle with its prepared statements. It is opened with NOMUTEX and its methods take
// no lock, so whoever uses it from several threads must hold the public mutex for the whole use,
// including reading rows.
class Connection {
public:
    // IMMEDIATE takes the write lock at the start, so a transaction cannot read first and then
    // fail when it tries to turn into a writer.
    static constexpr const char* kBegin = "BEGIN IMMEDIATE";
    ~Connection()
    {
        // Statements go first: sqlite3_close refuses to close a handle that still has unfinalized
        // ones.
        for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
        if (db_) sqlite3_close(db_);
    }
    bool Open(const std::string& path, bool create, std::string& error)
    {
        const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            error = db_ ? sqlite3_errmsg(db_) : "out of memory";
            return false;
        }
        sqlite3_busy_timeout(db_, 10000);
        sqlite3_extended_result_codes(db_, 1);
        return true;
    }
    void Exec(const char* sql)
    {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : "error";
            sqlite3_free(message);
            throw StoreError(text);
        }
    }
    // The cache is keyed by the full SQL text and keeps its entries until the connection closes,
    // so values belong in Bind: SQL with values written into it would add an entry for each new
    // value. A statement that fails to compile throws before it is stored.
    Statement Prepare(const std::string& sql)
    {
        auto it = cache_.find(sql);
        if (it == cache_.end()) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                   &stmt, nullptr) != SQLITE_OK)
                throw StoreError(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
            it = cache_.emplace(sql, stmt).first;
        }
        return Statement(db_, it->second);
    }
    // Holds the latest insert on this connection, so read it before another insert runs here.
    std::int64_t LastId() const { return sqlite3_last_insert_rowid(db_); }
    int Changes() const { return sqlite3_changes(db_); }
    std::mutex mutex;

private:
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> cache_;
};

using Transaction = sql::ScopedTransaction<Connection>;

struct SqliteDb {
    using Connection = console::Connection;
    using Statement = console::Statement;
    using Transaction = console::Transaction;
    static constexpr const char* kGreatest = "MAX";
    static constexpr const char* kSkipLocked = "";
};

class SqliteStore final : public sql::SqlStore<SqliteDb> {
public:
    static constexpr int kReaders = 4;

    // The write connection comes first, because creating the file, entering WAL mode and migrating
    // must be done before the readers open it. On false, error holds the reason.
    bool Open(const std::string& path, OpenMode mode, std::string& error)
    {
        path_ = path;
        struct stat st {};
        if (mode == OpenMode::kExisting && ::stat(path.c_str(), &st) != 0) {
            error = "no database at " + path +
                    " (a data folder and its database are made by 'halvex-console init')";
            return false;
        }
        if (!write_.Open(path, mode == OpenMode::kCreate, error)) {
            error = "database " + path + ": " + error;
            return false;
        }
        try {
            // WAL mode is stored in the file, but foreign_keys belongs to the connection, so the
            // readers set it again. It has no effect inside a transaction and therefore precedes
            // Migrate. With synchronous=NORMAL a power cut may lose the last commits but does not
            // corrupt a WAL database.
            write_.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
            Migrate();
        } catch (const std::exception& e) {
            error = std::string("database ") + path + ": " + e.what();
            return false;
        }
        ::chmod(path.c_str(), 0600);
        if (::stat(path.c_str(), &st) != 0) {
            error = "database " + path + " vanished while it was opened";
            return false;
        }
        // Device and inode identify the file itself, whatever its name; FileProblem compares
        // against them.
        device_ = st.st_dev;
        inode_ = st.st_ino;
        for (int i = 0; i < kReaders; ++i) {
            Connection& read = readers_.Add();
            if (!read.Open(path, false, error)) return false;
            try {
                // query_only makes SQLite reject a write that is sent to a reader by mistake.
                read.Exec("PRAGMA foreign_keys=ON; PRAGMA query_only=ON;");
            } catch (const std::exception& e) {
                error = e.what();
                return false;
            }
        }
        return true;
    }

private:
    // The open file must still be the one at the path: a write into a file that was removed or
    // replaced is lost at the next start, so it is refused instead of acknowledged. That holds
    // until a restart (the server does not switch files under its sessions); the old file stays
    // readable meanwhile. A file made read-only is obeyed for as long as it stays so.
    void CheckWritable() override
    {
        const std::string problem = FileProblem();
        if (!problem.empty()) throw StoreError(problem);
        // The mode bit is looked at on each call because a descriptor opened earlier can go on
        // writing after a chmod. Nothing is remembered, so restoring the bit allows writes again.
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0)
            throw StoreError("the database file is read-only: writes are refused");
    }
    // A read-only file can still be read, so only removal or replacement counts here.
    std::string ReadProblem() override { return FileProblem(); }

    // Removed or replaced, once seen, stays so.
    std::string FileProblem()
    {
        // Readers and the writer may ask at the same time. The first finding is kept in lost_, so
        // it is logged once and later calls skip the stat. A file renamed over the path has
        // another inode and counts as replaced.
        std::lock_guard<std::mutex> lock(lostMutex_);
        if (!lost_.empty()) return lost_;
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0) {
            lost_ =
                "the database file was removed while serving: writes are refused until it is restored and "
                "the "
                "server restarted";
            LogError("storage", "the database file " + path_ + " was removed while serving");
        } else if (st.st_dev != device_ || st.st_ino != inode_) {
            lost_ =
                "the database file was replaced while serving: writes are refused until the server is "
                "restarted";
            LogError("storage", "the database file " + path_ + " was replaced while serving");
        }
        return lost_;
    }

    bool HasColumn(const char* table, const char* column)
    {
        auto s = write_.Prepare(std::string("PRAGMA table_info(") + table + ")");
        while (s.Step())
            if (s.Text(1) == column) return true;
        return false;
    }

    // user_version counts the migrations already applied, and entry v leads to version v + 1. With
    // four entries, a database at 2 runs entries 2 and 3 and ends at 4; a new one starts at 0 and
    // runs them all.
    void Migrate()
    {
        int version = 0;
        {
            auto s = write_.Prepare("PRAGMA user_version");
            if (s.Step()) version = static_cast<int>(s.Int(0));
        }
        const auto& migrations = Migrations();
        if (version > static_cast<int>(migrations.size()))
            throw StoreError("the database is of a newer schema version (" + std::to_string(version) +
                             ") than this program knows (" + std::to_string(migrations.size()) +
                             "): run the newer program, or restore a backup made for this one");
        for (int v = version; v < static_cast<int>(migrations.size()); ++v) {
            // The schema change and its version number commit together, so an interruption cannot
            // leave one without the other, and the next start resumes at the first migration not
            // committed.
            Transaction t(write_);
            if (*migrations[v].sql) write_.Exec(migrations[v].sql);
            // ADD COLUMN fails on a column that exists, so those already there are skipped.
            for (const auto& c : migrations[v].columns)
                if (!HasColumn(c.table, c.name))
                    write_.Exec(
                        (std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.name + " " + c.definition)
                            .c_str());
            write_.Exec(("PRAGMA user_version = " + std::to_string(v + 1)).c_str());
            t.Commit();
            LogInfo("storage", "schema migrated to version " + std::to_string(v + 1));
        }
    }

    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::mutex lostMutex_;
    std::string lost_;  // under lostMutex_
};

}  // namespace

std::unique_ptr<Store> OpenSqliteStore(const std::string& path, OpenMode mode, std::string& error)
{
    // The caller owns the result. On failure the partly opened store is destroyed here, which
    // closes its connections, and error tells why.
    auto store = std::make_unique<SqliteStore>();
    if (!store->Open(path, mode, error)) return nullptr;
    return store;
}

}  // namespace console
