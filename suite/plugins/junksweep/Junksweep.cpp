// Junksweep.dll, engine "Junk Sweep": leftover files in the temporary folder.
//
// Scan (read-only): the files directly inside the folder GetTempPathW names that nobody has
// written for at least 24 hours (newer ones may belong to programs that are running).
//   Result: "finished" = "scan", "Folder" (the temporary folder), "TotalSize" (bytes of all
//   problems), "ProblemCount", "Problems" = list of {"Path", "Size" (bytes), "Modified" (UTC,
//   "YYYY-MM-DD hh:mm:ss")}.
// Fix: the one file named by "Path". It must still lie directly inside the temporary folder, be
//   a plain file (no folder, no link) and still be unwritten for 24 hours; then it is deleted.
//   Result: the problem's entries, "finished" = "fix", "Result" ("fixed", "not a problem",
//   "already gone", "refused", "failed") and "Detail".
#include <windows.h>

#include <cstdio>

#include "EngineBase.h"

namespace {

using namespace plugin;

constexpr ULONGLONG kMinimumAge = 24ULL * 60 * 60 * 10000000;  // 24 hours in FILETIME units

std::wstring TempFolder()
{
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH) {
        return std::wstring();
    }
    std::wstring folder = FullPath(buffer);
    while (folder.size() > 3 && folder.back() == L'\\') {
        folder.pop_back();
    }
    return folder;
}

ULONGLONG AsNumber(const FILETIME& t)
{
    return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

ULONGLONG Now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return AsNumber(now);
}

std::wstring FormatUtc(const FILETIME& t)
{
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&t, &st)) {
        return std::wstring();
    }
    wchar_t text[32];
    swprintf(text, 32, L"%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
             st.wSecond);
    return text;
}

bool IsJunk(DWORD attributes, const FILETIME& lastWrite)
{
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        return false;
    }
    ULONGLONG written = AsNumber(lastWrite);
    ULONGLONG now = Now();
    return written <= now && now - written >= kMinimumAge;
}

class JunkSweepEngine final : public EngineBase {
public:
    std::wstring GetName() override { return L"Junk Sweep"; }

private:
    std::wstring Scan(const CancelToken& cancel) override
    {
        ScanReport report;
        const std::wstring folder = TempFolder();
        report.Set(L"Folder", folder);
        ULONGLONG total = 0;
        WIN32_FIND_DATAW data;
        kzwin::UniqueFind find(folder.empty() ? INVALID_HANDLE_VALUE
                                              : FindFirstFileW((folder + L"\\*").c_str(), &data));
        if (find) {
            do {
                if (cancel.IsCancelled()) {
                    break;
                }
                if (!IsJunk(data.dwFileAttributes, data.ftLastWriteTime)) {
                    continue;
                }
                ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
                total += size;
                Packet problem;
                problem.SetString(L"Path", SafeValue(folder + L"\\" + data.cFileName));
                problem.SetString(L"Size", std::to_wstring(size));
                problem.SetString(L"Modified", FormatUtc(data.ftLastWriteTime));
                report.AddProblem(problem);
            } while (FindNextFileW(find.get(), &data));
        }
        report.Set(L"TotalSize", std::to_wstring(total));
        return report.ToText();
    }

    std::wstring Fix(const Packet& problem, const CancelToken&) override
    {
        std::wstring given;
        (void)problem.GetString(L"Path", given);  // absent: empty
        const std::wstring folder = TempFolder();
        const std::wstring path = FullPath(BackSlashes(given));
        // Only a file directly inside the temporary folder: never anything the request points elsewhere.
        if (path.empty() || folder.empty() || !IsInside(path, folder) ||
            path.find(L'\\', folder.size() + 1) != std::wstring::npos) {
            return FixResultText(FixOutcome::Refused, L"not a file of the temporary folder", problem);
        }
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
            DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                return FixResultText(FixOutcome::AlreadyGone, L"the file no longer exists", problem);
            }
            return FixResultText(FixOutcome::Failed, WindowsErrorText(error), problem);
        }
        if (!IsJunk(data.dwFileAttributes, data.ftLastWriteTime)) {
            return FixResultText(FixOutcome::NotAProblem, L"the file is a folder, a link or in recent use",
                                 problem);
        }
        if (!DeleteFileW(path.c_str())) {
            return FixResultText(FixOutcome::Failed, WindowsErrorText(GetLastError()), problem);
        }
        return FixResultText(FixOutcome::Fixed, L"deleted", problem);
    }
};

}  // namespace

KZ_PLUGIN_ENGINE(JunkSweepEngine)
