/*
 * Checks the agent's companion components mostly against the real system: the security center,
 * drive C:, a loopback socket and a started Viewhost.exe. Pure functions such as the state
 * wording, drive letter and argument parsing are tested with tables of cases. Where the machine
 * decides the answer, only the agreement between the returned values is checked. The tests that
 * involve other threads or processes wait with a time limit on a polled result or on named events.
 * The viewer's executable must lie in the directory of the test program.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// after the socket headers
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Compactor.h"
#include "Deskweaver.h"
#include "Guardstat.h"
#include "SecurityCenterState.h"
#include "ViewhostArgs.h"
#include "VolumeName.h"
#include "win/UniqueSocket.h"

// The four words starting with 0x06 differ only in their second lowest byte, which alone changes
// the wording there: 0x11, 0x00, 0x01 and 0x20. 0x041000 and 0x041010 differ only in the lowest
// byte, which adds the out-of-date remark.
TEST(Guardstat, StateWordWording)
{
    struct Case {
        uint32_t state;
        const wchar_t* text;
    } cases[] = {
        {0x061100, L"Expired"},  {0x041000, L"Enabled"}, {0x041010, L"Enabled (out of date)"},
        {0x060000, L"Disabled"}, {0x060100, L"Snoozed"}, {0x062000, L"Unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(guardstat::DescribeProductState(c.state), c.text) << std::hex << c.state;
}

// Each thread uses its own Guardstat object, so the shared answer belongs to the process and not
// to an instance. This test has to run before any other that asks for a status, or the answer
// would already be there and nothing would be raced.
TEST(Guardstat, CallersAtTheSameTimeShareOneAnswer)
{
    // The first answer is fetched once: callers that come while it is being fetched (these are
    // the first of this program) wait for it and all get the same.
    struct Answer {
        std::wstring product, state;
        // No valid count is negative, so -1 shows a call that never wrote its result.
        int32_t count = -1, raw = -1;
    };
    // Sized before the threads start and not resized after, since each thread holds a reference to
    // its element.
    std::vector<Answer> answers(4);
    std::vector<std::thread> callers;
    for (auto& a : answers)
        callers.emplace_back([&a] { Guardstat().GetFirewallStatus(a.product, a.state, a.count, a.raw); });
    // After the joins the answers can be read without a lock.
    for (auto& t : callers) t.join();
    for (const auto& a : answers) {
        EXPECT_GE(a.count, 0);
        EXPECT_EQ(a.product, answers[0].product);
        EXPECT_EQ(a.state, answers[0].state);
        EXPECT_EQ(a.count, answers[0].count);
    }
}

TEST(Guardstat, ReportsWhatTheSecurityCenterHolds)
{
    Guardstat g;
    std::wstring product, state;
    int32_t count = -1, raw = -1;
    g.GetAntivirusStatus(product, state, count, raw);
    EXPECT_GE(count, 0);
    EXPECT_EQ(product.empty(), count == 0);
    EXPECT_EQ(state.empty(), count == 0);
    // The strings still hold the antivirus answer, so with no firewall registered the call must
    // empty the state itself.
    g.GetFirewallStatus(product, state, count, raw);
    EXPECT_GE(count, 0);
    EXPECT_EQ(state.empty(), count == 0);
}

// A letter passes alone, with a colon, or with a colon and backslash, and comes back in upper
// case; everything else here gives 0.
TEST(Compactor, AcceptsOnlyDriveLetterNames)
{
    struct Case {
        const wchar_t* name;
        wchar_t letter;
    } cases[] = {{L"D", L'D'},        {L"d:", L'D'}, {L"C:\\", L'C'}, {L"", 0},       {L"1:", 0},
                 {L"C:\\Windows", 0}, {L"C;", 0},    {L"C:/", 0},     {L"C: & x", 0}, {L"\\\\?\\C:", 0}};
    for (const auto& c : cases) EXPECT_EQ(compactor::DriveLetterOf(c.name), c.letter) << c.name;
}

namespace {
// The engine takes plain function pointers, so the callbacks leave their results in globals; the
// mutex covers both the list and the thread ID.
std::mutex g_mutex;
std::vector<std::pair<uint32_t, std::wstring>> g_results;
DWORD g_callbackThread = 0;
void OnAnalysis(uint32_t percent, const wchar_t* name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_results.emplace_back(percent, name);
    g_callbackThread = GetCurrentThreadId();
}
void OnCompleted(const wchar_t*) {}
}  // namespace

TEST(Compactor, AnalysisReturnsAtOnceAndCallsBackOnItsOwnThread)
{
    Compactor engine(&OnAnalysis, &OnCompleted);
    std::vector<std::wstring> names{L"C:\\Windows", L"C:\\"};
    engine.Analyze(names);
    names.clear();  // the engine keeps its own copies
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        {
            // The lock ends with this block, before the sleep, so the callback can get in to store
            // its result.
            std::lock_guard<std::mutex> lock(g_mutex);
            if (!g_results.empty()) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        Sleep(20);
    }
    // Gives a wrongly accepted second name time to report before the count is checked.
    Sleep(200);
    std::lock_guard<std::mutex> lock(g_mutex);
    ASSERT_EQ(g_results.size(), 1u);  // the path-like name is refused
    EXPECT_EQ(g_results[0].second, L"C:\\");
    EXPECT_LE(g_results[0].first, 100u);
    EXPECT_NE(g_callbackThread, GetCurrentThreadId());
}

TEST(Deskweaver, ConnectsOnStartAndClosesOnStop)
{
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    kzwin::UniqueSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    // The port stays 0, so the system picks a free one, which getsockname reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    int len = sizeof(addr);
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    uint32_t port = ntohs(addr.sin_port);

    {
        Deskweaver client(L"127.0.0.1", port);
        // The listening socket's backlog completes the connection, so Start can succeed on this
        // same thread before accept is called.
        EXPECT_EQ(client.Start(), 0u);
        const kzwin::UniqueSocket peer(accept(listener.get(), nullptr, nullptr));
        ASSERT_TRUE(peer);
        client.Stop();
        char byte;
        // recv gives 0 only for an orderly close; a reset connection would give SOCKET_ERROR.
        EXPECT_EQ(recv(peer.get(), &byte, 1, 0), 0);  // orderly close seen by the peer
    }
    listener.reset();  // closed now: the port must refuse what follows

    // Nothing listens there any more; out-of-range ports never reach the network.
    EXPECT_NE(Deskweaver(L"127.0.0.1", port).Start(), 0u);
    EXPECT_EQ(Deskweaver(L"127.0.0.1", 0).Start(), uint32_t(WSAEINVAL));
    // 65616 cut to 16 bits would be port 80, so the range must be checked before any narrowing.
    EXPECT_EQ(Deskweaver(L"127.0.0.1", 65536 + 80).Start(), uint32_t(WSAEINVAL));
    WSACleanup();
}

TEST(Viewhost, Arguments)
{
    ViewhostArgs a;
    std::wstring error;
    EXPECT_TRUE(ParseViewhostArgs({L"/u", L"alice"}, a, error));
    EXPECT_EQ(a.user, L"alice");
    // 0 means that no /t was given, and an explicit 0 is refused below.
    EXPECT_EQ(a.lifetimeSeconds, 0u);
    EXPECT_TRUE(ParseViewhostArgs({L"/u", L"bob", L"/t", L"5"}, a, error));
    EXPECT_EQ(a.lifetimeSeconds, 5u);
    for (auto bad : std::vector<std::vector<std::wstring>>{{},
                                                           {L"/u"},
                                                           {L"/u", L""},
                                                           {L"alice"},
                                                           {L"/u", L"a", L"b"},
                                                           {L"/u", L"a", L"/t", L"x"},
                                                           {L"/u", L"a", L"/t", L"0"},
                                                           {L"/u", L"a", L"/u", L"b"}})
        EXPECT_FALSE(ParseViewhostArgs(bad, a, error)) << bad.size();
}

TEST(Viewhost, RaisesStartWhenReadyAndStopWhenItEnds)
{
    // Both events exist before the viewer starts, so no signal can be missed. They reset
    // automatically: a successful wait consumes the signal.
    const kzwin::UniqueHandle start(CreateEventW(nullptr, FALSE, FALSE, L"Global\\StartRdService"));
    const kzwin::UniqueHandle stop(CreateEventW(nullptr, FALSE, FALSE, L"Global\\StopRdService"));
    ASSERT_TRUE(start && stop);
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring dir(exe);
    dir.resize(dir.rfind(L'\\') + 1);
    // The quotes keep a directory with blanks in one piece.
    std::wstring cmd = L"\"" + dir + L"Viewhost.exe\" /u alice";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
    ASSERT_TRUE(CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    const kzwin::UniqueHandle process(pi.hProcess);
    const kzwin::UniqueHandle thread(pi.hThread);
    EXPECT_EQ(WaitForSingleObject(start.get(), 20000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(stop.get(), 0), WAIT_TIMEOUT);  // still serving
    // Opened and not created, so this succeeds only if the quit event already exists once the
    // start signal has been raised.
    const kzwin::UniqueHandle quit(OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\KZViewhostQuit"));
    ASSERT_TRUE(quit);
    SetEvent(quit.get());
    EXPECT_EQ(WaitForSingleObject(stop.get(), 20000), WAIT_OBJECT_0);
    // The exit code is final only after the process has ended; before that the call reports
    // STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(process.get(), 20000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, 0u);
}
