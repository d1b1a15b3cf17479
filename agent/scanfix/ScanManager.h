// Scan sequences and fixes driven by the server: START_SCAN, CHECK_SCAN, STOP_SCAN and START_FIX,
// the scan thread, and the path from an engine's result to the packet sent to the server.
//
// Locks: ScanLock guards every field of the scan state below. A thread holding ScanLock never
// waits for ConnectionLock: state is copied under ScanLock, the lock is left, then the copy is
// sent. Handlers run on the connection thread with ConnectionLock already held.
#pragma once

#include <windows.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "Packet.h"
#include "PluginEngineHost.h"
#include "ScanFixLog.h"
#include "ScanFixPeer.h"
#include "win/UniqueResource.h"

namespace agent {

// The engines a scan runs, in order; the names are also the "ScanType" of each response.
inline constexpr std::array<const wchar_t*, 5> ScanSequence = {
    L"Net Boost", L"Boot List", L"Link Mend", L"Junk Sweep", L"Hive Mend",
};

class ScanManager {
public:
    ScanManager(const std::wstring& pluginDirectory, ScanFixLog& log, ScanFixPeer& peer);
    // Stops the scan thread and releases the engines (the agent's manager is never destroyed).
    ~ScanManager();
    ScanManager(const ScanManager&) = delete;
    ScanManager& operator=(const ScanManager&) = delete;

    // Packet handlers; connection thread.
    void HandleStartScan(const Packet& received);
    void HandleCheckScan(const Packet& received);
    void HandleStopScan(const Packet& received);
    void HandleStartFix(const Packet& received);

    // 1 = sequence started, 0 = one is already running.
    int StartScanSequence(const std::wstring& scanUuid);
    // 1 = fix handed to the engine host, 0 = refused because a scan sequence runs.
    int StartFix(const std::wstring& fixType, const std::wstring& problemText, const std::wstring& fixUuid);
    // Stops the sequence, cancels the current engine; always 1.
    int CancelScanAndFix();
    bool IsScanRunning();
    // Asks the scan thread to end and waits for it at most 3000 ms; the result of that wait.
    DWORD StopScanThread();

    // Installed in every engine this manager starts, with the manager as its context.
    static void OnEngineCompleted(void* context, std::wstring result);
    void SendScanFixResponse(const std::wstring& result, const std::wstring& type, const std::wstring& uuid,
                             bool last);

    // Text of the last SCAN_REPONSE or FIX_RESPONSE sent (copy taken under ScanLock).
    std::wstring LastResponse();

private:
    // Per scan thread: set when a cancel gave up waiting, so the thread never resumes its steps.
    struct SequenceControl {
        bool cancelled = false;
    };
    struct ThreadStart {
        ScanManager* manager;
        std::shared_ptr<SequenceControl> control;
    };

    static DWORD WINAPI ScanSequenceThread(void* parameter);
    void RunSequence(const std::shared_ptr<SequenceControl>& control);
    void EngineCompleted(const std::wstring& result);

    using ResponseFn = void (ScanManager::*)(const std::wstring&, const std::wstring&, const std::wstring&,
                                             bool);

    // The scan-and-fix state: a plain record, its fields named as the protocol's design names them.
    struct ScanState {
        CRITICAL_SECTION ScanLock;
        // Replaced only by StartScanSequence on the connection thread, under ScanLock; it stays
        // open for StopScanThread's wait until the next sequence starts.
        kzwin::UniqueHandle ScanThreadHandle;

        // --- guarded by ScanLock ---
        bool StopRequested = false;
        ResponseFn ResponseCallback = &ScanManager::SendScanFixResponse;
        std::optional<std::wstring> ScanUuidCopy;
        bool ReadyForNextStep = true;
        bool LastStepFlag = false;
        std::wstring CurrentType;
        std::wstring CurrentFixUuid;
        std::wstring PendingType;
        std::wstring LastResponseText;
    };

    ScanState scan_;
    // Wakes the scan thread's one-second poll early when a stop is requested.
    kzwin::UniqueHandle wakeEvent_;
    ScanFixLog& log_;
    ScanFixPeer& peer_;

    // --- guarded by scan_.ScanLock ---
    std::shared_ptr<SequenceControl> currentControl_;
    // The fix handed to an engine and not yet answered: its result is labelled with its own
    // type and never advances a scan sequence that started meanwhile.
    bool fixOutstanding_ = false;
    std::wstring fixType_;

    // Last member: destroyed first, so engines end while the state they report to still exists.
    std::unique_ptr<PluginEngineHost> host_;
};

}  // namespace agent
