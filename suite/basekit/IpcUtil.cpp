#include <string>

#include "Basekit.h"

namespace {

const wchar_t kStartSignal[] = L"Global\\StartRdService";
const wchar_t kStopSignal[] = L"Global\\StopRdService";

void CloseIfOpen(HANDLE& handle)
{
    if (handle != nullptr) {
        CloseHandle(handle);
        handle = nullptr;
    }
}

}  // namespace

IpcUtil::IpcUtil(SignalCallback callback) : callback_(callback)
{
    // Auto-reset: one SetEvent by the sender is one delivered signal.
    start_ = CreateEventW(nullptr, FALSE, FALSE, kStartSignal);
    stop_ = CreateEventW(nullptr, FALSE, FALSE, kStopSignal);
    quit_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (start_ && stop_ && quit_) {
        thread_ = CreateThread(nullptr, 0, &IpcUtil::ThreadMain, this, 0, nullptr);
    }
    if (thread_ == nullptr) {
        CloseIfOpen(start_);
        CloseIfOpen(stop_);
        CloseIfOpen(quit_);
    }
}

IpcUtil::~IpcUtil()
{
    if (thread_ != nullptr) {
        SetEvent(quit_);
        WaitForSingleObject(thread_, INFINITE);
        CloseIfOpen(thread_);
    }
    CloseIfOpen(start_);
    CloseIfOpen(stop_);
    CloseIfOpen(quit_);
}

DWORD WINAPI IpcUtil::ThreadMain(void* param)
{
    auto* self = static_cast<IpcUtil*>(param);
    HANDLE waits[3] = {self->quit_, self->start_, self->stop_};
    for (;;) {
        DWORD which = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
        if (which == WAIT_OBJECT_0 + 1 || which == WAIT_OBJECT_0 + 2) {
            if (self->callback_ != nullptr) {
                try {
                    self->callback_(which == WAIT_OBJECT_0 + 1 ? kStartSignal : kStopSignal);
                } catch (...) {
                    // A failing receiver must not end signal delivery or unwind into the system.
                }
            }
            continue;
        }
        return 0;
    }
}
