// Netboost.dll, engine "Net Boost": TCP/IP settings outside the range Windows accepts.
//
// Scan (read-only): the values "DefaultTTL" (1-255), "TcpTimedWaitDelay" (30-300) and
// "MaxUserPort" (5000-65534) of "SYSTEM\CurrentControlSet\Services\Tcpip\Parameters" under
// HKEY_LOCAL_MACHINE. An absent value means the system default and is fine; a value out of range
// or not a 32-bit number is a problem.
//   Result: "finished" = "scan", "Checked" (the setting names, comma separated), "ProblemCount",
//   "Problems" = list of {"Setting", "Value" (the number, or "not a number"), "Range"}.
// Fix: the one setting named by "Setting", if it is one of the three and is still out of range:
//   the value is deleted, so the system default applies again (after a restart).
//   Result: the problem's entries, "finished" = "fix", "Result" ("fixed", "not a problem",
//   "already gone", "refused", "failed") and "Detail".
#include <windows.h>

#include "EngineBase.h"
#include "win/Registry.h"

namespace {

using namespace plugin;

const wchar_t kParameters[] = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

struct Setting {
    const wchar_t* name;
    DWORD minimum;
    DWORD maximum;
};
const Setting kSettings[] = {
    {L"DefaultTTL", 1, 255},
    {L"TcpTimedWaitDelay", 30, 300},
    {L"MaxUserPort", 5000, 65534},
};

enum class State { Absent, InRange, OutOfRange, NotANumber };

State Check(HKEY key, const Setting& setting, std::wstring& shown)
{
    DWORD value = 0;
    const LONG status = kzwin::ReadDword(key, setting.name, value);
    if (status == ERROR_FILE_NOT_FOUND) {
        return State::Absent;
    }
    if (status != ERROR_SUCCESS) {
        shown = L"not a number";
        return State::NotANumber;
    }
    shown = std::to_wstring(value);
    return value < setting.minimum || value > setting.maximum ? State::OutOfRange : State::InRange;
}

std::wstring RangeOf(const Setting& s)
{
    return std::to_wstring(s.minimum) + L"-" + std::to_wstring(s.maximum);
}

class NetBoostEngine final : public EngineBase {
public:
    std::wstring GetName() override { return L"Net Boost"; }

private:
    std::wstring Scan(const CancelToken& cancel) override
    {
        ScanReport report;
        std::wstring checked;
        UniqueKey parameters;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_QUERY_VALUE, parameters.put()) ==
            ERROR_SUCCESS) {
            for (const Setting& setting : kSettings) {
                if (cancel.IsCancelled()) {
                    break;
                }
                checked += (checked.empty() ? L"" : L", ") + std::wstring(setting.name);
                std::wstring shown;
                State state = Check(parameters.get(), setting, shown);
                if (state == State::OutOfRange || state == State::NotANumber) {
                    Packet problem;
                    problem.SetString(L"Setting", setting.name);
                    problem.SetString(L"Value", shown);
                    problem.SetString(L"Range", RangeOf(setting));
                    report.AddProblem(problem);
                }
            }
        }
        report.Set(L"Checked", checked);
        return report.ToText();
    }

    std::wstring Fix(const Packet& problem, const CancelToken&) override
    {
        std::wstring name;
        (void)problem.GetString(L"Setting", name);  // absent: empty
        const Setting* setting = nullptr;
        for (const Setting& s : kSettings) {
            if (name == s.name) {
                setting = &s;
            }
        }
        if (setting == nullptr) {
            return FixResultText(FixOutcome::Refused, L"not a setting this engine looks after", problem);
        }
        UniqueKey parameters;
        LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                    parameters.put());
        if (status != ERROR_SUCCESS) {
            return FixResultText(FixOutcome::Failed, WindowsErrorText(status), problem);
        }
        std::wstring shown;
        switch (Check(parameters.get(), *setting, shown)) {
            case State::Absent:
                return FixResultText(FixOutcome::AlreadyGone, L"the setting is at its default", problem);
            case State::InRange:
                return FixResultText(FixOutcome::NotAProblem, L"the setting is in range", problem);
            default:
                break;
        }
        status = RegDeleteValueW(parameters.get(), setting->name);
        if (status != ERROR_SUCCESS) {
            return FixResultText(FixOutcome::Failed, WindowsErrorText(status), problem);
        }
        return FixResultText(FixOutcome::Fixed, L"reset to the default; takes effect after a restart",
                             problem);
    }
};

}  // namespace

KZ_PLUGIN_ENGINE(NetBoostEngine)
