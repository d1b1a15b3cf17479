// The maintenance reads identities on its own thread while the driver-message thread answers
// deletions: opening held objects must never keep the held-file lock from the driver's answers.
#include "CaptureFakes.h"
#include "FakeStore.h"
#include "Maintenance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace restore {
namespace {

using namespace std::chrono_literals;

// Opens that block, from the first one on, until the test lets them go.
class GatedFiles final : public test::FakeFiles {
public:
    std::uint32_t Identify(const std::wstring& path, FileIdentity* identity, std::wstring* reason) override
    {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
        }
        return test::FakeFiles::Identify(path, identity, reason);
    }
    // False when no open began before the deadline.
    bool WaitForAnOpen()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 60s, [this] { return entered_ > 0; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int Entered()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

TEST(IdentifyWhileDeleting, ADeletionIsAnsweredAndRecordedWhileHeldObjectsAreBeingOpened)
{
    HeldFileTable table;
    CleanupList cleanup;
    InProcessLock heldLock;
    InProcessLock candidateLock;
    GatedFiles files;
    constexpr int kRecords = 1000;
    for (int i = 0; i < kRecords; ++i) {
        files.existing.insert(
            test::Insert(table, test::MakeRecord(L"C:\\A", L"f" + std::to_wstring(i), i, INT64_MAX / 2))
                .HeldPath);
    }
    MaintenanceContext maintenance{table, cleanup, heldLock, files, [] { return std::int64_t{1000}; }, [] {}};
    std::thread pass([&] { IdentifyHeld(maintenance); });
    const bool opening = files.WaitForAnOpen();

    // The driver-message thread, as the service runs it, over the same table and lock.
    capture_test::FakeFiles captureFiles;
    capture_test::FakePlatform platform;
    std::atomic<std::uint32_t> holdMinutes{1};
    DeleteCandidateTable candidates;
    CaptureContext capture{table,       candidates,   heldLock, candidateLock,
                           holdMinutes, captureFiles, platform, nullptr};
    captureFiles.identities[L"C:\\Users\\A\\report.doc"] = FileIdentity{true, 9, 1};
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::thread driver([&] {
        const DriverNotification request =
            capture_test::Note(NotificationType::DeleteRequest, L"\\Users\\A\\report.doc");
        HandleDeleteNotification(capture, capture_test::Note(NotificationType::CandidateNotice, request.Path),
                                 NotificationType::CandidateNotice);
        HandleDeleteNotification(capture, request, NotificationType::DeleteRequest);
        // Is the held copy's name a held copy? Answered under the lock too.
        const std::wstring held = L"\\Users\\A\\" + HoldNameOf(platform.replies.back().reply);
        AnswerHeldQuery(
            capture, capture_test::Note(NotificationType::HeldQuery, held, false, capture_test::kOtherPid));
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneChanged.notify_all();
    });
    bool answered = false;
    {
        std::unique_lock<std::mutex> lock(doneMutex);
        answered = doneChanged.wait_for(lock, 60s, [&] { return done; });
    }
    const int openedMeanwhile = files.Entered();
    // Whatever happened, let the pass end so both threads can be joined.
    files.Open();
    pass.join();
    driver.join();

    ASSERT_TRUE(opening) << "the pass never opened a held object";
    ASSERT_TRUE(answered) << "the deletion was not answered while a held object was being opened";
    EXPECT_EQ(openedMeanwhile, 1) << "the pass went on while its open was blocked";
    ASSERT_EQ(platform.replies.size(), 3u);
    EXPECT_EQ(platform.replies[1].reply.Verdict, 0u) << "held";
    EXPECT_EQ(platform.replies[2].reply.Verdict, restore::kVerdictIsHeldCopy);
    EXPECT_EQ(table.size(), static_cast<std::size_t>(kRecords) + 1);
    // The pass finished afterwards and read every identity it was after.
    for (const auto& [key, record] : table) {
        EXPECT_TRUE(record.Identity.Known) << std::string(key.str().begin(), key.str().end());
    }
}

}  // namespace
}  // namespace restore
