#include "ScanManager.h"

#include "AnsiCodePage.h"
#include "PacketType.h"
#include "win/Locks.h"

#include <cstdio>
#include <vector>

namespace agent {

namespace {

constexpr std::int64_t kStartScan = ToValue(PacketType::START_SCAN);
constexpr std::int64_t kCheckScan = ToValue(PacketType::CHECK_SCAN);
constexpr std::int64_t kScanResponse = ToValue(PacketType::SCAN_REPONSE);
constexpr std::int64_t kFixResponse = ToValue(PacketType::FIX_RESPONSE);
constexpr std::int64_t kEndScan = ToValue(PacketType::END_SCAN);

constexpr DWORD kPollMs = 1000;
constexpr DWORD kStopWaitMs = 3000;
constexpr DWORD kEndScanDelayMs = 1000;

// Paths in engine results use forward slashes on the wire. A backslash that escapes a double
// quote is part of the text format, not of a value, and is kept so the text still parses.
std::wstring ForwardSlashes(const std::wstring& text)
{
    std::wstring out = text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == L'\\' && !(i + 1 < out.size() && out[i + 1] == L'"')) {
            out[i] = L'/';
        }
    }
    return out;
}

std::wstring FinishedOf(const std::wstring& text)
{
    std::wstring finished;
    (void)Packet::Parse(text).GetString(L"finished", finished);
    return finished;
}

}  // namespace

ScanManager::ScanManager(const std::wstring& pluginDirectory, ScanFixLog& log, ScanFixPeer& peer)
    : wakeEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)), log_(log), peer_(peer)
{
    InitializeCriticalSection(&scan_.ScanLock);
    host_ = std::make_unique<PluginEngineHost>(&ScanManager::OnEngineCompleted, this, pluginDirectory, log);
}

ScanManager::~ScanManager()
{
    {
        kzwin::CriticalSectionGuard lock(scan_.ScanLock);
        scan_.StopRequested = true;
        if (currentControl_) {
            currentControl_->cancelled = true;
        }
    }
    if (wakeEvent_) {
        SetEvent(wakeEvent_.get());
    }
    if (scan_.ScanThreadHandle) {
        WaitForSingleObject(scan_.ScanThreadHandle.get(), INFINITE);
    }
    // Releasing the engines ends their work: no completion reaches this manager afterwards.
    host_.reset();
    DeleteCriticalSection(&scan_.ScanLock);
}

bool ScanManager::IsScanRunning()
{
    kzwin::CriticalSectionGuard lock(scan_.ScanLock);
    return scan_.ScanUuidCopy.has_value();
}

std::wstring ScanManager::LastResponse()
{
    kzwin::CriticalSectionGuard lock(scan_.ScanLock);
    return scan_.LastResponseText;
}

void ScanManager::HandleStartScan(const Packet& received)
{
    std::wstring scanUuid;
    (void)received.GetString(L"ScanUuid", scanUuid);  // absent: empty

    Packet ack;
    ack.SetInt64(L"PacketType", kStartScan);
    ack.SetString(L"MachineName", peer_.MachineName());
    ack.SetString(L"ScanUuid", scanUuid);
    peer_.SendPacket(ack);

    (void)StartScanSequence(scanUuid);
}

int ScanManager::StartScanSequence(const std::wstring& scanUuid)
{
    if (IsScanRunning()) {
        std::fputs("Scan is already running!", stdout);
        std::fflush(stdout);
        return 0;
    }
    // A thread whose sequence ended with END_SCAN may still be leaving its poll; it has been told
    // to stop, so one scan thread at most exists and the handle kept is always the live one.
    // Only this thread replaces the handle, so it is read here without the lock.
    if (scan_.ScanThreadHandle && WaitForSingleObject(scan_.ScanThreadHandle.get(), 0) == WAIT_TIMEOUT) {
        SetEvent(wakeEvent_.get());
        WaitForSingleObject(scan_.ScanThreadHandle.get(), kStopWaitMs);
    }
    kzwin::CriticalSectionGuard lock(scan_.ScanLock);
    auto control = std::make_shared<SequenceControl>();
    auto* start = new ThreadStart{this, control};
    kzwin::UniqueHandle thread(CreateThread(nullptr, 0, &ScanManager::ScanSequenceThread, start, 0, nullptr));
    if (!thread) {
        delete start;
        log_.Error(L"Could not start the scan thread.\n");
        return 0;
    }
    scan_.ScanUuidCopy = scanUuid;
    currentControl_ = std::move(control);
    scan_.ScanThreadHandle = std::move(thread);
    return 1;
}

DWORD WINAPI ScanManager::ScanSequenceThread(void* parameter)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(parameter));
    start->manager->RunSequence(start->control);
    return 0;
}

void ScanManager::RunSequence(const std::shared_ptr<SequenceControl>& control)
{
    std::size_t step = 0;
    for (;;) {
        std::wstring name;
        {
            kzwin::CriticalSectionGuard lock(scan_.ScanLock);
            if (scan_.StopRequested || control->cancelled) {
                break;
            }
            if (scan_.ReadyForNextStep) {
                if (step >= ScanSequence.size()) {
                    break;
                }
                if (step == ScanSequence.size() - 1) {
                    scan_.LastStepFlag = true;
                }
                scan_.ReadyForNextStep = false;
                scan_.CurrentType = ScanSequence[step];
                name = scan_.CurrentType;
                ++step;
            }
        }
        // ScanLock is not held here: an engine may complete inside Start and send from this thread.
        if (!name.empty()) {
            host_->StartEngineScan(name);
            log_.Info(L"Starting Scan: " + name + L"\n");
        }
        WaitForSingleObject(wakeEvent_.get(), kPollMs);
    }
    kzwin::CriticalSectionGuard lock(scan_.ScanLock);
    // After END_SCAN the sequence is already over and a later one may own the state.
    if (currentControl_ == control) {
        scan_.ScanUuidCopy.reset();
        currentControl_.reset();
    }
}

void ScanManager::OnEngineCompleted(void* context, std::wstring result)
{
    auto* manager = static_cast<ScanManager*>(context);
    if (manager == nullptr) {
        return;
    }
    // Engines call from their own module: nothing may escape back into it.
    try {
        manager->EngineCompleted(result);
    } catch (...) {
    }
}

void ScanManager::EngineCompleted(const std::wstring& result)
{
    const bool isScan = FinishedOf(result) == L"scan";
    std::wstring type;
    std::wstring uuid;
    bool last = false;
    bool advance = true;
    {
        kzwin::CriticalSectionGuard lock(scan_.ScanLock);
        if (isScan) {
            type = scan_.CurrentType;
            uuid = scan_.ScanUuidCopy.value_or(std::wstring());
            last = scan_.LastStepFlag;
        } else if (fixOutstanding_) {
            type = fixType_;
            uuid = scan_.CurrentFixUuid;
            fixOutstanding_ = false;
            advance = false;
        } else {
            type = scan_.CurrentType;
            uuid = scan_.CurrentFixUuid;
            last = scan_.LastStepFlag;
        }
    }
    log_.Info(isScan ? L"Scan Completed!\n" : L"Fix Completed!\n");
    (this->*scan_.ResponseCallback)(result, type, uuid, last);
    if (advance) {
        kzwin::CriticalSectionGuard lock(scan_.ScanLock);
        scan_.LastStepFlag = false;
        scan_.ReadyForNextStep = true;
    }
}

void ScanManager::SendScanFixResponse(const std::wstring& result, const std::wstring& type,
                                      const std::wstring& uuid, bool last)
{
    Packet response = Packet::Parse(ForwardSlashes(result));
    std::wstring finished;
    (void)response.GetString(L"finished", finished);  // absent: empty
    if (finished == L"scan") {
        response.SetInt64(L"PacketType", kScanResponse);
        response.SetString(L"ScanUuid", uuid);
        response.SetString(L"ScanType", type);
    } else {
        response.SetInt64(L"PacketType", kFixResponse);
        response.SetString(L"FixType", type);
        response.SetString(L"FixUuid", uuid);
    }
    response.SetString(L"MachineName", peer_.MachineName());
    const std::wstring text = response.ToText();
    {
        kzwin::CriticalSectionGuard lock(scan_.ScanLock);
        scan_.PendingType.clear();
        scan_.LastResponseText = text;
    }
    log_.Info(text);
    peer_.SendPacket(response);

    if (last) {
        Sleep(kEndScanDelayMs);
        {
            // The server may start a fix or a new scan as soon as it reads END_SCAN, so the
            // sequence is over before it is sent, not at the scan thread's next poll.
            kzwin::CriticalSectionGuard lock(scan_.ScanLock);
            if (currentControl_) {
                currentControl_->cancelled = true;
                currentControl_.reset();
                scan_.ScanUuidCopy.reset();
            }
        }
        SetEvent(wakeEvent_.get());
        Packet end;
        end.SetInt64(L"PacketType", kEndScan);
        end.SetString(L"ScanUuid", uuid);
        peer_.SendPacket(end);
    }
}

void ScanManager::HandleCheckScan(const Packet&)
{
    std::wstring pending;
    std::wstring lastText;
    {
        kzwin::CriticalSectionGuard lock(scan_.ScanLock);
        pending = scan_.PendingType;
        lastText = scan_.LastResponseText;
    }
    if (pending.empty()) {
        peer_.SendPacketText(lastText);
        return;
    }
    Packet reply;
    reply.SetInt64(L"PacketType", kCheckScan);
    reply.SetString(L"ScanType", pending);
    reply.SetString(L"MachineName", peer_.MachineName());
    reply.SetString(L"finished", L"pending");
    peer_.SendPacket(reply);
}

void ScanManager::HandleStopScan(const Packet&)
{
    log_.Info(L"Canceling Scan And Fix Request.\n");
    (void)CancelScanAndFix();
}

int ScanManager::CancelScanAndFix()
{
    if (IsScanRunning()) {
        (void)StopScanThread();
    }
    std::wstring current;
    {
        kzwin::CriticalSectionGuard lock(scan_.ScanLock);
        scan_.LastStepFlag = false;
        scan_.ReadyForNextStep = true;
        current.swap(scan_.CurrentType);
        // Nothing is pending once the work is cancelled; CHECK_SCAN must not report it forever.
        scan_.PendingType.clear();
        fixOutstanding_ = false;
    }
    host_->CancelEngine(current);
    return 1;
}

DWORD ScanManager::StopScanThread()
{
    HANDLE thread = nullptr;
    {
        kzwin::CriticalSectionGuard lock(scan_.ScanLock);
        scan_.StopRequested = true;
        if (currentControl_) {
            currentControl_->cancelled = true;
        }
        thread = scan_.ScanThreadHandle.get();
    }
    SetEvent(wakeEvent_.get());
    // The handle stays open: only StartScanSequence replaces it, on this same thread.
    DWORD waited = thread != nullptr ? WaitForSingleObject(thread, kStopWaitMs) : WAIT_OBJECT_0;
    {
        kzwin::CriticalSectionGuard lock(scan_.ScanLock);
        scan_.StopRequested = false;
    }
    return waited;
}

void ScanManager::HandleStartFix(const Packet& received)
{
    std::wstring fixType;
    std::wstring fixUuid;
    (void)received.GetString(L"FixType", fixType);  // absent: empty
    (void)received.GetString(L"FixUuid", fixUuid);  // absent: empty
    // Diagnostic lines go out in the ANSI code page, like every other one.
    std::fputs(AnsiFromWide(L"Fix ID: " + fixUuid).c_str(), stderr);
    std::fflush(stderr);

    std::vector<Packet> problems;
    received.GetObjectList(L"Problems", problems);
    const std::wstring problemText = problems.empty() ? std::wstring() : problems.front().ToText();
    (void)StartFix(fixType, problemText, fixUuid);
}

int ScanManager::StartFix(const std::wstring& fixType, const std::wstring& problemText,
                          const std::wstring& fixUuid)
{
    {
        kzwin::CriticalSectionGuard lock(scan_.ScanLock);
        // A refused fix leaves the running step's state alone, so its response keeps its type.
        if (scan_.ScanUuidCopy.has_value()) {
            return 0;
        }
        scan_.CurrentType = fixType;
        scan_.CurrentFixUuid = fixUuid;
        scan_.PendingType = fixType;
        fixType_ = fixType;
        fixOutstanding_ = true;
    }
    host_->StartEngineFix(fixType, problemText);
    return 1;
}

}  // namespace agent
