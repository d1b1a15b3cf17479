/*
 * Listens for two named events on a thread of its own and reports each to a callback, passing the
 * event's name so the receiver can tell them apart. The constructor creates the events and the
 * thread; the destructor sets a quit event and waits for the thread to finish.
 */
#include <string>

#include "Basekit.h"

namespace {

// The Global prefix puts the names in the namespace shared by all sessions, so a sender in another
// session reaches the same events.
const wchar_t kStartSignal[] = L"Global\\StartRdService";
const wchar_t kStopSignal[] = L"Global\\StopRdService";

}  // namespace

IpcUtil::IpcUtil(SignalCallback callback) : callback_(callback)
{
    // Auto-reset: one SetEvent by the sender is one delivered signal.
    start_.reset(CreateEventW(nullptr, FALSE, FALSE, kStartSignal));
    stop_.reset(CreateEventW(nullptr, FALSE, FALSE, kStopSignal));
    quit_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (start_ && stop_ && quit_) {
        thread_.reset(CreateThread(nullptr, 0, &IpcUtil::ThreadMain, this, 0, nullptr));
    }
    // All or nothing: if an event or the thread could not be created, the object stays inert and
    // the destructor has nothing to wait for.
    if (!thread_) {
        start_.reset();
        stop_.reset();
        quit_.reset();
    }
}

IpcUtil::~IpcUtil()
{
    if (thread_) {
        SetEvent(quit_.get());
        // The thread uses this object, so it must be gone first. A running callback is waited for,
        // which means the object must not be destroyed from inside its own callback.
        WaitForSingleObject(thread_.get(), INFINITE);
    }
}

DWORD WINAPI IpcUtil::ThreadMain(void* param)
{
    auto* self = static_cast<IpcUtil*>(param);
    HANDLE waits[3] = {self->quit_.get(), self->start_.get(), self->stop_.get()};
    for (;;) {
        // When several events are set, the lowest index is returned, so quit wins over pending
        // signals.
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
