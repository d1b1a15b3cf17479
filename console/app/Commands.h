// The commands of halvex-console; each returns the process exit code.
#pragma once

#include <string>
#include <vector>

namespace console {

using Args = std::vector<std::string>;

// The lock of a data folder (an exclusive flock on DIR/.lock), held while the object lives: one
// server serves a folder. Taken before anything else of the folder is touched.
class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // false with error ("another server is serving DIR", or why the lock file cannot be opened).
    [[nodiscard]] bool Take(const std::string& folder, std::string& error);

private:
    int fd_ = -1;
};

int InitCommand(const Args& args);
int ServeCommand(const Args& args);
int UserCommand(const Args& args);
int DevicesCommand(const Args& args);
int CertCommand(const Args& args);
void PrintUsage();

}  // namespace console
