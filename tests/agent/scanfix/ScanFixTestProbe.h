// What the test plug-ins report to the test executable, and how a test scripts their engines.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "PluginEngine.h"

struct ProbeEvent {
    std::wstring event;   // attach, detach, start, cancel, release
    std::wstring module;  // file name of the plug-in
    PluginEngine* engine;
    int mode;
    std::wstring argument;
};

// Every event of every test plug-in, in order. The handler, when set, runs for each event
// (outside the recorder's lock) and is how a test makes an engine complete.
class ProbeRecorder {
public:
    static ProbeRecorder& Instance();

    void Clear();
    std::vector<ProbeEvent> Events();
    std::vector<ProbeEvent> EventsOf(const std::wstring& event);
    void SetHandler(std::function<void(const ProbeEvent&)> handler);
    void Record(const ProbeEvent& e);

private:
    std::mutex mutex_;
    std::vector<ProbeEvent> events_;
    std::function<void(const ProbeEvent&)> handler_;
};

// Folder of a set of test plug-ins built beside the test executable.
std::wstring TestPluginFolder(const wchar_t* set);

#include "ScanFixLog.h"

using namespace agent;

// Keeps every message the scan-and-fix code logs.
class RecordingLog : public ScanFixLog {
public:
    struct Line {
        char level;  // 'I', 'W', 'E'
        std::wstring text;
    };
    void Info(const std::wstring& text) override { Add('I', text); }
    void Warning(const std::wstring& text) override { Add('W', text); }
    void Error(const std::wstring& text) override { Add('E', text); }

    std::vector<std::wstring> Of(char level)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::wstring> out;
        for (const Line& l : lines_) {
            if (l.level == level) {
                out.push_back(l.text);
            }
        }
        return out;
    }

private:
    void Add(char level, const std::wstring& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(Line{level, text});
    }
    std::mutex mutex_;
    std::vector<Line> lines_;
};
