// The schema as a list of migrations: migration i brings the database from version i to i + 1.
// A released migration is never edited; a change is a new one at the end.
#pragma once

#include <vector>

namespace console {

const std::vector<const char*>& Migrations();

}  // namespace console
