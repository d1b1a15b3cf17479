/*
 * Closes the handle at the end of its scope, skipping null, which a failed open returns. Copying
 * is deleted, and moving with it, since two owners would close one handle twice.
 */
#pragma once
// Owner of one service control manager or service handle.
#include <windows.h>

class UniqueServiceHandle {
public:
    explicit UniqueServiceHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
    ~UniqueServiceHandle()
    {
        if (handle_ != nullptr) {
            CloseServiceHandle(handle_);
        }
    }
    UniqueServiceHandle(const UniqueServiceHandle&) = delete;
    UniqueServiceHandle& operator=(const UniqueServiceHandle&) = delete;

    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};
