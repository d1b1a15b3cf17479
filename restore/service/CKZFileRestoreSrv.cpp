#include "CKZFileRestoreSrv.h"

#include <objbase.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "KZCommon.h"
#include "NotificationDispatch.h"
#include "ServiceBinaryPath.h"
#include "ServiceCommandLine.h"
#include "win/ComPtr.h"
#include "win/Locks.h"
#include "win/NoCase.h"

namespace kzrestore {

using kzwin::UniqueHandle;
using kzwin::UniqueKey;
using kzwin::UniqueServiceHandle;

namespace {

constexpr wchar_t kSectionName[] = L"Global\\KZShareBuffForUI";
constexpr wchar_t kUiPresentName[] = L"Global\\KZFileRestoreUI";
constexpr wchar_t kUiSideName[] = L"Global\\KZFileRestoreUISideOpt";
constexpr wchar_t kSrvSideName[] = L"Global\\KZFileRestoreSrvSideOpt";
constexpr DWORD kSharedPageBytes = 4096;
constexpr wchar_t kAntiMalwareService[] = L"ORVISvc";

// Local system and administrators: full access. Interactive users: what the UI needs, which is
// mapping the page for reading and writing (SECTION_QUERY | MAP_WRITE | MAP_READ), and waiting
// on, setting and clearing the events (SYNCHRONIZE | EVENT_MODIFY_STATE).
constexpr wchar_t kSectionSddl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x7;;;IU)";
constexpr wchar_t kEventSddl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100002;;;IU)";

class SecurityAttributes {
public:
    explicit SecurityAttributes(const wchar_t* sddl)
    {
        attributes_.nLength = sizeof attributes_;
        attributes_.bInheritHandle = FALSE;
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor_.put(),
                                                                   nullptr)) {
            attributes_.lpSecurityDescriptor = descriptor_.get();
        }
    }
    SecurityAttributes(const SecurityAttributes&) = delete;
    SecurityAttributes& operator=(const SecurityAttributes&) = delete;
    SECURITY_ATTRIBUTES* get() { return &attributes_; }

private:
    kzwin::UniqueSecurityDescriptor descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
};

bool IsSet(HANDLE event)
{
    return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

void WaitForThread(UniqueHandle& thread)
{
    if (thread) {
        ::WaitForSingleObject(thread.get(), INFINITE);
        thread.reset();
    }
}

template <void (CKZFileRestoreSrv::*Body)()>
DWORD WINAPI ThreadProc(void* service)
{
    (static_cast<CKZFileRestoreSrv*>(service)->*Body)();
    return 0;
}

void EnableDriverPrivileges(HANDLE token)
{
    static const wchar_t* const kPrivileges[] = {L"SeLoadDriverPrivilege", L"SeManageVolumePrivilege",
                                                 L"SeRestorePrivilege"};
    constexpr DWORD kCount = sizeof kPrivileges / sizeof kPrivileges[0];
    std::vector<std::uint8_t> buffer(sizeof(TOKEN_PRIVILEGES) + (kCount - 1) * sizeof(LUID_AND_ATTRIBUTES));
    auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data());
    privileges->PrivilegeCount = kCount;
    for (DWORD i = 0; i < kCount; ++i) {
        ::LookupPrivilegeValueW(nullptr, kPrivileges[i], &privileges->Privileges[i].Luid);
        privileges->Privileges[i].Attributes = SE_PRIVILEGE_ENABLED;
    }
    ::AdjustTokenPrivileges(token, FALSE, privileges, 0, nullptr, nullptr);
}

}  // namespace

CKZFileRestoreSrv::CKZFileRestoreSrv()
    : ServiceModule(kServiceAppId, kServiceNameResource, kRegistryScriptResource)
{
    CleanupList = std::make_unique<restore::CleanupList>();

    SecurityAttributes sectionSecurity(kSectionSddl);
    Section.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, sectionSecurity.get(), PAGE_READWRITE, 0,
                                       kSharedPageBytes, kSectionName));
    if (Section) {
        PageView.reset(
            ::MapViewOfFile(Section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kSharedPageBytes));
    }

    HeldFileTable = std::make_unique<restore::HeldFileTable>();
    DeleteCandidateTable = std::make_unique<restore::DeleteCandidateTable>();

    StopEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    SecurityAttributes eventSecurity(kEventSddl);
    UiPresentEvent.reset(::CreateEventW(eventSecurity.get(), TRUE, FALSE, kUiPresentName));
    UiSideEvent.reset(::CreateEventW(eventSecurity.get(), TRUE, FALSE, kUiSideName));
    SrvSideEvent.reset(::CreateEventW(eventSecurity.get(), TRUE, FALSE, kSrvSideName));

    storeContext_.Table = HeldFileTable.get();
    storeContext_.Cleanup = CleanupList.get();
    storeContext_.HeldFileLock = &HeldFileLock;
    storeContext_.HoldMinutes = &HoldMinutes;
    storeContext_.StopEvent = StopEvent.get();
    storeContext_.UiPresentEvent = UiPresentEvent.get();
    storeContext_.UiSideEvent = UiSideEvent.get();
    storeContext_.SrvSideEvent = SrvSideEvent.get();
    storeContext_.Page = PageView.get();
    storeContext_.DatabasePath = restore::DefaultDatabasePath();
    storeContext_.Log = [this](const std::wstring& line) { LogEvent(L"%ls", line.c_str()); };
}

CKZFileRestoreSrv::~CKZFileRestoreSrv()
{
    // A start that failed after connecting, or a run that ended without a stop, leaves workers
    // running; nothing below may be released under them.
    ShutDownWorkers();
    dispatch_.reset();

    HeldFileTable.reset();
    DeleteCandidateTable.reset();
    StopEvent.reset();
    UiPresentEvent.reset();
    UiSideEvent.reset();
    SrvSideEvent.reset();
    PageView.reset();
    Section.reset();
    CleanupList.reset();
}

// ---- command line ------------------------------------------------------------------------

bool CKZFileRestoreSrv::ParseCommandLine(const wchar_t* commandLine)
{
    ServiceCommand command = ParseServiceCommand(SkipProgramName(commandLine));
    switch (command.Verb) {
        case ServiceVerb::None:
            return true;
        case ServiceVerb::RegServer:
            RegisterServer(false, false);
            break;
        case ServiceVerb::RegServerPerUser:
            RegisterServer(true, false);
            break;
        case ServiceVerb::UnregServer:
            UnregisterServer(false);
            break;
        case ServiceVerb::UnregServerPerUser:
            UnregisterServer(true);
            break;
        case ServiceVerb::Service:
            RegisterServer(false, true);
            break;
    }
    if (command.AlsoService) {
        SetAutomaticStartAndDescription();
    }
    return false;
}

void CKZFileRestoreSrv::RegisterServer(bool perUser, bool asService)
{
    (void)Uninstall();
    if (FAILED(UpdateRegistryFromResource(true, perUser))) {
        return;
    }
    if (asService) {
        if (SUCCEEDED(SetLocalServiceValue(true, perUser))) {
            (void)Install();
        }
    } else {
        (void)SetLocalServiceValue(false, perUser);
    }
}

void CKZFileRestoreSrv::UnregisterServer(bool perUser)
{
    (void)Uninstall();
    (void)SetLocalServiceValue(false, perUser);
    (void)UpdateRegistryFromResource(false, perUser);
}

void CKZFileRestoreSrv::SetAutomaticStartAndDescription()
{
    UniqueServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    UniqueServiceHandle service(scm ? ::OpenServiceW(scm.get(), serviceName_.c_str(), SERVICE_ALL_ACCESS)
                                    : nullptr);
    if (!service) {
        return;
    }
    ::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    std::vector<wchar_t> text(4096);
    KZ::LoadStringW(g_ModuleInstance, kServiceDescriptionResource, text.data(), 4096);
    SERVICE_DESCRIPTIONW description{text.data()};
    ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description);
}

// ---- start, run, stop --------------------------------------------------------------------

HRESULT CKZFileRestoreSrv::Start()
{
    HRESULT hr = ConnectDriver();
    if (FAILED(hr)) {
        LogEvent(L"Filter Driver error");
        return hr;
    }
    std::wstring path = std::wstring(L"AppID\\") + kServiceAppId;
    UniqueKey key;
    LONG rc = ::RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put());
    if (rc != ERROR_SUCCESS) {
        // The workers already run; end them before the process goes.
        ShutDownWorkers();
        return HRESULT_FROM_WIN32(rc);
    }
    serviceMode_ =
        ::RegQueryValueExW(key.get(), L"LocalService", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    key.reset();
    if (serviceMode_) {
        hr = RunAsService();
        if (FAILED(hr)) {
            serviceMode_ = false;
        }
        return hr;
    }
    return Run();
}

HRESULT CKZFileRestoreSrv::Run()
{
    // Known, with a message queue, before the stop can post to it.
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    messageLoopThreadId_ = ::GetCurrentThreadId();
    SetServiceStatus(SERVICE_RUNNING);
    processWatchThread_.reset(
        ::CreateThread(nullptr, 0, &ThreadProc<&CKZFileRestoreSrv::ProcessWatchThread>, this, 0, nullptr));
    RunMessageLoop();
    return S_OK;
}

void CKZFileRestoreSrv::OnStop()
{
    ::OutputDebugStringW(L"OnStop\n");
    SetServiceStatus(SERVICE_STOP_PENDING);
    ShutDownWorkers();
    SetServiceStatus(SERVICE_STOP_PENDING);
    ::PostThreadMessageW(messageLoopThreadId_, WM_QUIT, 0, 0);
}

void CKZFileRestoreSrv::ShutDownWorkers()
{
    if (!connected_ || workersShutDown_) {
        return;
    }
    workersShutDown_ = true;
    ::SetEvent(StopEvent.get());
    // The process watch sends on the port; it ends at its next StopEvent check.
    WaitForThread(processWatchThread_);
    DisconnectDriver();
    WaitForThread(uiThread_);
    WaitForThread(driverMessageThread_);
    WaitForThread(maintenanceThread_);
    UnloadFilter();
}

// ---- driver channel ----------------------------------------------------------------------

HRESULT CKZFileRestoreSrv::ConnectDriver()
{
    // Load, attach and the privileges are allowed to fail (the filter may be loaded and attached
    // already); their codes are logged, and only the port decides whether the channel exists.
    if (const DWORD error = filter_.Load(); error != ERROR_SUCCESS) {
        LogEvent(L"fltlib.dll could not be loaded (error %lu)", error);
    }

    UniqueHandle token;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put())) {
        EnableDriverPrivileges(token.get());
        token.reset();
        if (const HRESULT load = filter_.FilterLoad(kFilterName); FAILED(load)) {
            LogEvent(L"FilterLoad failed (0x%08lX)", static_cast<unsigned long>(load));
        }
    } else {
        LogEvent(L"The process token could not be opened (error %lu)", ::GetLastError());
    }

    for (wchar_t letter = L'C'; letter <= L'Z'; ++letter) {
        const wchar_t volume[] = {letter, L':', L'\\', L'\0'};
        // Volumes that do not exist fail here on every start: not worth a line each.
        (void)filter_.FilterAttach(kFilterName, volume);
    }

    HANDLE port = nullptr;
    HRESULT hr = filter_.FilterConnectCommunicationPort(kDriverPortName, &port);
    if (FAILED(hr)) {
        LogEvent(L"FilterConnectCommunicationPort failed (0x%08lX)", static_cast<unsigned long>(hr));
        return hr;
    }
    DriverPort.reset(port);
    connected_ = true;

    SendDriverCommand(DriverCommandCode::RegisterService, ::GetCurrentProcessId());

    // A database that cannot be read is logged with its error code by the load itself; the
    // service then runs with an empty table.
    (void)restore::LoadDatabase(storeContext_.DatabasePath, *HeldFileTable, HoldMinutes, storeContext_.Log);

    hr = StartWorkers();
    if (FAILED(hr)) {
        return hr;
    }

    ::OutputDebugStringW(L"connectDrv\n");
    return S_OK;
}

HRESULT CKZFileRestoreSrv::StartWorkers()
{
    dispatch_ = std::make_unique<NotificationDispatch>(*this);
    const struct {
        UniqueHandle& handle;
        LPTHREAD_START_ROUTINE body;
        void* argument;
        const wchar_t* name;
    } workers[] = {
        {driverMessageThread_, &ThreadProc<&CKZFileRestoreSrv::DriverMessageThread>, this,
         L"DriverMessageThread"},
        {maintenanceThread_, &restore::MaintenanceThreadProc, &storeContext_, L"MaintenanceThread"},
        {uiThread_, &restore::UiCommandThreadProc, &storeContext_, L"UiCommandThread"},
    };
    for (const auto& worker : workers) {
        worker.handle.reset(::CreateThread(nullptr, 0, worker.body, worker.argument, 0, nullptr));
        if (!worker.handle) {
            const DWORD error = ::GetLastError();
            LogEvent(L"%ls could not be started (error %lu)", worker.name, error);
            return HRESULT_FROM_WIN32(error);
        }
    }
    return S_OK;
}

void CKZFileRestoreSrv::DisconnectDriver()
{
    {
        auto held = kzwin::LockExclusive(portLock_);
        if (DriverPort) {
            DriverCommand command = MakeDriverCommand(DriverCommandCode::CaptureSwitch, 0);
            (void)filter_.FilterSendMessage(DriverPort.get(), &command, sizeof command);  // best effort
            DriverPort.reset();
        }
    }
    ::OutputDebugStringW(L"disconnectDrv\n");
}

void CKZFileRestoreSrv::UnloadFilter()
{
    (void)filter_.FilterUnload(kFilterName);
}

void CKZFileRestoreSrv::SendDriverCommand(DriverCommandCode code, std::uint32_t value)
{
    DriverCommand command = MakeDriverCommand(code, value);
    auto held = kzwin::LockShared(portLock_);
    if (DriverPort) {
        (void)filter_.FilterSendMessage(DriverPort.get(), &command, sizeof command);
    }
}

void CKZFileRestoreSrv::ReplyToDriver(const NotificationReply& reply, std::size_t length)
{
    std::vector<std::uint8_t> bytes(std::max(length, sizeof reply));
    std::memcpy(bytes.data(), &reply, sizeof reply);
    auto held = kzwin::LockShared(portLock_);
    if (DriverPort) {
        (void)filter_.FilterReplyMessage(DriverPort.get(), bytes.data(), static_cast<DWORD>(length));
    }
}

std::wstring CKZFileRestoreSrv::DosPathOf(const DriverNotification& notification) const
{
    std::vector<wchar_t> dosName(2048, L'\0');
    HRESULT hr = filter_.FilterGetDosName(notification.VolumeName.c_str(), dosName.data(), 2048);
    dosName.back() = L'\0';
    if (FAILED(hr) || dosName[0] == L'\0') {
        return {};  // a volume without a drive letter has no drive-letter path
    }
    return JoinDosPath(dosName.data(), notification.Path);
}

void CKZFileRestoreSrv::DriverMessageThread()
{
    kzwin::ComScope com(COINIT_APARTMENTTHREADED);
    std::vector<std::uint8_t> buffer(kNotificationBufferSize);
    while (!IsSet(StopEvent.get())) {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
        HANDLE port;
        {
            auto held = kzwin::LockShared(portLock_);
            port = DriverPort.get();
        }
        // Stale bytes of a longer earlier message must never complete a shorter one.
        std::fill(buffer.begin(), buffer.end(), 0);
        HRESULT hr = filter_.FilterGetMessage(port, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (FAILED(hr)) {
            // A broken port fails at once; do not spin while waiting for the stop.
            ::WaitForSingleObject(StopEvent.get(), 100);
            continue;
        }
        (void)RouteNotification(buffer.data(), buffer.size(), dispatch_->Handlers());
    }
}

void CKZFileRestoreSrv::ProcessWatchThread()
{
    if (::WaitForSingleObject(StopEvent.get(), 3000) == WAIT_OBJECT_0) {
        return;
    }
    kzwin::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (kzwin::EqualsNoCase(entry.szExeFile, L"explorer.exe")) {
            SendDriverCommand(DriverCommandCode::CaptureSwitch, 1);
        } else if (kzwin::EqualsNoCase(entry.szExeFile, L"ORVISvc.exe") &&
                   IsAntiMalwareServiceProcess(entry.th32ProcessID)) {
            SendDriverCommand(DriverCommandCode::AntiMalwareProcess, entry.th32ProcessID);
        }
        if (IsSet(StopEvent.get())) {
            break;
        }
    }
}

bool CKZFileRestoreSrv::IsAntiMalwareServiceProcess(DWORD processId)
{
    // Any program can be called "ORVISvc.exe"; only the service controller's process for the
    // service, or a process running the service's registered binary, is the real one.
    UniqueServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueServiceHandle service(
        scm ? ::OpenServiceW(scm.get(), kAntiMalwareService, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG)
            : nullptr);
    if (!service) {
        return false;
    }
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                               sizeof status, &needed) &&
        status.dwProcessId != 0 && status.dwProcessId == processId) {
        return true;
    }
    ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    if (needed == 0) {
        return false;
    }
    std::vector<std::uint8_t> configBytes(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(configBytes.data());
    if (!::QueryServiceConfigW(service.get(), config, needed, &needed) ||
        config->lpBinaryPathName == nullptr) {
        return false;
    }
    std::wstring binary = ExecutableOfBinaryPath(config->lpBinaryPathName);
    wchar_t expanded[MAX_PATH * 2];
    DWORD n = ::ExpandEnvironmentStringsW(binary.c_str(), expanded, MAX_PATH * 2);
    if (n > 0 && n <= MAX_PATH * 2) {
        binary = expanded;
    }
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process) {
        return false;
    }
    wchar_t image[MAX_PATH * 2];
    DWORD size = MAX_PATH * 2;
    if (!::QueryFullProcessImageNameW(process.get(), 0, image, &size)) {
        return false;
    }
    return SameFilePath(std::wstring(image, size), binary);
}

}  // namespace kzrestore
