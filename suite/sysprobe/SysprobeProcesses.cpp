// Running processes with their processor share and maker; startup commands; file details.
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <map>

#include "SysprobeCommon.h"
#include "WmiManager.h"

using namespace sysprobe;

namespace {

// Processor share is a rate, so every list measures over this window.
constexpr DWORD kSampleMs = 250;

uint64_t ToU64(const FILETIME& ft)
{
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

bool ProcessBusyTime(HANDLE process, uint64_t& busy)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
    busy = ToU64(kernel) + ToU64(user);
    return true;
}

uint64_t IdleTime()
{
    FILETIME idle, kernel, user;
    return GetSystemTimes(&idle, &kernel, &user) ? ToU64(idle) : 0;
}

uint64_t Now100ns()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return ToU64(ft);
}

uint32_t PercentOfOneProcessor(uint64_t busy, uint64_t elapsed)
{
    if (elapsed == 0) return 0;
    uint64_t p = (busy * 100 + elapsed / 2) / elapsed;
    return p > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(p);
}

std::wstring ImagePath(HANDLE process)
{
    wchar_t path[MAX_PATH * 2];
    DWORD size = static_cast<DWORD>(std::size(path));
    if (!QueryFullProcessImageNameW(process, 0, path, &size)) return {};
    return std::wstring(path, size);
}

bool IsWow64()
{
    BOOL wow = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow) && wow;
}

void AddRunKey(HKEY root, const wchar_t* subkey, REGSAM view,
               std::vector<std::shared_ptr<WmiStartupCommand>>& out)
{
    UniqueKey key;
    if (RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE | view, key.put()) != ERROR_SUCCESS) return;
    for (const kzwin::ValueEntry& value : kzwin::Values(key.get())) {
        if (value.Type != REG_SZ && value.Type != REG_EXPAND_SZ) continue;
        std::wstring command = ReadRegString(root, subkey, value.Name.c_str(), view);
        auto entry = std::make_shared<WmiStartupCommand>();
        entry->SetName(value.Name);
        entry->SetCommand(command);
        out.push_back(std::move(entry));
    }
}

}  // namespace

void WmiManager::GetProcessList(std::vector<std::shared_ptr<WmiProcess>>& processes)
{
    kzwin::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return;

    std::vector<std::pair<PROCESSENTRY32W, std::unique_ptr<UniqueHandle>>> entries;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof(pe);
    for (BOOL ok = Process32FirstW(snapshot.get(), &pe); ok; ok = Process32NextW(snapshot.get(), &pe)) {
        auto handle = std::make_unique<UniqueHandle>(
            pe.th32ProcessID == 0 ? nullptr
                                  : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID));
        entries.emplace_back(pe, std::move(handle));
    }

    std::vector<uint64_t> before(entries.size(), 0);
    std::vector<bool> measured(entries.size(), false);
    uint64_t idleBefore = IdleTime();
    uint64_t start = Now100ns();
    for (size_t i = 0; i < entries.size(); ++i)
        if (*entries[i].second) measured[i] = ProcessBusyTime(entries[i].second->get(), before[i]);
    Sleep(kSampleMs);
    uint64_t elapsed = Now100ns() - start;
    uint64_t idleDelta = IdleTime() - idleBefore;

    // The system idle process, whose share is the processors' idle time. Some systems
    // leave it out of the snapshot, so it is listed from the system times instead.
    auto idle = std::make_shared<WmiProcess>();
    idle->SetProcessName(L"Idle");
    idle->SetPercentProcessorTime(PercentOfOneProcessor(idleDelta, elapsed));
    processes.push_back(std::move(idle));

    std::map<std::wstring, std::wstring> companyByPath;  // many processes share one image
    for (size_t i = 0; i < entries.size(); ++i) {
        const PROCESSENTRY32W& e = entries[i].first;
        if (e.th32ProcessID == 0) continue;
        auto process = std::make_shared<WmiProcess>();
        process->SetProcessName(e.szExeFile);
        HANDLE h = entries[i].second->get();
        uint64_t after = 0;
        if (measured[i] && ProcessBusyTime(h, after) && after >= before[i])
            process->SetPercentProcessorTime(PercentOfOneProcessor(after - before[i], elapsed));
        if (h) {
            std::wstring path = ImagePath(h);
            if (!path.empty()) {
                auto it = companyByPath.find(path);
                if (it == companyByPath.end()) {
                    std::wstring company, description;
                    ReadVersionStrings(path, company, description);
                    it = companyByPath.emplace(path, company).first;
                }
                process->SetCompanyName(it->second);
            }
        }
        processes.push_back(std::move(process));
    }
}

void WmiManager::GetStartupApplicationList(std::vector<std::shared_ptr<WmiStartupCommand>>& commands)
{
    static const wchar_t* const kKeys[] = {L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                           L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"};
    for (const wchar_t* subkey : kKeys) {
        AddRunKey(HKEY_LOCAL_MACHINE, subkey, 0, commands);
        // A 32-bit process sees the 32-bit view by default; on 64-bit Windows the native
        // programs register in the 64-bit one.
        if (IsWow64()) AddRunKey(HKEY_LOCAL_MACHINE, subkey, KEY_WOW64_64KEY, commands);
    }
    // Every loaded user profile, not only the caller's: the agent runs as a service, whose own
    // profile is not the interactive user's.
    for (const std::wstring& sid : kzwin::SubkeyNames(HKEY_USERS)) {
        // Class registrations are no profile; the local system profile is loaded twice.
        if (sid.size() >= 8 && sid.compare(sid.size() - 8, 8, L"_Classes") == 0) continue;
        if (sid == L"S-1-5-18") continue;
        for (const wchar_t* subkey : kKeys)
            AddRunKey(HKEY_USERS, (sid + L"\\" + subkey).c_str(), 0, commands);
    }
}

void WmiManager::GetProcessFileInfo(const std::wstring& filePath, ProcessInfo& info)
{
    // Commands cut at their first switch keep the blank before it; Win32 file names never end in
    // blanks, so they are dropped here as the system's own path handling would.
    std::wstring path = filePath;
    size_t end = path.find_last_not_of(L" \t");
    path.erase(end == std::wstring::npos ? 0 : end + 1);
    std::wstring company, description;
    ReadVersionStrings(path, company, description);
    info.SetCompanyName(company);
    info.SetDescription(description);
}
