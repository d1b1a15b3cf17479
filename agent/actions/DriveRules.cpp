/*
 * Turns volumes into the drive-list text, puts that text or a finished run into a packet, and
 * reduces the spellings of a drive name to one key. The functions keep no state. "D" from a
 * request and "D:\" from the engine, cut by CompletedDriveName, both lead to the key 'D', which is
 * how a check finds the completion.
 */
#include "DriveRules.h"

#include "ListRowValue.h"

namespace agent {

std::wstring BuildDriveList(const std::vector<std::shared_ptr<WmiStorageVolume>>& volumes)
{
    std::wstring rows;
    for (const auto& v : volumes) {
        if (!v) continue;
        // "%I64d" and "%d": the values as signed decimals.
        rows +=
            L"{\"VolumeName\": \"" + ListRowValue(v->VolumeName()) + L"\", \"Capacity\": \"" +
            std::to_wstring(static_cast<std::int64_t>(v->VolumeSize())) + L"\", \"Free\": \"" +
            std::to_wstring(static_cast<std::int64_t>(v->FreeSpace())) + L"\", \"PercentFree\": \"" +
            std::to_wstring(static_cast<std::int32_t>(v->PercentFreeSpace())) + L"\", \"Fragmentation\": \"" +
            (v->PercentFragmentation() >= 0 ? std::to_wstring(v->PercentFragmentation()) : L"Analyzing...") +
            L"\"},";
    }
    // Also reached when the vector holds nothing but null entries; back() below needs a non-empty
    // string.
    if (rows.empty()) return L"[]";
    // Each row ends in a comma, and the closing bracket overwrites the last one: "{a},{b},"
    // becomes "[{a},{b}]".
    rows.back() = L']';
    return L"[" + rows;
}

Packet BuildDriveListPacket(const std::wstring& machineName, const std::wstring& driveList)
{
    Packet packet;
    packet.SetInt64(L"PacketType", 6);
    packet.SetString(L"Timestamp", L"");
    packet.SetString(L"MachineName", machineName);
    packet.SetString(L"DriveList", driveList);
    return packet;
}

Packet BuildDefragCompletedPacket(const std::wstring& driveName, const std::wstring& timestamp,
                                  const std::wstring& machineName)
{
    Packet packet;
    packet.SetInt64(L"PacketType", 10);
    packet.SetString(L"DriveName", driveName);
    packet.SetString(L"Timestamp", timestamp);
    packet.SetString(L"MachineName", machineName);
    return packet;
}

wchar_t DriveKey(const std::wstring& driveName)
{
    return driveName.empty() ? L'\0' : driveName[0];
}

std::wstring DefragTarget(const std::wstring& driveName)
{
    // A colon at any position counts, so "D:" is passed on without a backslash.
    if (driveName.find(L':') != std::wstring::npos) return driveName;
    return driveName + L":\\";
}

std::wstring CompletedDriveName(const std::wstring& engineName)
{
    // Only a colon in second place shortens the name; "D" and longer names without it there come
    // back unchanged.
    if (engineName.size() >= 2 && engineName[1] == L':') return engineName.substr(0, 1);
    return engineName;
}

}  // namespace agent
