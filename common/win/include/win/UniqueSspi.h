// Owners for the security support provider interface: credentials and security contexts, and the
// buffers the provider allocates for its output. Kept apart from the other owners so that only code
// that links the security library includes its headers.
//
// Each owner releases through the function it is given, so that whatever a provider made goes back
// to that same provider (the system's, or another one that a caller installed).
#pragma once

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>

#include <security.h>
#include <sspi.h>

#include <utility>

namespace kzwin {

// A credentials or security-context handle is a pair of words with no empty value of its own, so
// the owner remembers whether it holds one.
class UniqueSspiHandle {
public:
    using Release = SECURITY_STATUS(SEC_ENTRY*)(PSecHandle);

    explicit UniqueSspiHandle(Release release) noexcept : release_(release) { SecInvalidateHandle(&handle_); }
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
            release_(&handle_);
            held_ = false;
        }
        SecInvalidateHandle(&handle_);
    }

private:
    Release release_;
    SecHandle handle_;
    bool held_ = false;
};

// A buffer the provider allocated (ISC_REQ_ALLOCATE_MEMORY output tokens).
class UniqueContextBuffer {
public:
    using Release = SECURITY_STATUS(SEC_ENTRY*)(PVOID);

    UniqueContextBuffer(void* buffer, Release release) noexcept : buffer_(buffer), release_(release) {}
    ~UniqueContextBuffer()
    {
        if (buffer_) release_(buffer_);
    }
    UniqueContextBuffer(const UniqueContextBuffer&) = delete;
    UniqueContextBuffer& operator=(const UniqueContextBuffer&) = delete;

    explicit operator bool() const noexcept { return buffer_ != nullptr; }
    void* get() const noexcept { return buffer_; }

private:
    void* buffer_;
    Release release_;
};

}  // namespace kzwin
