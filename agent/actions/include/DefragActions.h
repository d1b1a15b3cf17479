#pragma once
// DRIVE_LIST, DEFRAG_ANALYSIS, DEFRAG_REQUEST and DEFRAG_CHECK, and the engine's two callbacks.
// Handlers run on the connection thread with ConnectionLock held; the callbacks come from the
// engine's threads and take the lock before they touch this state or the connection.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AgentLink.h"
#include "Compactor.h"
#include "Packet.h"
#include "WmiManager.h"

namespace agent {

using VolumeList = std::vector<std::shared_ptr<WmiStorageVolume>>;
// Drive letter (case-sensitive) -> time stamp of its last finished defragmentation.
using DefragCompletionMap = std::map<wchar_t, std::wstring>;

class DefragActions {
public:
    // engine: created at program start with callbacks that end in OnAnalysisResult and
    // OnDefragCompleted. volumes is refilled by every DRIVE_LIST request and changed in place by
    // analysis results.
    DefragActions(AgentLink& link, std::shared_ptr<Compactor>& engine, VolumeList& volumes,
                  DefragCompletionMap& completions);

    void HandleDriveList(const Packet& received);
    void HandleDefragAnalysis(const Packet& received);
    void HandleDefragRequest(const Packet& received);
    void HandleDefragCheck(const Packet& received);

    // Sends the drive list of the volumes. The caller holds ConnectionLock.
    void SendDriveList();

    // Engine callbacks; they take ConnectionLock themselves.
    void OnAnalysisResult(std::uint32_t percent, const wchar_t* driveName);
    void OnDefragCompleted(const wchar_t* driveName);

private:
    AgentLink& link_;
    std::shared_ptr<Compactor>& engine_;
    VolumeList& volumes_;
    DefragCompletionMap& completions_;
};

}  // namespace agent
