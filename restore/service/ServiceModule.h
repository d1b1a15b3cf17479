// A small service-module framework: process entry helpers, the service control dispatcher and
// handler, status reporting, the registration verbs' building blocks (service install/remove,
// the AppID registry script from a resource, per machine or per user) and event-log reporting.
// A program derives from ServiceModule and replaces the command-line parsing, Start, Run and
// OnStop as it needs.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "win/Service.h"

namespace restore {

// The module instance handle, saved by the process entry before anything loads resources.
extern HINSTANCE g_ModuleInstance;

class ServiceModule {
public:
    // serviceNameId: string resource with the service name; registryScriptId: "REGISTRY"
    // resource with the AppID script, whose %APPID% is replaced by appId.
    ServiceModule(const wchar_t* appId, UINT serviceNameId, UINT registryScriptId);
    virtual ~ServiceModule();
    ServiceModule(const ServiceModule&) = delete;
    ServiceModule& operator=(const ServiceModule&) = delete;

    // Parses the command line and, when no verb was handled, runs Start. Returns the process
    // exit code: 0 after a verb or a normal end, the failure code of a start that failed.
    int WinMain(const wchar_t* commandLine);

    const std::wstring& ServiceName() const { return serviceName_; }
    const std::wstring& AppId() const { return appId_; }
    bool IsServiceMode() const { return serviceMode_; }

    // Reports one information event (id 0, category 0) with the service name as its source;
    // outside service mode the text also goes to standard output.
    void LogEvent(const wchar_t* format, ...);
    // A line for the event log (and the debugger output) only, never the console: failures the
    // service tolerates, with their codes.
    void LogDiagnostic(const std::wstring& text);
    // Writes one warning event with the service name as its source (outside service mode the
    // text also goes to standard output). It copies what it needs, so worker threads that
    // outlive this object may keep it.
    std::function<void(const std::wstring&)> WarningWriter() const;

    void SetServiceStatus(DWORD state);

protected:
    // Returns true when the start should run (no verb was found).
    virtual bool ParseCommandLine(const wchar_t* commandLine) = 0;
    // Default: service mode hands the process to the service controller, otherwise Run.
    virtual HRESULT Start();
    // Default: report running and run the message loop until a quit message.
    virtual HRESULT Run();
    // Default: report stop-pending and end the message loop.
    virtual void OnStop();
    virtual void OnPause() {}
    virtual void OnContinue() {}
    virtual void OnInterrogate() {}
    virtual void OnShutdown() {}
    virtual void OnUnknownRequest(DWORD code);

    HRESULT RunAsService();
    void RunMessageLoop();
    void ShowMessage(const wchar_t* text) const;

    // Registration building blocks.
    bool IsInstalled() const;
    // Installs with demand start, own process, normal error control, depending on "RPCSS",
    // as local system, binary = the program's quoted full path. Skipped when installed.
    bool Install() const;
    // Stops (when running) and deletes the installed service; nothing when none is installed.
    bool Uninstall() const;
    // Applies (registering) or removes the AppID registry script, under HKEY_CLASSES_ROOT or
    // the current user's classes key.
    HRESULT UpdateRegistryFromResource(bool registering, bool perUser) const;
    // Writes or deletes the AppID's "LocalService" value (the service name).
    HRESULT SetLocalServiceValue(bool present, bool perUser) const;

    std::wstring serviceName_;
    std::wstring appId_;
    UINT registryScriptId_;
    kzwin::ServiceStatus status_{SERVICE_STOPPED, SERVICE_ACCEPT_STOP};  // with the status handle
    DWORD messageLoopThreadId_ = 0;
    bool serviceMode_ = false;

private:
    static ServiceModule* Instance() { return instance_; }
    using Callbacks = kzwin::ServiceCallbacks<ServiceModule, &ServiceModule::Instance>;
    friend Callbacks;

    void ReportToEventLog(const wchar_t* message);
    // On the control manager's thread: registers the handler, runs, reports stopped.
    void ServiceMain(DWORD argc, wchar_t** argv);
    // The control handler's work for one control code.
    void Control(DWORD code);

    static ServiceModule* instance_;
};

}  // namespace restore
