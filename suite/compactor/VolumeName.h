#pragma once
// Which drive names the engine accepts. Names reach it from the network, so only a bare
// drive letter form is ever turned into a path or a command line.
#include <string>

namespace compactor {

// "D", "D:" or "D:\" (any case) give 'D'; anything else gives 0.
wchar_t DriveLetterOf(const std::wstring& name);

}  // namespace compactor
