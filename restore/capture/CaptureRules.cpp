/*
 * Decides from text alone which processes, paths and renames deletion capture deals with. The
 * functions keep no state and call nothing outside, and all comparisons are case-sensitive, so a
 * caller must pass an upper-cased path where the parameter name says so.
 */
#include "CaptureRules.h"

namespace restore {

namespace {

constexpr std::wstring_view kCapturedProcesses[] = {L"explorer.exe", L"cmd.exe", L"dllhost.exe"};

// The same folder in two spellings: IsExcludedPath gets upper-cased paths, IsIgnoredRename gets
// them as they are.
constexpr std::wstring_view kShredderUpper = L"\\SHREDDED{6B2E9D14-0C73-4F8A-B5D2-91E3A7C4F068}";
constexpr std::wstring_view kShredderExact = L"\\Shredded{6B2E9D14-0C73-4F8A-B5D2-91E3A7C4F068}";
constexpr std::wstring_view kRecycleBin = L"\\$RECYCLE.BIN\\";
constexpr std::wstring_view kRecycler = L"\\RECYCLER\\";
constexpr std::wstring_view kBackup = L"\\_BACKUP\\";

bool Contains(std::wstring_view text, std::wstring_view part)
{
    return text.find(part) != std::wstring_view::npos;
}

}  // namespace

bool BeginsWith(std::wstring_view text, std::wstring_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The size test is needed because substr throws when the count is past the end.
std::wstring_view DropFront(std::wstring_view text, std::size_t count)
{
    return count >= text.size() ? std::wstring_view{} : text.substr(count);
}

bool IsCapturedProcess(std::wstring_view imageName)
{
    // Searches within the name because Windows reports a full device path, not just the file name.
    for (std::wstring_view name : kCapturedProcesses) {
        if (Contains(imageName, name)) {
            return true;
        }
    }
    return false;
}

bool IsExcludedPath(std::wstring_view upperPath)
{
    return BeginsWith(upperPath, kRecycler) || BeginsWith(upperPath, kRecycleBin) ||
           Contains(upperPath, kShredderUpper) || BeginsWith(upperPath, kBackup);
}

bool IsIgnoredRename(std::wstring_view firstPath, std::wstring_view secondPath)
{
    return Contains(firstPath, kShredderExact) || Contains(secondPath, kShredderExact) ||
           BeginsWith(secondPath, kRecycleBin);
}

bool IsRecycleBinPath(std::wstring_view upperPathOnVolume)
{
    return BeginsWith(upperPathOnVolume, kRecycleBin) || BeginsWith(upperPathOnVolume, kRecycler);
}

// "C:\A\B" gives "C:\A", then "C:", then empty.
std::wstring_view CutBeforeLastSlash(std::wstring_view path)
{
    std::size_t pos = path.rfind(L'\\');
    return pos == std::wstring_view::npos ? std::wstring_view{} : path.substr(0, pos);
}

}  // namespace restore
