// Loads the scan-and-fix plug-in libraries and starts, fixes and cancels their engines by name.
#pragma once

#include <windows.h>

#include <array>
#include <map>
#include <memory>
#include <string>

#include "PluginEngine.h"
#include "ScanFixLog.h"
#include "win/UniqueResource.h"

namespace agent {

// Plug-in libraries, in load order. A later engine replaces an earlier one of the same name.
inline constexpr std::array<const wchar_t*, 6> PluginFiles = {
    L"Hivemend.dll", L"Linkmend.dll", L"Junksweep.dll", L"Bootlist.dll", L"Ramtrim.dll", L"Netboost.dll",
};

// One loaded plug-in: the engine is released before its library is unmapped.
struct ScanAndFixPlugin {
    kzwin::UniqueModule module;  // freed after the engine is released
    PluginEngine* engine = nullptr;

    ScanAndFixPlugin() = default;
    ~ScanAndFixPlugin();
    ScanAndFixPlugin(const ScanAndFixPlugin&) = delete;
    ScanAndFixPlugin& operator=(const ScanAndFixPlugin&) = delete;
};

class PluginEngineHost {
public:
    // Loads the plug-ins from pluginDirectory (a full path, with or without a trailing backslash).
    // Every engine started through this host reports to completionCallback, which is handed
    // completionContext back with each result.
    PluginEngineHost(EngineCompletionFn completionCallback, void* completionContext,
                     const std::wstring& pluginDirectory, ScanFixLog& log);

    PluginEngineHost(const PluginEngineHost&) = delete;
    PluginEngineHost& operator=(const PluginEngineHost&) = delete;

    void StartEngineScan(const std::wstring& name);
    void StartEngineFix(const std::wstring& name, const std::wstring& argument);
    void CancelEngine(const std::wstring& name);

    bool HasEngine(const std::wstring& name) const { return engines_.count(name) != 0; }
    std::size_t EngineCount() const { return engines_.size(); }

private:
    void LoadAll(const std::wstring& pluginDirectory);
    void Start(const std::wstring& name, EngineMode mode, const std::wstring& argument);

    // Written only while loading, on the constructing thread; read-only afterwards.
    std::map<std::wstring, std::shared_ptr<ScanAndFixPlugin>> engines_;
    EngineCompletionFn completionCallback_;
    void* completionContext_;
    ScanFixLog& log_;
};

}  // namespace agent
