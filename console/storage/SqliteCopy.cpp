/*
 * Copies a SQLite database that may be in use into one self-contained file, and checks databases
 * for damage. CopySqliteDatabase works in a fixed order: open both files, copy the pages, verify
 * the result, then switch its journal mode; the first failure fills error and returns false.
 * CheckSqliteIntegrity applies the same verification to a file given by path.
 */
#include "console/SqliteCopy.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

namespace console {
namespace {

struct Connection {
    sqlite3* db = nullptr;
    // SQLite usually hands out a handle even when opening fails, so the error returns must close
    // it too; closing null does nothing.
    ~Connection() { sqlite3_close_v2(db); }
};

std::string Message(sqlite3* db)
{
    return db ? sqlite3_errmsg(db) : "out of memory";
}

std::string IntegrityOf(sqlite3* db)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) != SQLITE_OK)
        return Message(db);
    std::string result;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        if (!result.empty()) result += "; ";
        result += text ? text : "";
        // Stopping here leaves rc at SQLITE_ROW, which the test below lets through, so a long
        // damage report is cut short and not taken for a failed step.
        if (result.size() > 2000) break;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) result = Message(db);
    sqlite3_finalize(statement);
    return result.empty() ? "no answer" : result;
}

}  // namespace

// With folder "/srv/c", "sqlite:a.db" gives "/srv/c/a.db" and "sqlite:/x/a.db" gives "/x/a.db";
// another prefix or an empty file name gives nullopt.
std::optional<std::string> SqliteFileOf(const std::string& databaseSetting, const std::string& folder)
{
    const std::string prefix = "sqlite:";
    if (databaseSetting.rfind(prefix, 0) != 0) return std::nullopt;
    const std::string file = databaseSetting.substr(prefix.size());
    if (file.empty()) return std::nullopt;
    return file[0] == '/' ? file : folder + "/" + file;
}

bool CopySqliteDatabase(const std::string& from, const std::string& to, std::string& error)
{
    Connection source, target;
    if (sqlite3_open_v2(from.c_str(), &source.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = "cannot open " + from + ": " + Message(source.db);
        return false;
    }
    sqlite3_busy_timeout(source.db, 10000);
    if (sqlite3_open_v2(to.c_str(), &target.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        error = "cannot create " + to + ": " + Message(target.db);
        return false;
    }
    sqlite3_backup* backup = sqlite3_backup_init(target.db, "main", source.db, "main");
    if (!backup) {
        error = "cannot start the copy: " + Message(target.db);
        return false;
    }
    // All pages in one step: one read transaction, so writes made meanwhile neither restart the
    // copy nor enter it. Busy only while a checkpoint or recovery holds the file for a moment.
    int rc = SQLITE_OK;
    for (int attempt = 0; attempt < 100; ++attempt) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The target connection must not be used before the backup is finished, so this precedes the
    // integrity check; rc still holds the last step's result.
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        error = std::string("the copy of ") + from + " failed: " + sqlite3_errstr(rc);
        return false;
    }
    const std::string integrity = IntegrityOf(target.db);
    if (integrity != "ok") {
        error = "the copy of the database is damaged (integrity check: " + integrity + ")";
        return false;
    }
    // The copy is one file: no write-ahead log beside it in the archive.
    char* message = nullptr;
    if (sqlite3_exec(target.db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, &message) != SQLITE_OK) {
        error = "cannot finish the copy: " + std::string(message ? message : "");
        sqlite3_free(message);
        return false;
    }
    return true;
}

// A sound database gives exactly "ok"; other text is the damage found or the reason the check
// could not run.
std::string CheckSqliteIntegrity(const std::string& path)
{
    Connection c;
    if (sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return "cannot open: " + Message(c.db);
    return IntegrityOf(c.db);
}

}  // namespace console
