// A guard for any lock with Lock()/Unlock() members (the store's lock interface among them).
// Platform-free, so pure code can use it.
#pragma once

namespace kzwin {

template <typename L>
class LockGuard {
public:
    explicit LockGuard(L& lock) : lock_(lock) { lock_.Lock(); }
    ~LockGuard() { lock_.Unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    L& lock_;
};

}  // namespace kzwin
