/*
 * Reduces one bus event to the small message a browser gets: the type picks which fields are
 * copied, and the device id is also handed back through the out parameter. The two field readers
 * answer a missing or wrongly typed field with an empty string or 0, so a malformed event yields
 * blanks or nullopt.
 */
#include "LiveEvents.h"

#include <string>

#include "console/Json.h"

namespace console {

std::optional<nlohmann::json> LiveMessage(const nlohmann::json& event, std::int64_t& device)
{
    device = 0;
    if (!event.is_object()) return std::nullopt;
    auto text = [](const nlohmann::json& from, const char* key, std::size_t max) -> std::string {
        auto it = from.find(key);
        return it != from.end() && it->is_string()
                   ? std::string(Utf8Prefix(it->get_ref<const std::string&>(), max))
                   : std::string();
    };
    auto integer = [](const nlohmann::json& from, const char* key) -> std::int64_t {
        auto it = from.find(key);
        return it != from.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
    };
    const std::string type = text(event, "type", 32);
    nlohmann::json out{{"type", type}};
    if (type == "device.online" || type == "device.offline" || type == "device.admitted" ||
        type == "device.removed" || type == "device.identity_reset") {
        device = integer(event, "device");
        if (type == "device.online" || type == "device.offline") out["at"] = integer(event, "at");
    } else if (type == "report") {
        device = integer(event, "device");
        out["kind"] = text(event, "kind", 160);
        out["at"] = integer(event, "at");
        for (const char* key : {"cpu", "memory"})
            if (auto it = event.find(key); it != event.end() && it->is_number()) out[key] = *it;
    } else if (type == "action") {
        device = integer(event, "device");
        out["id"] = integer(event, "id");
        out["action"] = text(event, "action", 64);
        out["state"] = text(event, "state", 32);
    } else if (type == "alert.opened" || type == "alert.closed") {
        // Alert events name the device in deviceId and keep the alert's own id one level down:
        // {"deviceId":7,"alert":{"id":3}} gives device 7 and id 3.
        device = integer(event, "deviceId");
        auto alert = event.find("alert");
        if (alert != event.end() && alert->is_object()) out["id"] = integer(*alert, "id");
    } else {
        return std::nullopt;
    }
    // A missing or non-integer device was read as 0, so this one test covers absent, mistyped and
    // negative ids.
    if (device <= 0) return std::nullopt;
    out["device"] = device;
    return out;
}

}  // namespace console
