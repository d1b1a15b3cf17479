#pragma once

namespace agent {

class AgentProcess;

// One run of the agent: construction prepares the shared state, Start launches the connection
// thread, Stop ends it. Owned by its creator (service worker or /debug mode), destroyed once,
// after Stop.
class AgentCore {
public:
    // Fills MachineName, ComputerName and LastReadTime, moves to the executable's folder and
    // allows services to produce the secure attention sequence. Throws nothing; failures are logged.
    explicit AgentCore(AgentProcess& process);
    // Ends a running remote-desktop session (telling the server), then stops like Stop.
    ~AgentCore();
    AgentCore(const AgentCore&) = delete;
    AgentCore& operator=(const AgentCore&) = delete;

    void Start();
    // Sets ShutdownRequested and waits for the connection thread to end. Safe to call more than
    // once and from several threads at the same time.
    void Stop();

private:
    AgentProcess& process_;
};

}  // namespace agent
