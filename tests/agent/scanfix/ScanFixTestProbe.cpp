/*
 * Holds the one recorder of the test process and the exported function through which test plug-ins
 * feed it. A call to that function becomes an event that is appended to the list and then passed
 * to the test's handler on the same thread. Tests read copies of the list, so they can go through
 * it while plug-ins add more.
 */
#include "ScanFixTestProbe.h"

#include "PluginEngineHost.h"
#include "win/ModulePath.h"

using namespace agent;

ProbeRecorder& ProbeRecorder::Instance()
{
    static ProbeRecorder recorder;
    return recorder;
}

void ProbeRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    // The handler goes together with the events, so a test has to install its own after clearing.
    handler_ = nullptr;
}

std::vector<ProbeEvent> ProbeRecorder::Events()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<ProbeEvent> ProbeRecorder::EventsOf(const std::wstring& event)
{
    std::vector<ProbeEvent> out;
    for (const ProbeEvent& e : Events()) {
        if (e.event == event) {
            out.push_back(e);
        }
    }
    return out;
}

void ProbeRecorder::SetHandler(std::function<void(const ProbeEvent&)> handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

void ProbeRecorder::Record(const ProbeEvent& e)
{
    std::function<void(const ProbeEvent&)> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
        // The handler is copied under the lock and called after it is released. It may cause
        // further events, and recording those would lock the same mutex again.
        handler = handler_;
    }
    if (handler) {
        handler(e);
    }
}

std::wstring TestPluginFolder(const wchar_t* set)
{
    // The set "full" gives the subfolder "plugins_full" beside the executable. The trailing
    // separator lets a file name be appended directly.
    return kzwin::ModuleFolder() + L"\\plugins_" + set + L"\\";
}

// Exported with C linkage so that its name is plain and can be looked up in the executable by a
// plug-in.
extern "C" __declspec(dllexport) void ScanFixTestProbe(const wchar_t* event, const wchar_t* module,
                                                       PluginEngine* engine, int mode,
                                                       const wchar_t* argument)
{
    ProbeRecorder::Instance().Record(ProbeEvent{event, module, engine, mode, argument});
}
