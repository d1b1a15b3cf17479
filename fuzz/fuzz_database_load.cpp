// Feeds arbitrary bytes to the database reader and checks what it accepts: only records of
// the shape the service writes, under their own keys, and a save of them reads back the same,
// cleanly.
#include "Database.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    restore::HeldFileTable table;
    const auto result =
        restore::ParseDatabase(std::string_view(reinterpret_cast<const char*>(data), size), table);
    if (result.Loaded != table.size()) {
        std::abort();
    }
    for (const auto& [key, r] : table) {
        if (key != restore::HeldKey(r) || r.State != restore::RecordState::Held ||
            !restore::HasHeldPathShape(r)) {
            std::abort();
        }
    }
    const auto text = restore::FormatDatabase(result.HoldMinutes.value_or(1), table);
    if (text.Written != table.size() || text.Omitted != 0) {
        std::abort();
    }
    restore::HeldFileTable again;
    const auto second = restore::ParseDatabase(text.Bytes, again);
    // What a save writes reads back cleanly: nothing in it would be kept aside as damage.
    if (second.Loaded != table.size() || !second.Skipped.empty() || !second.Damage.empty() ||
        second.HoldMinutes.value_or(1) != result.HoldMinutes.value_or(1)) {
        std::abort();
    }
    for (auto a = table.begin(), b = again.begin(); a != table.end(); ++a, ++b) {
        const auto& x = a->second;
        const auto& y = b->second;
        if (a->first != b->first || x.FormerPath != y.FormerPath || x.Size != y.Size ||
            x.ExpiryTime != y.ExpiryTime || x.Info1 != y.Info1 || x.Info4 != y.Info4) {
            std::abort();
        }
    }
    return 0;
}
