// The commands of halvex-console; each returns the process exit code.
#pragma once

#include <string>
#include <vector>

namespace console {

using Args = std::vector<std::string>;

int InitCommand(const Args& args);
int ServeCommand(const Args& args);
int UserCommand(const Args& args);
int DevicesCommand(const Args& args);
int CertCommand(const Args& args);
void PrintUsage();

}  // namespace console
