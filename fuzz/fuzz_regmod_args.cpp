// Splits the input at NUL bytes into arguments and checks the parser's invariants.
#include "RegModOptions.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    regmod::RunState state;
    const auto outcome = regmod::ParseArguments(args, state);
    // Only AnalyzeKey records a result bit while parsing.
    if (state.ResultCode != 1 && state.ResultCode != 0x400000) {
        std::abort();
    }
    if (state.CreateBadFlag && (state.CreateStandardFlag || !state.DeleteStandardFlag)) {
        std::abort();
    }
    if (state.AnalyzeOnlyFlag != (state.ResultCode == 0x400000)) {
        std::abort();
    }
    (void)outcome;
    return 0;
}
