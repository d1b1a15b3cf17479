// Hivemend.dll, engine "Hive Mend": registry entries that point at program files that are gone.
//
// Scan (read-only): the subkeys of "Software\Microsoft\Windows\CurrentVersion\App Paths" under
// HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE (how the shell finds a program by its name) whose
// default value names a file that does not exist.
//   Result: "finished" = "scan", "Checked" (number of entries looked at), "ProblemCount",
//   "Problems" = list of {"Location" ("HKCU" or "HKLM"), "Name" (the subkey, a program name),
//   "Path" (the missing file)}.
// Fix: the one App Paths subkey named by "Location" and "Name". Its file must still be missing and
//   still be the "Path" reported; then that subkey (with its values) is deleted.
//   Result: the problem's entries, "finished" = "fix", "Result" ("fixed", "not a problem",
//   "already gone", "refused", "failed") and "Detail".
#include <windows.h>

#include <vector>

#include "EngineBase.h"
#include "win/Registry.h"

namespace {

using namespace plugin;

const wchar_t kAppPaths[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths";

// The file an App Paths entry names, unquoted; empty when it has none.
std::wstring TargetOf(HKEY appPaths, const std::wstring& name)
{
    UniqueKey entry;
    if (RegOpenKeyExW(appPaths, name.c_str(), 0, KEY_QUERY_VALUE, entry.put()) != ERROR_SUCCESS) {
        return std::wstring();
    }
    std::wstring path;
    if (!ReadString(entry.get(), nullptr, path)) {
        return std::wstring();
    }
    std::size_t begin = path.find_first_not_of(L" \"");
    std::size_t end = path.find_last_not_of(L" \"");
    return begin == std::wstring::npos ? std::wstring() : path.substr(begin, end - begin + 1);
}

class HiveMendEngine final : public EngineBase {
public:
    std::wstring GetName() override { return L"Hive Mend"; }

private:
    std::wstring Scan(const CancelToken& cancel) override
    {
        ScanReport report;
        std::size_t checked = 0;
        for (const wchar_t* location : {L"HKCU", L"HKLM"}) {
            UniqueKey appPaths;
            if (RegOpenKeyExW(RootOf(location), kAppPaths, 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE,
                              appPaths.put()) != ERROR_SUCCESS) {
                continue;
            }
            for (const std::wstring& name : kzwin::SubkeyNames(appPaths.get())) {
                if (cancel.IsCancelled()) {
                    break;
                }
                std::wstring path = TargetOf(appPaths.get(), name);
                if (path.empty()) {
                    continue;
                }
                ++checked;
                if (FileExists(path)) {
                    continue;
                }
                Packet problem;
                problem.SetString(L"Location", location);
                problem.SetString(L"Name", SafeValue(name));
                problem.SetString(L"Path", SafeValue(path));
                report.AddProblem(problem);
            }
        }
        report.Set(L"Checked", std::to_wstring(checked));
        return report.ToText();
    }

    std::wstring Fix(const Packet& problem, const CancelToken&) override
    {
        std::wstring location, name, reported;
        (void)problem.GetString(L"Location", location);  // absent: empty
        (void)problem.GetString(L"Name", name);          // absent: empty
        (void)problem.GetString(L"Path", reported);      // absent: empty
        HKEY root = RootOf(location);
        // A subkey name, not a path: the request may not reach past App Paths.
        if (root == nullptr || name.empty() || name.find_first_of(L"\\/") != std::wstring::npos) {
            return FixResultText(FixOutcome::Refused, L"no App Paths entry named", problem);
        }
        UniqueKey appPaths;
        LONG status =
            RegOpenKeyExW(root, kAppPaths, 0,
                          KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | DELETE | KEY_SET_VALUE, appPaths.put());
        if (status == ERROR_FILE_NOT_FOUND) {
            return FixResultText(FixOutcome::AlreadyGone, L"App Paths does not exist", problem);
        }
        if (status != ERROR_SUCCESS) {
            return FixResultText(FixOutcome::Failed, WindowsErrorText(status), problem);
        }
        std::wstring path = TargetOf(appPaths.get(), name);
        if (path.empty()) {
            return FixResultText(FixOutcome::AlreadyGone, L"the entry no longer exists", problem);
        }
        if (FileExists(path)) {
            return FixResultText(FixOutcome::NotAProblem, L"the file exists", problem);
        }
        if (!EqualsNoCase(BackSlashes(SafeValue(path)), BackSlashes(reported))) {
            return FixResultText(FixOutcome::Refused, L"the entry now names another file", problem);
        }
        status = RegDeleteTreeW(appPaths.get(), name.c_str());
        if (status == ERROR_SUCCESS) {
            status = RegDeleteKeyW(appPaths.get(), name.c_str());
            if (status == ERROR_FILE_NOT_FOUND) {
                status = ERROR_SUCCESS;
            }
        }
        if (status != ERROR_SUCCESS) {
            return FixResultText(FixOutcome::Failed, WindowsErrorText(status), problem);
        }
        return FixResultText(FixOutcome::Fixed, L"App Paths entry removed", problem);
    }
};

}  // namespace

KZ_PLUGIN_ENGINE(HiveMendEngine)
