// The held-file lock as the store's pure code sees it. The service owns the real locks
// (InProcessLock below). Every operation on HeldFileTable, its records and CleanupList runs
// with the held-file lock held.
#pragma once

#include <mutex>

#include "win/LockGuard.h"

namespace restore {

class StoreLock {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

protected:
    ~StoreLock() = default;
};

// A lock that stays inside the process: taking it free costs no call into the system, which a
// kernel mutex does on every wait and release. Recursive, like a mutex. Only the service's own
// threads take the held-file and candidate locks, so nothing outside the process needs them.
class InProcessLock final : public StoreLock {
public:
    void Lock() override { mutex_.lock(); }
    void Unlock() override { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

// Holds a store lock for a scope.
using StoreLockGuard = kzwin::LockGuard<StoreLock>;

}  // namespace restore
