// One simulated agent's behaviour, without the network: what it sends when it connects, what its
// periodic work sends (heartbeat every 60 s, utilization every 600 s, the first reports once), and
// how it answers every request the server may send, including the answers that come later (scan
// steps, fixes, defragmentation, drive analyses). Times are agent milliseconds: the caller scales
// them, so a time factor makes a minute of agent time as short as it likes.
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "Packet.h"
#include "Random.h"
#include "SimData.h"

namespace loadgen {

struct AgentTime {
    std::int64_t ms;   // agent clock, milliseconds
    std::time_t wall;  // calendar time for the time stamps the agent writes
};

class SimAgent {
public:
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
    static constexpr std::int64_t kSamplePeriodMs = 60000;
    static constexpr std::int64_t kReportPeriodMs = 600000;

    // Every packet text the agent writes is appended to an Out, in order.
    using Out = std::vector<std::wstring>;

    SimAgent(std::wstring machineName, std::wstring localAddress, std::uint64_t seed);

    const std::wstring& MachineName() const { return name_; }
    bool Connected() const { return connected_; }

    // The handshake succeeded: the hello goes out, the periodic work resumes.
    void OnConnected(AgentTime now, Out& out);
    // Work in progress goes on; what it would send while the connection is down is lost.
    void OnDisconnected();
    // A packet from the server. Returns whether it is a request this agent answers, now or later.
    bool OnPacket(const agent::Packet& received, AgentTime now, Out& out);
    // Runs whatever is due at now.
    void OnTimer(AgentTime now, Out& out);
    // When OnTimer next has something to do (agent ms), kNever when nothing.
    std::int64_t NextDue() const;

private:
    enum class JobKind : std::uint8_t { kScanStep, kEndScan, kFix, kDefrag, kAnalysis, kViewerStarted };
    struct Job {
        std::int64_t due;
        JobKind kind;
        int step;           // kScanStep: index in the sequence
        std::wstring text;  // kFix: engine; kDefrag: drive name as reported; kAnalysis: drive name
        std::wstring problem;
    };
    struct Usage {
        double sum = 0;
        std::int64_t count = 0;
        double peak = 0;
        void Add(double x)
        {
            sum += x;
            ++count;
            if (x > peak) peak = x;
        }
        double Average() const { return count ? sum / static_cast<double>(count) : 0.0; }
    };
    struct Sample {
        std::uint32_t processor;
        std::uint32_t available;
        std::uint32_t visible;
    };

    void Emit(Out& out, const agent::Packet& packet) const;
    void Emit(Out& out, std::wstring text) const;
    void Schedule(Job job);
    void CancelJobs(bool (*match)(const Job&, const std::wstring&), const std::wstring& arg);

    void PeriodicPass(AgentTime now, Out& out);
    Sample TakeSample();
    agent::Packet UtilizationPacket(const Sample& s, AgentTime now) const;

    void SendSystemInfo(AgentTime now, Out& out);
    void SendProcessList(Out& out);
    void SendStartupList(Out& out);
    void SendDriveList(Out& out);
    void ListDrives(AgentTime now, Out& out);
    void Analyse(wchar_t letter, AgentTime now);
    void ToggleCollection(Out& out);
    void StartRemoteDesktop(const agent::Packet& received, AgentTime now, Out& out);
    void StartScan(const agent::Packet& received, AgentTime now, Out& out);
    void CheckScan(Out& out);
    void StopScan();
    bool StartFix(const agent::Packet& received, AgentTime now);
    void RequestDefrag(const agent::Packet& received, AgentTime now);
    bool CheckDefrag(const agent::Packet& received, Out& out);
    void SendScanFixResponse(const std::wstring& result, const std::wstring& type, const std::wstring& uuid,
                             Out& out);
    void RunJob(const Job& job, AgentTime now, Out& out);

    std::wstring name_;
    std::wstring localAddress_;
    MachineProfile machine_;
    Random live_;

    bool connected_ = false;
    bool firstReport_ = true;
    bool collectionToggle_ = true;
    std::int64_t lastSample_ = -1;
    std::int64_t lastReport_ = -1;
    std::int64_t nextPass_ = kNever;
    Usage processor_;
    Usage memory_;
    double processorLevel_;
    double memoryShare_;

    // Drives as the last DRIVE_LIST request found them: none before the first.
    std::vector<Volume> volumes_;
    std::vector<int> fragmentation_;
    std::vector<std::pair<wchar_t, std::wstring>> defragCompleted_;  // drive letter -> time stamp

    bool scanRunning_ = false;
    std::wstring scanUuid_;
    std::wstring currentType_;
    std::wstring currentFixUuid_;
    std::wstring pendingType_;
    std::wstring lastResponseText_;

    bool viewerRunning_ = false;
    std::int64_t remotePort_ = 0;
    std::wstring userId_;
    std::wstring connectionId_;

    std::vector<Job> jobs_;
};

}  // namespace loadgen
