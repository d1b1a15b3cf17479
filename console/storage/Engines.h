// The engines behind Store::Open.
#pragma once

#include <memory>
#include <string>

#include "console/Store.h"

namespace console {

std::unique_ptr<Store> OpenSqliteStore(const std::string& path, OpenMode mode, std::string& error);
// conninfo: a PostgreSQL connection string ("host=/run/pg dbname=console" or a postgresql:// URI).
// kExisting: a database without the console's schema is refused (the database itself is always
// made by its administrator).
std::unique_ptr<Store> OpenPostgresStore(const std::string& conninfo, OpenMode mode, std::string& error);

}  // namespace console
