// Owners for the kernel, registry, service-manager and mapping handles of the service.
#pragma once

#include <windows.h>

#include <utility>

namespace kzrestore {

// One owner per handle; Traits knows the empty value and how to close.
template <typename Traits>
class UniqueResource {
public:
    using Handle = typename Traits::Handle;

    UniqueResource() = default;
    explicit UniqueResource(Handle h) : handle_(h) {}
    ~UniqueResource() { reset(); }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    // The source is left empty, so its destructor closes nothing and the handle keeps a single
    // owner.
    UniqueResource(UniqueResource&& other) noexcept : handle_(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }

    Handle get() const { return handle_; }
    explicit operator bool() const { return !Traits::IsEmpty(handle_); }
    // Gives the handle up without closing it; from here the caller has to close it.
    Handle release() { return std::exchange(handle_, Traits::Empty()); }
    // Stores the new handle before closing the old one. Do not pass the handle already held: it
    // would be closed and yet stay stored. With no argument this just closes and empties.
    void reset(Handle h = Traits::Empty())
    {
        Handle old = std::exchange(handle_, h);
        if (!Traits::IsEmpty(old)) {
            Traits::Close(old);
        }
    }
    // For APIs that return the handle through a pointer.
    Handle* put()
    {
        // Closes what is held first, because the API overwrites handle_ directly and the old
        // handle would leak. If the API then fails without writing, the owner simply stays empty.
        reset();
        return &handle_;
    }

private:
    Handle handle_ = Traits::Empty();
};

struct KernelHandleTraits {
    using Handle = HANDLE;
    static Handle Empty() { return nullptr; }
    // Win32 has two failure values: CreateFile returns INVALID_HANDLE_VALUE, CreateEvent and
    // CreateThread return null. Treating both as empty lets a result be stored unchecked and
    // tested with operator bool.
    static bool IsEmpty(Handle h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }
    static void Close(Handle h) { ::CloseHandle(h); }
};

struct RegKeyTraits {
    using Handle = HKEY;
    static Handle Empty() { return nullptr; }
    static bool IsEmpty(Handle h) { return h == nullptr; }
    static void Close(Handle h) { ::RegCloseKey(h); }
};

// Serves the service manager's handle and those of single services, as CloseServiceHandle closes
// both.
struct ServiceHandleTraits {
    using Handle = SC_HANDLE;
    static Handle Empty() { return nullptr; }
    static bool IsEmpty(Handle h) { return h == nullptr; }
    static void Close(Handle h) { ::CloseServiceHandle(h); }
};

struct MapViewTraits {
    using Handle = void*;
    static Handle Empty() { return nullptr; }
    static bool IsEmpty(Handle h) { return h == nullptr; }
    static void Close(Handle h) { ::UnmapViewOfFile(h); }
};

// Closing drops one reference to the module; function pointers taken from it must not be called
// once it is unloaded.
struct ModuleTraits {
    using Handle = HMODULE;
    static Handle Empty() { return nullptr; }
    static bool IsEmpty(Handle h) { return h == nullptr; }
    static void Close(Handle h) { ::FreeLibrary(h); }
};

// Also a HANDLE, but it must be closed with DeregisterEventSource, so it cannot share
// KernelHandleTraits.
struct EventSourceTraits {
    using Handle = HANDLE;
    static Handle Empty() { return nullptr; }
    static bool IsEmpty(Handle h) { return h == nullptr; }
    static void Close(Handle h) { ::DeregisterEventSource(h); }
};

using UniqueHandle = UniqueResource<KernelHandleTraits>;
using UniqueKey = UniqueResource<RegKeyTraits>;
using UniqueServiceHandle = UniqueResource<ServiceHandleTraits>;
using UniqueMapView = UniqueResource<MapViewTraits>;
using UniqueModule = UniqueResource<ModuleTraits>;
using UniqueEventSource = UniqueResource<EventSourceTraits>;

}  // namespace kzrestore
