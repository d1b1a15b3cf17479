// The engines behind Store::Open.
#pragma once

#include <memory>
#include <string>

#include "console/Store.h"

namespace console {

std::unique_ptr<Store> OpenSqliteStore(const std::string& path, std::string& error);
// conninfo: a PostgreSQL connection string ("host=/run/pg dbname=console" or a postgresql:// URI).
std::unique_ptr<Store> OpenPostgresStore(const std::string& conninfo, std::string& error);

}  // namespace console
