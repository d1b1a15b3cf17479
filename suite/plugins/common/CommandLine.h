// The program a command line starts, as Windows would find it.
#pragma once

#include <string>

namespace plugin {

// The program part of a command line: the quoted part when it starts with a quote, else the
// longest leading run of words that names an existing file, else the first word.
// Environment references are expanded first. A bare name is looked up on the search path.
std::wstring ProgramOfCommand(const std::wstring& command);

// Whether the program of the command line is missing. An empty command has no program.
bool ProgramMissing(const std::wstring& command, std::wstring& program);

}  // namespace plugin
