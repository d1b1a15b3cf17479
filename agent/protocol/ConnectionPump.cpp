#include <winsock2.h>  // before anything that brings in windows.h

#include "ConnectionPump.h"

#include "Basekit.h"
#include "ConnectionRules.h"
#include "ServerConnection.h"

namespace agent {

namespace {

// The process clock of the periodic work: milliseconds since the pump was built, at program
// start. It wraps modulo 2^32 instead of stopping when it passes 2^31 ms, so differences stay right.
std::int32_t ProcessClockMs(DWORD startTick)
{
    return static_cast<std::int32_t>(GetTickCount() - startTick);
}

}  // namespace

ConnectionPump::ConnectionPump(ServerConnection& connection, PeriodicWork& work)
    : connection_(connection), work_(work), startTick_(GetTickCount())
{
}

void ConnectionPump::Start()
{
    CScopedLock lock(connection_.Lock());
    thread_.reset(CreateThread(nullptr, 0, &ConnectionPump::ConnectionThread, this, 0, nullptr));
}

void ConnectionPump::Stop()
{
    HANDLE thread = nullptr;
    {
        CScopedLock lock(connection_.Lock());
        connection_.RequestShutdown();
        thread = thread_.get();
    }
    if (thread != nullptr) {
        WaitForSingleObject(thread, INFINITE);
    }
}

DWORD WINAPI ConnectionPump::ConnectionThread(LPVOID self)
{
    return static_cast<ConnectionPump*>(self)->Run();
}

DWORD ConnectionPump::Run()
{
    if (connection_.CreateSocketWindow() == nullptr) {
        return 1;
    }
    connection_.FetchPublicIp();

    bool firstReport = true;  // cleared by the first report this thread sends
    bool periodicRan = false;
    std::int32_t periodicStart = 0;  // process clock when the periodic work last started
    for (;;) {
        CScopedLock lock(connection_.Lock());
        if (connection_.ShutdownRequested()) break;
        MSG message;
        const bool tookMessage = PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE;
        if (tookMessage) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        const std::int32_t now = ProcessClockMs(startTick_);
        if (!periodicRan || MsUntilPeriodicWork(periodicStart, now) == 0) {
            periodicStart = now;
            periodicRan = true;
            work_.RunPeriodicWork(now, firstReport);
        }
        lock.Unlock();
        // A pass starts as soon as a message is waiting, else when the periodic work is due. After
        // a pass that took a message, more may already be queued: those end the wait at once. After
        // one that found none, only a new message does, so anything the queue reports but a peek
        // does not take cannot make the loop spin.
        const DWORD wait = MsUntilPeriodicWork(periodicStart, ProcessClockMs(startTick_));
        if (wait > 0)
            MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, tookMessage ? MWMO_INPUTAVAILABLE : 0);
    }
    return 0;
}

}  // namespace agent
