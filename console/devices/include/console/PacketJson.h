// An agent packet as stored and returned by the API: a JSON object of its entries (UTF-8), list
// values as arrays of objects read with the agent's own list reader.
#pragma once

#include <nlohmann/json.hpp>

#include "Packet.h"

namespace console {

nlohmann::json PacketToJson(const agent::Packet& packet);

}  // namespace console
