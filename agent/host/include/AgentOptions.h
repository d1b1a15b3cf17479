#pragma once
// Command-line and identifier rules of the agent's entry; free of <windows.h> so they are
// tested on their own.
#include <string>
#include <string_view>
#include <vector>

namespace agent {

enum class AgentCommand {
    Service,  // no argument: run under the service control manager
    Install,
    Remove,
    Debug,
    Help,
    Usage,  // anything else: print the usage text
};

// Only the first argument counts (arguments exclude the program name). It must begin with '/';
// the rest, lower-cased, is compared with "install", "remove", "debug", "help" in that order.
AgentCommand ParseAgentCommand(const std::vector<std::wstring>& arguments);

// The value part of a "name=value" machine identifier: the text is split at runs of '=' (leading
// ones skipped) and the second piece is kept; empty when there is none.
std::wstring MachineNameFromIdentifier(std::wstring_view identifier);

}  // namespace agent
