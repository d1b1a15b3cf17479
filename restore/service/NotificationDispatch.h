// Connects the driver-message thread to the handlers of the driver's notifications.
#pragma once

#include "DriverProtocol.h"
#include "HeldFileStore.h"
#include "StoreLock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace restore {

class DriverChannel;

class NotificationDispatch {
public:
    // The service's tables, locks and hold time, the driver channel for drive-letter paths and
    // replies, and the warning sink of the file operations. Everything must outlive the
    // driver-message thread.
    NotificationDispatch(HeldFileTable& heldFiles, DeleteCandidateTable& candidates, StoreLock& heldFileLock,
                         StoreLock& candidateLock, const std::atomic<std::uint32_t>& holdMinutes,
                         CleanupList& cleanup, DriverChannel& channel,
                         const std::function<void(const std::wstring&)>& warn);
    ~NotificationDispatch();
    NotificationDispatch(const NotificationDispatch&) = delete;
    NotificationDispatch& operator=(const NotificationDispatch&) = delete;

    const NotificationHandlers& Handlers() const { return handlers_; }

private:
    struct State;
    State* state_;
    NotificationHandlers handlers_;
};

}  // namespace restore
