#pragma once
// Drive list text and the drive-name rules of defragmentation. Pure: no system calls.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Packet.h"
#include "WmiManager.h"

namespace agent {

// "[" + one row per volume + "]"; "[]" without volumes. Volumes not analysed yet (negative
// fragmentation) show "Analyzing...". The name goes into its row through ListRowValue.
std::wstring BuildDriveList(const std::vector<std::shared_ptr<WmiStorageVolume>>& volumes);

// DRIVE_LIST: PacketType 6, an empty Timestamp, MachineName, DriveList.
Packet BuildDriveListPacket(const std::wstring& machineName, const std::wstring& driveList);

// DEFRAG_COMPLETED: PacketType 10, DriveName, Timestamp, MachineName.
Packet BuildDefragCompletedPacket(const std::wstring& driveName, const std::wstring& timestamp,
                                  const std::wstring& machineName);

// Key of a drive in the completion table: its first code unit (0 for an empty name).
wchar_t DriveKey(const std::wstring& driveName);

// What a DEFRAG_REQUEST hands to the engine: the name, with ":\" appended when it has no ":".
std::wstring DefragTarget(const std::wstring& driveName);

// Name a completion is reported and stored under: "D:\" and "D:" become "D".
std::wstring CompletedDriveName(const std::wstring& engineName);

}  // namespace agent
