#include "AgentService.h"

#include "AgentCore.h"
#include "Basekit.h"

namespace agent {

AgentService::AgentService(const wchar_t* name, AgentProcess& process)
    : ServiceBase(name, true, true, true), process_(process)
{
    stoppedEvent_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stoppedEvent_) {
        throw ServiceCreationError{GetLastError()};
    }
}

AgentService::~AgentService()
{
    // Only delete the agent when the worker is done with it; the caller makes sure of that
    // (WaitForWorker) or ends the process instead.
    if (WaitForWorker(0)) {
        agent_ = nullptr;
        agentOwner_.reset();
    } else {
        // Still in use by the worker: left to the end of the process.
        (void)agentOwner_.release();
    }
}

bool AgentService::WaitForWorker(DWORD timeoutMs) const
{
    if (!workerQueued_.load()) {
        return true;
    }
    return WaitForSingleObject(stoppedEvent_.get(), timeoutMs) == WAIT_OBJECT_0;
}

DWORD AgentService::OnStart(DWORD, wchar_t**)
{
    EventLogger::WriteInfoLogEvent(L"Service Starting");
    workerQueued_ = true;
    if (!QueueUserWorkItem(&AgentService::Worker, this, WT_EXECUTELONGFUNCTION)) {
        workerQueued_ = false;
        return GetLastError();
    }
    return NO_ERROR;
}

DWORD WINAPI AgentService::Worker(void* param)
{
    auto* self = static_cast<AgentService*>(param);
    self->agentOwner_ = std::make_unique<AgentCore>(self->process_);
    AgentCore* agent = self->agentOwner_.get();
    self->agent_ = agent;
    agent->Start();
    while (!self->stopping_) {
        Sleep(1000);
    }
    agent->Stop();
    SetEvent(self->stoppedEvent_.get());
    return 0;
}

void AgentService::EndWorker()
{
    stopping_ = true;
    if (AgentCore* agent = agent_.load()) {
        agent->Stop();
    }
}

void AgentService::OnStop()
{
    EventLogger::WriteInfoLogEvent(L"Service Stopping");
    stopping_ = true;
    if (AgentCore* agent = agent_.load()) {
        agent->Stop();
    }
    if (!WaitForWorker(kStopWaitMs)) {
        // Reported stopped all the same (the manager expects it); the entry point gives the worker a
        // last chance and ends the process if the agent still has not stopped.
        EventLogger::WriteWarningLogEvent(L"AgentService::OnStop->The agent did not stop within 5000 ms");
    }
}

}  // namespace agent
