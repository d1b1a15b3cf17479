/*
 * Runs a program either as a Windows service or as an ordinary process, and holds the steps to
 * register and unregister it. WinMain parses the command line and calls Start, which either enters
 * the service dispatcher, from where ServiceMain calls Run, or calls Run directly. Run sits in a
 * message loop until OnStop posts a quit message to its thread. The static service callbacks find
 * the object through instance_, and serviceMode_, which the derived class's parsing has to set
 * before Start, decides both the route and whether log text also goes to the console.
 */
#include "ServiceModule.h"

#include <cstdarg>
#include <cwchar>
#include <map>
#include <vector>

#include "RegistryScript.h"
#include "win/Service.h"
#include "win/UniqueResource.h"

namespace restore {

HINSTANCE g_ModuleInstance = nullptr;
// The controller's callbacks carry no object pointer, so they reach the module through this one.
// The object constructed last is the one they get.
ServiceModule* ServiceModule::instance_ = nullptr;

namespace {

constexpr wchar_t kLocalServiceValue[] = L"LocalService";

using kzwin::UniqueEventSource;
using kzwin::UniqueKey;
using kzwin::UniqueServiceHandle;

// The key the AppID script is applied under: HKEY_CLASSES_ROOT, or the current user's classes.
LONG OpenClassesRoot(bool perUser, UniqueKey& key)
{
    if (!perUser) {
        key.reset();
        return ERROR_SUCCESS;  // the predefined key itself; not owned
    }
    return ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                             key.put(), nullptr);
}

// Goes with OpenClassesRoot, which leaves the key empty for the per-machine case. The handle
// returned is borrowed, so the per-user key must stay open while it is in use.
HKEY ClassesRoot(bool perUser, const UniqueKey& key)
{
    return perUser ? key.get() : HKEY_CLASSES_ROOT;
}

// The registry wants the size in bytes with the terminator included: "abc" is stored as (3 + 1) *
// 2 = 8 bytes. A null name writes the key's default value.
LONG SetString(HKEY key, const wchar_t* name, const std::wstring& data)
{
    return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
}

// Creates the key or opens an existing one, then writes the default, the values and the subkeys in
// that order. The first failure ends the whole walk, and what was written before it stays.
LONG ApplyKey(HKEY parent, const ScriptKey& script)
{
    UniqueKey key;
    LONG rc = ::RegCreateKeyExW(parent, script.Name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                key.put(), nullptr);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    if (script.Default) {
        rc = SetString(key.get(), nullptr, *script.Default);
        if (rc != ERROR_SUCCESS) {
            return rc;
        }
    }
    for (const ScriptValue& value : script.Values) {
        rc = SetString(key.get(), value.Name.c_str(), value.Data);
        if (rc != ERROR_SUCCESS) {
            return rc;
        }
    }
    for (const ScriptKey& sub : script.Subkeys) {
        rc = ApplyKey(key.get(), sub);
        if (rc != ERROR_SUCCESS) {
            return rc;
        }
    }
    return ERROR_SUCCESS;
}

// Removes what the script names. A key that is not NoRemove goes with its values, unless keys
// the script does not know remain below it: those (and the key) are left alone.
void RemoveKey(HKEY parent, const ScriptKey& script)
{
    UniqueKey key;
    if (::RegOpenKeyExW(parent, script.Name.c_str(), 0, KEY_ALL_ACCESS, key.put()) != ERROR_SUCCESS) {
        return;
    }
    // Children go first, because RegDeleteKeyW refuses a key that still has subkeys. That refusal
    // is also what keeps unknown keys, and a NoRemove child keeps its parent in the same way.
    for (const ScriptKey& sub : script.Subkeys) {
        RemoveKey(key.get(), sub);
    }
    // Such a key loses only the values the script names; its default value stays.
    if (script.NoRemove) {
        for (const ScriptValue& value : script.Values) {
            ::RegDeleteValueW(key.get(), value.Name.c_str());
        }
        return;
    }
    // Our own handle is closed before the delete, since a key deleted while open is only marked
    // and disappears when its last handle closes.
    key.reset();
    ::RegDeleteKeyW(parent, script.Name.c_str());
}

}  // namespace

ServiceModule::ServiceModule(const wchar_t* appId, UINT serviceNameId, UINT registryScriptId)
    : appId_(appId), registryScriptId_(registryScriptId)
{
    // Zeroed so that a failed load gives an empty name. g_ModuleInstance must be set before a
    // module is constructed.
    wchar_t name[257] = {};
    ::LoadStringW(g_ModuleInstance, serviceNameId, name, 257);
    serviceName_ = name;
    instance_ = this;
}

ServiceModule::~ServiceModule()
{
    // A newer module may have taken the slot, and its callbacks must keep working when this one
    // goes.
    if (instance_ == this) {
        instance_ = nullptr;
    }
}

int ServiceModule::WinMain(const wchar_t* commandLine)
{
    if (!ParseCommandLine(commandLine)) {
        return 0;
    }
    HRESULT hr = Start();
    // Success codes other than S_OK also end as exit code 0.
    return SUCCEEDED(hr) ? 0 : static_cast<int>(hr);
}

void ServiceModule::LogEvent(const wchar_t* format, ...)
{
    wchar_t message[256];
    va_list args;
    va_start(args, format);
    std::vswprintf(message, 256, format, args);  // at most 255 characters and the terminator
    va_end(args);
    message[255] = L'\0';

    ReportToEventLog(message);
    if (!serviceMode_) {
        HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
        if (out != nullptr && out != INVALID_HANDLE_VALUE) {
            char text[600];
            // Two bytes are held back for the line end. The length -1 makes the count include the
            // terminator, which the CR then overwrites: "abc" gives 4, then 3, and 5 bytes are
            // written.
            int n = ::WideCharToMultiByte(CP_ACP, 0, message, -1, text, sizeof text - 2, nullptr, nullptr);
            if (n > 0) {
                n -= 1;  // without the terminator
                text[n++] = '\r';
                text[n++] = '\n';
                DWORD written = 0;
                ::WriteFile(out, text, static_cast<DWORD>(n), &written, nullptr);
            }
        }
    }
}

void ServiceModule::ReportToEventLog(const wchar_t* message)
{
    // The source is opened and closed for each event. If it cannot be opened, the event is dropped
    // without an error.
    UniqueEventSource source(::RegisterEventSourceW(nullptr, serviceName_.c_str()));
    if (source) {
        const wchar_t* strings[1] = {message};
        ::ReportEventW(source.get(), EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    }
}

std::function<void(const std::wstring&)> ServiceModule::WarningWriter() const
{
    // The name and the mode are copied when the writer is made, so it should be asked for after
    // the command line has set serviceMode_; later changes do not reach it.
    return [name = serviceName_, console = !serviceMode_](const std::wstring& text) {
        UniqueEventSource source(::RegisterEventSourceW(nullptr, name.c_str()));
        if (source) {
            const wchar_t* strings[1] = {text.c_str()};
            ::ReportEventW(source.get(), EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
        }
        HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
        if (!console || out == nullptr || out == INVALID_HANDLE_VALUE) {
            return;
        }
        // The first call only measures and the second fills the buffer, so the text has no length
        // limit as in LogEvent. Empty text measures as 0 and gives just the line end.
        const int n = ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                            0, nullptr, nullptr);
        std::string bytes(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
        if (n > 0) {
            ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &bytes[0], n,
                                  nullptr, nullptr);
        }
        bytes += "\r\n";
        DWORD written = 0;
        ::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    };
}

void ServiceModule::LogDiagnostic(const std::wstring& text)
{
    // Cut to the same 255 characters LogEvent allows. The line break is added for the debugger
    // output only.
    const std::wstring message = text.substr(0, 255);
    ReportToEventLog(message.c_str());
    ::OutputDebugStringW((message + L"\n").c_str());
}

void ServiceModule::SetServiceStatus(DWORD state)
{
    status_.Report(state);
}

HRESULT ServiceModule::Start()
{
    if (serviceMode_) {
        return RunAsService();
    }
    return Run();
}

HRESULT ServiceModule::Run()
{
    // The loop thread is known, and has a queue, before anyone can ask it to quit.
    messageLoopThreadId_ = ::GetCurrentThreadId();
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    SetServiceStatus(SERVICE_RUNNING);
    RunMessageLoop();
    return S_OK;
}

void ServiceModule::RunMessageLoop()
{
    MSG msg;
    // GetMessageW gives 0 for the quit message and -1 on an error, so testing for more than 0 ends
    // the loop in both cases.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

// In service mode this runs on the control handler's thread, not the loop's, so the quit message
// has to be posted to the stored thread id; PostQuitMessage would reach the wrong queue.
void ServiceModule::OnStop()
{
    SetServiceStatus(SERVICE_STOP_PENDING);
    ::PostThreadMessageW(messageLoopThreadId_, WM_QUIT, 0, 0);
}

void ServiceModule::OnUnknownRequest(DWORD)
{
    LogEvent(L"Bad service request");
}

HRESULT ServiceModule::RunAsService()
{
    // Control comes back into this object through ServiceMain and Control. S_OK says only that
    // dispatching worked, because ServiceMain does not pass on the result of Run.
    if (!Callbacks::Dispatch(serviceName_.c_str())) {
        return HRESULT_FROM_WIN32(::GetLastError());
    }
    return S_OK;
}

void ServiceModule::ServiceMain(DWORD, wchar_t**)
{
    // Must come first: status reports need the handle that registering the handler provides, so
    // without it there is nothing to report to and Run is not started.
    if (!status_.RegisterHandler(serviceName_.c_str(), &Callbacks::Control)) {
        LogEvent(L"Handler not installed");
        return;
    }
    SetServiceStatus(SERVICE_START_PENDING);
    SERVICE_STATUS& record = status_.Record();
    record.dwWin32ExitCode = S_OK;
    record.dwCheckPoint = 0;
    record.dwWaitHint = 0;
    // Blocks until the service is to end. An override of Run has to report SERVICE_RUNNING itself,
    // or the controller keeps seeing the start as pending.
    Run();
    SetServiceStatus(SERVICE_STOPPED);
    LogEvent(L"Service stopped");
}

// status_ starts out accepting only stop, so the controller does not send pause, continue or
// shutdown unless a derived class widens the accepted controls. Interrogate is sent regardless.
void ServiceModule::Control(DWORD code)
{
    switch (code) {
        case SERVICE_CONTROL_STOP:
            OnStop();
            break;
        case SERVICE_CONTROL_PAUSE:
            OnPause();
            break;
        case SERVICE_CONTROL_CONTINUE:
            OnContinue();
            break;
        case SERVICE_CONTROL_INTERROGATE:
            OnInterrogate();
            break;
        case SERVICE_CONTROL_SHUTDOWN:
            OnShutdown();
            break;
        default:
            OnUnknownRequest(code);
    }
}

void ServiceModule::ShowMessage(const wchar_t* text) const
{
    ::MessageBoxW(nullptr, text, serviceName_.c_str(), MB_OK);
}

// False also when the manager or the entry cannot be opened, for example for lack of rights, so it
// does not prove that the service is absent.
bool ServiceModule::IsInstalled() const
{
    UniqueServiceHandle scm;
    UniqueServiceHandle service;
    return kzwin::OpenServiceManager(SC_MANAGER_ALL_ACCESS, scm) == ERROR_SUCCESS &&
           kzwin::OpenServiceEntry(scm.get(), serviceName_.c_str(), SERVICE_QUERY_CONFIG, service) ==
               ERROR_SUCCESS;
}

bool ServiceModule::Install() const
{
    // An existing entry is left as it is: its path and settings are not compared or updated.
    if (IsInstalled()) {
        return true;
    }
    using Step = kzwin::ServiceInstallResult::Step;
    // The dependency list is a sequence of strings closed by an empty one. The written \0 ends the
    // name and the literal's own terminator ends the list.
    const kzwin::ServiceDefinition definition{serviceName_.c_str(),
                                              serviceName_.c_str(),
                                              SERVICE_ALL_ACCESS,
                                              SERVICE_WIN32_OWN_PROCESS,
                                              SERVICE_DEMAND_START,
                                              L"RPCSS\0",
                                              nullptr};
    // Each failed step has its own message except the module path, which fails silently.
    switch (kzwin::InstallRunningProgram(definition, SC_MANAGER_ALL_ACCESS).step) {
        case Step::kDone:
            return true;
        case Step::kModulePath:
            return false;
        case Step::kOpenManager:
            ShowMessage(L"Could not open Service Manager");
            return false;
        case Step::kCreate:
            ShowMessage(L"Could not start service");
            return false;
    }
    return false;
}

bool ServiceModule::Uninstall() const
{
    // The manager is opened first: without it the service cannot be looked up, and a remove
    // that quietly did nothing would look like success.
    UniqueServiceHandle scm;
    if (kzwin::OpenServiceManager(SC_MANAGER_ALL_ACCESS, scm) != ERROR_SUCCESS) {
        ShowMessage(L"Could not open Service Manager");
        return false;
    }
    if (!IsInstalled()) {
        return true;
    }
    UniqueServiceHandle service;
    if (kzwin::OpenServiceEntry(scm.get(), serviceName_.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE,
                                service) != ERROR_SUCCESS) {
        ShowMessage(L"Could not open service");
        return false;
    }
    SERVICE_STATUS status{};
    // A service that is not running, or is already on its way to stopping, counts as stopped.
    // Other failures are shown, but the delete is still tried, since Windows can mark a running
    // service for deletion and remove it once it has stopped and its handles are closed.
    if (const kzwin::ServiceError error = kzwin::RequestServiceStop(service.get(), status);
        error != ERROR_SUCCESS) {
        bool alreadyStopping =
            error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && status.dwCurrentState == SERVICE_STOP_PENDING;
        if (error != ERROR_SERVICE_NOT_ACTIVE && !alreadyStopping) {
            ShowMessage(L"Could not stop service");
        }
    }
    if (kzwin::DeleteServiceEntry(service.get()) != ERROR_SUCCESS) {
        ShowMessage(L"Could not delete service");
        return false;
    }
    return true;
}

// Loads the script, parses it with the AppID filled in, and walks the keys below each root.
// Registering stops at the first error without undoing earlier keys; removing goes on past keys
// that are missing or cannot be deleted and still gives S_OK.
HRESULT ServiceModule::UpdateRegistryFromResource(bool registering, bool perUser) const
{
    HRSRC found = ::FindResourceW(g_ModuleInstance, MAKEINTRESOURCEW(registryScriptId_), L"REGISTRY");
    if (found == nullptr) {
        return HRESULT_FROM_WIN32(::GetLastError());
    }
    // Resource memory belongs to the module and needs no release. It has no terminator, so the
    // size decides where the text ends.
    HGLOBAL loaded = ::LoadResource(g_ModuleInstance, found);
    const char* bytes = loaded != nullptr ? static_cast<const char*>(::LockResource(loaded)) : nullptr;
    DWORD size = ::SizeofResource(g_ModuleInstance, found);
    if (bytes == nullptr) {
        return HRESULT_FROM_WIN32(::GetLastError());
    }
    std::wstring text(bytes, bytes + size);  // the script is plain ASCII
    RegistryScript script;
    std::wstring error;
    if (!ParseRegistryScript(text, {{L"APPID", appId_}}, script, error)) {
        return E_FAIL;
    }
    UniqueKey perUserRoot;
    LONG rc = OpenClassesRoot(perUser, perUserRoot);
    if (rc != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(rc);
    }
    // Both root names lead to this handle, so with perUser a script written for HKCR lands under
    // the user's Software\Classes.
    HKEY root = ClassesRoot(perUser, perUserRoot);
    for (const ScriptKey& top : script.Roots) {
        // Compared exactly, unlike the script's keywords, so hkcr is refused. The check is made
        // root by root, after the roots before it were already processed.
        if (top.Name != L"HKCR" && top.Name != L"HKEY_CLASSES_ROOT") {
            return E_INVALIDARG;
        }
        for (const ScriptKey& key : top.Subkeys) {
            if (registering) {
                rc = ApplyKey(root, key);
                if (rc != ERROR_SUCCESS) {
                    return HRESULT_FROM_WIN32(rc);
                }
            } else {
                RemoveKey(root, key);
            }
        }
    }
    return S_OK;
}

// Opens the AppID key but does not create it, so when registering, the script that creates it has
// to be applied first.
HRESULT ServiceModule::SetLocalServiceValue(bool present, bool perUser) const
{
    UniqueKey perUserRoot;
    LONG rc = OpenClassesRoot(perUser, perUserRoot);
    if (rc != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(rc);
    }
    std::wstring path = L"AppID\\" + appId_;
    UniqueKey key;
    rc = ::RegOpenKeyExW(ClassesRoot(perUser, perUserRoot), path.c_str(), 0, KEY_SET_VALUE, key.put());
    if (rc != ERROR_SUCCESS) {
        // With the key gone there is no value left to remove, so removal succeeds. The same goes
        // for a value that is already missing, below.
        return present ? HRESULT_FROM_WIN32(rc) : S_OK;
    }
    if (present) {
        rc = SetString(key.get(), kLocalServiceValue, serviceName_);
    } else {
        rc = ::RegDeleteValueW(key.get(), kLocalServiceValue);
        if (rc == ERROR_FILE_NOT_FOUND) {
            rc = ERROR_SUCCESS;
        }
    }
    return HRESULT_FROM_WIN32(rc);
}

}  // namespace restore
