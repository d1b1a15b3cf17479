/*
 * Translates the storage enums to and from their text names and chooses the engine behind the
 * Store interface. The name tables are indexed by enum value, so writing a name is an array access
 * and reading one is a search that gives nullopt for unknown text. Open splits the setting and
 * hands the path or connection text, mode and error on to the engine's own opener.
 */
#include "console/Store.h"

#include <cstring>

#include "Engines.h"
#include "Schema.h"

namespace console {
namespace {
template <typename E, std::size_t N>
std::optional<E> FromName(const char* const (&names)[N], const std::string& name)
{
    for (std::size_t i = 0; i < N; ++i)
        if (name == names[i]) return static_cast<E>(i);
    return std::nullopt;
}
// The order must match ActionState: value 2, kAnswered, reads entry 2, "answered". The other two
// tables depend on their enums in the same way.
const char* const kActionStates[] = {"queued", "sent",      "answered", "delivered",
                                     "failed", "timed_out", "expired",  "cancelled"};
const char* const kRuleKinds[] = {"offline",   "cpu",           "memory",
                                  "disk_free", "scan_findings", "identity_mismatch"};
const char* const kRoles[] = {"viewer", "operator", "administrator", "metrics"};
}  // namespace

const char* ActionStateName(ActionState s)
{
    return kActionStates[static_cast<int>(s)];
}
std::optional<ActionState> ActionStateFromName(const std::string& n)
{
    return FromName<ActionState>(kActionStates, n);
}
const char* RuleKindName(RuleKind k)
{
    return kRuleKinds[static_cast<int>(k)];
}
std::optional<RuleKind> RuleKindFromName(const std::string& n)
{
    return FromName<RuleKind>(kRuleKinds, n);
}
const char* RoleName(Role r)
{
    return kRoles[static_cast<int>(r)];
}
std::optional<Role> RoleFromName(const std::string& n)
{
    return FromName<Role>(kRoles, n);
}

int Store::SchemaVersion()
{
    return static_cast<int>(Migrations().size());
}

std::unique_ptr<Store> Store::Open(const std::string& setting, const std::string& folder, OpenMode mode,
                                   std::string& error)
{
    const auto colon = setting.find(':');
    // Without a colon, find gives npos and this takes the whole text, so plain "sqlite" reaches
    // the empty-path refusal below. Later colons stay in the remainder.
    const std::string engine = setting.substr(0, colon);
    const std::string where = colon == std::string::npos ? std::string() : setting.substr(colon + 1);
    if (engine == "sqlite") {
        if (where.empty()) {
            error = "database setting 'sqlite:' names no file";
            return nullptr;
        }
        return OpenSqliteStore(where[0] == '/' ? where : folder + "/" + where, mode, error);
    }
    if (engine == "postgres") return OpenPostgresStore(where, mode, error);
    error = "unknown storage engine '" + engine + "' (known: sqlite, postgres)";
    return nullptr;
}

}  // namespace console
