/*
 * Builds a JSON object with one string for each packet entry, except that a value starting with
 * '[' is read again through the packet's own list reader and becomes an array of flat objects of
 * strings.
 */
#include "console/PacketJson.h"

#include "console/Json.h"

namespace console {

nlohmann::json PacketToJson(const agent::Packet& packet)
{
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : packet.Entries()) {
        const std::string k = Utf8FromWide(key);
        // The test for empty comes first, so an empty value takes the string branch.
        if (!value.empty() && value[0] == L'[') {
            std::vector<agent::Packet> rows;
            packet.GetObjectList(key, rows);
            nlohmann::json list = nlohmann::json::array();
            for (const auto& row : rows) {
                nlohmann::json object = nlohmann::json::object();
                for (const auto& [rk, rv] : row.Entries()) object[Utf8FromWide(rk)] = Utf8FromWide(rv);
                list.push_back(std::move(object));
            }
            out[k] = std::move(list);
        } else {
            out[k] = Utf8FromWide(value);
        }
    }
    return out;
}

}  // namespace console
