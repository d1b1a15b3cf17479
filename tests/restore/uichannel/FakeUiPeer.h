// The UI's side of the channel in memory: records the pages published and the items answered.
#pragma once

#include "FakeStore.h"
#include "UiChannel.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace restore::test {

// Records every page published and whether the lock was held at that moment.
class FakePeer : public UiPeer {
public:
    explicit FakePeer(FakeLock* lock = nullptr) : lock_(lock) {}
    bool uiPresent = true;
    int presentChecksBeforeClear = -1;  // >= 0: UI clears its event after this many checks
    std::vector<std::array<std::uint8_t, 4096>> pages;
    std::vector<bool> lockedAtPublish;
    int itemsDone = 0;
    bool stopRequested = false;
    bool lockedAtStop = false;

    bool UiPresent() override
    {
        if (presentChecksBeforeClear == 0) {
            uiPresent = false;
        } else if (presentChecksBeforeClear > 0) {
            --presentChecksBeforeClear;
        }
        return uiPresent;
    }
    void PublishPage(const std::uint8_t* buffer) override
    {
        pages.emplace_back();
        std::copy(buffer, buffer + 4096, pages.back().begin());
        lockedAtPublish.push_back(lock_ != nullptr && lock_->depth > 0);
    }
    void SignalItemDone() override { ++itemsDone; }
    void RequestStop() override
    {
        stopRequested = true;
        lockedAtStop = lock_ != nullptr && lock_->depth > 0;
    }

private:
    FakeLock* lock_;
};

}  // namespace restore::test
