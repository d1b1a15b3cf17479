// Runs a function when the scope ends, unless dismissed. Platform-free.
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
    void dismiss() noexcept { armed_ = false; }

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
