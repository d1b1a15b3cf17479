// The agent's table of packet handlers: every type the agent answers is taken, and a packet
// reaches the feature the table names for it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Compactor.h"
#include "DefragActions.h"
#include "PacketDispatcher.h"
#include "PacketHandlers.h"
#include "RemoteDesktopControl.h"
#include "ScanFixAgent.h"
#include "SystemReports.h"
#include "TestAgentLink.h"
#include "UtilizationReports.h"

using namespace agent;

namespace {

class NoConnection final : public ConnectionControl {
public:
    bool IsConnected() override { return false; }
    void DropConnection() override {}
};

// Lives as long as the scan manager, which is never destroyed.
class RecordingPeer final : public ScanFixPeer {
public:
    void SendPacket(const Packet& packet) override { texts.push_back(packet.ToText()); }
    void SendPacketText(const std::wstring& text) override { texts.push_back(text); }
    std::wstring MachineName() override { return L"M1"; }
    std::vector<std::wstring> texts;
};

class PacketHandlers : public ::testing::Test {
protected:
    TestAgentLink link_;
    NoConnection connection_;
    PacketDispatcher dispatcher_{link_};
    wchar_t computerName_[256] = L"DESK1";
    char publicIp_[32] = {};
    SystemReports reports_{link_, computerName_, publicIp_};
    ProcessorUtilization processor_;
    MemoryUtilization memory_;
    UtilizationReports utilization_{link_, connection_, dispatcher_, processor_, memory_};
    std::shared_ptr<Compactor> engine_;
    VolumeList volumes_;
    DefragCompletionMap completions_;
    DefragActions defrag_{link_, engine_, volumes_, completions_};
    std::wstring connectionId_, userId_;
    RemoteDesktopControl remoteDesktop_{link_, connectionId_, userId_};
    RecordingPeer& peer_ = *new RecordingPeer();
    ScanFixAgent scanFix_{peer_};
    AgentFeatures features_{reports_, utilization_, defrag_, remoteDesktop_, scanFix_};
};

TEST_F(PacketHandlers, TakeEveryTypeTheAgentAnswers)
{
    ASSERT_TRUE(RegisterPacketHandlers(dispatcher_, features_));
    // Every other type is built into the dispatcher or never answered, so nothing is left over.
    for (std::int64_t type = 0; type < kPacketTypeCount; ++type) {
        EXPECT_FALSE(dispatcher_.Register(static_cast<PacketType>(type), [](std::int64_t, const Packet&) {}))
            << type;
    }
    // A second registration of the same table finds every type taken.
    EXPECT_FALSE(RegisterPacketHandlers(dispatcher_, features_));
}

TEST_F(PacketHandlers, RouteAPacketToItsFeature)
{
    ASSERT_TRUE(RegisterPacketHandlers(dispatcher_, features_));
    // CHECK_SCAN before any response repeats the empty last response through the scan manager.
    dispatcher_.Dispatch(ToValue(PacketType::CHECK_SCAN), Packet());
    EXPECT_EQ(peer_.texts, std::vector<std::wstring>{L""});
    EXPECT_TRUE(link_.Sent().empty());
}

}  // namespace
