#include "CKZFileRestoreSrv.h"

#include <aclapi.h>
#include <objbase.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "NotificationDispatch.h"
#include "ServiceBinaryPath.h"
#include "SharedPage.h"
#include "win/ComPtr.h"
#include "win/Locks.h"
#include "win/NoCase.h"
#include "win/Wait.h"

namespace restore {

using kzwin::UniqueHandle;
using kzwin::UniqueKey;
using kzwin::UniqueServiceHandle;

namespace {

constexpr DWORD kSharedPageBytes = static_cast<DWORD>(kSharedPageSize);
constexpr wchar_t kAntiMalwareService[] = L"ORVISvc";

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

// The owner of a kernel object in string form ("S-1-5-18"); empty when it cannot be read.
std::wstring OwnerSidOf(HANDLE object)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                          nullptr, &descriptor) != ERROR_SUCCESS) {
        return {};
    }
    const kzwin::UniqueLocalMemory descriptorOwner(descriptor);
    LPWSTR text = nullptr;
    if (owner == nullptr || !::ConvertSidToStringSidW(owner, &text)) {
        return {};
    }
    const kzwin::UniqueLocalMemory textOwner(text);
    return text;
}

// Creates one of the page's named objects with its access list and the Administrators group as
// owner (a token that may not name that owner, such as a plain process of an ordinary user,
// creates it with its default owner instead). An object of that name that exists already is
// used only when IsServiceObjectOwner accepts its owner; otherwise, or when it cannot be opened
// (another access list, another kind of object), *takenError is set and nothing is returned.
// Any other failure returns nothing and leaves *takenError at 0.
template <typename Create>
UniqueHandle CreateServiceObject(const wchar_t* dacl, Create create, DWORD* takenError)
{
    *takenError = ERROR_SUCCESS;
    const std::wstring withOwner = std::wstring(kServiceObjectOwnerSddl) + dacl;
    UniqueHandle object;
    DWORD error = ERROR_SUCCESS;
    for (const wchar_t* sddl : {withOwner.c_str(), dacl}) {
        SecurityAttributes security(sddl);
        object.reset(create(security.get()));
        error = ::GetLastError();
        if (object || error != ERROR_INVALID_OWNER) {
            break;
        }
    }
    if (!object) {
        if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE) {
            *takenError = error;
        }
        return {};
    }
    if (error == ERROR_ALREADY_EXISTS && !IsServiceObjectOwner(OwnerSidOf(object.get()))) {
        *takenError = ERROR_ALREADY_EXISTS;
        return {};
    }
    return object;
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

}  // namespace

template <typename Create>
UniqueHandle CKZFileRestoreSrv::CreateNamedObject(const wchar_t* name, const wchar_t* dacl, Create create)
{
    DWORD takenError = ERROR_SUCCESS;
    UniqueHandle object = CreateServiceObject(dacl, create, &takenError);
    if (takenError != ERROR_SUCCESS && takenObject_.empty()) {
        takenObject_ = name;
        takenError_ = takenError;
    }
    return object;
}

CKZFileRestoreSrv::CKZFileRestoreSrv()
    : ServiceModule(kServiceAppId, kServiceNameResource, kRegistryScriptResource),
      channel_([this](const std::wstring& line) { LogDiagnostic(line); }),
      database_(restore::DefaultDatabasePath(),
                [this](const std::wstring& line) { LogEvent(L"%ls", line.c_str()); })
{
    cleanupList_ = std::make_unique<restore::CleanupList>();

    section_ = CreateNamedObject(kPageSectionName, kPageSectionDacl, [](SECURITY_ATTRIBUTES* security) {
        return ::CreateFileMappingW(INVALID_HANDLE_VALUE, security, PAGE_READWRITE, 0, kSharedPageBytes,
                                    kPageSectionName);
    });
    if (section_) {
        pageView_.reset(
            ::MapViewOfFile(section_.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kSharedPageBytes));
    }

    heldFileTable_ = std::make_unique<restore::HeldFileTable>();
    deleteCandidateTable_ = std::make_unique<restore::DeleteCandidateTable>();

    stopEvent_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const auto event = [this](const wchar_t* name) {
        return CreateNamedObject(name, kPageEventDacl, [name](SECURITY_ATTRIBUTES* security) {
            return ::CreateEventW(security, TRUE, FALSE, name);
        });
    };
    uiPresentEvent_ = event(kUiPresentEventName);
    uiSideEvent_ = event(kUiSideEventName);
    srvSideEvent_ = event(kSrvSideEventName);

    uiServer_ = std::make_unique<restore::UiCommandServer>(
        *heldFileTable_, *cleanupList_, heldFileLock_, holdMinutes_, stopEvent_.get(),
        restore::UiChannelObjects{uiPresentEvent_.get(), uiSideEvent_.get(), srvSideEvent_.get(),
                                  pageView_.get()},
        [this] { DisconnectDriver(); }, WarningWriter());
    maintenance_ = std::make_unique<restore::MaintenanceWorker>(*heldFileTable_, *cleanupList_, heldFileLock_,
                                                                holdMinutes_, database_, stopEvent_.get(),
                                                                uiPresentEvent_.get(), WarningWriter());
}

CKZFileRestoreSrv::~CKZFileRestoreSrv()
{
    // A start that failed after connecting, or a run that ended without a stop, leaves workers
    // running; nothing below may be released under them.
    ShutDownWorkers();
    dispatch_.reset();
    maintenance_.reset();
    uiServer_.reset();

    heldFileTable_.reset();
    deleteCandidateTable_.reset();
    stopEvent_.reset();
    uiPresentEvent_.reset();
    uiSideEvent_.reset();
    srvSideEvent_.reset();
    pageView_.reset();
    section_.reset();
    cleanupList_.reset();
}

// ---- start, run, stop --------------------------------------------------------------------

HRESULT CKZFileRestoreSrv::Start()
{
    if (!takenObject_.empty()) {
        // Someone else made it first: serving through it would hand the conversation to them.
        LogEvent(L"%ls exists already and is not the service's own (error %lu)", takenObject_.c_str(),
                 takenError_);
        return HRESULT_FROM_WIN32(takenError_);
    }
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
    ::SetEvent(stopEvent_.get());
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
    HRESULT hr = channel_.Connect();
    if (FAILED(hr)) {
        return hr;
    }
    connected_ = true;
    hr = LoadDatabaseAndStartWorkers();
    if (FAILED(hr)) {
        return hr;
    }
    ::OutputDebugStringW(L"connectDrv\n");
    return S_OK;
}

HRESULT CKZFileRestoreSrv::LoadDatabaseAndStartWorkers()
{
    // A database that exists but cannot be read is logged with its error code and left as it is;
    // the service runs with what it captures from now on, and the maintenance thread loads the
    // file (keeping what was captured) as soon as it can be read, saving nothing before.
    (void)database_.LoadAtStart(*heldFileTable_, holdMinutes_);

    dispatch_ = std::make_unique<NotificationDispatch>(*heldFileTable_, *deleteCandidateTable_, heldFileLock_,
                                                       candidateLock_, holdMinutes_, *cleanupList_, channel_,
                                                       WarningWriter());
    const struct {
        UniqueHandle& handle;
        LPTHREAD_START_ROUTINE body;
        void* argument;
        const wchar_t* name;
    } workers[] = {
        {driverMessageThread_, &ThreadProc<&CKZFileRestoreSrv::DriverMessageThread>, this,
         L"DriverMessageThread"},
        {maintenanceThread_, &restore::MaintenanceWorker::ThreadProc, maintenance_.get(),
         L"MaintenanceThread"},
        {uiThread_, &restore::UiCommandServer::ThreadProc, uiServer_.get(), L"UiCommandThread"},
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
    channel_.Disconnect();
    ::OutputDebugStringW(L"disconnectDrv\n");
}

void CKZFileRestoreSrv::UnloadFilter()
{
    channel_.UnloadFilter();
}

void CKZFileRestoreSrv::SendDriverCommand(DriverCommandCode code, std::uint32_t value)
{
    channel_.SendCommand(code, value);
}

void CKZFileRestoreSrv::DriverMessageThread()
{
    kzwin::ComScope com(COINIT_APARTMENTTHREADED);
    channel_.ReceiveLoop(stopEvent_.get(), [this](const std::uint8_t* buffer, std::size_t size) {
        (void)RouteNotification(buffer, size, dispatch_->Handlers());  // unknown types are dropped
    });
}

void CKZFileRestoreSrv::ProcessWatchThread()
{
    if (::WaitForSingleObject(stopEvent_.get(), 3000) == WAIT_OBJECT_0) {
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
        if (kzwin::IsSignaled(stopEvent_.get())) {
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

}  // namespace restore
