#include "DatabaseFile.h"

#include "SharedPage.h"
#include "win/AtomicFile.h"
#include "win/ModulePath.h"
#include "win/UniqueResource.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace restore {

namespace {

// Bigger than any database the service writes by orders of magnitude; past it the file is
// treated as unreadable instead of exhausting memory.
constexpr LONGLONG kLargestDatabase = 512LL * 1024 * 1024;

// Only local system and administrators may write the file: it steers renames and deletions
// that run as local system.
constexpr wchar_t kDatabaseSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

using kzwin::UniqueFile;

DWORD WriteDatabaseBytes(const std::wstring& path, const char* bytes, std::size_t size)
{
    return kzwin::WriteFileAtomically(path, bytes, size, kDatabaseTempSuffix, kDatabaseSddl);
}

// Reads the file into a block of its own: the loaded records keep their texts there. *whole
// is false when fewer bytes came than the file's size promised.
bool ReadWholeFile(const std::wstring& path, TextBlock* block, std::size_t* length, bool* whole, DWORD* error)
{
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) {
        *error = GetLastError();
        return false;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size)) {
        *error = GetLastError();
        return false;
    }
    if (size.QuadPart > kLargestDatabase) {
        *error = ERROR_FILE_TOO_LARGE;
        return false;
    }
    const std::size_t room = static_cast<std::size_t>(size.QuadPart);
    *block = TextBlock::Allocate(room);
    std::size_t done = 0;
    while (done < room) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(room - done, 1u << 24));
        if (!ReadFile(file.get(), block->data() + done, want, &got, nullptr)) {
            *error = GetLastError();
            return false;
        }
        if (got == 0) {
            break;  // shrank while reading: parse what is there, and keep the file aside
        }
        done += got;
    }
    *length = done;
    *whole = done == room;
    return true;
}

}  // namespace

std::wstring DefaultDatabasePath()
{
    return DatabasePathFor(kzwin::ModulePath());
}

namespace {

// Whether a file is there: only "not found" means missing; any other failure to look (access
// denied, an I/O error) leaves it unknown, and the caller must not take it as absent.
enum class Presence { Present, Missing, Unknown };

Presence FilePresence(const std::wstring& path, DWORD* error)
{
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return Presence::Present;
    }
    *error = GetLastError();
    return *error == ERROR_FILE_NOT_FOUND || *error == ERROR_PATH_NOT_FOUND ? Presence::Missing
                                                                            : Presence::Unknown;
}

// "FileRestore.dat.damaged-20260116-140501" beside the file, "-2", "-3"... when taken.
std::wstring AsideName(const std::wstring& path)
{
    SYSTEMTIME now;
    GetSystemTime(&now);
    wchar_t stamp[32];
    swprintf(stamp, 32, L".damaged-%04u%02u%02u-%02u%02u%02u", now.wYear, now.wMonth, now.wDay, now.wHour,
             now.wMinute, now.wSecond);
    const std::wstring base = path + stamp;
    std::wstring name = base;
    for (int n = 2; GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES && n < 1000; ++n) {
        name = base + L"-" + std::to_wstring(n);
    }
    return name;
}

// Keeps a file that was not read whole or cleanly under a new name beside it, so no save can
// replace the records it may still hold. Moved when possible (it keeps its access list);
// copied when it cannot be moved (open elsewhere). Returns the new name, empty on failure.
std::wstring KeepAside(const std::wstring& source, DWORD* error)
{
    const std::wstring aside = AsideName(source);
    if (MoveFileExW(source.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH) ||
        CopyFileW(source.c_str(), aside.c_str(), TRUE)) {
        return aside;
    }
    *error = GetLastError();
    return {};
}

void LogUnreadable(const StoreLog& log, DWORD error)
{
    if (log) {
        log(L"FileRestore.dat could not be read (error " + std::to_wstring(error) +
            L"); no held records loaded");
    }
}

// LoadDatabase without the line for a file that cannot be read: that failure is returned in
// *error. *fileMinutes gets line 1 when it holds a number.
bool ReadDatabase(const std::wstring& path, HeldFileTable& table, std::optional<std::uint32_t>* fileMinutes,
                  const StoreLog& log, DWORD* error)
{
    const std::wstring temp = path + kDatabaseTempSuffix;
    std::wstring source = path;
    bool fromTemp = false;
    const Presence database = FilePresence(path, error);
    if (database == Presence::Unknown) {
        return false;
    }
    if (database == Presence::Missing) {
        const Presence leftover = FilePresence(temp, error);
        if (leftover == Presence::Unknown) {
            return false;
        }
        if (leftover == Presence::Missing) {
            // First start: nothing held yet. The file is created now, empty and with its access
            // list, so it is there from the start.
            const DWORD created = WriteDatabaseBytes(path, nullptr, 0);
            if (created != ERROR_SUCCESS && log) {
                log(L"FileRestore.dat could not be created (error " + std::to_wstring(created) + L")");
            }
            return true;
        }
        // A save stopped between writing the temp file and moving it into place.
        source = temp;
        fromTemp = true;
    }

    TextBlock block;
    std::size_t length = 0;
    bool whole = true;
    if (!ReadWholeFile(source, &block, &length, &whole, error)) {
        return false;
    }
    // Whatever parses is kept in memory even when the file cannot be kept aside.
    const DatabaseLoadResult result = ParseDatabase(std::move(block), length, table);
    const std::wstring damage = !whole ? std::wstring(L"it read shorter than its size") : result.Damage;
    std::wstring aside;
    if (!damage.empty()) {
        aside = KeepAside(source, error);
        if (aside.empty()) {
            // Not kept: nothing may be saved over it yet; the next pass tries again.
            if (log) {
                log(L"FileRestore.dat is damaged (" + damage + L") and could not be kept aside (error " +
                    std::to_wstring(*error) + L")");
            }
            return false;
        }
    }
    *fileMinutes = result.HoldMinutes;
    if (log) {
        if (fromTemp) {
            log(L"FileRestore.dat recovered from its temporary file");
        }
        for (const std::wstring& line : result.Skipped) {
            log(line);
        }
        if (!aside.empty()) {
            log(L"FileRestore.dat was not read whole (" + damage + L"); it was kept as " + aside + L" and " +
                std::to_wstring(result.Loaded) + L" held record(s) were read from it");
        }
    }
    if (fromTemp && aside.empty()) {
        // Put the recovered content in place now rather than at the first save.
        MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    }
    return true;
}

}  // namespace

bool LoadDatabase(const std::wstring& path, HeldFileTable& table, std::atomic<std::uint32_t>& holdMinutes,
                  const StoreLog& log)
{
    std::optional<std::uint32_t> fileMinutes;
    DWORD error = ERROR_SUCCESS;
    if (!ReadDatabase(path, table, &fileMinutes, log, &error)) {
        LogUnreadable(log, error);
        return false;
    }
    if (fileMinutes) {
        holdMinutes.store(ClampHoldMinutes(*fileMinutes));
    }
    return true;
}

bool DatabaseLoadGate::LoadAtStart(const std::wstring& path, HeldFileTable& table,
                                   std::atomic<std::uint32_t>& holdMinutes, const StoreLog& log)
{
    return Attempt(path, table, nullptr, holdMinutes, log);
}

bool DatabaseLoadGate::Retry(const std::wstring& path, HeldFileTable& table, StoreLock& heldFileLock,
                             std::atomic<std::uint32_t>& holdMinutes, const StoreLog& log)
{
    return loaded_ || Attempt(path, table, &heldFileLock, holdMinutes, log);
}

bool DatabaseLoadGate::Attempt(const std::wstring& path, HeldFileTable& table, StoreLock* heldFileLock,
                               std::atomic<std::uint32_t>& holdMinutes, const StoreLog& log)
{
    const std::uint32_t minutesBefore = failed_ ? holdMinutesAtFailure_ : holdMinutes.load();
    // While the workers run, the file is read into a table of its own, away from the lock.
    HeldFileTable fromFile;
    HeldFileTable& target = heldFileLock != nullptr ? fromFile : table;
    std::optional<std::uint32_t> fileMinutes;
    DWORD error = ERROR_SUCCESS;
    if (!ReadDatabase(path, target, &fileMinutes, log, &error)) {
        if (!failureLogged_) {
            LogUnreadable(log, error);
            failureLogged_ = true;
        }
        if (!failed_) {
            failed_ = true;
            holdMinutesAtFailure_ = minutesBefore;
        }
        return false;
    }
    if (heldFileLock != nullptr) {
        StoreLockGuard guard(*heldFileLock);
        MergeLoadedRecords(table, fromFile);
    }
    if (fileMinutes) {
        // A hold time set through the page meanwhile is newer than the file's.
        std::uint32_t expected = minutesBefore;
        holdMinutes.compare_exchange_strong(expected, ClampHoldMinutes(*fileMinutes));
    }
    loaded_ = true;
    failureLogged_ = false;
    return true;
}

namespace {

void LogOmitted(std::size_t omitted, const StoreLog& log)
{
    // Said once per change, not at every save.
    static std::atomic<std::size_t> lastOmitted{0};
    if (omitted != lastOmitted.exchange(omitted) && omitted != 0 && log) {
        log(std::to_wstring(omitted) +
            L" held record(s) have characters FileRestore.dat cannot store and are kept only until the "
            L"service stops");
    }
}

// Copies the Held records under the lock, then formats them into `buffer` and writes without
// it: the driver's answers, which need the lock, never wait for the formatting of a large table.
// `changeCount` gets the table's count at copying time.
bool SaveCounted(const std::wstring& path, std::uint32_t holdMinutes, const HeldFileTable& table,
                 StoreLock& heldFileLock, const StoreLog& log, std::string& buffer,
                 std::vector<HeldFileRecord>& records, std::uint64_t* changeCount)
{
    {
        StoreLockGuard guard(heldFileLock);
        CopyHeldRecords(table, records);
        *changeCount = table.ChangeCount();
    }
    const DatabaseFormatCounts counts = FormatDatabaseInto(buffer, holdMinutes, records);
    // The copies' texts are the table's: let them go now rather than hold them until the next save.
    records.clear();
    LogOmitted(counts.Omitted, log);
    const bool ok = WriteDatabaseBytes(path, buffer.data(), counts.Length) == ERROR_SUCCESS;
    // Kept for the next save, unless the table has shrunk far below what it was sized for.
    constexpr std::size_t kKeepAtLeast = 1 << 20;
    if (buffer.size() > kKeepAtLeast && buffer.size() / 4 > counts.Length) {
        std::string().swap(buffer);
    }
    return ok;
}

std::uint64_t Join(DWORD high, DWORD low)
{
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

}  // namespace

bool SaveDatabase(const std::wstring& path, std::uint32_t holdMinutes, const HeldFileTable& table,
                  StoreLock& heldFileLock, const StoreLog& log)
{
    std::uint64_t changeCount = 0;
    std::string buffer;
    std::vector<HeldFileRecord> records;
    return SaveCounted(path, holdMinutes, table, heldFileLock, log, buffer, records, &changeCount);
}

DatabaseFileIdentity QueryDatabaseFile(const std::wstring& path)
{
    DatabaseFileIdentity identity;
    // Attributes only: opens even while another process has the file open for writing.
    UniqueFile file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!file || !GetFileInformationByHandle(file.get(), &info)) {
        return identity;
    }
    identity.Exists = true;
    identity.Size = Join(info.nFileSizeHigh, info.nFileSizeLow);
    identity.LastWriteTime = Join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
    identity.FileIndex = Join(info.nFileIndexHigh, info.nFileIndexLow);
    identity.VolumeSerial = info.dwVolumeSerialNumber;
    return identity;
}

DatabaseSaver::DatabaseSaver(std::wstring path, StoreLog log) : path_(std::move(path)), log_(std::move(log))
{
}

DatabaseSaver::Outcome DatabaseSaver::Save(std::uint32_t holdMinutes, const HeldFileTable& table,
                                           StoreLock& heldFileLock)
{
    std::uint64_t changeCount = 0;
    if (!SaveCounted(path_, holdMinutes, table, heldFileLock, log_, buffer_, records_, &changeCount)) {
        mark_.Valid = false;
        return Outcome::Failed;
    }
    mark_.ChangeCount = changeCount;
    mark_.HoldMinutes = holdMinutes;
    mark_.File = QueryDatabaseFile(path_);
    // A file that cannot be examined cannot be compared later: save again next time.
    mark_.Valid = mark_.File.Exists;
    return Outcome::Saved;
}

DatabaseSaver::Outcome DatabaseSaver::SaveIfChanged(std::uint32_t holdMinutes, const HeldFileTable& table,
                                                    StoreLock& heldFileLock)
{
    if (mark_.Valid) {
        const DatabaseFileIdentity file = QueryDatabaseFile(path_);
        std::uint64_t changeCount = 0;
        {
            StoreLockGuard guard(heldFileLock);
            changeCount = table.ChangeCount();
        }
        if (!DatabaseSaveNeeded(mark_, changeCount, holdMinutes, file)) {
            return Outcome::Unchanged;
        }
    }
    return Save(holdMinutes, table, heldFileLock);
}

}  // namespace restore
