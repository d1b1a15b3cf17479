// The file-restore service object: owns every table, lock, event, thread handle and the shared
// page, connects to the minifilter, and runs as a service or as a plain process.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "DatabaseFile.h"
#include "DriverChannel.h"
#include "DriverProtocol.h"
#include "HeldFileStore.h"
#include "MaintenanceWorker.h"
#include "ServiceModule.h"
#include "StoreLock.h"
#include "UiCommandServer.h"
#include "win/UniqueResource.h"

namespace restore {

inline constexpr wchar_t kServiceAppId[] = L"{3F1C2B7E-5A90-4D2B-9E61-7C4B0A2D8E55}";
inline constexpr UINT kServiceNameResource = 101;
inline constexpr UINT kServiceDescriptionResource = 102;
inline constexpr UINT kRegistryScriptResource = 107;

class NotificationDispatch;

class CKZFileRestoreSrv final : public ServiceModule {
public:
    CKZFileRestoreSrv();
    ~CKZFileRestoreSrv() override;

protected:
    bool ParseCommandLine(const wchar_t* commandLine) override;
    HRESULT Start() override;
    HRESULT Run() override;
    void OnStop() override;

private:
    // ---- driver channel ----
    [[nodiscard]] HRESULT ConnectDriver();
    void DisconnectDriver();
    void UnloadFilter();
    void SendDriverCommand(DriverCommandCode code, std::uint32_t value);

    void DriverMessageThread();
    void ProcessWatchThread();

    // The verb's registration work; failures show message boxes only.
    void RegisterServer(bool perUser, bool asService);
    void UnregisterServer(bool perUser);
    void SetAutomaticStartAndDescription();

    // The start's second half, once the port is connected: loads "FileRestore.dat", then starts
    // DriverMessageThread, MaintenanceThread and UiCommandThread in this order. The first thread
    // that cannot be created ends the start with its error code (those already running are
    // ended by ShutDownWorkers).
    [[nodiscard]] HRESULT LoadDatabaseAndStartWorkers();
    // Sets StopEvent, disconnects, waits for every worker and unloads the filter; once.
    void ShutDownWorkers();
    // True for a process that is the anti-malware service's process, not merely named like it.
    bool IsAntiMalwareServiceProcess(DWORD processId);
    // Creates the named section or event `name` through `create`; an existing one that is not
    // the service's own is not used and is remembered for the start to refuse.
    template <typename Create>
    kzwin::UniqueHandle CreateNamedObject(const wchar_t* name, const wchar_t* dacl, Create create);

    // ---- the tables, locks, events and page; handed to the notification handlers, the UI
    // command thread and the maintenance thread, which the stop ends before they go ----
    std::unique_ptr<restore::CleanupList> cleanupList_;
    std::atomic<std::uint32_t> holdMinutes_{1};
    std::unique_ptr<restore::HeldFileTable> heldFileTable_;
    std::unique_ptr<restore::DeleteCandidateTable> deleteCandidateTable_;
    restore::InProcessLock heldFileLock_;
    restore::InProcessLock candidateLock_;  // taken after HeldFileLock when both are held
    kzwin::UniqueHandle stopEvent_;         // manual reset; set once to end every worker
    kzwin::UniqueHandle uiPresentEvent_;    // "Global\KZFileRestoreUI"
    kzwin::UniqueHandle uiSideEvent_;       // "Global\KZFileRestoreUISideOpt"
    kzwin::UniqueHandle srvSideEvent_;      // "Global\KZFileRestoreSrvSideOpt"
    kzwin::UniqueHandle section_;           // "Global\KZShareBuffForUI"
    kzwin::UniqueMapView pageView_;         // the whole section, read/write

    DriverChannel channel_;
    kzwin::UniqueHandle driverMessageThread_;
    kzwin::UniqueHandle maintenanceThread_;
    kzwin::UniqueHandle uiThread_;
    kzwin::UniqueHandle processWatchThread_;
    // The first named object found taken by someone else at construction, and why; the start
    // then fails.
    std::wstring takenObject_;
    DWORD takenError_ = ERROR_SUCCESS;
    bool connected_ = false;
    bool workersShutDown_ = false;

    restore::DatabaseFile database_;
    std::unique_ptr<restore::UiCommandServer> uiServer_;
    std::unique_ptr<restore::MaintenanceWorker> maintenance_;
    std::unique_ptr<NotificationDispatch> dispatch_;
};

}  // namespace restore
