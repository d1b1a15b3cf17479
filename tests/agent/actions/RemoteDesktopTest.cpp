/*
 * Drives a RemoteDesktopControl through a PacketDispatcher and checks its outside effects as text
 * entries. Start and stop packets enter by type number, signals by event name, and the fakes
 * append launches, client calls and sent packets to one shared journal. A test acts and then
 * compares what it takes from that journal, which pins both the effects and their order. A start
 * packet launches the viewer and replies; the client object comes only with the later start
 * signal.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>

#include "ActionFakes.h"
#include "Deskweaver.h"
#include "PacketDispatcher.h"
#include "RemoteDesktopControl.h"
#include "TestAgentLink.h"

using namespace agent;

namespace {

const std::wstring kTerminate = L"terminate:Viewhost.exe";

// Only the name reaches the viewer's command line; the two IDs come back in the reply and in
// notices.
Packet StartRequest(std::int64_t port, const wchar_t* user, const wchar_t* connection,
                    const std::wstring& name)
{
    Packet p;
    p.SetInt64(L"RemotePort", port);
    p.SetString(L"UserID", user);
    p.SetString(L"ConnectionID", connection);
    p.SetString(L"UserName", name);
    return p;
}

std::wstring Launch(const std::wstring& user)
{
    // The name is appended bare, without quotes, so a blank in it would split the argument.
    return L"launch:(null)|.\\Viewhost.exe /u " + user + L"|4|winsta0\\default";
}

std::wstring Reply(const wchar_t* port, const wchar_t* user, const wchar_t* connection)
{
    // The keys stand in the order Packet writes them, which follows its hash bins and not the
    // order of the setter calls.
    return std::wstring(L"send:{\"RemotePort\": \"") + port + L"\", \"UserID\": \"" + user +
           L"\", \"MachineName\": \"M1\", \"ConnectionID\": \"" + connection +
           L"\", \"PacketType\": \"11\"}\n";
}

std::wstring Notice(const wchar_t* user, const wchar_t* connection)
{
    return std::wstring(L"send:{\"UserID\": \"") + user + L"\", \"ConnectionID\": \"" + connection +
           L"\", \"PacketType\": \"12\"}\n";
}

class RemoteDesktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The journal outlives each fixture, so what the previous TearDown recorded has to go
        // first.
        ResetFake();
        link_.machineName = L"M1";
        link_.onSend = &FakeSend;
        // Register returns false for a type already taken; a fatal failure here keeps the test
        // body from running.
        ASSERT_TRUE(
            dispatcher_.Register(PacketType::START_REMOTE_DESKTOP_SERVER,
                                 [this](std::int64_t, const Packet& p) { control_.HandleStartServer(p); }));
        ASSERT_TRUE(
            dispatcher_.Register(PacketType::STOP_REMOTE_DESKTOP_SERVER,
                                 [this](std::int64_t, const Packet& p) { control_.HandleStopServer(p); }));
    }
    // Some tests end with a client still running; this ends it while the link and the control
    // still exist.
    void TearDown() override { ShutdownRemoteDesktop(); }
    void Dispatch(std::int64_t type, const Packet& received) { dispatcher_.Dispatch(type, received); }
    void OnRemoteDesktopSignal(const std::wstring& signalName) { control_.OnRemoteDesktopSignal(signalName); }
    void ShutdownRemoteDesktop() { control_.ShutdownRemoteDesktop(); }

    // Members are built in this order, so the link and both strings must be declared ahead of the
    // control that takes them.
    TestAgentLink link_;
    std::wstring connectionId_, userId_;
    RemoteDesktopControl control_{link_, connectionId_, userId_};
    PacketDispatcher dispatcher_{link_};
    // Empties the journal as it returns it, so the next call holds only what happened in between.
    std::vector<std::wstring> Take()
    {
        auto j = Fake().journal;
        Fake().journal.clear();
        return j;
    }
};

}  // namespace

TEST_F(RemoteDesktop, StartLaunchesTheViewerAndTheSignalsDriveTheClient)
{
    Dispatch(11, StartRequest(5900, L"u1", L"c1", L"alice"));
    EXPECT_EQ(Take(),
              (std::vector<std::wstring>{kTerminate, Launch(L"alice"), Reply(L"5900", L"u1", L"c1")}));
    EXPECT_STREQ(control_.ViewerCommandLine(), L".\\Viewhost.exe /u alice");

    OnRemoteDesktopSignal(L"Global\\startrdservice");  // not the exact name: ignored
    EXPECT_TRUE(Take().empty());
    OnRemoteDesktopSignal(L"Global\\StartRdService");
    EXPECT_EQ(Take(), (std::vector<std::wstring>{L"client:127.0.0.1:5900", L"client start"}));
    OnRemoteDesktopSignal(L"Global\\StartRdService");  // a second start replaces the client quietly
    EXPECT_EQ(Take(), (std::vector<std::wstring>{L"client stop", L"client destroyed",
                                                 L"client:127.0.0.1:5900", L"client start"}));
    OnRemoteDesktopSignal(L"Global\\StopRdService");
    EXPECT_EQ(Take(), (std::vector<std::wstring>{L"client stop", L"client destroyed", Notice(L"u1", L"c1")}));
    OnRemoteDesktopSignal(L"Global\\StopRdService");  // no client: no notice
    EXPECT_TRUE(Take().empty());
}

// The notice pairs the new u2 with the old c1, so the user ID is already replaced when the old
// client is ended and the connection ID is not. It also goes out before the client stops, whereas
// after a stop signal it follows.
TEST_F(RemoteDesktop, StartWhileAClientRunsNoticesWithTheOldConnectionAndNewUser)
{
    Dispatch(11, StartRequest(5900, L"u1", L"c1", L"alice"));
    OnRemoteDesktopSignal(L"Global\\StartRdService");
    Take();
    Dispatch(11, StartRequest(5901, L"u2", L"c2", L"bob"));
    EXPECT_EQ(Take(), (std::vector<std::wstring>{kTerminate, L"info:Stopping pre-existing VNC services\n",
                                                 Notice(L"u2", L"c1"), L"client stop", L"client destroyed",
                                                 Launch(L"bob"), Reply(L"5901", L"u2", L"c2")}));
    // The new request creates no client; that waits for the next start signal.
    EXPECT_EQ(control_.Client(), nullptr);
}

TEST_F(RemoteDesktop, PortsBeyond32BitsAreEchoedInFullAndTheClientGetsTheLowBits)
{
    // 2^32 + 5901 = 4294973197: the reply keeps all 64 bits, while the low 32 bits leave 5901 for
    // the client.
    Dispatch(11, StartRequest(4294967296ll + 5901, L"u", L"c", L"a"));
    EXPECT_EQ(Take().back(), Reply(L"4294973197", L"u", L"c"));
    OnRemoteDesktopSignal(L"Global\\StartRdService");
    EXPECT_EQ(Take().front(), L"client:127.0.0.1:5901");

    // A missing port reads as 0 and missing IDs as empty text; nothing is carried over from the
    // request before.
    Packet noPort;
    noPort.SetString(L"UserName", L"a");
    Dispatch(11, noPort);
    // This also drains the end of the first client, so front() below is the new one.
    auto j = Take();
    EXPECT_EQ(j.back(), Reply(L"0", L"", L""));
    OnRemoteDesktopSignal(L"Global\\StartRdService");
    EXPECT_EQ(Take().front(), L"client:127.0.0.1:0");
}

TEST_F(RemoteDesktop, UserNamesThatWouldSplitOrOverflowTheCommandLineAreNotLaunched)
{
    // The fixed part has 18 characters, so the longest name has 260 - 1 - 18 = 241. Together they
    // make 259, which with the terminator fills 260 exactly; one character more is refused.
    const std::wstring longest(260 - 1 - wcslen(L".\\Viewhost.exe /u "), L'x');
    struct Case {
        std::wstring name;
        bool launched;
    } cases[] = {
        {L"a b", false},         {L"a\tb", false}, {L"a\"b", false},        {L"x\" /evil \"", false},
        {longest + L"y", false}, {longest, true},  {L"DOMAIN\\user", true}, {L"", true},
    };
    for (const auto& c : cases) {
        Dispatch(11, StartRequest(1, L"u", L"c", c.name));
        auto j = Take();
        // A refused name still ends the viewer that may be running.
        std::vector<std::wstring> expected{kTerminate};
        if (c.launched) expected.push_back(Launch(c.name));
        expected.push_back(Reply(L"1", L"u", L"c"));  // the reply goes out either way
        EXPECT_EQ(j, expected) << c.name.size();
    }
}

// The viewer is ended even when there is no client, and no notice follows, unlike after a stop
// signal.
TEST_F(RemoteDesktop, StopRequestEndsTheViewerAndTheClientWithoutSending)
{
    Dispatch(12, Packet());
    EXPECT_EQ(Take(), std::vector<std::wstring>{kTerminate});
    Dispatch(11, StartRequest(7, L"u", L"c", L"a"));
    OnRemoteDesktopSignal(L"Global\\StartRdService");
    Take();
    Dispatch(12, Packet());
    EXPECT_EQ(Take(), (std::vector<std::wstring>{kTerminate, L"client stop", L"client destroyed"}));
    EXPECT_EQ(control_.Client(), nullptr);
}

TEST_F(RemoteDesktop, ShutdownEndsARunningSessionAndNoticesWithoutUser)
{
    ShutdownRemoteDesktop();
    EXPECT_TRUE(Take().empty());  // no client: viewer left alone, nothing sent

    Dispatch(11, StartRequest(7, L"u", L"c9", L"a"));
    OnRemoteDesktopSignal(L"Global\\StartRdService");
    Take();
    ShutdownRemoteDesktop();  // the first step of the agent object's destruction
    // The order is the opposite of a stop request: client first, then viewer. Notice() cannot
    // build this text, because the UserID key is absent here and not merely empty.
    EXPECT_EQ(Take(),
              (std::vector<std::wstring>{L"client stop", L"client destroyed", kTerminate,
                                         L"send:{\"ConnectionID\": \"c9\", \"PacketType\": \"12\"}\n"}));
}
