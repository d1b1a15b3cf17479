#pragma once
// Text for the user at the console window itself (usage and installer messages): it is not
// redirected with the standard output stream, and goes nowhere when there is no console.
#include <string>

namespace agent {

void WriteToConsole(const std::wstring& text);

}  // namespace agent
