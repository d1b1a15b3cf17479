#include "AgentContext.h"

namespace agent {

KZ_AGENT_OBJECT(kSlotContext) AgentContext g_AgentContext;

AgentContext::AgentContext()
{
    // Initialized here rather than when the agent object is built: signal and engine callbacks
    // may send before an agent object exists, and a critical section in use must never be
    // initialized a second time.
    InitializeCriticalSection(&ConnectionLock);
}

AgentContext::~AgentContext()
{
    // Left initialized: threads the process never joined (reconnect waits, engine callbacks)
    // may still hold or wait for it while the process exits.
}

namespace {
// Constant-initialized, so a registration from any static constructor finds it ready.
std::atomic<ShutdownRemoteDesktopFn> g_shutdownRemoteDesktop{nullptr};
}  // namespace

void SetShutdownRemoteDesktop(ShutdownRemoteDesktopFn fn)
{
    g_shutdownRemoteDesktop.store(fn);
}

void CallShutdownRemoteDesktop()
{
    if (ShutdownRemoteDesktopFn fn = g_shutdownRemoteDesktop.load()) {
        fn();
    }
}

}  // namespace agent
