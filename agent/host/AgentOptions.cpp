/*
 * Interprets two texts: the first command-line argument, which selects the agent's command, and
 * the machine identifier, from which the machine name is cut. Unusable input gives Usage or an
 * empty name, not an error.
 */
#include "AgentOptions.h"

#include "win/NoCase.h"

namespace agent {

namespace {

struct Option {
    const wchar_t* name;
    AgentCommand command;
};

const Option kOptions[] = {
    {L"install", AgentCommand::Install},
    {L"remove", AgentCommand::Remove},
    {L"debug", AgentCommand::Debug},
    {L"help", AgentCommand::Help},
};

}  // namespace

// Only the first argument is examined, without regard to case: "/DEBUG x" gives Debug, "debug"
// gives Usage.
AgentCommand ParseAgentCommand(const std::vector<std::wstring>& arguments)
{
    if (arguments.empty()) {
        return AgentCommand::Service;
    }
    const std::wstring& first = arguments.front();
    if (first.empty() || first[0] != L'/') {
        return AgentCommand::Usage;
    }
    const std::wstring_view word = std::wstring_view(first).substr(1);
    for (const Option& option : kOptions) {
        if (kzwin::EqualsNoCase(word, option.name)) {
            return option.command;
        }
    }
    return AgentCommand::Usage;
}

// Returns the second field, treating a run of '=' as one separator: "==A==B" has its fields at 2
// and 5 and gives "B", while "A=" gives an empty name.
std::wstring MachineNameFromIdentifier(std::wstring_view identifier)
{
    std::size_t begin = identifier.find_first_not_of(L'=');
    if (begin == std::wstring_view::npos) {
        return L"";
    }
    std::size_t end = identifier.find(L'=', begin);
    if (end == std::wstring_view::npos) {
        return L"";
    }
    std::size_t second = identifier.find_first_not_of(L'=', end);
    if (second == std::wstring_view::npos) {
        return L"";
    }
    std::size_t secondEnd = identifier.find(L'=', second);
    return std::wstring(identifier.substr(
        second, secondEnd == std::wstring_view::npos ? std::wstring_view::npos : secondEnd - second));
}

}  // namespace agent
