#pragma once
// The command line that starts the viewer helper for a user. Pure.
#include <string>

namespace agent {

// Capacity of the command-line buffer, terminator included.
constexpr std::size_t kViewerCommandLineCapacity = 260;

// ".\Viewhost.exe /u NAME". False when the name holds a blank, a tab or a double quote (it
// would become several arguments or change their meaning) or the line would not fit.
bool FormatViewerCommandLine(const std::wstring& userName, std::wstring& commandLine);

}  // namespace agent
