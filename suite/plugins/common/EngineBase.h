// Shared machinery of the scan-and-fix engines: one operation at a time on a worker thread,
// prompt cancellation, the result text, and no exception ever leaving the library.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Packet.h"
#include "PluginEngine.h"
#include "win/ErrorText.h"
#include "win/NoCase.h"
#include "win/UniqueResource.h"

namespace plugin {

// Results and requests are the agent's packet text.
using agent::Packet;

// Cancellation of one operation; engines poll it between items.
class CancelToken {
public:
    bool IsCancelled() const { return cancelled_.load(); }
    void Cancel() { cancelled_.store(true); }

private:
    std::atomic<bool> cancelled_{false};
};

// Builds a scan result: "finished" = "scan", "ProblemCount" and "Problems" (a list of objects),
// plus whatever summary entries the engine adds.
class ScanReport {
public:
    // Problems beyond this many are counted but not listed, so one result stays a sane size.
    static constexpr std::size_t kMaxListed = 200;

    void AddProblem(const Packet& problem);
    void Set(const std::wstring& key, const std::wstring& value);
    std::wstring ToText() const;

private:
    Packet summary_;
    std::vector<std::wstring> problems_;
    std::size_t found_ = 0;
};

// Builds a fix result: "finished" = "fix", "Result" = one of the outcomes below, "Detail".
enum class FixOutcome { Fixed, NotAProblem, AlreadyGone, Refused, Failed };
std::wstring FixResultText(FixOutcome outcome, const std::wstring& detail, const Packet& problem);

class EngineBase : public PluginEngine {
public:
    void Start(EngineMode mode, std::wstring argument) final;
    void Cancel() final;
    void Release() final;

protected:
    EngineBase() = default;
    // The engine is a static object of its library: it is destroyed when the library is
    // unloaded or the process ends, also when the host never called Release().
    ~EngineBase();

    // Both run on the worker thread and return the result text. They may throw; the base turns
    // that into a result.
    virtual std::wstring Scan(const CancelToken& cancel) = 0;
    virtual std::wstring Fix(const Packet& problem, const CancelToken& cancel) = 0;

private:
    // Where an operation's result goes: the callback and its context as the agent wrote them
    // before the start.
    struct Completion {
        EngineCompletionFn callback;
        void* context;
    };
    struct Operation {
        std::shared_ptr<CancelToken> cancel;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void Run(EngineMode mode, const std::wstring& argument, Completion completion,
             const std::shared_ptr<CancelToken>& cancel, Operation* operation);
    void Deliver(Completion completion, const std::shared_ptr<CancelToken>& cancel, const std::wstring& text);
    void JoinFinished(bool all);

    std::mutex mutex_;  // operations_, and the decision to deliver versus a cancel
    std::vector<std::unique_ptr<Operation>> operations_;
};

// --- helpers for the engines ---

// Text safe inside a value of the result: double quotes become single quotes (the agent's
// reader would take an escaped quote apart) and no value ends in a backslash.
std::wstring SafeValue(std::wstring text);
// Forward slashes (as paths come back from the server) to backslashes.
std::wstring BackSlashes(std::wstring text);
// GetFullPathNameW, or empty.
std::wstring FullPath(const std::wstring& path);
using kzwin::EqualsNoCase;
// Whether path names something inside folder (both full paths; folder without a trailing backslash).
bool IsInside(const std::wstring& path, const std::wstring& folder);
bool FileExists(const std::wstring& path);
std::wstring ExpandEnvironment(const std::wstring& text);
using kzwin::WindowsErrorText;

using kzwin::UniqueKey;

// "HKCU" / "HKLM" and back; null for any other name.
HKEY RootOf(const std::wstring& name);
// A string value (REG_SZ or REG_EXPAND_SZ, expanded); false when absent or of another type.
bool ReadString(HKEY key, const wchar_t* valueName, std::wstring& out);

}  // namespace plugin

// Defines the library's export for an engine class with a default constructor. The engine lives
// as long as the library; Release only ends its work.
#define KZ_PLUGIN_ENGINE(EngineClass)                                \
    extern "C" __declspec(dllexport) PluginEngine* GetPluginEngine() \
    {                                                                \
        static EngineClass engine;                                   \
        return &engine;                                              \
    }
