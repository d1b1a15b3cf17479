// The UI command thread against real events and a page in memory (under Wine in CI).
#include "FakeStore.h"
#include "SharedPage.h"
#include "UiCommandServer.h"

#include <windows.h>

#include "win/UniqueResource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace restore {
namespace {

struct Events {
    kzwin::UniqueHandle stopOwner{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    kzwin::UniqueHandle presentOwner{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    kzwin::UniqueHandle uiSideOwner{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    kzwin::UniqueHandle srvSideOwner{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE stop = stopOwner.get();
    HANDLE present = presentOwner.get();
    HANDLE uiSide = uiSideOwner.get();
    HANDLE srvSide = srvSideOwner.get();
    InProcessLock lock;
};

TEST(Threads, UiCommandThreadAnswersThroughThePageAndEndsOnStop)
{
    Events ev;
    std::vector<std::uint8_t> page(kSharedPageSize, 0);
    HeldFileTable table;
    test::Insert(table, test::MakeRecord(L"C:\\A", L"x", 1));
    CleanupList cleanup;
    std::atomic<std::uint32_t> minutes{12};
    UiCommandServer server(table, cleanup, ev.lock, minutes, ev.stop,
                           UiChannelObjects{ev.present, ev.uiSide, ev.srvSide, page.data()});
    std::thread ui([&] { server.Run(); });

    // The UI's side: open, ask for the hold time, read the answer, acknowledge.
    SetEvent(ev.present);
    const std::uint32_t command[5] = {3, 0, 0, 0, 1};
    std::memcpy(page.data(), command, sizeof(command));
    SetEvent(ev.uiSide);
    ASSERT_EQ(WaitForSingleObject(ev.srvSide, 5000), WAIT_OBJECT_0);
    std::uint32_t answer = 0;
    std::memcpy(&answer, page.data() + kHoldMinutesOffset, 4);
    EXPECT_EQ(answer, 12u);
    ResetEvent(ev.srvSide);
    SetEvent(ev.uiSide);

    // Then a listing of one page.
    Sleep(50);  // the service clears the acknowledgement
    EXPECT_EQ(WaitForSingleObject(ev.uiSide, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    const std::uint32_t list[1] = {0};
    std::memcpy(page.data(), list, 4);
    SetEvent(ev.uiSide);
    ASSERT_EQ(WaitForSingleObject(ev.srvSide, 5000), WAIT_OBJECT_0);
    std::uint32_t header[3];
    std::memcpy(header, page.data(), 12);
    EXPECT_EQ(header[1], 1u);
    EXPECT_EQ(header[2], 1u);
    ResetEvent(ev.srvSide);
    SetEvent(ev.uiSide);

    SetEvent(ev.stop);
    ui.join();  // ends within one 3 s wait
}

}  // namespace
}  // namespace restore
