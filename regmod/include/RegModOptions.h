// Command-line options and result bits of KZRegMod. Free of <windows.h> so the
// parser also builds natively for fuzzing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace regmod {

// Exit-code bits; each event of a run adds one.
enum ResultBit : std::uint32_t {
    InitialValue = 0x1,  // no event yet
    NotFound = 0x2,
    StandardFound = 0x4,
    LinkFound = 0x10,
    DeleteAttempted = 0x20,
    OpenStandardFailed = 0x40,
    OpenLinkFailed = 0x80,
    KeyDeleted = 0x100,
    DeleteFailed = 0x200,
    NativeApiMissing = 0x800,
    ExceptionCaught = 0x1000,
    CreateAttempted = 0x2000,
    CreateSucceeded = 0x4000,
    CreateFailed = 0x8000,
    CreateIsStandard = 0x10000,
    CreateIsLink = 0x40000,
    CreateAlreadyExists = 0x80000,
    UsageShown = 0x200000,
    AnalyzeGiven = 0x400000,
};

struct RunState {
    bool SilentFlag = false;
    bool InstallFlag = false;
    bool AnalyzeOnlyFlag = false;
    bool DeleteStandardFlag = false;
    bool OverwriteStandardFlag = false;
    bool CreateBadFlag = false;
    bool CreateStandardFlag = true;
    std::uint32_t ResultCode = 1;

    // Clears bit 0 (the "nothing happened yet" marker), then records the event.
    void AddResultBit(std::uint32_t bit)
    {
        ResultCode &= ~std::uint32_t{1};
        ResultCode |= bit;
    }
};

enum class ParseOutcome { Run, ShowUsage };

// Applies the arguments (without the program name) left to right. A help form
// stops the examination; flags set before it stay set.
ParseOutcome ParseArguments(const std::vector<std::string>& args, RunState& state);

extern const char kUsageText[];

}  // namespace regmod
