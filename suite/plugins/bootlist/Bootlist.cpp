// Bootlist.dll, engine "Boot List": programs started at logon whose program file is gone.
//
// Scan (read-only): the values of "Software\Microsoft\Windows\CurrentVersion\Run" under
// HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE whose command's program cannot be found.
//   Result: "finished" = "scan", "Checked" (number of Run entries looked at), "ProblemCount",
//   "Problems" = list of {"Location" ("HKCU" or "HKLM"), "Name" (the value name), "Command",
//   "Program" (the program that is missing)}.
// Fix: the one Run value named by "Location" and "Name". Its program must still be missing and
//   still be the "Program" reported; then the value is deleted (nothing else in the key changes).
//   Result: the problem's entries, "finished" = "fix", "Result" ("fixed", "not a problem",
//   "already gone", "refused", "failed") and "Detail".
#include <windows.h>

#include <vector>

#include "CommandLine.h"
#include "EngineBase.h"
#include "win/Registry.h"

namespace {

using namespace plugin;

const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class BootListEngine final : public EngineBase {
public:
    std::wstring GetName() override { return L"Boot List"; }

private:
    std::wstring Scan(const CancelToken& cancel) override
    {
        ScanReport report;
        std::size_t checked = 0;
        for (const wchar_t* location : {L"HKCU", L"HKLM"}) {
            UniqueKey run;
            if (RegOpenKeyExW(RootOf(location), kRunKey, 0, KEY_QUERY_VALUE, run.put()) != ERROR_SUCCESS) {
                continue;
            }
            for (const std::wstring& name : kzwin::ValueNames(run.get())) {
                if (cancel.IsCancelled()) {
                    break;
                }
                std::wstring command;
                if (!ReadString(run.get(), name.c_str(), command)) {
                    continue;
                }
                ++checked;
                std::wstring program;
                if (!ProgramMissing(command, program)) {
                    continue;
                }
                Packet problem;
                problem.SetString(L"Location", location);
                problem.SetString(L"Name", SafeValue(name));
                problem.SetString(L"Command", SafeValue(command));
                problem.SetString(L"Program", SafeValue(program));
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
        (void)problem.GetString(L"Program", reported);   // absent: empty
        HKEY root = RootOf(location);
        if (root == nullptr || name.empty()) {
            return FixResultText(FixOutcome::Refused, L"no Run entry named", problem);
        }
        UniqueKey run;
        LONG status = RegOpenKeyExW(root, kRunKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, run.put());
        if (status == ERROR_FILE_NOT_FOUND) {
            return FixResultText(FixOutcome::AlreadyGone, L"the Run key does not exist", problem);
        }
        if (status != ERROR_SUCCESS) {
            return FixResultText(FixOutcome::Failed, WindowsErrorText(status), problem);
        }
        std::wstring command;
        if (!ReadString(run.get(), name.c_str(), command)) {
            return FixResultText(FixOutcome::AlreadyGone, L"the entry no longer exists", problem);
        }
        std::wstring program;
        if (!ProgramMissing(command, program)) {
            return FixResultText(FixOutcome::NotAProblem, L"the program exists", problem);
        }
        // Paths come back from the server with forward slashes.
        if (!EqualsNoCase(BackSlashes(SafeValue(program)), BackSlashes(reported))) {
            return FixResultText(FixOutcome::Refused, L"the entry now starts another program", problem);
        }
        status = RegDeleteValueW(run.get(), name.c_str());
        if (status != ERROR_SUCCESS) {
            return FixResultText(FixOutcome::Failed, WindowsErrorText(status), problem);
        }
        return FixResultText(FixOutcome::Fixed, L"Run entry removed", problem);
    }
};

}  // namespace

KZ_PLUGIN_ENGINE(BootListEngine)
