#pragma once
// The agent's service: its start queues a worker on the system thread pool that runs one
// AgentCore until the service is asked to stop.
#include <windows.h>

#include <atomic>

#include "ServiceBase.h"
#include "win/UniqueResource.h"

namespace agent {

class AgentCore;

// The one failure that leaves the agent's service object unbuilt: the system error code.
struct ServiceCreationError {
    DWORD code;
};

class AgentService : public ServiceBase {
public:
    static constexpr DWORD kStopWaitMs = 5000;

    // Accepts stop, shutdown and pause/continue. Throws ServiceCreationError when the stopped
    // event cannot be created.
    explicit AgentService(const wchar_t* name);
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

    std::atomic<bool> stopping_{false};
    std::atomic<bool> workerQueued_{false};
    kzwin::UniqueHandle stoppedEvent_;
    std::atomic<AgentCore*> agent_{nullptr};
};

}  // namespace agent
