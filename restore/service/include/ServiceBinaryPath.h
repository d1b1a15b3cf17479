// Text rules for matching a running process to a service's registered binary. Pure.
#pragma once

#include <string>

namespace restore {

// The executable file of a service's binary path: the quoted part when it starts with a quote,
// otherwise the text up to and including the first ".exe" that ends a word, otherwise up to the
// first blank.
std::wstring ExecutableOfBinaryPath(const std::wstring& binaryPath);

// Same file path, compared without regard to letter case; "/" and "\" are the same separator,
// and a leading \??\ or \\?\ is ignored.
bool SameFilePath(const std::wstring& a, const std::wstring& b);

}  // namespace restore
