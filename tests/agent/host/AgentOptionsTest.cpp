/*
 * Checks, with one table of cases each, how the agent picks its command from its arguments and how
 * it cuts the machine name out of an identifier. Both suites are parameterized: a test body makes
 * a single comparison, and a new rule is covered by adding a row to its table.
 */
#include "AgentOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace agent;

namespace {

struct CommandCase {
    // Holds the arguments without the program name: an empty list selects the service.
    std::vector<std::wstring> arguments;
    AgentCommand expected;
};

class ParseAgentCommandTest : public ::testing::TestWithParam<CommandCase> {};

// The whole word must match, in any letter case, and later arguments are ignored. A first argument
// that is not recognized, even an empty one, gives Usage, while Help comes only from /help.
TEST_P(ParseAgentCommandTest, FirstArgumentSelectsTheCommand)
{
    EXPECT_EQ(ParseAgentCommand(GetParam().arguments), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Forms, ParseAgentCommandTest, ::testing::Values(
    CommandCase{{},                              AgentCommand::Service},
    CommandCase{{L"/install"},                   AgentCommand::Install},
    CommandCase{{L"/INSTALL"},                   AgentCommand::Install},
    CommandCase{{L"/Install"},                   AgentCommand::Install},
    CommandCase{{L"/install", L"/remove", L"x"}, AgentCommand::Install},
    CommandCase{{L"-install"},                   AgentCommand::Usage},
    CommandCase{{L"install"},                    AgentCommand::Usage},
    CommandCase{{L"/installx"},                  AgentCommand::Usage},
    CommandCase{{L"/ install"},                  AgentCommand::Usage},
    CommandCase{{L"/remove"},                    AgentCommand::Remove},
    CommandCase{{L"/ReMoVe"},                    AgentCommand::Remove},
    CommandCase{{L"/debug"},                     AgentCommand::Debug},
    CommandCase{{L"/DEBUG", L"/install"},        AgentCommand::Debug},
    CommandCase{{L"/help"},                      AgentCommand::Help},
    CommandCase{{L"/"},                          AgentCommand::Usage},
    CommandCase{{L"/unknown"},                   AgentCommand::Usage},
    CommandCase{{L""},                           AgentCommand::Usage},
    CommandCase{{L"x", L"/install"},             AgentCommand::Usage}));
// clang-format on

struct IdentifierCase {
    const wchar_t* identifier;
    const wchar_t* machineName;
};

class MachineNameTest : public ::testing::TestWithParam<IdentifierCase> {};

// A run of equals signs counts as one separator and a leading run is skipped. So "==00-1A=tail"
// has the pieces "00-1A" and "tail" and gives "tail", while "=00-1A" has only one piece and gives
// an empty name.
TEST_P(MachineNameTest, KeepsTheSecondPiece)
{
    EXPECT_EQ(MachineNameFromIdentifier(GetParam().identifier), GetParam().machineName);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Splits, MachineNameTest, ::testing::Values(
    IdentifierCase{L"MAC=00-1A-2B-3C-4D-5E",  L"00-1A-2B-3C-4D-5E"},
    IdentifierCase{L"MAC==00-1A",             L"00-1A"},
    IdentifierCase{L"MAC=00-1A=extra=more",   L"00-1A"},
    IdentifierCase{L"=00-1A",                 L""},
    IdentifierCase{L"==00-1A=tail",           L"tail"},
    IdentifierCase{L"no separator",           L""},
    IdentifierCase{L"MAC=",                   L""},
    IdentifierCase{L"MAC===",                 L""},
    IdentifierCase{L"",                       L""}));
// clang-format on

}  // namespace
