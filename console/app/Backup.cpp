/*
 * Writes the configuration, certificates, keys and SQLite database of a data folder into one ustar
 * archive, and makes a data folder from such an archive. Both commands build their result under a
 * temporary name beside the target and rename it into place as the last step that can fail, so an
 * early return leaves the target as it was and destructors remove the leftovers. Writing goes
 * header by header through AppendToArchive and ends with FinishArchive; reading goes through
 * ExtractArchive, which takes only the names in BackupNames. A database on PostgreSQL stays out of
 * the archive, and the user is told how to dump and restore it.
 */
#include "Backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "console/Config.h"
#include "console/Log.h"
#include "console/SqliteCopy.h"

namespace console {
namespace {

// Headers take one block and file contents are padded with zeros to a multiple of it.
constexpr std::size_t kBlock = 512;
constexpr std::int64_t kMostBytes = std::int64_t{1} << 40;  // per entry; far above any real database

// The ustar header, as POSIX lays it out.
struct Header {
    // Ends with a NUL only if the name is shorter than the field, so it must be read with a length
    // limit.
    char name[100];
    char mode[8];
    char uid[8];
    char gid[8];
    char size[12];
    char mtime[12];
    char checksum[8];
    char type;
    char linkName[100];
    char magic[6];
    char version[2];
    char userName[32];
    char groupName[32];
    char deviceMajor[8];
    char deviceMinor[8];
    char prefix[155];
    char padding[12];
};
// The struct is written and read as raw bytes, so padding or a shifted field would break the
// format.
static_assert(sizeof(Header) == kBlock, "a ustar header is one block");
static_assert(offsetof(Header, checksum) == 148 && offsetof(Header, type) == 156 &&
                  offsetof(Header, magic) == 257 && offsetof(Header, prefix) == 345,
              "ustar field offsets");

// Serves both as the name in the archive and as the file name in the restored folder.
const char* const kDatabase = "console.db";

// Fills a numeric header field with leading zeros: mode 0600 in a width of 8 becomes "0000600" and
// a NUL.
void Octal(char* field, std::size_t width, std::uint64_t value)
{
    // width - 1 digits and a NUL, as POSIX writes them.
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(value));
}

// Adds up the header's bytes as unsigned values, counting the eight of the checksum field as
// spaces. The result is therefore the same before and after that field is filled in, which lets
// the writer and the reader share this function.
unsigned Checksum(const Header& h)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&h);
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
        sum += (i >= offsetof(Header, checksum) && i < offsetof(Header, checksum) + sizeof h.checksum)
                   ? ' '
                   : bytes[i];
    return sum;
}

// An octal field of a header from outside: digits, then spaces or NULs only.
bool ReadOctal(const char* field, std::size_t width, std::int64_t most, std::int64_t& out)
{
    std::size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    std::int64_t value = 0;
    std::size_t digits = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        value = value * 8 + (field[i] - '0');
        // Checking after each digit stops a long field before the next multiplication could
        // overflow.
        if (value > most) return false;
    }
    for (; i < width; ++i)
        if (field[i] != ' ' && field[i] != '\0') return false;
    out = value;
    // A field of blanks alone is refused, not read as zero.
    return digits > 0;
}

// Repeats short and interrupted writes until everything is out. A size of 0 succeeds without a
// call, which AppendToArchive relies on when a file needs no padding.
bool WriteAll(int fd, const void* data, std::size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly size bytes; false at an early end or an error.
bool ReadAll(int fd, void* data, std::size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Returns 1 so that a command can print its message and end with the exit code in one statement.
int Fail(const std::string& text)
{
    std::cerr << "halvex-console: " << text << "\n";
    return 1;
}

// "a.tar" gives ".", "/a.tar" gives "/" and "/b/a.tar" gives "/b".
std::string FolderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether a folder holds anything at all.
bool IsEmptyFolder(const std::string& folder)
{
    DIR* d = ::opendir(folder.c_str());
    // A folder that cannot be listed counts as not empty, so a restore refuses it.
    if (!d) return false;
    bool empty = true;
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    ::closedir(d);
    return empty;
}

// Goes one level deep only. With a subfolder inside, the final rmdir fails and the folder stays;
// ExtractArchive creates only plain files, so its output is removed completely.
void RemoveFlatFolder(const std::string& folder)
{
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ::unlink((folder + "/" + e->d_name).c_str());
        ::closedir(d);
    }
    ::rmdir(folder.c_str());
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The files of a data folder that go into a backup, by their name in the archive.
std::vector<std::pair<std::string, std::string>> FilesOf(const Config& config)
{
    // The archive names are fixed even where the configuration points to other files;
    // RestoreCommand later sets the file settings to these names.
    std::vector<std::pair<std::string, std::string>> files = {
        {"console.conf", config.folder + "/console.conf"},
        {"ca.crt", config.PathOf(config.caCert)},
        {"server.crt", config.PathOf(config.serverCert)},
        {"server.key", config.PathOf(config.serverKey)},
    };
    // The CA's key is in the folder unless it is kept offline.
    if (Exists(config.folder + "/ca.key")) files.emplace_back("ca.key", config.folder + "/ca.key");
    return files;
}

const char* const kPgDumpHint =
    "The database is on PostgreSQL and is not in this archive: dump it with\n"
    "  pg_dump --format=custom --file=halvex.dump 'CONNECTION'\n"
    "(the connection string of the 'database' setting) and restore it with pg_restore.\n";

}  // namespace

// Serves as the allow list of ExtractArchive, so a new kind of file in FilesOf must be added here
// too or its archives cannot be restored.
const std::vector<std::string>& BackupNames()
{
    static const std::vector<std::string> names = {"console.conf", "ca.crt",     "ca.key",
                                                   "server.crt",   "server.key", kDatabase};
    return names;
}

// Appends one regular file as a header, its contents and zeros up to the next block. On failure
// the archive may already hold part of the entry, so the caller has to give up the whole archive.
bool AppendToArchive(int fd, const std::string& name, const std::string& source, std::int64_t mtime,
                     std::string& error)
{
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // The size comes from the open descriptor, so it belongs to the very file that is read below.
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in >= 0) ::close(in);
        error = "cannot read " + source;
        return false;
    }
    Header h{};
    std::memcpy(h.name, name.data(), std::min(name.size(), sizeof h.name));
    Octal(h.mode, sizeof h.mode, 0600);
    Octal(h.uid, sizeof h.uid, 0);
    Octal(h.gid, sizeof h.gid, 0);
    Octal(h.size, sizeof h.size, static_cast<std::uint64_t>(st.st_size));
    Octal(h.mtime, sizeof h.mtime, static_cast<std::uint64_t>(mtime));
    h.type = '0';
    // Six bytes, so the NUL after "ustar" is copied as well.
    std::memcpy(h.magic, "ustar", 6);
    std::memcpy(h.version, "00", 2);
    // Has to come after all other fields, since the sum covers them. Six digits and a NUL fill
    // seven bytes, and the space below takes the eighth.
    std::snprintf(h.checksum, sizeof h.checksum, "%06o", Checksum(h));
    h.checksum[7] = ' ';
    bool ok = WriteAll(fd, &h, sizeof h);
    std::int64_t left = st.st_size;
    std::array<char, 1 << 16> buffer;
    // The size in the header is the size copied: a file that changes length meanwhile is an error.
    while (ok && left > 0) {
        const ssize_t n =
            ::read(in, buffer.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buffer.size())));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        ok = WriteAll(fd, buffer.data(), static_cast<std::size_t>(n));
        left -= n;
    }
    ::close(in);
    // 1000 bytes leave 488 in the last block and need 24 more. For 1024 the inner result is 512,
    // which the outer modulo turns into 0.
    const std::size_t pad = (kBlock - static_cast<std::size_t>(st.st_size % kBlock)) % kBlock;
    static const char zeros[kBlock] = {};
    ok = ok && WriteAll(fd, zeros, pad);
    if (!ok) error = "cannot copy " + source + " into the archive";
    return ok;
}

// Two zero blocks mark the end; without them ExtractArchive reports that the archive ends early.
bool FinishArchive(int fd, std::string& error)
{
    static const char zeros[2 * kBlock] = {};
    if (WriteAll(fd, zeros, sizeof zeros)) return true;
    error = "cannot write the archive";
    return false;
}

// Unpacks into an existing folder and lists the files created in names. Each entry passes all
// checks on its header before its file is created. On failure, files already written stay behind,
// and RestoreCommand removes them with the folder.
bool ExtractArchive(int fd, const std::string& folder, std::vector<std::string>& names, std::string& error)
{
    std::array<char, 1 << 16> buffer;
    for (;;) {
        Header h{};
        // Running out of data is an error even between two entries, so an archive cut off at a
        // block boundary is noticed.
        if (!ReadAll(fd, &h, sizeof h)) {
            error = "the archive ends early";
            return false;
        }
        static const Header zero{};
        // Has to be tested before the checksum: an all-zero header has no digits in that field and
        // would be refused as damaged.
        if (std::memcmp(&h, &zero, sizeof h) == 0) {
            // The end: a second zero block, then nothing else may follow but zeros (tar pads to
            // its record size).
            if (!ReadAll(fd, &h, sizeof h) || std::memcmp(&h, &zero, sizeof h) != 0) {
                error = "the archive ends early";
                return false;
            }
            ssize_t n;
            while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
                if (std::any_of(buffer.begin(), buffer.begin() + n, [](char c) { return c != 0; })) {
                    error = "data after the end of the archive";
                    return false;
                }
            break;
        }
        std::int64_t checksum = 0;
        // The largest possible sum is 512 * 255 = 130560, well below the bound of 1 << 20.
        if (!ReadOctal(h.checksum, sizeof h.checksum, 1 << 20, checksum) ||
            static_cast<unsigned>(checksum) != Checksum(h)) {
            error = "a header's checksum is wrong (not a backup, or a damaged one)";
            return false;
        }
        // Comparing five bytes accepts both the POSIX magic, which goes on with a NUL, and the
        // older GNU one, which goes on with a space.
        if (std::memcmp(h.magic, "ustar", 5) != 0) {
            error = "not a ustar archive";
            return false;
        }
        const std::string name(h.name, strnlen(h.name, sizeof h.name));
        const std::string prefix(h.prefix, strnlen(h.prefix, sizeof h.prefix));
        // Names from outside are printed without their control characters.
        const std::string shown = Sanitize(prefix.empty() ? name : prefix + "/" + name, 256);
        if (!prefix.empty() || name.find('/') != std::string::npos) {
            error = (shown.front() == '/' ? "an absolute path in the archive: " : "a path in the archive: ") +
                    shown;
            if (shown.find("..") != std::string::npos) error = "a path with '..' in the archive: " + shown;
            return false;
        }
        // The list of allowed names below would refuse these as well; this gives the clearer
        // message.
        if (name == ".." || name == ".") {
            error = "a path with '..' in the archive: " + shown;
            return false;
        }
        // Past this check the name is one of a few fixed strings, which is why later messages use
        // it without Sanitize.
        const auto& allowed = BackupNames();
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            error = "an unexpected name in the archive: " + shown;
            return false;
        }
        // Older tar formats mark a regular file with a NUL. Links, folders and devices are refused
        // here.
        if (h.type != '0' && h.type != '\0') {
            error = name + " is not a regular file in the archive";
            return false;
        }
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            error = name + " is twice in the archive";
            return false;
        }
        std::int64_t size = 0;
        if (!ReadOctal(h.size, sizeof h.size, kMostBytes, size)) {
            error = "a bad size for " + name;
            return false;
        }
        const std::string path = folder + "/" + name;
        // O_EXCL makes this fail if anything already has the name, and mode 0600 fits the private
        // keys among the files.
        const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            error = "cannot create " + path;
            return false;
        }
        names.push_back(name);
        // The size rounded up to whole blocks, so that reading stops exactly at the next header.
        // An empty file gives 0 and skips the loop.
        const std::int64_t total = size + static_cast<std::int64_t>((kBlock - size % kBlock) % kBlock);
        bool ok = true;
        // A file of 65540 bytes takes 66048 in the archive: the first round reads 65536 and keeps
        // them all, the second reads 512 and keeps the last 4.
        for (std::int64_t consumed = 0; ok && consumed < total;) {
            const auto chunk =
                static_cast<std::size_t>(std::min<std::int64_t>(total - consumed, buffer.size()));
            if (!ReadAll(fd, buffer.data(), chunk)) {
                error = "the archive ends inside " + name;
                ok = false;
                break;
            }
            // The file's bytes, not the padding to the block.
            const std::int64_t keep =
                std::clamp<std::int64_t>(size - consumed, 0, static_cast<std::int64_t>(chunk));
            if (keep > 0 && !WriteAll(out, buffer.data(), static_cast<std::size_t>(keep))) {
                error = "cannot write " + path;
                ok = false;
            }
            consumed += static_cast<std::int64_t>(chunk);
        }
        ok = ok && ::fsync(out) == 0;
        ::close(out);
        if (!ok) {
            // Only a failed fsync gets here without a message. This relies on the caller passing
            // in an empty error.
            if (error.empty()) error = "cannot write " + path;
            return false;
        }
    }
    return true;
}

namespace {

// Temporary files beside the archive, removed on every way out.
struct Temporary {
    // Empty means there is nothing to delete.
    std::string path;
    // -1 means closed. Whoever closes it early must set this, or the destructor would close the
    // number again, perhaps when it already belongs to another file.
    int fd = -1;
    ~Temporary()
    {
        if (fd >= 0) ::close(fd);
        if (path.empty()) return;
        ::unlink(path.c_str());
        ::unlink((path + "-journal").c_str());  // what SQLite may leave beside a copy that failed
    }
    bool Make(const std::string& pattern)
    {
        // mkstemp replaces the six X in place with characters that make the name unique. The path
        // is stored only on success, so a failed Make leaves nothing for the destructor to delete.
        std::string name = pattern + "XXXXXX";
        fd = ::mkstemp(name.data());
        if (fd < 0) return false;
        path = name;
        return true;
    }
};

std::string BaseName(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace {

// A backup is background work beside a server that answers agents: it yields the processor and
// the disk to it (lowest priority, lowest best-effort I/O class level).
void YieldToTheServer()
{
    setpriority(PRIO_PROCESS, 0, 19);
    constexpr int kWhoProcess = 1, kClassBestEffort = 2, kClassShift = 13, kLowest = 7;
    // Called by number because glibc has no wrapper for it. The value is (2 << 13) | 7 = 16391.
    // Neither result is checked: if a call fails, the backup still runs, at its former priority.
    syscall(SYS_ioprio_set, kWhoProcess, 0, (kClassBestEffort << kClassShift) | kLowest);
}

}  // namespace

int BackupCommand(const std::vector<std::string>& args)
{
    if (args.size() != 2) return Fail("backup takes a data folder and the archive to write");
    const std::string& folder = args[0];
    const std::string& file = args[1];
    std::string error;
    auto config = Config::Load(folder, error);
    if (!config) return Fail(error);
    YieldToTheServer();
    // The temporary files go into the archive's folder, so the last step is one rename.
    const std::string prefix = FolderOf(file) + "/." + BaseName(file) + ".";
    Temporary archive;
    if (!archive.Make(prefix)) return Fail("cannot write in " + FolderOf(file));

    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // Holds no value when the database setting does not name a SQLite file.
    const auto database = SqliteFileOf(config->database, folder);
    Temporary copy;
    if (database) {
        // Only the unique name is needed, so the descriptor is closed and the copy is made by
        // path.
        if (!copy.Make(prefix + "db.")) return Fail("cannot write in " + FolderOf(file));
        ::close(copy.fd);
        copy.fd = -1;
        // The archive is filled from this copy and not from the live file, whose length could
        // change while AppendToArchive reads it.
        if (!CopySqliteDatabase(*database, copy.path, error)) return Fail(error + "; no backup written");
    }
    for (const auto& [name, source] : FilesOf(*config))
        if (!AppendToArchive(archive.fd, name, source, now, error)) return Fail(error);
    if (database && !AppendToArchive(archive.fd, kDatabase, copy.path, now, error)) return Fail(error);
    if (!FinishArchive(archive.fd, error)) return Fail(error);
    // Flushed before the rename, so that a crash does not leave the final name on contents that
    // had not reached the disk.
    if (::fchmod(archive.fd, 0600) != 0 || ::fsync(archive.fd) != 0) return Fail("cannot write " + file);
    ::close(archive.fd);
    archive.fd = -1;
    // Replaces an earlier archive of the same name in one step; up to here that archive is
    // untouched.
    if (std::rename(archive.path.c_str(), file.c_str()) != 0) return Fail("cannot write " + file);
    archive.path.clear();
    // Syncing the folder makes the rename itself last through a crash. The archive is already in
    // place, so a failure here does not fail the backup.
    const int parent = ::open(FolderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0) {
        ::fsync(parent);
        ::close(parent);
    }
    std::cout << "backup of " << folder << " written to " << file
              << (database ? " (configuration, keys, certificates and the database, checked)\n"
                           : " (configuration, keys and certificates)\n");
    if (!database) std::cout << kPgDumpHint;
    return 0;
}

// Unpacks, checks and adjusts everything in a private folder, which becomes the data folder only
// at the final rename.
int RestoreCommand(const std::vector<std::string>& args)
{
    if (args.size() != 2) return Fail("restore takes an archive and the data folder to make");
    const std::string& file = args[0];
    // Trailing slashes are removed because BaseName of "/data/" would be empty; a lone "/" is
    // kept.
    std::string folder = args[1];
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    struct stat st {};
    // A missing target is fine, and so is an empty folder, which the rename at the end replaces.
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return Fail(folder + " exists and is not a folder");
        if (!IsEmptyFolder(folder))
            return Fail(folder + " holds data; nothing changed (restore into a new folder)");
    }
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Fail("cannot read " + file);

    // Everything is made and checked in a private folder beside the target, then renamed into place.
    std::string temporary = FolderOf(folder) + "/." + BaseName(folder) + ".restore-XXXXXX";
    if (!::mkdtemp(temporary.data())) {
        ::close(in);
        return Fail("cannot write in " + FolderOf(folder));
    }
    // Removes the private folder on every early return below. It is declared before the extraction
    // so that a half-unpacked archive is covered too.
    struct Cleanup {
        std::string folder;
        ~Cleanup()
        {
            if (!folder.empty()) RemoveFlatFolder(folder);
        }
    } cleanup{temporary};

    std::vector<std::string> names;
    std::string error;
    const bool extracted = ExtractArchive(in, temporary, names, error);
    ::close(in);
    if (!extracted) return Fail("refused " + file + ": " + error);
    // The key of the CA is not required, since a backup leaves it out when it is kept offline.
    for (const char* needed : {"console.conf", "ca.crt", "server.crt", "server.key"})
        if (std::find(names.begin(), names.end(), needed) == names.end())
            return Fail("refused " + file + ": it holds no " + needed);
    auto config = Config::Load(temporary, error);
    if (!config) return Fail("refused " + file + ": its console.conf: " + error);
    const bool hasDatabase = std::find(names.begin(), names.end(), kDatabase) != names.end();
    // Only the kind of database matters here, not the path. A SQLite configuration needs the
    // database file, while a file that comes with another kind of configuration is still checked
    // and kept.
    const bool sqlite = SqliteFileOf(config->database, temporary).has_value();
    if (sqlite && !hasDatabase) return Fail("refused " + file + ": it holds no database");
    if (hasDatabase) {
        const std::string integrity = CheckSqliteIntegrity(temporary + "/" + kDatabase);
        if (integrity != "ok")
            return Fail("refused " + file + ": its database is damaged (integrity check: " + integrity + ")");
    }
    // The new folder is whole by itself: its file settings name its own files.
    if (sqlite) config->database = std::string("sqlite:") + kDatabase;
    // The restored configuration may still name paths outside the folder, while the files were
    // unpacked under these fixed names.
    config->caCert = "ca.crt";
    config->serverCert = "server.crt";
    config->serverKey = "server.key";
    {
        const std::string conf = temporary + "/console.conf";
        // Written beside the old file and renamed over it, so console.conf is either the old or
        // the new text. This name is not in BackupNames, so no unpacked file can make O_EXCL fail.
        const std::string next = conf + ".new";
        const int out = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const std::string text = config->Text();
        const bool ok = out >= 0 && WriteAll(out, text.data(), text.size()) && ::fsync(out) == 0;
        if (out >= 0) ::close(out);
        if (!ok || std::rename(next.c_str(), conf.c_str()) != 0) return Fail("cannot write " + conf);
    }
    ::chmod(temporary.c_str(), 0700);
    // rename replaces an empty folder; one that got data meanwhile makes it fail.
    if (std::rename(temporary.c_str(), folder.c_str()) != 0)
        return Fail("cannot make " + folder + " (does it hold data now?)");
    // The temporary name no longer exists, so there is nothing left to clean up.
    cleanup.folder.clear();
    std::cout << "data folder " << folder << " restored from " << file << "\n";
    // A SQLite configuration without its database was refused above, so only another kind of
    // database gets here.
    if (!hasDatabase)
        std::cout << "The database is on PostgreSQL and was not in the archive: restore its dump with\n"
                     "  pg_restore --dbname='CONNECTION' halvex.dump\n"
                     "before starting the server.\n";
    return 0;
}

}  // namespace console
