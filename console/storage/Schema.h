// The schema as a list of migrations: migration i brings the database from version i to i + 1.
// A released migration is never edited; a change is a new one at the end.
#pragma once

#include <vector>

namespace console {

struct Migration {
    // A column added unless the table has it already (for a column that an earlier, edited build of
    // a released migration added in some databases).
    struct Column {
        const char* table;
        const char* name;
        const char* definition;
    };
    const char* sql;  // run as is; may be empty
    std::vector<Column> columns = {};
};

const std::vector<Migration>& Migrations();

}  // namespace console
