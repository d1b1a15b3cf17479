// DRIVE_LIST, DEFRAG_ANALYSIS, DEFRAG_REQUEST and DEFRAG_CHECK, and the engine's callbacks.
// Handlers run on the connection thread with ConnectionLock held; the callbacks come from the
// engine's threads and take the lock before they touch this state or the connection.
#include "DefragActions.h"

#include <windows.h>

#include <cstdio>

#include "AnsiCodePage.h"
#include "Basekit.h"
#include "DriveRules.h"
#include "FormatTimestamp.h"

namespace agent {

namespace {

// A packet without DriveName yields an empty name, which DriveKey maps to 0, so the handlers need
// no separate error path.
std::wstring ReceivedDriveName(const Packet& received)
{
    std::wstring name;
    (void)received.GetString(L"DriveName", name);  // absent: empty
    return name;
}

}  // namespace

// Only references are kept, so the link, the engine pointer, the volumes and the table must
// outlive this object.
DefragActions::DefragActions(AgentLink& link, std::shared_ptr<Compactor>& engine, VolumeList& volumes,
                             DefragCompletionMap& completions)
    : link_(link), engine_(engine), volumes_(volumes), completions_(completions)
{
}

// The list goes out at once with the fragmentation known so far. Each analysis result then sends
// it again through OnAnalysisResult.
void DefragActions::HandleDriveList(const Packet&)
{
    volumes_.clear();
    WmiManager::Instance()->GetVolumeInfo(volumes_);
    SendDriveList();
    std::vector<std::wstring> roots;
    roots.reserve(volumes_.size());
    for (const auto& v : volumes_) roots.push_back((v ? v->VolumeName() : std::wstring()) + L"\\");
    engine_->Analyze(roots);
}

// The name reaches the engine as received, without the ":\" that DefragTarget adds for a
// defragmentation. The outcome arrives later in OnAnalysisResult.
void DefragActions::HandleDefragAnalysis(const Packet& received)
{
    std::wstring name = ReceivedDriveName(received);
    std::fprintf(stderr, "Analyzing drive: %s:\\\n", AnsiFromWide(name).c_str());
    engine_->Analyze(name);
}

void DefragActions::HandleDefragRequest(const Packet& received)
{
    std::wstring name = ReceivedDriveName(received);
    std::fprintf(stderr, "De-fragmenting drive: %s:\\\n", AnsiFromWide(name).c_str());
    // A new run starts: its completion is not known until the engine reports it.
    completions_.erase(DriveKey(name));
    // "D" becomes "D:\" and "D:\" stays as it is; both have the key 'D' erased above.
    std::wstring target = DefragTarget(name);
    engine_->Defragment(target);
}

// Lets the server ask for a completion again. The entry stays in the table, so repeated checks get
// the same time stamp.
void DefragActions::HandleDefragCheck(const Packet& received)
{
    std::wstring name = ReceivedDriveName(received);
    auto it = completions_.find(DriveKey(name));
    // An unknown drive and one whose run has not finished look alike to the server: neither gets a
    // reply.
    if (it == completions_.end() || it->second.empty()) return;

    // The reply repeats the name as the server wrote it: "D:\" finds the entry stored under 'D'
    // and is answered as "D:\".
    Packet reply = BuildDefragCompletedPacket(name, it->second, link_.MachineName());
    std::string text = AnsiFromWide(reply.ToText());
    std::fprintf(stderr, "DefragCheck: returning drive %c completed on %s.\n",
                 AnsiFromWide(std::wstring(1, DriveKey(name)))[0], AnsiFromWide(it->second).c_str());
    std::fprintf(stderr, "DefragCheck: Sending Packet: %s\n", text.c_str());
    int written = link_.SendPacket(reply);
    // The sign is tested first because the cast would turn -1 into the largest size_t.
    if (written >= 0 && static_cast<std::size_t>(written) < text.size())
        std::fprintf(stderr, "DefragCheck: ERROR sending packet, bytes sent less than expected: %d!\n",
                     written);
}

void DefragActions::SendDriveList()
{
    (void)link_.SendPacket(
        BuildDriveListPacket(link_.MachineName(), BuildDriveList(volumes_)));  // best effort
}

// Updates the first volume whose first letter matches exactly ('d' does not match 'D'), then sends
// the list even if none matched.
void DefragActions::OnAnalysisResult(std::uint32_t percent, const wchar_t* driveName)
{
    // A null name gives 0, which can match only a volume whose key is 0, such as one with an empty
    // name.
    wchar_t letter = driveName ? driveName[0] : L'\0';
    CScopedLock lock(link_.ConnectionLock());
    for (const auto& v : volumes_) {
        if (v && DriveKey(v->VolumeName()) == letter) {
            v->SetFragmentationPercent(static_cast<std::int32_t>(percent));
            break;
        }
    }
    SendDriveList();
}

void DefragActions::OnDefragCompleted(const wchar_t* driveName)
{
    std::wstring passed = driveName ? driveName : L"";
    std::fprintf(stderr, "De-fragmentation Completed on drive: %s\n", AnsiFromWide(passed).c_str());
    std::wstring name = CompletedDriveName(passed);

    CScopedLock lock(link_.ConnectionLock());
    wchar_t timestamp[256] = {};
    FormatTimestamp(timestamp, 256);
    // With AgentProcess as the link, MachineName takes ConnectionLock again; a critical section
    // lets its owning thread re-enter.
    Packet packet = BuildDefragCompletedPacket(name, timestamp, link_.MachineName());
    // Stored whatever becomes of the send below, so a later DEFRAG_CHECK can still deliver the
    // same time stamp.
    completions_[DriveKey(name)] = timestamp;
    (void)link_.SendPacket(packet);  // best effort
}

}  // namespace agent
