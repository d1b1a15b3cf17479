/*
 * Plays one agent as a state machine with no clock or socket of its own: the caller reports
 * connects, disconnects, packets and timer ticks, and collects the texts to send from an Out list.
 * Work that takes time becomes a Job with a due time; NextDue tells when to call OnTimer, which
 * runs the periodic pass and the due jobs. Texts pass through Emit, which drops them while the
 * link is down, so jobs still finish and change state then. Scans and fixes share the current
 * type, the pending type and the last response. Delays and varying values are drawn from live_, so
 * adding or reordering a draw changes everything drawn after it.
 */
#include "SimAgent.h"

#include <algorithm>

#include "console/Wire.h"

namespace loadgen {

namespace {

// Packet types, by the agent's numbering: the names the console's wire rules give them.
using namespace console::packet_types;

// How long the simulated work takes, in agent milliseconds.
struct Span {
    std::int64_t lo, hi;
};
// Indexed by the same step number as kScanSequence, so both must keep the same order and length.
// Both ends of a span can be drawn.
constexpr Span kStepTime[kScanSteps] = {{200, 800}, {300, 1500}, {1000, 5000}, {1000, 8000}, {1500, 6000}};
constexpr Span kScanPoll = {0, 1000};  // the scan thread looks for the next step once a second
constexpr std::int64_t kEndScanDelay = 1000;
constexpr Span kFixTime = {200, 3000};
constexpr Span kDefragTime = {30000, 180000};
constexpr Span kAnalysisTime = {2000, 15000};
constexpr Span kViewerStartTime = {1000, 3000};
// The periodic work runs in passes about a second apart; a pass lands anywhere in that second.
constexpr Span kPassSlack = {1, 1000};

std::wstring Received(const agent::Packet& p, const wchar_t* key)
{
    std::wstring value;
    (void)p.GetString(key, value);  // absent: empty
    return value;
}

// Reduces "D", "D:" and "D:\" to the same key. Case is kept, so "d" and "D" are different drives,
// and an empty name gives a zero character.
wchar_t DriveKey(const std::wstring& name)
{
    return name.empty() ? L'\0' : name[0];
}

}  // namespace

// The live generator starts from a changed seed so that it does not run through the same sequence
// as one started on the seed itself. It must be set up before the body, which draws the starting
// load from it: processor 2 to 40, memory share from 0.25 to just under 0.85.
SimAgent::SimAgent(std::wstring machineName, std::wstring localAddress, std::uint64_t seed)
    : name_(std::move(machineName)),
      localAddress_(std::move(localAddress)),
      machine_(seed),
      live_(seed ^ 0xA5A5A5A5A5A5A5A5ull)
{
    processorLevel_ = static_cast<double>(live_.Between(2, 40));
    memoryShare_ = 0.25 + 0.6 * live_.Unit();
}

void SimAgent::Emit(Out& out, const agent::Packet& packet) const
{
    // A text produced while disconnected is dropped, not queued for the next connection.
    if (connected_) out.push_back(packet.ToText());
}

void SimAgent::Emit(Out& out, std::wstring text) const
{
    // CheckScan relies on the empty test: before the first response it passes an empty text, and
    // nothing may go out.
    if (connected_ && !text.empty()) out.push_back(std::move(text));
}

void SimAgent::Schedule(Job job)
{
    jobs_.push_back(std::move(job));
}

// The match is a plain function pointer, so the lambdas passed in cannot capture; arg carries the
// one string they may need. The remaining jobs keep their order, which decides between jobs due at
// the same millisecond.
void SimAgent::CancelJobs(bool (*match)(const Job&, const std::wstring&), const std::wstring& arg)
{
    jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return match(j, arg); }),
                jobs_.end());
}

void SimAgent::OnConnected(AgentTime now, Out& out)
{
    // Must come before the hello, or Emit would drop it.
    connected_ = true;
    agent::Packet hello;
    hello.SetInt64(L"PacketType", kAck);
    hello.SetString(L"MachineName", name_);
    hello.SetString(L"IpAddress", localAddress_);
    Emit(out, hello);

    // The pass that samples next: soon when a report is due (the agent samples every pass while it
    // waits to send one), else a minute after the last sample.
    const bool reportDue = lastReport_ < 0 || now.ms - lastReport_ > kReportPeriodMs;
    const std::int64_t soon = now.ms + live_.Between(kPassSlack.lo, kPassSlack.hi);
    // Last sample at 100000 and a reconnect at 120000 with no report due: the next pass falls at
    // 160001 to 161000. After a reconnect at 200000 that moment has gone by, so the pass comes
    // within the next second instead.
    nextPass_ =
        (reportDue || lastSample_ < 0)
            ? soon
            : std::max(soon, lastSample_ + kSamplePeriodMs + live_.Between(kPassSlack.lo, kPassSlack.hi));
}

// The times of the last sample and report stay, which lets OnConnected pick up the old rhythm.
// Jobs, scan state and viewer state stay too.
void SimAgent::OnDisconnected()
{
    connected_ = false;
    nextPass_ = kNever;
}

// The result may already lie in the past when the caller is late. While disconnected only jobs
// count, so a running scan still asks for timer calls.
std::int64_t SimAgent::NextDue() const
{
    std::int64_t due = connected_ ? nextPass_ : kNever;
    for (const Job& j : jobs_) due = std::min(due, j.due);
    return due;
}

void SimAgent::OnTimer(AgentTime now, Out& out)
{
    if (connected_ && nextPass_ <= now.ms) PeriodicPass(now, out);
    // Due jobs in the order they fell due; a job may schedule another.
    for (;;) {
        // The earliest job is searched for on each round because jobs_ is unsorted and changes
        // while jobs run.
        auto next = std::min_element(jobs_.begin(), jobs_.end(),
                                     [](const Job& a, const Job& b) { return a.due < b.due; });
        if (next == jobs_.end() || next->due > now.ms) break;
        // The job is moved out and erased before it runs: RunJob may append to jobs_, which can
        // reallocate it and leave the iterator dangling.
        const Job job = std::move(*next);
        jobs_.erase(next);
        // Follow-up jobs are timed from now, not from the due time of this one, so a late timer
        // call shifts the rest of a scan. The shortest such delay is 300 ms, so a follow-up does
        // not run in the same loop.
        RunJob(job, now, out);
    }
    // Erasing keeps a vector's capacity; swapping with an empty one gives the memory back, which
    // counts with many idle agents in one process.
    if (jobs_.empty() && jobs_.capacity() > 4) std::vector<Job>().swap(jobs_);
}

// Each call moves the simulated load and adds to the running averages, so samples taken for a
// server request count in them as well as the periodic ones.
SimAgent::Sample SimAgent::TakeSample()
{
    // Load wanders, with a rare burst.
    processorLevel_ = std::clamp(processorLevel_ + (live_.Unit() - 0.5) * 10.0, 1.0, 95.0);
    // The burst goes into this sample alone and not into the level: at level 40 a burst of 50
    // reports 90, and the next sample starts from 40 again.
    const double burst = live_.Chance(0.05) ? static_cast<double>(live_.Between(20, 60)) : 0.0;
    memoryShare_ = std::clamp(memoryShare_ + (live_.Unit() - 0.5) * 0.04, 0.2, 0.93);

    Sample s;
    s.processor = static_cast<std::uint32_t>(std::min(100.0, processorLevel_ + burst));
    s.visible = machine_.visibleKiB;
    // With 8000000 visible and a share of 0.75, 2000000 remain available and the memory usage is
    // added as 300 percent.
    s.available = static_cast<std::uint32_t>(static_cast<double>(s.visible) * (1.0 - memoryShare_));
    processor_.Add(static_cast<double>(s.processor));
    // The agent divides by the available memory, not the visible: above 100 when more than half is used.
    if (s.available != 0) memory_.Add(static_cast<double>(s.visible - s.available) / s.available * 100.0);
    return s;
}

// Averages and peaks cover all samples since the agent was created; neither a report nor a
// reconnect resets them. TakeSample has to run first, so that the sample sent is part of its own
// average.
agent::Packet SimAgent::UtilizationPacket(const Sample& s, AgentTime now) const
{
    agent::Packet p;
    p.SetString(L"Timestamp", FormatTimestamp(now.wall));
    p.SetInt64(L"PacketType", kUtilization);
    p.SetInt64(L"VisibleMemory", s.visible);
    p.SetString(L"MachineName", name_);
    p.SetInt64(L"PercentProcessorTime", s.processor);
    p.SetInt64(L"AvailableMemory", s.available);
    p.SetDouble(L"AverageProcessorUsage", processor_.Average());
    p.SetDouble(L"PeakProcessorUsage", processor_.peak);
    p.SetDouble(L"AverageMemoryUsage", memory_.Average());
    p.SetDouble(L"PeakMemoryUsage", memory_.peak);
    return p;
}

void SimAgent::PeriodicPass(AgentTime now, Out& out)
{
    lastSample_ = now.ms;
    // Counted from now rather than from the planned time, so a late timer call leads to one pass
    // and not to a burst of missed ones.
    nextPass_ = now.ms + kSamplePeriodMs + live_.Between(kPassSlack.lo, kPassSlack.hi);
    const Sample sample = TakeSample();
    // Passes are 60001 to 61000 ms apart when the timer is on time: nine take at most 549000 ms
    // and ten at least 600010, so every tenth pass reports.
    if (lastReport_ < 0 || now.ms - lastReport_ > kReportPeriodMs) {
        lastReport_ = now.ms;
        Emit(out, UtilizationPacket(sample, now));
        // Once per agent, not per connection. Passes run only while connected, so clearing the
        // flag here cannot lose the full picture to a dropped link.
        if (firstReport_) {
            // The first report brings the full picture, as the agent's dispatcher would answer
            // SYSTEM_INFO, UTILIZATION, PROCESS_LIST and DRIVE_LIST.
            firstReport_ = false;
            SendSystemInfo(now, out);
            Emit(out, UtilizationPacket(TakeSample(), now));
            SendProcessList(out);
            ListDrives(now, out);
        }
    }
    // Sent on every pass, after any reports. It has the type of the hello but no IpAddress.
    agent::Packet heartbeat;
    heartbeat.SetInt64(L"PacketType", kAck);
    heartbeat.SetString(L"MachineName", name_);
    Emit(out, heartbeat);
}

void SimAgent::SendSystemInfo(AgentTime now, Out& out)
{
    Emit(out, SystemInfoPacket(machine_, name_, now.wall, live_));
}

void SimAgent::SendProcessList(Out& out)
{
    agent::Packet p;
    p.SetInt64(L"PacketType", kProcessList);
    p.SetString(L"MachineName", name_);
    p.SetString(L"ProcessList", ProcessListText(machine_, live_));
    Emit(out, p);
}

void SimAgent::SendStartupList(Out& out)
{
    agent::Packet p;
    p.SetInt64(L"PacketType", kStartupApplications);
    p.SetString(L"MachineName", name_);
    // The startup list travels under the same field name as the process list; the packet type
    // tells them apart.
    p.SetString(L"ProcessList", StartupListText(machine_));
    Emit(out, p);
}

void SimAgent::SendDriveList(Out& out)
{
    agent::Packet p;
    p.SetInt64(L"PacketType", kDriveList);
    p.SetString(L"Timestamp", L"");
    p.SetString(L"MachineName", name_);
    p.SetString(L"DriveList", DriveListText(volumes_, fragmentation_));
    Emit(out, p);
}

void SimAgent::ListDrives(AgentTime now, Out& out)
{
    // Fresh volumes are not analysed yet; each analysis result brings another list.
    volumes_ = Volumes(machine_, live_);
    // Runs parallel to volumes_ by index, so both are replaced together; -1 marks a volume without
    // an analysis. Three volumes lead to four lists: this one now and one after each analysis.
    fragmentation_.assign(volumes_.size(), -1);
    SendDriveList(out);
    for (const Volume& v : volumes_) Analyse(v.letter, now);
}

void SimAgent::Analyse(wchar_t letter, AgentTime now)
{
    Schedule({now.ms + live_.Between(kAnalysisTime.lo, kAnalysisTime.hi),
              JobKind::kAnalysis,
              0,
              std::wstring(1, letter),
              {}});
}

void SimAgent::ToggleCollection(Out& out)
{
    // Start and stop requests both flip this flag, and the reply names the new state, not the
    // request. It begins as true, so the first request of either kind is answered with a stop.
    collectionToggle_ = !collectionToggle_;
    agent::Packet p;
    p.SetString(L"Timestamp", L"");
    p.SetString(L"MachineName", name_);
    p.SetInt64(L"PacketType", collectionToggle_ ? kStartCollection : kStopCollection);
    Emit(out, p);
}

void SimAgent::StartRemoteDesktop(const agent::Packet& received, AgentTime now, Out& out)
{
    remotePort_ = received.GetInt64(L"RemotePort");
    userId_ = Received(received, L"UserID");
    if (viewerRunning_) {
        // The earlier session ends first: its ConnectionID with the new UserID.
        agent::Packet notice;
        notice.SetInt64(L"PacketType", kStopRemoteDesktop);
        notice.SetString(L"ConnectionID", connectionId_);
        notice.SetString(L"UserID", userId_);
        Emit(out, notice);
        viewerRunning_ = false;
    }
    // Overwritten only now, because the notice above still needs the ConnectionID of the earlier
    // session.
    connectionId_ = Received(received, L"ConnectionID");
    const std::wstring user = Received(received, L"UserName");
    // The viewer is only started for a user name the command line can carry; once up it
    // signals the agent, which then starts its client.
    const bool launchable = user.find_first_of(L" \t\"") == std::wstring::npos && user.size() + 20 < 260;
    // A start still waiting from an earlier request is dropped, so two quick requests leave one
    // viewer start.
    CancelJobs([](const Job& j, const std::wstring&) { return j.kind == JobKind::kViewerStarted; }, {});
    // A name of 239 characters still starts the viewer, one of 240 does not, and an empty one
    // does. The reply below goes out in each case, before the viewer is up.
    if (launchable) {
        Schedule({now.ms + live_.Between(kViewerStartTime.lo, kViewerStartTime.hi),
                  JobKind::kViewerStarted,
                  0,
                  {},
                  {}});
    }
    agent::Packet reply;
    reply.SetInt64(L"PacketType", kStartRemoteDesktop);
    reply.SetString(L"MachineName", name_);
    reply.SetString(L"ConnectionID", connectionId_);
    reply.SetString(L"UserID", userId_);
    reply.SetInt64(L"RemotePort", remotePort_);
    Emit(out, reply);
}

// Every request is acknowledged with its own ScanUuid, even while a scan runs; the results that
// follow still carry the one of the running scan.
void SimAgent::StartScan(const agent::Packet& received, AgentTime now, Out& out)
{
    const std::wstring uuid = Received(received, L"ScanUuid");
    agent::Packet ack;
    ack.SetInt64(L"PacketType", kStartScan);
    ack.SetString(L"MachineName", name_);
    ack.SetString(L"ScanUuid", uuid);
    Emit(out, ack);
    if (scanRunning_) return;  // the running sequence keeps its own ScanUuid
    scanRunning_ = true;
    scanUuid_ = uuid;
    currentType_ = kScanSequence[0];
    Schedule({now.ms + live_.Between(kStepTime[0].lo, kStepTime[0].hi), JobKind::kScanStep, 0, {}, {}});
}

// The pending type is set by a fix request and not by a scan step, so a check in the middle of a
// plain scan repeats the response of the last finished step.
void SimAgent::CheckScan(Out& out)
{
    if (pendingType_.empty()) {
        // The last response again, exactly as it was written; nothing before the first.
        Emit(out, lastResponseText_);
        return;
    }
    agent::Packet reply;
    reply.SetInt64(L"PacketType", kCheckScan);
    reply.SetString(L"ScanType", pendingType_);
    reply.SetString(L"MachineName", name_);
    reply.SetString(L"finished", L"pending");
    Emit(out, reply);
}

// Ends without an end-of-scan packet. The pending type is left alone, so after a dropped fix
// CheckScan goes on answering "pending" until another response is sent.
void SimAgent::StopScan()
{
    if (scanRunning_) {
        CancelJobs(
            [](const Job& j, const std::wstring&) {
                return j.kind == JobKind::kScanStep || j.kind == JobKind::kEndScan;
            },
            {});
        scanRunning_ = false;
    }
    // The engine now named by the current type drops its work, a fix included.
    CancelJobs(
        [](const Job& j, const std::wstring& type) { return j.kind == JobKind::kFix && j.text == type; },
        currentType_);
    // Cleared after the cancellation, which needs it. It names the latest type only: if fixes for
    // two engines wait, a stop drops the second and the first still answers.
    currentType_.clear();
}

// The types and the FixUuid are taken over before the refusal, so a refused fix also makes
// CheckScan answer "pending" until the next scan or fix response.
bool SimAgent::StartFix(const agent::Packet& received, AgentTime now)
{
    const std::wstring fixType = Received(received, L"FixType");
    pendingType_ = fixType;
    std::vector<agent::Packet> problems;
    received.GetObjectList(L"Problems", problems);
    // Only the first problem of the list is used. It is kept as packet text and parsed again when
    // the job runs.
    const std::wstring problem = problems.empty() ? std::wstring() : problems.front().ToText();
    currentType_ = fixType;
    // Held once for the agent and not per job: a response carries the FixUuid of the latest
    // request at the time it is sent.
    currentFixUuid_ = Received(received, L"FixUuid");
    // Refused while a scan runs; an engine the agent does not have never answers.
    if (scanRunning_ || !IsEngineName(fixType)) return false;
    Schedule({now.ms + live_.Between(kFixTime.lo, kFixTime.hi), JobKind::kFix, 0, fixType, problem});
    return true;
}

void SimAgent::RequestDefrag(const agent::Packet& received, AgentTime now)
{
    const std::wstring name = Received(received, L"DriveName");
    // Forgets earlier completions of this drive, so that CheckDefrag does not present an old
    // result while the new run is under way.
    defragCompleted_.erase(std::remove_if(defragCompleted_.begin(), defragCompleted_.end(),
                                          [&](const auto& e) { return e.first == DriveKey(name); }),
                           defragCompleted_.end());
    // The engine is handed "D:\" for "D" and reports the drive back by its letter.
    const std::wstring target = name.find(L':') == std::wstring::npos ? name + L":\\" : name;
    // "D" becomes "D:\" and is reported as "D"; "D:" also ends as "D". A longer name such as
    // "Data" has no colon in second place and is reported whole, as "Data:\".
    const std::wstring reported = (target.size() >= 2 && target[1] == L':') ? target.substr(0, 1) : target;
    Schedule({now.ms + live_.Between(kDefragTime.lo, kDefragTime.hi), JobKind::kDefrag, 0, reported, {}});
}

bool SimAgent::CheckDefrag(const agent::Packet& received, Out& out)
{
    const std::wstring name = Received(received, L"DriveName");
    for (const auto& [letter, timestamp] : defragCompleted_) {
        // Entries stand in order of completion, so the oldest match answers. It stays in the list,
        // and a repeated check gets the same time stamp.
        if (letter != DriveKey(name) || timestamp.empty()) continue;
        agent::Packet p;
        p.SetInt64(L"PacketType", kDefragCompleted);
        // Echoes the name as the server wrote it, "D:\" for instance, while the packet sent on
        // completion carries the shortened form.
        p.SetString(L"DriveName", name);
        p.SetString(L"Timestamp", timestamp);
        p.SetString(L"MachineName", name_);
        Emit(out, p);
        return true;
    }
    return false;
}

void SimAgent::SendScanFixResponse(const std::wstring& result, const std::wstring& type,
                                   const std::wstring& uuid, Out& out)
{
    std::wstring text = result;
    // A backslash before a closing brace is an escape in packet text. Turning them into slashes
    // before the parse, C:\Temp into C:/Temp, leaves none to be misread.
    std::replace(text.begin(), text.end(), L'\\', L'/');
    agent::Packet response = agent::Packet::Parse(text);
    // The result itself decides between the two response types through its "finished" field, not
    // the kind of job that produced it.
    if (Received(response, L"finished") == L"scan") {
        response.SetInt64(L"PacketType", kScanResponse);
        response.SetString(L"ScanUuid", uuid);
        response.SetString(L"ScanType", type);
    } else {
        response.SetInt64(L"PacketType", kFixResponse);
        response.SetString(L"FixType", type);
        response.SetString(L"FixUuid", uuid);
    }
    response.SetString(L"MachineName", name_);
    pendingType_.clear();
    // Kept even when the link is down and Emit drops it, so the server can still fetch the result
    // with a check after the reconnect.
    lastResponseText_ = response.ToText();
    Emit(out, lastResponseText_);
}

void SimAgent::RunJob(const Job& job, AgentTime now, Out& out)
{
    switch (job.kind) {
        case JobKind::kScanStep: {
            SendScanFixResponse(ScanResultText(job.step, machine_, live_), kScanSequence[job.step], scanUuid_,
                                out);
            const int next = job.step + 1;
            if (next == kScanSteps) {
                // The scan counts as running until this job fires, so a fix requested in that last
                // second is still refused.
                Schedule({now.ms + kEndScanDelay, JobKind::kEndScan, 0, {}, {}});
            } else {
                currentType_ = kScanSequence[next];
                // The wait for the next poll and the work time add up: if step 0 finishes at
                // 10000, the result of step 1 comes between 10300 and 12500.
                Schedule({now.ms + live_.Between(kScanPoll.lo, kScanPoll.hi) +
                              live_.Between(kStepTime[next].lo, kStepTime[next].hi),
                          JobKind::kScanStep,
                          next,
                          {},
                          {}});
            }
            break;
        }
        case JobKind::kEndScan: {
            scanRunning_ = false;
            agent::Packet end;
            end.SetInt64(L"PacketType", kEndScan);
            end.SetString(L"ScanUuid", scanUuid_);
            Emit(out, end);
            break;
        }
        case JobKind::kFix:
            SendScanFixResponse(FixResultText(job.text, agent::Packet::Parse(job.problem), live_), job.text,
                                currentFixUuid_, out);
            break;
        case JobKind::kDefrag: {
            const std::wstring timestamp = FormatTimestamp(now.wall);
            // Recorded whether or not the packet below gets through, so a completion during a
            // broken connection can still be asked for later.
            defragCompleted_.emplace_back(DriveKey(job.text), timestamp);
            agent::Packet p;
            p.SetInt64(L"PacketType", kDefragCompleted);
            p.SetString(L"DriveName", job.text);
            p.SetString(L"Timestamp", timestamp);
            p.SetString(L"MachineName", name_);
            Emit(out, p);
            break;
        }
        case JobKind::kAnalysis:
            // Matched by letter and not by index, because a newer drive list may have replaced
            // volumes_ since the job was scheduled.
            for (std::size_t i = 0; i < volumes_.size(); ++i) {
                if (volumes_[i].letter == DriveKey(job.text)) {
                    // Seven in ten volumes come out at 0 to 9, the others at 10 to 45.
                    fragmentation_[i] =
                        static_cast<int>(live_.Chance(0.7) ? live_.Between(0, 9) : live_.Between(10, 45));
                    break;
                }
            }
            SendDriveList(out);  // also when no listed volume matched
            break;
        case JobKind::kViewerStarted:
            // No packet is sent here. The flag makes the next start request announce the end of
            // this session first.
            viewerRunning_ = true;
            break;
    }
}

bool SimAgent::OnPacket(const agent::Packet& received, AgentTime now, Out& out)
{
    switch (received.GetInt64(L"PacketType")) {
        case kStartCollection:
        case kStopCollection:
            ToggleCollection(out);
            return true;
        case kUtilization:
            Emit(out, UtilizationPacket(TakeSample(), now));
            return true;
        case kSystemInfo:
            SendSystemInfo(now, out);
            return true;
        case kProcessList:
            SendProcessList(out);
            return true;
        case kDriveList:
            ListDrives(now, out);
            return true;
        case kDefragAnalysis: {
            const std::wstring name = Received(received, L"DriveName");
            // The answer comes later as a complete drive list. A missing DriveName turns into the
            // zero key, which is scheduled like the others.
            Analyse(DriveKey(name), now);
            return true;
        }
        case kStartupApplications:
            SendStartupList(out);
            return true;
        case kDefragRequest:
            RequestDefrag(received, now);
            return true;
        case kStartRemoteDesktop:
            StartRemoteDesktop(received, now, out);
            return true;
        case kStopRemoteDesktop:
            // The session ends without a word to the server.
            CancelJobs([](const Job& j, const std::wstring&) { return j.kind == JobKind::kViewerStarted; },
                       {});
            viewerRunning_ = false;
            return false;
        case kStartScan:
            StartScan(received, now, out);
            return true;
        case kCheckScan: {
            // CheckScan returns nothing, so growth of the list shows whether it answered: it does
            // not before the first response or while the link is down.
            const std::size_t before = out.size();
            CheckScan(out);
            return out.size() > before;
        }
        case kStopScan:
            StopScan();
            return false;
        case kStartFix:
            return StartFix(received, now);
        case kDefragCheck:
            return CheckDefrag(received, out);
        default:
            return false;  // ACK and the types the agent only sends
    }
}

}  // namespace loadgen
