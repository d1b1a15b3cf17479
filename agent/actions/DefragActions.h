#pragma once
// Drive list and defragmentation state of the agent, and the engine's two callbacks.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Compactor.h"
#include "WmiManager.h"

namespace agent {

// Created at program start with the two callbacks below.
extern std::shared_ptr<Compactor> DefragEngine;
// Refilled by every DRIVE_LIST request; changed in place by analysis results.
extern std::vector<std::shared_ptr<WmiStorageVolume>> Volumes;
// Drive letter (case-sensitive) -> time stamp of its last finished defragmentation.
extern std::map<wchar_t, std::wstring> DefragCompletions;

// Sends the drive list of Volumes. The caller holds ConnectionLock.
void SendDriveList();

// Engine callbacks; they take ConnectionLock themselves.
void OnAnalysisResult(uint32_t percent, const wchar_t* driveName);
void OnDefragCompleted(const wchar_t* driveName);

}  // namespace agent
