// Guards for the Windows lock kinds in use: critical section, slim reader/writer lock (shared and
// exclusive) and mutex. Each is taken by the guard's construction and released by its end.
#pragma once

#include <windows.h>

namespace kzwin {

class [[nodiscard]] CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(CRITICAL_SECTION& section) noexcept : section_(section)
    {
        ::EnterCriticalSection(&section_);
    }
    ~CriticalSectionGuard() { ::LeaveCriticalSection(&section_); }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

private:
    CRITICAL_SECTION& section_;
};

class [[nodiscard]] SrwExclusiveGuard {
public:
    explicit SrwExclusiveGuard(SRWLOCK& lock) noexcept : lock_(lock) { ::AcquireSRWLockExclusive(&lock_); }
    ~SrwExclusiveGuard() { ::ReleaseSRWLockExclusive(&lock_); }
    SrwExclusiveGuard(const SrwExclusiveGuard&) = delete;
    SrwExclusiveGuard& operator=(const SrwExclusiveGuard&) = delete;

private:
    SRWLOCK& lock_;
};

class [[nodiscard]] SrwSharedGuard {
public:
    explicit SrwSharedGuard(SRWLOCK& lock) noexcept : lock_(lock) { ::AcquireSRWLockShared(&lock_); }
    ~SrwSharedGuard() { ::ReleaseSRWLockShared(&lock_); }
    SrwSharedGuard(const SrwSharedGuard&) = delete;
    SrwSharedGuard& operator=(const SrwSharedGuard&) = delete;

private:
    SRWLOCK& lock_;
};

// Waits for a mutex without a time limit. An abandoned mutex is owned as well (its previous owner
// ended without releasing it); a failed wait owns nothing and releases nothing.
class [[nodiscard]] MutexGuard {
public:
    explicit MutexGuard(HANDLE mutex) noexcept : mutex_(mutex)
    {
        const DWORD wait = ::WaitForSingleObject(mutex_, INFINITE);
        owned_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    }
    ~MutexGuard()
    {
        if (owned_) {
            ::ReleaseMutex(mutex_);
        }
    }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

    bool owned() const noexcept { return owned_; }

private:
    HANDLE mutex_;
    bool owned_ = false;
};

inline CriticalSectionGuard Lock(CRITICAL_SECTION& section) noexcept
{
    return CriticalSectionGuard(section);
}
inline SrwExclusiveGuard LockExclusive(SRWLOCK& lock) noexcept
{
    return SrwExclusiveGuard(lock);
}
inline SrwSharedGuard LockShared(SRWLOCK& lock) noexcept
{
    return SrwSharedGuard(lock);
}

}  // namespace kzwin
