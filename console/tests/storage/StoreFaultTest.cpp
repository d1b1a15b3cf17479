// What the stores do when their database goes wrong under them: an old schema, a newer one, a
// missing database, a file removed, replaced or made read-only, PostgreSQL restarted, and the
// server's id taken by another process while this one was cut off.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pqxx/pqxx>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "TestPostgres.h"
#include "console/Store.h"

namespace console {
namespace {

using namespace std::chrono_literals;

std::string ReadFixture(const std::string& name)
{
    std::ifstream in(std::string(CONSOLE_STORAGE_FIXTURES) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void SqliteExec(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    const std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

// The schema's SQL in PostgreSQL's words, as the engine writes it.
std::string ForPostgres(const std::string& text)
{
    std::string out =
        std::regex_replace(text, std::regex(R"(\bINTEGER PRIMARY KEY\b)"), "BIGSERIAL PRIMARY KEY");
    out = std::regex_replace(out, std::regex(R"(\bINTEGER\b)"), "BIGINT");
    return std::regex_replace(out, std::regex(R"(\bREAL\b)"), "DOUBLE PRECISION");
}

template <typename F>
bool Eventually(F&& f, std::chrono::milliseconds timeout = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return f();
}

class StoreFaultTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/console-fault-XXXXXX";
        folder_ = mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    bool Postgres() const { return GetParam() == "postgres"; }

    // A database holding what the fixture holds, at the schema version given, in the engine under
    // test; returns its setting.
    std::string Made(const std::string& sql, int version)
    {
        if (!Postgres()) {
            SqliteExec(folder_ + "/console.db",
                       sql + "\nPRAGMA user_version = " + std::to_string(version) + ";");
            return "sqlite:console.db";
        }
        std::string database, error;
        EXPECT_TRUE(TestPostgres::Get().FreshDatabase(database, error)) << error;
        pqxx::connection db(TestPostgres::Get().ConnInfo(database));
        pqxx::nontransaction w(db);
        if (!sql.empty()) w.exec(ForPostgres(sql));
        w.exec("CREATE TABLE schema_version (version INTEGER NOT NULL)");
        w.exec("INSERT INTO schema_version VALUES (" + std::to_string(version) + ")");
        return "postgres:" + TestPostgres::Get().ConnInfo(database);
    }

    std::string folder_;
};

INSTANTIATE_TEST_SUITE_P(Engines, StoreFaultTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// Both shapes of version 2 are in the field: as released, and with the column a later build of
// migration 2 added. Each is upgraded, and a one-time code is then good once.
TEST_P(StoreFaultTest, ADatabaseOfMigration2IsUpgradedAndOneTimeCodesWork)
{
    const std::string released = ReadFixture("schema-2.sql");
    ASSERT_NE(released.find("CREATE TABLE servers"), std::string::npos);
    ASSERT_EQ(released.find("totp_step"), std::string::npos);
    for (const bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "edited migration 2" : "released migration 2");
        std::filesystem::remove(folder_ + "/console.db");
        const std::string setting = Made(
            released + (edited ? "\nALTER TABLE users ADD COLUMN totp_step INTEGER NOT NULL DEFAULT 0;" : ""),
            2);
        std::string error;
        auto store = Store::Open(setting, folder_, OpenMode::kExisting, error);
        ASSERT_TRUE(store) << error;
        const auto admin = store->GetUserByName("admin");
        ASSERT_TRUE(admin);
        EXPECT_TRUE(admin->totpEnabled);
        EXPECT_TRUE(store->GetDeviceByName("PC-OLD"));
        EXPECT_TRUE(store->UseTotpStep(admin->id, 56666667));
        EXPECT_FALSE(store->UseTotpStep(admin->id, 56666667));  // the same code again
        EXPECT_TRUE(store->UseTotpStep(admin->id, 56666668));
        store.reset();
        store = Store::Open(setting, folder_, OpenMode::kExisting, error);  // at the current version now
        ASSERT_TRUE(store) << error;
        EXPECT_FALSE(store->UseTotpStep(admin->id, 56666668));
    }
}

TEST_P(StoreFaultTest, ANewerSchemaAndAMissingDatabaseAreRefused)
{
    std::string error;
    const std::string newer = Made(ReadFixture("schema-2.sql"), Store::SchemaVersion() + 1);
    EXPECT_FALSE(Store::Open(newer, folder_, OpenMode::kExisting, error));
    EXPECT_NE(error.find("newer schema version (" + std::to_string(Store::SchemaVersion() + 1) + ")"),
              std::string::npos)
        << error;
    EXPECT_FALSE(Store::Open(newer, folder_, OpenMode::kCreate, error));

    if (Postgres()) {
        std::string database;
        ASSERT_TRUE(TestPostgres::Get().FreshDatabase(database, error)) << error;
        const std::string empty = "postgres:" + TestPostgres::Get().ConnInfo(database);
        EXPECT_FALSE(Store::Open(empty, folder_, OpenMode::kExisting, error));
        EXPECT_NE(error.find("no console schema"), std::string::npos) << error;
        EXPECT_TRUE(Store::Open(empty, folder_, OpenMode::kCreate, error)) << error;
        return;
    }
    EXPECT_FALSE(Store::Open("sqlite:absent.db", folder_, OpenMode::kExisting, error));
    EXPECT_NE(error.find("no database at " + folder_ + "/absent.db"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/absent.db"));  // nothing made on the way
}

// SQLite: the open file must stay the one at the path. A write that would go into a removed or
// replaced file is refused (it would be gone at the next start); reads go on from the open file.
TEST_P(StoreFaultTest, WritesAreRefusedOnceTheFileIsRemovedReplacedOrReadOnly)
{
    if (Postgres()) GTEST_SKIP() << "a file of its own is SQLite's";
    const std::string path = folder_ + "/console.db";
    std::string error;
    enum class Fault { kReadOnly, kRemoved, kReplaced };
    for (const Fault fault : {Fault::kReadOnly, Fault::kRemoved, Fault::kReplaced}) {
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
        std::filesystem::remove(path + "-shm");
        auto store = Store::Open("sqlite:console.db", folder_, OpenMode::kCreate, error);
        ASSERT_TRUE(store) << error;
        const auto kept = store->UpsertDevice("PC-KEPT", Admission::kAdmitted, 1);
        const char* expected = "";
        switch (fault) {
            case Fault::kReadOnly:
                ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
                expected = "read-only";
                break;
            case Fault::kRemoved:
                ASSERT_EQ(::unlink(path.c_str()), 0);
                expected = "removed";
                break;
            case Fault::kReplaced:
                std::filesystem::copy_file(path, path + ".copy");
                std::filesystem::rename(path + ".copy", path);
                expected = "replaced";
                break;
        }
        SCOPED_TRACE(expected);
        try {
            store->UpsertDevice("PC-LOST", Admission::kAdmitted, 2);
            ADD_FAILURE() << "a write was acknowledged";
        } catch (const StoreError& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
        EXPECT_THROW(store->Audit("system", "x", "y", "{}", 3), StoreError);
        // Reads go on from the open file, or fail saying why (SQLite may refuse to read a WAL
        // database whose file is gone); never an answer from a write that was refused.
        try {
            EXPECT_TRUE(store->GetDevice(kept.id));
            EXPECT_FALSE(store->GetDeviceByName("PC-LOST"));
        } catch (const StoreError& e) {
            EXPECT_NE(fault, Fault::kReadOnly) << e.what();
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
        if (fault == Fault::kReadOnly) {
            ASSERT_EQ(::chmod(path.c_str(), 0600), 0);  // writable again: writes go on
            EXPECT_NO_THROW(store->UpsertDevice("PC-BACK", Admission::kAdmitted, 4));
        } else if (fault == Fault::kRemoved) {
            std::ofstream(path).put('\0');  // something at the path again is not the open file
            EXPECT_THROW(store->UpsertDevice("PC-BACK", Admission::kAdmitted, 4), StoreError);
        }
    }
}

// PostgreSQL restarted under a listening server: calls fail with StoreError meanwhile, the sessions
// come back on their own, the server's lock is taken again, notices queued meanwhile arrive, and a
// server that has just lost its own session does not take another for dead on a missing lock.
TEST_P(StoreFaultTest, AfterPostgresRestartsTheSessionsAndTheLockComeBack)
{
    if (!Postgres()) GTEST_SKIP() << "PostgreSQL only";
    std::string database, error;
    ASSERT_TRUE(TestPostgres::Get().FreshDatabase(database, error)) << error;
    const std::string setting = "postgres:" + TestPostgres::Get().ConnInfo(database);
    auto a = Store::Open(setting, folder_, OpenMode::kCreate, error);
    auto b = Store::Open(setting, folder_, OpenMode::kExisting, error);
    ASSERT_TRUE(a && b) << error;
    std::mutex mutex;
    std::vector<std::string> heard;
    ASSERT_TRUE(a->Listen(
        "a", {"events"}, [](const std::string&, const std::string&) {}, error))
        << error;
    ASSERT_TRUE(b->Listen(
        "b", {"events"},
        [&](const std::string&, const std::string& p) {
            std::lock_guard<std::mutex> lock(mutex);
            heard.push_back(p);
        },
        error))
        << error;
    const std::int64_t farAway = 1LL << 50;
    a->RenewLease("a", farAway);
    a->RenewLease("gone", farAway);  // a current lease without a lock: a server killed a moment ago

    for (const char* mode : {"fast", "immediate"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(TestPostgres::Get().Restart(mode));
        a->Notify("events", std::string("during ") + mode);  // waits in a's queue if need be
        int failures = 0;
        EXPECT_TRUE(Eventually([&] {
            try {
                a->UpsertDevice(std::string("PC-") + mode, Admission::kAdmitted, 1);
                return true;
            } catch (const StoreError&) {
                ++failures;
                return false;
            }
        })) << "writes never came back";
        // a lost its sessions: a lock missing now proves nothing to it.
        EXPECT_TRUE(a->ServerAlive("gone", 1));
        // A store that saw no break trusts the locks: a holds its own again, "gone" holds none.
        auto fresh = Store::Open(setting, folder_, OpenMode::kExisting, error);
        ASSERT_TRUE(fresh) << error;
        EXPECT_TRUE(Eventually([&] { return fresh->ServerAlive("a", 1); })) << "a never took its lock again";
        EXPECT_FALSE(fresh->ServerAlive("gone", 1));
        // A notice reaches only who listens when it is sent: sent again until b listens again.
        const std::string after = std::string("after ") + mode;
        EXPECT_TRUE(Eventually([&] {
            a->Notify("events", after);
            std::this_thread::sleep_for(200ms);
            std::lock_guard<std::mutex> lock(mutex);
            return std::find(heard.begin(), heard.end(), after) != heard.end();
        })) << "a notice sent after the restart was not heard";
    }
    a->StopListening();
    b->StopListening();
}

// The id's lock is taken by another process while this server is cut off: this server is told,
// refuses every write from then on, and the other keeps the id.
TEST_P(StoreFaultTest, AServerWhoseIdWasTakenMeanwhileStopsWriting)
{
    if (!Postgres()) GTEST_SKIP() << "PostgreSQL only";
    std::string database, error;
    ASSERT_TRUE(TestPostgres::Get().FreshDatabase(database, error)) << error;
    const std::string conninfo = TestPostgres::Get().ConnInfo(database);
    auto a = Store::Open("postgres:" + conninfo, folder_, OpenMode::kCreate, error);
    ASSERT_TRUE(a) << error;
    std::atomic<bool> told{false};
    a->OnLockLost([&](const std::string& server) { told = server == "x"; });
    ASSERT_TRUE(a->Listen(
        "x", {"events"}, [](const std::string&, const std::string&) {}, error))
        << error;
    a->UpsertDevice("PC-1", Admission::kAdmitted, 1);

    // Another process ends a's lock session and, waiting for the lock it held, gets it first.
    pqxx::connection other(conninfo);
    pqxx::nontransaction w(other);
    w.exec(
        "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND classid = "
        "1213743921::bigint::oid AND objid = (hashtext('x')::bigint & 4294967295)::oid");
    w.exec("SELECT pg_advisory_lock(1213743921, hashtext('x'))");
    EXPECT_TRUE(Eventually([&] { return told.load(); })) << "the lost lock was not reported";
    EXPECT_THROW(a->UpsertDevice("PC-2", Admission::kAdmitted, 2), StoreError);
    EXPECT_TRUE(a->GetDeviceByName("PC-1"));  // reads go on
    a->StopListening();
}

}  // namespace
}  // namespace console
