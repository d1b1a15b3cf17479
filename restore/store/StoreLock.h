// The held-file lock as the store's pure code sees it. The service owns the real lock (an
// unnamed mutex); StoreWin.h adapts it. Every operation on HeldFileTable, its records and
// CleanupList runs with it held.
#pragma once

namespace restore {

class StoreLock {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

protected:
    ~StoreLock() = default;
};

class StoreLockGuard {
public:
    explicit StoreLockGuard(StoreLock& lock) : lock_(lock) { lock_.Lock(); }
    ~StoreLockGuard() { lock_.Unlock(); }
    StoreLockGuard(const StoreLockGuard&) = delete;
    StoreLockGuard& operator=(const StoreLockGuard&) = delete;

private:
    StoreLock& lock_;
};

}  // namespace restore
