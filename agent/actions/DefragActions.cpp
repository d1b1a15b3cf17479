// DRIVE_LIST, DEFRAG_ANALYSIS, DEFRAG_REQUEST and DEFRAG_CHECK, and the engine's callbacks.
// Handlers run on the connection thread with ConnectionLock held; the callbacks come from the
// engine's threads and take the lock before they touch this state or the connection.
#include "DefragActions.h"

#include <windows.h>

#include <cstdio>

#include "AgentContext.h"
#include "AnsiCodePage.h"
#include "Basekit.h"
#include "Connection.h"
#include "DriveRules.h"
#include "FormatTimestamp.h"
#include "PacketDispatcher.h"

namespace agent {

KZ_AGENT_OBJECT(kSlotDefragEngine)
std::shared_ptr<Compactor> DefragEngine = std::make_shared<Compactor>(&OnAnalysisResult, &OnDefragCompleted);
KZ_AGENT_OBJECT(kSlotVolumes) std::vector<std::shared_ptr<WmiStorageVolume>> Volumes;
KZ_AGENT_OBJECT(kSlotDefragCompletions) std::map<wchar_t, std::wstring> DefragCompletions;

namespace {

std::wstring ReceivedDriveName(const Packet& received)
{
    std::wstring name;
    (void)received.GetString(L"DriveName", name);  // absent: empty
    return name;
}

void HandleDriveList(std::int64_t, const Packet&)
{
    Volumes.clear();
    WmiManager::Instance()->GetVolumeInfo(Volumes);
    SendDriveList();
    std::vector<std::wstring> roots;
    roots.reserve(Volumes.size());
    for (const auto& v : Volumes) roots.push_back((v ? v->VolumeName() : std::wstring()) + L"\\");
    DefragEngine->Analyze(roots);
}

void HandleDefragAnalysis(std::int64_t, const Packet& received)
{
    std::wstring name = ReceivedDriveName(received);
    std::fprintf(stderr, "Analyzing drive: %s:\\\n", AnsiFromWide(name).c_str());
    DefragEngine->Analyze(name);
}

void HandleDefragRequest(std::int64_t, const Packet& received)
{
    std::wstring name = ReceivedDriveName(received);
    std::fprintf(stderr, "De-fragmenting drive: %s:\\\n", AnsiFromWide(name).c_str());
    // A new run starts: its completion is not known until the engine reports it.
    DefragCompletions.erase(DriveKey(name));
    std::wstring target = DefragTarget(name);
    DefragEngine->Defragment(target);
}

void HandleDefragCheck(std::int64_t, const Packet& received)
{
    std::wstring name = ReceivedDriveName(received);
    auto it = DefragCompletions.find(DriveKey(name));
    if (it == DefragCompletions.end() || it->second.empty()) return;

    Packet reply = BuildDefragCompletedPacket(name, it->second, g_AgentContext.MachineName);
    std::string text = AnsiFromWide(reply.ToText());
    std::fprintf(stderr, "DefragCheck: returning drive %c completed on %s.\n",
                 AnsiFromWide(std::wstring(1, DriveKey(name)))[0], AnsiFromWide(it->second).c_str());
    std::fprintf(stderr, "DefragCheck: Sending Packet: %s\n", text.c_str());
    int written = SendPacket(reply);
    if (written >= 0 && static_cast<std::size_t>(written) < text.size())
        std::fprintf(stderr, "DefragCheck: ERROR sending packet, bytes sent less than expected: %d!\n",
                     written);
}

}  // namespace

KZ_REGISTER_PACKET_HANDLER(PacketType::DRIVE_LIST, HandleDriveList);
KZ_REGISTER_PACKET_HANDLER(PacketType::DEFRAG_ANALYSIS, HandleDefragAnalysis);
KZ_REGISTER_PACKET_HANDLER(PacketType::DEFRAG_REQUEST, HandleDefragRequest);
KZ_REGISTER_PACKET_HANDLER(PacketType::DEFRAG_CHECK, HandleDefragCheck);

void SendDriveList()
{
    (void)SendPacket(
        BuildDriveListPacket(g_AgentContext.MachineName, BuildDriveList(Volumes)));  // best effort
}

void OnAnalysisResult(uint32_t percent, const wchar_t* driveName)
{
    wchar_t letter = driveName ? driveName[0] : L'\0';
    CScopedLock lock(g_AgentContext.ConnectionLock);
    for (const auto& v : Volumes) {
        if (v && DriveKey(v->VolumeName()) == letter) {
            v->SetFragmentationPercent(static_cast<std::int32_t>(percent));
            break;
        }
    }
    SendDriveList();
}

void OnDefragCompleted(const wchar_t* driveName)
{
    std::wstring passed = driveName ? driveName : L"";
    std::fprintf(stderr, "De-fragmentation Completed on drive: %s\n", AnsiFromWide(passed).c_str());
    std::wstring name = CompletedDriveName(passed);

    CScopedLock lock(g_AgentContext.ConnectionLock);
    wchar_t timestamp[256] = {};
    FormatTimestamp(timestamp, 256);
    Packet packet = BuildDefragCompletedPacket(name, timestamp, g_AgentContext.MachineName);
    DefragCompletions[DriveKey(name)] = timestamp;
    (void)SendPacket(packet);  // best effort
}

}  // namespace agent
