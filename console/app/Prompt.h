// Reading a password: without echo from a terminal, else one line of standard input.
#pragma once

#include <optional>
#include <string>

namespace console {

std::optional<std::string> ReadPassword(const std::string& prompt, bool confirm);

}  // namespace console
