// Backups of a data folder: one ustar archive with the configuration, the certificates and
// keys and (on SQLite) a checked copy of the database; and a data folder made from one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace console {

// The names an archive may hold, each a regular file at the top of the data folder.
const std::vector<std::string>& BackupNames();

// Appends one regular file (mode 0600, owner 0) read from source to the archive open on fd.
bool AppendToArchive(int fd, const std::string& name, const std::string& source, std::int64_t mtime,
                     std::string& error);
// The two zero blocks that end an archive.
bool FinishArchive(int fd, std::string& error);

// Reads an archive from outside into folder (which exists and is empty): only regular files
// named in BackupNames, each once, no path (absolute or with ".."), right checksums and sizes.
// Each file is made new with mode 0600. names: what it held. False with the reason.
bool ExtractArchive(int fd, const std::string& folder, std::vector<std::string>& names, std::string& error);

int BackupCommand(const std::vector<std::string>& args);
int RestoreCommand(const std::vector<std::string>& args);

}  // namespace console
