// Arbitrary command lines through the verb search.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ServiceCommandLine.h"

// Turns little-endian byte pairs into a wide command line, ending at the first zero unit as a C
// string would, and expects only that parsing finishes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::wstring line;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        wchar_t c = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) break;
        line.push_back(c);
    }
    restore::ParseServiceCommand(restore::SkipProgramName(line.c_str()));
    return 0;
}
