// One owner type per kind of Windows handle. The traits of a kind name its empty value and how
// it is released; handles whose failure value is INVALID_HANDLE_VALUE and those whose failure
// value is null are different kinds, so an owner never mistakes one for the other.
#pragma once

#include <windows.h>

#include <wincrypt.h>

#include <utility>

namespace kzwin {

template <typename Traits>
class UniqueResource {
public:
    using Handle = typename Traits::Handle;

    UniqueResource() = default;
    explicit UniqueResource(Handle h) noexcept : handle_(h) {}
    ~UniqueResource() { reset(); }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    UniqueResource(UniqueResource&& other) noexcept : handle_(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }

    Handle get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != Traits::Empty(); }
    [[nodiscard]] Handle release() noexcept { return std::exchange(handle_, Traits::Empty()); }
    void reset(Handle h = Traits::Empty()) noexcept
    {
        Handle old = std::exchange(handle_, h);
        if (old != Traits::Empty()) {
            Traits::Close(old);
        }
    }
    // Releases the handle now and reports whether the release succeeded (a file's last write
    // errors can surface here). An empty owner reports success.
    [[nodiscard]] bool close() noexcept
    {
        Handle old = std::exchange(handle_, Traits::Empty());
        return old == Traits::Empty() || Traits::Close(old);
    }
    // For functions that return the handle through a pointer; whatever was held is released.
    Handle* put() noexcept
    {
        reset();
        return &handle_;
    }

private:
    Handle handle_ = Traits::Empty();
};

// Kernel objects whose creation reports failure as null: threads, processes, events, mutexes,
// mappings, tokens.
struct HandleTraits {
    using Handle = HANDLE;
    static Handle Empty() noexcept { return nullptr; }
    static bool Close(Handle h) noexcept { return ::CloseHandle(h) != FALSE; }
};

// Kernel objects whose creation reports failure as INVALID_HANDLE_VALUE: files, pipes, snapshots.
struct FileTraits {
    using Handle = HANDLE;
    static Handle Empty() noexcept { return INVALID_HANDLE_VALUE; }
    static bool Close(Handle h) noexcept { return ::CloseHandle(h) != FALSE; }
};

struct FindTraits {
    using Handle = HANDLE;
    static Handle Empty() noexcept { return INVALID_HANDLE_VALUE; }
    static bool Close(Handle h) noexcept { return ::FindClose(h) != FALSE; }
};

struct KeyTraits {
    using Handle = HKEY;
    static Handle Empty() noexcept { return nullptr; }
    static bool Close(Handle h) noexcept { return ::RegCloseKey(h) == ERROR_SUCCESS; }
};

struct ServiceTraits {
    using Handle = SC_HANDLE;
    static Handle Empty() noexcept { return nullptr; }
    static bool Close(Handle h) noexcept { return ::CloseServiceHandle(h) != FALSE; }
};

struct ModuleTraits {
    using Handle = HMODULE;
    static Handle Empty() noexcept { return nullptr; }
    static bool Close(Handle h) noexcept { return ::FreeLibrary(h) != FALSE; }
};

struct MapViewTraits {
    using Handle = void*;
    static Handle Empty() noexcept { return nullptr; }
    static bool Close(Handle h) noexcept { return ::UnmapViewOfFile(h) != FALSE; }
};

// Memory handed out by LocalAlloc: security descriptors from the SDDL converters, FormatMessage
// buffers, CommandLineToArgvW's array.
struct LocalMemoryTraits {
    using Handle = void*;
    static Handle Empty() noexcept { return nullptr; }
    static bool Close(Handle h) noexcept { return ::LocalFree(h) == nullptr; }
};

// A font made with CreateFont or CreateFontIndirect.
struct FontTraits {
    using Handle = HFONT;
    static Handle Empty() noexcept { return nullptr; }
    static bool Close(Handle h) noexcept { return ::DeleteObject(h) != FALSE; }
};

// A device context of the whole screen, from GetDC(nullptr).
struct ScreenDcTraits {
    using Handle = HDC;
    static Handle Empty() noexcept { return nullptr; }
    static bool Close(Handle h) noexcept { return ::ReleaseDC(nullptr, h) != 0; }
};

struct EventSourceTraits {
    using Handle = HANDLE;
    static Handle Empty() noexcept { return nullptr; }
    static bool Close(Handle h) noexcept { return ::DeregisterEventSource(h) != FALSE; }
};

struct CertContextTraits {
    using Handle = PCCERT_CONTEXT;
    static Handle Empty() noexcept { return nullptr; }
    static bool Close(Handle h) noexcept { return ::CertFreeCertificateContext(h) != FALSE; }
};

struct CertStoreTraits {
    using Handle = HCERTSTORE;
    static Handle Empty() noexcept { return nullptr; }
    static bool Close(Handle h) noexcept { return ::CertCloseStore(h, 0) != FALSE; }
};

struct CertChainEngineTraits {
    using Handle = HCERTCHAINENGINE;
    static Handle Empty() noexcept { return nullptr; }
    static bool Close(Handle h) noexcept
    {
        ::CertFreeCertificateChainEngine(h);
        return true;
    }
};

struct CertChainTraits {
    using Handle = PCCERT_CHAIN_CONTEXT;
    static Handle Empty() noexcept { return nullptr; }
    static bool Close(Handle h) noexcept
    {
        ::CertFreeCertificateChain(h);
        return true;
    }
};

using UniqueHandle = UniqueResource<HandleTraits>;
using UniqueFile = UniqueResource<FileTraits>;
using UniqueFind = UniqueResource<FindTraits>;
using UniqueKey = UniqueResource<KeyTraits>;
using UniqueServiceHandle = UniqueResource<ServiceTraits>;
using UniqueModule = UniqueResource<ModuleTraits>;
using UniqueMapView = UniqueResource<MapViewTraits>;
using UniqueLocalMemory = UniqueResource<LocalMemoryTraits>;
using UniqueEventSource = UniqueResource<EventSourceTraits>;
using UniqueScreenDc = UniqueResource<ScreenDcTraits>;
using UniqueFont = UniqueResource<FontTraits>;
using UniqueCertContext = UniqueResource<CertContextTraits>;
using UniqueCertStore = UniqueResource<CertStoreTraits>;
using UniqueCertChainEngine = UniqueResource<CertChainEngineTraits>;
using UniqueCertChain = UniqueResource<CertChainTraits>;

// A security descriptor built by ConvertStringSecurityDescriptorToSecurityDescriptorW.
class UniqueSecurityDescriptor {
public:
    PSECURITY_DESCRIPTOR get() const noexcept { return memory_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(memory_); }
    PSECURITY_DESCRIPTOR* put() noexcept { return memory_.put(); }

private:
    UniqueLocalMemory memory_;
};

}  // namespace kzwin
