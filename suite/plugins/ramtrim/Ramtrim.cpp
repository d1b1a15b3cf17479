// Ramtrim.dll, engine "Ram Trim": processes holding a large share of physical memory.
//
// Scan (read-only): the memory load, and every process whose working set is at least a tenth
// of physical memory.
//   Result: "finished" = "scan", "MemoryLoad" (percent in use), "TotalPhysical" and
//   "AvailablePhysical" (bytes), "ProblemCount", "Problems" = list of {"ProcessId",
//   "ProcessName", "WorkingSet" (bytes)}.
// Fix: the one process named by "ProcessId" and "ProcessName". It must still run under that name
//   and still hold at least a tenth of physical memory; then its working set is trimmed (the pages
//   stay available to it, Windows only takes back those it does not use).
//   Result: the problem's entries, "finished" = "fix", "Result" ("fixed", "not a problem",
//   "already gone", "refused", "failed"), "Detail" and "WorkingSetAfter" (bytes).
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <cwchar>

#include "EngineBase.h"

namespace {

using namespace plugin;

bool PhysicalMemory(MEMORYSTATUSEX& status)
{
    status.dwLength = sizeof(status);
    return GlobalMemoryStatusEx(&status) != FALSE;
}

// A tenth of physical memory, the share above which a process is reported.
ULONGLONG Threshold(const MEMORYSTATUSEX& status)
{
    return status.ullTotalPhys / 10;
}

bool WorkingSetOf(HANDLE process, ULONGLONG& bytes)
{
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    if (!K32GetProcessMemoryInfo(process, &counters, sizeof(counters))) {
        return false;
    }
    bytes = counters.WorkingSetSize;
    return true;
}

std::wstring BaseName(const std::wstring& path)
{
    return path.substr(path.find_last_of(L"\\/") + 1);
}

class RamTrimEngine final : public EngineBase {
public:
    std::wstring GetName() override { return L"Ram Trim"; }

private:
    std::wstring Scan(const CancelToken& cancel) override
    {
        ScanReport report;
        MEMORYSTATUSEX memory;
        if (!PhysicalMemory(memory)) {
            report.Set(L"Error", WindowsErrorText(GetLastError()));
            return report.ToText();
        }
        report.Set(L"MemoryLoad", std::to_wstring(memory.dwMemoryLoad));
        report.Set(L"TotalPhysical", std::to_wstring(memory.ullTotalPhys));
        report.Set(L"AvailablePhysical", std::to_wstring(memory.ullAvailPhys));
        kzwin::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot) {
            return report.ToText();
        }
        PROCESSENTRY32W entry = {};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Process32FirstW(snapshot.get(), &entry); more && !cancel.IsCancelled();
             more = Process32NextW(snapshot.get(), &entry)) {
            kzwin::UniqueHandle process(
                OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
            if (!process) {
                continue;
            }
            ULONGLONG workingSet = 0;
            bool known = WorkingSetOf(process.get(), workingSet);
            process.reset();
            if (!known || workingSet < Threshold(memory)) {
                continue;
            }
            Packet problem;
            problem.SetString(L"ProcessId", std::to_wstring(entry.th32ProcessID));
            problem.SetString(L"ProcessName", SafeValue(entry.szExeFile));
            problem.SetString(L"WorkingSet", std::to_wstring(workingSet));
            report.AddProblem(problem);
        }
        return report.ToText();
    }

    std::wstring Fix(const Packet& problem, const CancelToken&) override
    {
        std::wstring idText, name;
        (void)problem.GetString(L"ProcessId", idText);  // absent: empty
        (void)problem.GetString(L"ProcessName", name);  // absent: empty
        wchar_t* end = nullptr;
        unsigned long id = std::wcstoul(idText.c_str(), &end, 10);
        if (idText.empty() || end == nullptr || *end != 0 || id == 0 || name.empty()) {
            return FixResultText(FixOutcome::Refused, L"no process named", problem);
        }
        kzwin::UniqueHandle process(
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_SET_QUOTA, FALSE, id));
        if (!process) {
            DWORD error = GetLastError();
            return error == ERROR_INVALID_PARAMETER
                       ? FixResultText(FixOutcome::AlreadyGone, L"the process has ended", problem)
                       : FixResultText(FixOutcome::Failed, WindowsErrorText(error), problem);
        }
        std::wstring result;
        wchar_t image[MAX_PATH] = {};
        DWORD size = MAX_PATH;
        MEMORYSTATUSEX memory;
        ULONGLONG before = 0;
        if (!QueryFullProcessImageNameW(process.get(), 0, image, &size) ||
            !EqualsNoCase(BaseName(image), name)) {
            // The id was reused by another program: leave that one alone.
            result = FixResultText(FixOutcome::AlreadyGone, L"the process has ended", problem);
        } else if (!PhysicalMemory(memory) || !WorkingSetOf(process.get(), before)) {
            result = FixResultText(FixOutcome::Failed, WindowsErrorText(GetLastError()), problem);
        } else if (before < Threshold(memory)) {
            result = FixResultText(FixOutcome::NotAProblem, L"the working set is small now", problem);
        } else if (!SetProcessWorkingSetSize(process.get(), static_cast<SIZE_T>(-1),
                                             static_cast<SIZE_T>(-1))) {
            result = FixResultText(FixOutcome::Failed, WindowsErrorText(GetLastError()), problem);
        } else {
            ULONGLONG after = before;
            (void)WorkingSetOf(process.get(), after);
            Packet outcome = Packet::Parse(FixResultText(FixOutcome::Fixed, L"working set trimmed", problem));
            outcome.SetString(L"WorkingSetAfter", std::to_wstring(after));
            result = outcome.ToText();
        }
        return result;
    }
};

}  // namespace

KZ_PLUGIN_ENGINE(RamTrimEngine)
