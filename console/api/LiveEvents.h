// What the page's live socket sends of the events on the bus.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace console {

// The message for a browser of one bus event, and the device it is about: device state and
// figures, actions' states, report arrivals and alerts. nullopt for an event a browser has no use
// for, or one that does not name a device. Events may come from other servers through the bus,
// so nothing in them is trusted to have the expected types.
std::optional<nlohmann::json> LiveMessage(const nlohmann::json& event, std::int64_t& device);

}  // namespace console
