// Runs a function when the scope ends, unless released first; reset() runs it early. Either way it
// runs at most once. Platform-free.
#pragma once

#include <utility>

namespace kzwin {

template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F f) noexcept : f_(std::move(f)) {}
    ~ScopeExit()
    {
        if (armed_) {
            f_();
        }
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    // Runs the function now, if it has not run and was not released; the end of the scope then
    // does nothing.
    void reset()
    {
        if (armed_) {
            armed_ = false;
            f_();
        }
    }
    // The function will not run.
    void release() noexcept { armed_ = false; }
    void dismiss() noexcept { release(); }

private:
    F f_;
    bool armed_ = true;
};

template <typename F>
[[nodiscard]] ScopeExit<F> scope_exit(F f) noexcept
{
    return ScopeExit<F>(std::move(f));
}

}  // namespace kzwin
