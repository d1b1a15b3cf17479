/*
 * Builds the helper's command line; the fixed part takes 18 characters, so names up to 241 fit.
 */
#include "ViewerCommand.h"

namespace agent {

bool FormatViewerCommandLine(const std::wstring& userName, std::wstring& commandLine)
{
    commandLine = L".\\Viewhost.exe /u " + userName;
    // The line is already filled in when a name is refused.
    if (userName.find_first_of(L" \t\"") != std::wstring::npos) return false;
    return commandLine.size() < kViewerCommandLineCapacity;
}

}  // namespace agent
