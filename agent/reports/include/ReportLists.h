#pragma once
// Text of the process and startup lists and the system information packet. Pure: the
// handlers feed it what the libraries returned, so the rules can be tested without them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Packet.h"
#include "WmiManager.h"

namespace agent {

// One delimiter-separated token: delimiters at pos are skipped; false (token empty) when the
// text ends first. Otherwise the token runs to the next delimiter or the end, and pos moves one
// past its end. Blanks inside a token are kept.
bool NextToken(const std::wstring& text, std::size_t& pos, wchar_t delimiter, std::wstring& token);

// Whether the command, once its quotes are removed, names "%ProgramFiles%" (then the caller
// reads the variable for StartupFilePath).
bool StartupUsesProgramFiles(const std::wstring& command);

// The file a startup command runs: quotes removed, "%ProgramFiles%" replaced by programFiles
// (the variable's value, empty when unset or too long), cut before the first "/".
std::wstring StartupFilePath(const std::wstring& command, const std::wstring& programFiles);

// "[" + rows + "]"; "[]" without rows. Values go into the rows through ListRowValue.
std::wstring BuildProcessList(const std::vector<std::shared_ptr<WmiProcess>>& processes);

struct StartupRow {
    std::wstring name;  // the library's name; ".exe" is appended in the row
    std::wstring description;
    std::wstring company;
};
std::wstring BuildStartupList(const std::vector<StartupRow>& rows);

// PROCESS_LIST / STARTUP_APPLICATIONS reply: PacketType, MachineName, ProcessList.
Packet BuildListPacket(std::int64_t type, const std::wstring& machineName, const std::wstring& list);

struct SystemInfoFacts {
    std::wstring timestamp;
    std::wstring machineName;
    std::wstring ipAddress;
    std::wstring antivirus[2];
    std::wstring firewall[2];
    WmiProcessor processor;
    std::wstring make, model;
    WmiOperatingSystem os;
    std::wstring computerName;
};
// The SYSTEM_INFO reply with its 17 entries, set in their fixed order.
Packet BuildSystemInfoPacket(const SystemInfoFacts& facts);

}  // namespace agent
