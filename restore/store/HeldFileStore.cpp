/*
 * Builds the table keys and file names for held files and carries out their release and restore
 * through StoreFileOps. Keys join the volume name to a path without its drive letter, so
 * drive-letter paths and paths on the volume lead to the same form of key. Releasing marks the
 * record, adds a copy under the release name, then renames the file and queues it for deletion.
 * Restoring renames the file back to a free name and leaves the record itself untouched.
 */
#include "HeldFileStore.h"

namespace restore {

namespace {

// volume + path without its first two characters, built in one allocation.
std::wstring VolumeAndTail(const std::wstring& volume, const std::wstring& path)
{
    std::wstring key;
    // "\Device\HarddiskVolume2" and "C:\a\b.txt" give "\Device\HarddiskVolume2\a\b.txt". A path of
    // two characters or fewer adds nothing, which also keeps the append below from starting past
    // the end of the path.
    const std::size_t tail = path.size() > 2 ? path.size() - 2 : 0;
    key.reserve(volume.size() + tail);
    key.append(volume);
    if (tail != 0) {
        key.append(path, 2, tail);
    }
    return key;
}

bool IsHexDigit(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f');
}

bool IsDriveLetter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// Characters Windows never allows in a path (the colon only after the drive letter). A
// wildcard would also widen what the shell deletes.
bool HasInvalidPathCharacter(const std::wstring& path)
{
    // Loading the database checks every path of every record, so this is a table look-up.
    struct Table {
        bool Invalid[128] = {};
        constexpr Table()
        {
            for (int c = 0; c < 0x20; ++c) {
                Invalid[c] = true;
            }
            // Refusing "/" leaves "\" as the only separator, so the search for the last "\" in
            // HasHeldPathShape finds the real directory.
            for (const char c : {'*', '?', '"', '<', '>', '|', '/', ':'}) {
                Invalid[static_cast<unsigned char>(c)] = true;
            }
        }
    };
    static constexpr Table kTable;
    const std::size_t n = path.size();
    for (std::size_t i = 0; i < n; ++i) {
        const wchar_t c = path[i];
        // The range test comes first because the table has only 128 entries; characters from
        // U+0080 up are accepted. The colon passes at index 1 alone, as in "C:\a".
        if (static_cast<std::uint32_t>(c) < 128 && kTable.Invalid[c] && !(c == L':' && i == 1)) {
            return true;
        }
    }
    return false;
}

// The hold name "KZT{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" as the whole rest of `text` from `at`.
bool IsHoldNameAt(const std::wstring& text, std::size_t at)
{
    // The size test must stay first: it keeps the subtraction from wrapping and compare from
    // throwing when `at` lies past the end.
    if (text.size() < at || text.size() - at != kHoldNameLength || text.compare(at, 4, L"KZT{") != 0 ||
        text.back() != L'}') {
        return false;
    }
    for (std::size_t i = 4; i < kHoldNameLength - 1; ++i) {
        // Counts from the first character after the brace, so the groups of 8, 4, 4, 4 and 12
        // digits put hyphens at 8, 13, 18 and 23. The loop stops before the closing brace, which
        // is tested above.
        const std::size_t g = i - 4;
        const bool hyphen = g == 8 || g == 13 || g == 18 || g == 23;
        const wchar_t c = text[at + i];
        if (hyphen ? c != L'-' : !IsHexDigit(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::wstring HeldKey(const HeldFileRecord& record)
{
    return VolumeAndTail(record.VolumeName, record.HeldPath);
}

std::wstring CandidateKey(const std::wstring& volume, const std::wstring& path)
{
    if (!path.empty() && path[0] == L'\\') {
        return volume + path;
    }
    return volume + L"\\" + path;
}

std::wstring CandidateKeyFromDosPath(const std::wstring& volume, const std::wstring& dosPath)
{
    return VolumeAndTail(volume, dosPath);
}

std::wstring LastComponent(const std::wstring& path)
{
    const auto slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring DirectoryPart(const std::wstring& path)
{
    const auto slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

bool IsHoldName(const std::wstring& name)
{
    return IsHoldNameAt(name, 0);
}

std::wstring ReleaseName(const HeldFileRecord& record)
{
    // "C:\a\b.txt" becomes "C:\a\b.txt_KZT{...}". It stays in the directory of FormerPath, and its
    // last component is longer than a hold name, so IsHoldName does not accept it.
    return record.FormerPath + L"_" + LastComponent(record.HeldPath);
}

bool HasHeldPathShape(const HeldFileRecord& record)
{
    const std::wstring& former = record.FormerPath;
    // "X:\" and at least one character of a name after it.
    if (former.size() < 4 || !IsDriveLetter(former[0]) || former[1] != L':' || former[2] != L'\\') {
        return false;
    }
    if (former.back() == L'\\' || HasInvalidPathCharacter(former) ||
        HasInvalidPathCharacter(record.HeldPath)) {
        return false;
    }
    for (const wchar_t c : record.VolumeName) {
        if (c < 0x20) {
            return false;
        }
    }
    // Length of the directory with its "\"; the check above guarantees a "\" exists.
    const std::size_t dir = former.rfind(L'\\') + 1;
    // For "C:\a.txt" the directory is 3 characters long, so HeldPath must have 3 + 41 = 44
    // characters and begin with "C:\". The directories are compared exactly, letter case included.
    if (record.HeldPath.size() != dir + kHoldNameLength ||
        record.HeldPath.compare(0, dir, former, 0, dir) != 0) {
        return false;
    }
    return IsHoldNameAt(record.HeldPath, dir);
}

void ReKeyCopy(HeldFileTable& table, const HeldFileRecord& record, const std::wstring& newFormerPath)
{
    // Only FormerPath changes. HeldPath keeps its old value, so the key is built from the new path
    // and not with HeldKey.
    HeldFileRecord copy = record;
    copy.FormerPath = newFormerPath;
    table.emplace(VolumeAndTail(record.VolumeName, newFormerPath), std::move(copy));
}

void ReleaseRecord(HeldFileTable& table, CleanupList& cleanup, HeldFileRecord& record, ReleaseCaller caller,
                   StoreFileOps& fs)
{
    // Set before the copy is made, so the copy is Released too and stays so when the record itself
    // becomes Gone below.
    record.State = RecordState::Released;
    const std::wstring releaseName = ReleaseName(record);
    // std::map insertion keeps `record` valid.
    ReKeyCopy(table, record, releaseName);
    if (fs.Rename(record.HeldPath, releaseName) == 0) {
        cleanup.push_back(releaseName);
        if (caller == ReleaseCaller::UiSelected) {
            record.State = RecordState::Gone;
        }
    } else {
        // The file still has its hold name after a failed rename, so that name is the one to
        // delete.
        cleanup.push_back(record.HeldPath);
    }
    table.MarkChanged();
}

bool RestoreRecord(const HeldFileRecord& record, StoreFileOps& fs)
{
    if (record.State != RecordState::Held && record.State != RecordState::Released) {
        return false;
    }
    // Rename replaces an existing file, so a free name is needed first; otherwise a newer file at
    // the former path would be lost.
    const std::wstring target = MakeUniquePath(record.FormerPath, fs);
    if (fs.Rename(record.HeldPath, target) == 0) {
        fs.NotifyUpdated(target);
    } else {
        fs.NotifyUpdated(record.HeldPath);
    }
    return true;
}

std::wstring MakeUniquePath(const std::wstring& path, StoreFileOps& fs)
{
    const std::wstring last = LastComponent(path);
    const auto dot = last.rfind(L'.');
    // While the name is taken, "b.txt" becomes "b.txt.txt" and then "b.txt.txt.txt"; "README"
    // becomes "README_KZR". The dot is looked for in the last component only, so one in a
    // directory name does not count. The suffix is never empty, so each round makes the path
    // longer.
    const std::wstring suffix = dot == std::wstring::npos ? std::wstring(L"_KZR") : last.substr(dot);
    // Windows paths end at 32767 characters; past that nothing can exist, so the loop ends.
    constexpr std::size_t kLongestPath = 32767;
    std::wstring result = path;
    while (fs.Exists(result) && result.size() <= kLongestPath) {
        result += suffix;
    }
    return result;
}

}  // namespace restore
