// Copies of a SQLite database for backups: taken while the server writes to it, and checked.
#pragma once

#include <optional>
#include <string>

namespace console {

// The database file a "sqlite:FILE" setting names (relative to folder); nullopt for another engine.
std::optional<std::string> SqliteFileOf(const std::string& databaseSetting, const std::string& folder);

// Copies the database at from into a new file at to with SQLite's online backup, in one read
// transaction: a consistent snapshot, taken without blocking the server's writer (WAL). The copy
// passes PRAGMA integrity_check or the call fails (the error then says "damaged").
bool CopySqliteDatabase(const std::string& from, const std::string& to, std::string& error);

// "ok" when PRAGMA integrity_check finds nothing wrong in the file, else what it found.
std::string CheckSqliteIntegrity(const std::string& path);

}  // namespace console
