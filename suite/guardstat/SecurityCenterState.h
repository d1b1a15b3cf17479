#pragma once
// Wording of the security center's product state word; pure so it can be tested anywhere.
#include <cstdint>
#include <string>

namespace guardstat {

// Bits 8-15 of the state word say whether the product runs, bits 0-7 whether its
// definitions are current.
std::wstring DescribeProductState(uint32_t state);

}  // namespace guardstat
