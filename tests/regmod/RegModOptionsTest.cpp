/*
 * Checks how ParseArguments turns command-line words into the flags of a RunState, and how that
 * state's result code changes. A parameterized test feeds in argument lists that must end in Run
 * and compares the whole set of flags and the code. The help tests check that a help word ends
 * parsing with ShowUsage while near misses are passed over. The last test calls AddResultBit
 * directly, without parsing. A new RunState is built for each argument list, so nothing carries
 * over between cases.
 */
#include "RegModOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using regmod::ParseArguments;
using regmod::ParseOutcome;
using regmod::RunState;

namespace {

struct FlagCase {
    // The accepted spelling depends on the option. A single letter needs its dash or slash (-s,
    // not s), silent and install count only without one, and the key options work either way.
    // Letter case does not matter.
    std::vector<std::string> args;
    // Rows are filled by position, so this order must match the columns of the table below.
    // Options can touch several flags: CreateBadKey also turns deleteStandard on and
    // createStandard off.
    bool silent, install, analyze, deleteStandard, overwrite, createBad, createStandard;
    // Stays at the initial 1 unless analyzing is requested, which replaces it with 0x400000 rather
    // than adding to it.
    std::uint32_t resultCode;
};

class FlagsTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagsTest, SetsFlags)
{
    const FlagCase& c = GetParam();
    // Starts from the defaults, so a row also proves which flags its arguments leave alone. With
    // no arguments, createStandard is true and the code is 1.
    RunState state;
    EXPECT_EQ(ParseArguments(c.args, state), ParseOutcome::Run);
    EXPECT_EQ(state.SilentFlag, c.silent);
    EXPECT_EQ(state.InstallFlag, c.install);
    EXPECT_EQ(state.AnalyzeOnlyFlag, c.analyze);
    EXPECT_EQ(state.DeleteStandardFlag, c.deleteStandard);
    EXPECT_EQ(state.OverwriteStandardFlag, c.overwrite);
    EXPECT_EQ(state.CreateBadFlag, c.createBad);
    EXPECT_EQ(state.CreateStandardFlag, c.createStandard);
    EXPECT_EQ(state.ResultCode, c.resultCode);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Forms, FlagsTest, ::testing::Values(
    //         args                                   sil    ins    ana    del    over   bad    std    code
    FlagCase{{},                                      false, false, false, false, false, false, true,  1},
    FlagCase{{"-s"},                                  true,  false, false, false, false, false, true,  1},
    FlagCase{{"/S"},                                  true,  false, false, false, false, false, true,  1},
    FlagCase{{"silent"},                              true,  false, false, false, false, false, true,  1},
    FlagCase{{"/Silent"},                             false, false, false, false, false, false, true,  1},
    FlagCase{{"-Silent"},                             false, false, false, false, false, false, true,  1},
    FlagCase{{"s"},                                   false, false, false, false, false, false, true,  1},
    FlagCase{{"i"},                                   false, false, false, false, false, false, true,  1},
    FlagCase{{"-i"},                                  false, true,  false, false, false, false, true,  1},
    FlagCase{{"INSTALL"},                             false, true,  false, false, false, false, true,  1},
    FlagCase{{"-Install"},                            false, false, false, false, false, false, true,  1},
    FlagCase{{"/analyzekey"},                         false, false, true,  false, false, false, true,  0x400000},
    FlagCase{{"ANALYZEKEY"},                          false, false, true,  false, false, false, true,  0x400000},
    FlagCase{{"-DeleteStandardKey"},                  false, false, false, true,  false, false, false, 1},
    FlagCase{{"donotcreatestandardkey"},              false, false, false, false, false, false, false, 1},
    FlagCase{{"/OverwriteStandardKey"},               false, false, false, false, true,  false, true,  1},
    FlagCase{{"CreateBadKey"},                        false, false, false, true,  false, true,  false, 1},
    FlagCase{{"AnalyzeKeyX", "--s", "-AnalyzeKey "},  false, false, false, false, false, false, true,  1},
    FlagCase{{"-s", "-i", "OverwriteStandardKey"},    true,  true,  false, false, true,  false, true,  1}));
// clang-format on

TEST(HelpTest, EveryHelpFormStopsAndKeepsEarlierFlags)
{
    for (const char* form : {"-?", "/?", "?", "-Help", "/Help", "Help", "hElP"}) {
        RunState state;
        // The help word sits between options on purpose: -s before it must still take effect,
        // while -i and AnalyzeKey after it must not.
        EXPECT_EQ(ParseArguments({"-s", form, "-i", "AnalyzeKey"}, state), ParseOutcome::ShowUsage) << form;
        EXPECT_TRUE(state.SilentFlag) << form;
        EXPECT_FALSE(state.InstallFlag) << form << ": arguments after help are not examined";
        EXPECT_FALSE(state.AnalyzeOnlyFlag) << form;
    }
}

TEST(HelpTest, HelpLikeWordsAreIgnored)
{
    // Each form has one character too many to be a help word. Unknown arguments do not stop
    // parsing, so the outcome remains Run.
    for (const char* form : {"??", "-Helps", "--?", "Help?"}) {
        RunState state;
        EXPECT_EQ(ParseArguments({form}, state), ParseOutcome::Run) << form;
    }
}

TEST(ResultCodeTest, FirstEventClearsInitialBitAndBitsAccumulate)
{
    RunState state;
    EXPECT_EQ(state.ResultCode, 1u);
    state.AddResultBit(0x40);
    EXPECT_EQ(state.ResultCode, 0x40u);
    state.AddResultBit(0x80);
    state.AddResultBit(0x2);
    // 0x40, 0x80 and 0x2 combine to 0xC2. Had the initial bit survived the first event, this would
    // be 0xC3.
    EXPECT_EQ(state.ResultCode, 0xC2u);
}

}  // namespace
