// Running processes with their processor share and maker; startup commands; file details.
#include <windows.h>

#include <algorithm>
#include <iterator>

#include "ProcessorSampler.h"
#include "SysprobeCommon.h"
#include "WmiManager.h"

using namespace sysprobe;

namespace {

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
    // The shares of the last completed window, measured by the library's sampling thread.
    const std::shared_ptr<const ProcessorFigures> figures = LatestProcessorFigures(true);
    if (!figures || !figures->processes) return;
    // The system idle process, whose share is the processors' idle time. Some systems
    // leave it out of the process list, so it is listed from the system times instead.
    auto idle = std::make_shared<WmiProcess>();
    idle->SetProcessName(L"Idle");
    idle->SetPercentProcessorTime(figures->idlePercent);
    processes.push_back(std::move(idle));
    for (const ProcessShare& share : *figures->processes) {
        auto process = std::make_shared<WmiProcess>();
        process->SetProcessName(share.name);
        process->SetPercentProcessorTime(share.percent);
        process->SetCompanyName(share.company);
        processes.push_back(std::move(process));
    }
}

namespace sysprobe {

void ListStartupCommands(std::vector<std::shared_ptr<WmiStartupCommand>>& commands)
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

std::wstring StartupCommandFile(const std::wstring& command)
{
    std::wstring unquoted;
    for (wchar_t c : command)
        if (c != L'"') unquoted += c;
    wchar_t expanded[4096];
    DWORD n = ExpandEnvironmentStringsW(unquoted.c_str(), expanded, static_cast<DWORD>(std::size(expanded)));
    std::wstring path = n > 0 && n <= std::size(expanded) ? std::wstring(expanded) : unquoted;
    path.erase(std::min(path.find(L'/'), path.size()));
    size_t end = path.find_last_not_of(L" \t");
    path.erase(end == std::wstring::npos ? 0 : end + 1);
    return path;
}

void WarmStartupFileInfo()
{
    std::vector<std::shared_ptr<WmiStartupCommand>> commands;
    ListStartupCommands(commands);
    for (const auto& entry : commands) {
        std::wstring path = StartupCommandFile(entry->Command());
        if (path.empty()) continue;
        std::wstring company, description;
        ReadVersionStringsCached(path, company, description);
    }
}

}  // namespace sysprobe

void WmiManager::GetStartupApplicationList(std::vector<std::shared_ptr<WmiStartupCommand>>& commands)
{
    ListStartupCommands(commands);
}

void WmiManager::GetProcessFileInfo(const std::wstring& filePath, ProcessInfo& info)
{
    // Commands cut at their first switch keep the blank before it; Win32 file names never end in
    // blanks, so they are dropped here as the system's own path handling would.
    std::wstring path = filePath;
    size_t end = path.find_last_not_of(L" \t");
    path.erase(end == std::wstring::npos ? 0 : end + 1);
    std::wstring company, description;
    ReadVersionStringsCached(path, company, description);
    info.SetCompanyName(company);
    info.SetDescription(description);
}
