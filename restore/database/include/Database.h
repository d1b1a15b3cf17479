// "FileRestore.dat": one value per line, one byte per character, CR LF line ends (LF alone
// accepted). Line 1 is HoldMinutes; then 9 lines per Held record in table order: VolumeName,
// FormerPath, HeldPath, ExpiryTime, Size, Info1..Info4.
//
// Decisions beyond the format itself:
// - A record whose paths cannot be stored one byte per character (a character above U+00FF,
//   or a control character) is left out of the file; its neighbours are written whole. It stays in
//   memory and is counted in DatabaseText::Omitted so the caller can log it.
// - A line may be as long as the longest path Windows has (kMaxDatabaseLine, 32767 characters),
//   so a path that grew past 2047 characters through a directory rename is saved and read back.
//   The save leaves out a record with a longer line (none can come from a real path), so what a
//   save writes the next load reads. A longer line in the file is damage: the group it belongs
//   to is skipped with a logged reason; reading resumes at the next line, so group boundaries
//   stay where they were. A long line 1 leaves HoldMinutes unchanged.
// - The load tells whether the file was read cleanly: line 1 a number (or the file empty),
//   every line ended by a line feed, every group of 9 lines whole, and nothing skipped (no long
//   line, no record of the wrong shape, no empty FormerPath, no number line that does not parse,
//   no key twice). A file that is not clean is kept aside before anything is saved over it.
// - A record that does not have the shape the service writes (see HasHeldPathShape) is skipped
//   with a logged reason, so an edited file cannot steer renames or deletions elsewhere.
#pragma once

#include "HeldFileStore.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace restore {

inline constexpr wchar_t kDatabaseFileName[] = L"FileRestore.dat";
// Sibling the save writes first and then moves over the database.
inline constexpr wchar_t kDatabaseTempSuffix[] = L".tmp";
constexpr std::size_t kMaxDatabaseLine = 32767;
constexpr std::size_t kLinesPerRecord = 9;

struct DatabaseText {
    std::string Bytes;
    std::size_t Written = 0;  // records written
    std::size_t Omitted = 0;  // Held records that cannot be stored in this format
};

// Builds the file content for HoldMinutes and every Held record of the table. Call with
// HeldFileLock held.
DatabaseText FormatDatabase(std::uint32_t holdMinutes, const HeldFileTable& table);

struct DatabaseFormatCounts {
    std::size_t Length = 0;   // bytes of content at the start of the buffer
    std::size_t Written = 0;  // records written
    std::size_t Omitted = 0;  // Held records that cannot be stored in this format
};

// The same content written into a buffer that is kept from one save to the next: it grows when
// needed and never shrinks, so a save does not pay for fresh memory each time. The bytes after
// Length are left over from earlier saves.
DatabaseFormatCounts FormatDatabaseInto(std::string& buffer, std::uint32_t holdMinutes,
                                        const HeldFileTable& table);

// The Held records of the table in table order, copied into `records` (emptied first), so the
// save can format them after it lets HeldFileLock go. The copies share the table's texts: no
// character is copied. Call with HeldFileLock held.
void CopyHeldRecords(const HeldFileTable& table, std::vector<HeldFileRecord>& records);
// The content for such copies, formatted like the table's; needs no lock.
DatabaseFormatCounts FormatDatabaseInto(std::string& buffer, std::uint32_t holdMinutes,
                                        const std::vector<HeldFileRecord>& records);

struct DatabaseLoadResult {
    std::optional<std::uint32_t> HoldMinutes;  // empty: line 1 missing or not a number
    std::size_t Loaded = 0;
    std::size_t Duplicates = 0;         // groups whose key was present already
    std::size_t EmptyGroups = 0;        // groups with an empty FormerPath
    std::vector<std::wstring> Skipped;  // one line per rejected group, for the event log
    // Empty when the content was read cleanly (see above); otherwise the first fault, for the log.
    std::wstring Damage;
};

// Reads file content into the table (present keys keep their records). Never reads past
// `bytes`, never loops: every line is consumed once.
DatabaseLoadResult ParseDatabase(std::string_view bytes, HeldFileTable& table);
// The same over the first `length` bytes of `block`, which the loaded records then share: their
// texts point into it.
DatabaseLoadResult ParseDatabase(TextBlock block, std::size_t length, HeldFileTable& table);

// Adds the records read from the file (`loaded`) to `table`. A key already in `table` keeps its
// record: it was captured after the start, so it is the newer. Returns how many were added.
std::size_t MergeLoadedRecords(HeldFileTable& table, const HeldFileTable& loaded);

// Parses a number line: optional "-" then decimal digits, nothing else, fitting 64 bits; a
// leading "-" gives the two's complement. Empty result when the line does not parse.
std::optional<std::uint64_t> ParseDatabaseNumber(std::wstring_view line);

// What the file on disk was right after a save: enough to notice that it has since been
// deleted, replaced or written by someone else.
struct DatabaseFileIdentity {
    bool Exists = false;
    std::uint64_t Size = 0;
    std::uint64_t LastWriteTime = 0;  // file time, 100 ns units
    std::uint64_t FileIndex = 0;
    std::uint32_t VolumeSerial = 0;

    bool operator==(const DatabaseFileIdentity& o) const
    {
        return Exists == o.Exists && Size == o.Size && LastWriteTime == o.LastWriteTime &&
               FileIndex == o.FileIndex && VolumeSerial == o.VolumeSerial;
    }
    bool operator!=(const DatabaseFileIdentity& o) const { return !(*this == o); }
};

// The last successful save: the table's change count and hold time it wrote, and the file it left.
struct DatabaseSaveMark {
    bool Valid = false;  // false before the first successful save and after a failed one
    std::uint64_t ChangeCount = 0;
    std::uint32_t HoldMinutes = 0;
    DatabaseFileIdentity File;
};

// True when a save is due: no successful save yet (or the last one failed), a change reached the
// table or the hold time since that save, or the file is no longer what that save left.
bool DatabaseSaveNeeded(const DatabaseSaveMark& mark, std::uint64_t changeCount, std::uint32_t holdMinutes,
                        const DatabaseFileIdentity& file);

// The database path for a program file: its full path up to and including the last "\",
// followed by "FileRestore.dat".
std::wstring DatabasePathFor(const std::wstring& programPath);

}  // namespace restore
