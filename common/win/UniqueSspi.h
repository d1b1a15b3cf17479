// Owners for the security support provider interface: credentials and security contexts, and the
// buffers the provider allocates for its output. Kept apart from the other owners so that only code
// that links the security library includes its headers.
#pragma once

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>

#include <security.h>
#include <sspi.h>

#include "win/UniqueResource.h"

namespace kzwin {

// A credentials or security-context handle is a pair of words with no empty value of its own, so
// the owner remembers whether it holds one.
template <SECURITY_STATUS(SEC_ENTRY* Free)(PSecHandle)>
class UniqueSspiHandle {
public:
    UniqueSspiHandle() noexcept { SecInvalidateHandle(&handle_); }
    ~UniqueSspiHandle() { reset(); }
    UniqueSspiHandle(const UniqueSspiHandle&) = delete;
    UniqueSspiHandle& operator=(const UniqueSspiHandle&) = delete;

    explicit operator bool() const noexcept { return held_; }
    SecHandle* get() noexcept { return &handle_; }
    // For the call that creates the handle: whatever was held is released first. Once the call
    // has succeeded, adopt() makes the owner responsible for the new handle.
    SecHandle* put() noexcept
    {
        reset();
        return &handle_;
    }
    void adopt() noexcept { held_ = true; }
    void reset() noexcept
    {
        if (held_) {
            Free(&handle_);
            held_ = false;
        }
        SecInvalidateHandle(&handle_);
    }

private:
    SecHandle handle_;
    bool held_ = false;
};

using UniqueCredentials = UniqueSspiHandle<&::FreeCredentialsHandle>;
using UniqueSecurityContext = UniqueSspiHandle<&::DeleteSecurityContext>;

// A buffer the provider allocated (ISC_REQ_ALLOCATE_MEMORY output tokens).
struct ContextBufferTraits {
    using Handle = void*;
    static Handle Empty() noexcept { return nullptr; }
    static bool Close(Handle h) noexcept { return ::FreeContextBuffer(h) == SEC_E_OK; }
};

using UniqueContextBuffer = UniqueResource<ContextBufferTraits>;

}  // namespace kzwin
