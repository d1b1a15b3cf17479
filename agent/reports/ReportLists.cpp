/*
 * Turns process, startup and system data into the texts and packets the agent reports, and
 * extracts file paths from startup commands. The list builders write rows that each end in a
 * comma, pass text values through ListRowValue so quotes cannot break a row, and let CloseList add
 * the brackets. The finished list then goes into a packet as one string through BuildListPacket.
 */
#include "ReportLists.h"

#include "ListRowValue.h"

namespace agent {

namespace {

constexpr std::int64_t kSystemInfoType = 4;
const wchar_t kProgramFilesToken[] = L"%ProgramFiles%";

// Closes a list of rows that each end in ",".
std::wstring CloseList(std::wstring rows)
{
    // Needed because back() on an empty string is undefined; an empty list still yields valid
    // text.
    if (rows.empty()) return L"[]";
    // The last comma is overwritten by the bracket: `{a},{b},` becomes `[{a},{b}]`.
    rows.back() = L']';
    return L"[" + rows;
}

}  // namespace

// Skips leading delimiters, so a token is never empty, and moves pos past the delimiter that ended
// it. For `ab/c` split at `/`, the calls give `ab` (pos 3), `c` (pos 5, one past the size of 4),
// then false with pos 4.
bool NextToken(const std::wstring& text, std::size_t& pos, wchar_t delimiter, std::wstring& token)
{
    token.clear();
    std::size_t start = pos;
    while (start < text.size() && text[start] == delimiter) ++start;
    if (start >= text.size()) {
        pos = text.size();
        return false;
    }
    std::size_t end = text.find(delimiter, start);
    if (end == std::wstring::npos) end = text.size();
    token = text.substr(start, end - start);
    pos = end + 1;
    return true;
}

std::wstring WithoutQuotes(const std::wstring& command)
{
    std::wstring text;
    text.reserve(command.size());
    for (wchar_t c : command)
        if (c != L'"') text += c;
    return text;
}

// The match is case-sensitive and may lie anywhere in the command.
bool StartupUsesProgramFiles(const std::wstring& command)
{
    return WithoutQuotes(command).find(kProgramFilesToken) != std::wstring::npos;
}

// Takes what stands before the first `/` as the path. With `C:\Program Files` as programFiles,
// `"%ProgramFiles%\App\a.exe" /q` gives `C:\Program Files\App\a.exe` plus the blank that stood
// before the slash. An empty command gives an empty path.
std::wstring StartupFilePath(const std::wstring& command, const std::wstring& programFiles)
{
    const std::wstring text = WithoutQuotes(command);

    std::size_t pos = 0;
    std::wstring token;
    if (text.find(kProgramFilesToken) != std::wstring::npos) {
        // The first "\"-token is the variable's name; what follows it up to "/" is the rest.
        std::wstring rest;
        if (NextToken(text, pos, L'\\', token)) NextToken(text, pos, L'/', rest);
        return programFiles + L"\\" + rest;
    }
    NextToken(text, pos, L'/', token);
    return token;
}

std::wstring BuildProcessList(const std::vector<std::shared_ptr<WmiProcess>>& processes)
{
    std::wstring rows;
    for (const auto& p : processes) {
        if (!p) continue;
        std::wstring name = p->ProcessName();
        // The total and idle entries are left out, as are null pointers above.
        if (name == L"_Total" || name == L"Idle") continue;
        // "%d": the 32-bit value as a signed decimal.
        rows += L"{\"processName\": \"" + ListRowValue(name) + L"\", \"processorTime\": \"" +
                std::to_wstring(static_cast<std::int32_t>(p->PercentProcessorTime())) +
                L"\", \"companyName\": \"" + ListRowValue(p->CompanyName()) + L"\"},";
    }
    return CloseList(std::move(rows));
}

// The keys start with a capital here, unlike processName in BuildProcessList, so the two row
// formats are not interchangeable.
std::wstring BuildStartupList(const std::vector<StartupRow>& rows)
{
    std::wstring text;
    for (const auto& r : rows)
        text += L"{\"ProcessName\": \"" + ListRowValue(r.name + L".exe") + L"\", \"ProcessDescription\": \"" +
                ListRowValue(r.description) + L"\", \"CompanyName\": \"" + ListRowValue(r.company) + L"\"},";
    return CloseList(std::move(text));
}

// Either kind of list goes under "ProcessList"; type is what tells them apart. The list must
// already be closed with its brackets.
Packet BuildListPacket(std::int64_t type, const std::wstring& machineName, const std::wstring& list)
{
    Packet packet;
    packet.SetInt64(L"PacketType", type);
    packet.SetString(L"MachineName", machineName);
    packet.SetString(L"ProcessList", list);
    return packet;
}

Packet BuildSystemInfoPacket(const SystemInfoFacts& f)
{
    Packet packet;
    packet.SetInt64(L"PacketType", kSystemInfoType);
    packet.SetString(L"Timestamp", f.timestamp);
    packet.SetString(L"MachineName", f.machineName);
    packet.SetString(L"IpAddress", f.ipAddress);
    // Both slots are always joined by one blank, so an empty second slot leaves a trailing blank
    // in the value.
    packet.SetString(L"AntiVirus", f.antivirus[0] + L" " + f.antivirus[1]);
    packet.SetString(L"Firewall", f.firewall[0] + L" " + f.firewall[1]);
    packet.SetString(L"Processor", f.processor.Name());
    packet.SetInt64(L"ClockSpeed", static_cast<std::int64_t>(f.processor.ClockSpeed()));
    packet.SetInt64(L"CoreCount", static_cast<std::int64_t>(f.processor.CoreCount()));
    packet.SetString(L"ComputerMake", f.make);
    packet.SetString(L"ComputerModel", f.model);
    packet.SetString(L"OsName", f.os.Name());
    packet.SetString(L"OsBuild", f.os.Build());
    packet.SetString(L"OsArchitecture", f.os.Architecture());
    packet.SetString(L"OsVersion", f.os.Version());
    packet.SetString(L"ComputerName", f.computerName);
    packet.SetString(L"AgentVersion", L"1.3.0.0");
    return packet;
}

}  // namespace agent
