// COM interface pointer owner, the per-thread COM start/stop pair and the owner of a BSTR.
#pragma once

#include <objbase.h>
#include <oleauto.h>

#include <utility>

#include "win/UniqueResource.h"

namespace kzwin {

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept
    {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept
    {
        if (T* old = std::exchange(p_, nullptr)) {
            old->Release();
        }
    }
    T** put() noexcept
    {
        reset();
        return &p_;
    }
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }

private:
    T* p_ = nullptr;
};

// Starts COM on this thread for the guard's lifetime. Stops it again only when the start
// succeeded (S_FALSE included), as every successful CoInitializeEx must be paired.
class ComScope {
public:
    explicit ComScope(DWORD model) noexcept : result_(::CoInitializeEx(nullptr, model)) {}
    ~ComScope()
    {
        if (SUCCEEDED(result_)) {
            ::CoUninitialize();
        }
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

    bool ok() const noexcept { return SUCCEEDED(result_); }
    HRESULT result() const noexcept { return result_; }

private:
    HRESULT result_;
};

// A string from SysAllocString (null when the allocation failed).
struct BstrTraits {
    using Handle = BSTR;
    static Handle Empty() noexcept { return nullptr; }
    static bool Close(Handle h) noexcept
    {
        ::SysFreeString(h);
        return true;
    }
};

using UniqueBstr = UniqueResource<BstrTraits>;

}  // namespace kzwin
