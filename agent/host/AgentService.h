#pragma once
// The agent's service: its start queues a worker on the system thread pool that runs one
// AgentCore until the service is asked to stop.
#include <windows.h>

#include <atomic>
#include <memory>

#include "ServiceBase.h"
#include "win/UniqueResource.h"

namespace agent {

class AgentCore;
class AgentProcess;

// The one failure that leaves the agent's service object unbuilt: the system error code.
struct ServiceCreationError {
    DWORD code;
};

class AgentService : public ServiceBase {
public:
    static constexpr DWORD kStopWaitMs = 5000;

    // Accepts stop, shutdown and pause/continue; runs its agent on process. Throws
    // ServiceCreationError when the stopped event cannot be created.
    AgentService(const wchar_t* name, AgentProcess& process);
    // Destroys the agent object once its worker has finished with it.
    ~AgentService() override;

    // Waits up to timeoutMs for the worker to have stopped the agent (true when it has, or when
    // no worker was ever queued).
    bool WaitForWorker(DWORD timeoutMs) const;

    // Tells the worker to stop the agent, as a stop control does, without waiting. For the end
    // of the process: a system shutdown reports stopped with the agent still running.
    void EndWorker();

protected:
    DWORD OnStart(DWORD argc, wchar_t** argv) override;
    void OnStop() override;

private:
    static DWORD WINAPI Worker(void* self);

    AgentProcess& process_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> workerQueued_{false};
    kzwin::UniqueHandle stoppedEvent_;
    // Set once by the worker; destroyed with the service, once the worker is done with it.
    std::unique_ptr<AgentCore> agentOwner_;
    // The same object for the control handler's threads, which may look while the worker sets it.
    std::atomic<AgentCore*> agent_{nullptr};
};

}  // namespace agent
