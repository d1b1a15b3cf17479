// Linkmend.dll, engine "Link Mend": shortcuts whose target is gone.
//
// Scan (read-only): the ".lnk" files on the user's and the common desktop (that folder only) and
// in the user's and the common Start menu (with their subfolders) whose target file or folder does
// not exist. Shortcuts to things that are not files (control panel items and the like) are skipped.
//   Result: "finished" = "scan", "Checked" (number of shortcuts looked at), "ProblemCount",
//   "Problems" = list of {"Shortcut" (the .lnk file), "Target" (the missing target)}.
// Fix: the one shortcut named by "Shortcut". It must lie in one of those folders, end in ".lnk",
//   and its target must still be missing and still be the "Target" reported; then the shortcut
//   file is deleted.
//   Result: the problem's entries, "finished" = "fix", "Result" ("fixed", "not a problem",
//   "already gone", "refused", "failed") and "Detail".
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <vector>

#include "EngineBase.h"
#include "win/ComPtr.h"

namespace {

using namespace plugin;

struct Place {
    int csidl;
    bool recursive;
};
const Place kPlaces[] = {
    {CSIDL_DESKTOPDIRECTORY, false},
    {CSIDL_COMMON_DESKTOPDIRECTORY, false},
    {CSIDL_STARTMENU, true},
    {CSIDL_COMMON_STARTMENU, true},
};
constexpr int kMaxDepth = 8;

std::wstring FolderOf(int csidl)
{
    wchar_t path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) {
        return std::wstring();
    }
    std::wstring folder = FullPath(path);
    while (folder.size() > 3 && folder.back() == L'\\') {
        folder.pop_back();
    }
    return folder;
}

bool EndsWithLnk(const std::wstring& path)
{
    return path.size() > 4 && EqualsNoCase(path.substr(path.size() - 4), L".lnk");
}

// The file-system target of a shortcut; empty when it has none or cannot be read.
std::wstring TargetOf(const std::wstring& shortcut)
{
    kzwin::ComPtr<IShellLinkW> link;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                link.put_void()))) {
        return std::wstring();
    }
    kzwin::ComPtr<IPersistFile> file;
    if (FAILED(link->QueryInterface(IID_IPersistFile, file.put_void())) ||
        FAILED(file->Load(shortcut.c_str(), STGM_READ))) {
        return std::wstring();
    }
    wchar_t path[MAX_PATH] = {};
    if (link->GetPath(path, MAX_PATH, nullptr, SLGP_RAWPATH) != S_OK) {
        return std::wstring();
    }
    return ExpandEnvironment(path);
}

class LinkMendEngine final : public EngineBase {
public:
    std::wstring GetName() override { return L"Link Mend"; }

private:
    void Walk(const std::wstring& folder, bool recursive, int depth, const CancelToken& cancel,
              ScanReport& report, std::size_t& checked)
    {
        WIN32_FIND_DATAW data;
        kzwin::UniqueFind find(FindFirstFileW((folder + L"\\*").c_str(), &data));
        if (!find) {
            return;
        }
        do {
            if (cancel.IsCancelled()) {
                break;
            }
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring path = folder + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (recursive && depth < kMaxDepth &&
                    !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                    Walk(path, recursive, depth + 1, cancel, report, checked);
                }
                continue;
            }
            if (!EndsWithLnk(name)) {
                continue;
            }
            std::wstring target = TargetOf(path);
            if (target.empty()) {
                continue;
            }
            ++checked;
            if (FileExists(target)) {
                continue;
            }
            Packet problem;
            problem.SetString(L"Shortcut", SafeValue(path));
            problem.SetString(L"Target", SafeValue(target));
            report.AddProblem(problem);
        } while (FindNextFileW(find.get(), &data));
    }

    std::wstring Scan(const CancelToken& cancel) override
    {
        kzwin::ComScope com(COINIT_APARTMENTTHREADED);
        ScanReport report;
        std::size_t checked = 0;
        for (const Place& place : kPlaces) {
            std::wstring folder = FolderOf(place.csidl);
            if (!folder.empty()) {
                Walk(folder, place.recursive, 0, cancel, report, checked);
            }
        }
        report.Set(L"Checked", std::to_wstring(checked));
        return report.ToText();
    }

    std::wstring Fix(const Packet& problem, const CancelToken&) override
    {
        kzwin::ComScope com(COINIT_APARTMENTTHREADED);
        std::wstring given, reported;
        (void)problem.GetString(L"Shortcut", given);   // absent: empty
        (void)problem.GetString(L"Target", reported);  // absent: empty
        const std::wstring shortcut = FullPath(BackSlashes(given));
        bool allowed = false;
        for (const Place& place : kPlaces) {
            std::wstring folder = FolderOf(place.csidl);
            if (IsInside(shortcut, folder) &&
                (place.recursive || shortcut.find(L'\\', folder.size() + 1) == std::wstring::npos)) {
                allowed = true;
            }
        }
        // Only a shortcut of the folders the scan looks at, never another file the request names.
        if (!allowed || !EndsWithLnk(shortcut)) {
            return FixResultText(FixOutcome::Refused, L"not a shortcut of the desktop or Start menu",
                                 problem);
        }
        DWORD attributes = GetFileAttributesW(shortcut.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            return FixResultText(FixOutcome::AlreadyGone, L"the shortcut no longer exists", problem);
        }
        if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
            return FixResultText(FixOutcome::Refused, L"not a shortcut file", problem);
        }
        std::wstring target = TargetOf(shortcut);
        if (target.empty()) {
            return FixResultText(FixOutcome::Refused, L"the shortcut has no file target", problem);
        }
        if (FileExists(target)) {
            return FixResultText(FixOutcome::NotAProblem, L"the target exists", problem);
        }
        if (!EqualsNoCase(BackSlashes(SafeValue(target)), BackSlashes(reported))) {
            return FixResultText(FixOutcome::Refused, L"the shortcut now points elsewhere", problem);
        }
        if (!DeleteFileW(shortcut.c_str())) {
            return FixResultText(FixOutcome::Failed, WindowsErrorText(GetLastError()), problem);
        }
        return FixResultText(FixOutcome::Fixed, L"shortcut deleted", problem);
    }
};

}  // namespace

KZ_PLUGIN_ENGINE(LinkMendEngine)
