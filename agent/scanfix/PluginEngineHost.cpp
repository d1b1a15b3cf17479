#include "PluginEngineHost.h"

namespace agent {

ScanAndFixPlugin::~ScanAndFixPlugin()
{
    if (engine != nullptr) {
        engine->Release();
        engine = nullptr;
    }
}

namespace {

// Loads a plug-in by full path only. Its own dependencies come from its folder and the
// system folder, never from the current directory or PATH, where others may plant files.
HMODULE LoadPluginLibrary(const std::wstring& fullPath)
{
    HMODULE module = LoadLibraryExW(fullPath.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
        // Systems without the restricted search flags: the full path still pins the file.
        module = LoadLibraryExW(fullPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    return module;
}

}  // namespace

PluginEngineHost::PluginEngineHost(EngineCompletionFn completionCallback, void* completionContext,
                                   const std::wstring& pluginDirectory, ScanFixLog& log)
    : completionCallback_(completionCallback), completionContext_(completionContext), log_(log)
{
    LoadAll(pluginDirectory);
}

void PluginEngineHost::LoadAll(const std::wstring& pluginDirectory)
{
    std::wstring prefix = pluginDirectory;
    if (!prefix.empty() && prefix.back() != L'\\') {
        prefix += L'\\';
    }
    for (const wchar_t* fileName : PluginFiles) {
        auto plugin = std::make_shared<ScanAndFixPlugin>();
        // Without a folder of our own there is no safe place to load from.
        if (!prefix.empty()) {
            plugin->module.reset(LoadPluginLibrary(prefix + fileName));
        }
        if (plugin->module) {
            // FARPROC is only the generic type of every export; go through void* to the real one.
            auto getEngine = reinterpret_cast<GetPluginEngineFn>(
                reinterpret_cast<void*>(GetProcAddress(plugin->module.get(), kGetPluginEngineExport)));
            if (getEngine != nullptr) {
                plugin->engine = getEngine();
            }
        }
        if (plugin->engine != nullptr) {
            std::wstring name = plugin->engine->GetName();
            engines_[name] = std::move(plugin);
        } else {
            plugin.reset();
            log_.Warning(std::wstring(L"Could not load scan and fix engine: ") + fileName + L"\n");
        }
    }
}

void PluginEngineHost::Start(const std::wstring& name, EngineMode mode, const std::wstring& argument)
{
    auto found = engines_.find(name);
    if (found == engines_.end()) {
        log_.Error(L"Failed to access scan and fix engine!");
        return;
    }
    PluginEngine* engine = found->second->engine;
    engine->EngineCompletionCallback = completionCallback_;
    engine->EngineCompletionContext = completionContext_;
    engine->Start(mode, argument);
}

void PluginEngineHost::StartEngineScan(const std::wstring& name)
{
    Start(name, EngineMode::Scan, L" ");
}

void PluginEngineHost::StartEngineFix(const std::wstring& name, const std::wstring& argument)
{
    Start(name, EngineMode::Fix, argument);
}

void PluginEngineHost::CancelEngine(const std::wstring& name)
{
    if (name.empty()) {
        return;
    }
    auto found = engines_.find(name);
    if (found != engines_.end()) {
        found->second->engine->Cancel();
    }
}

}  // namespace agent
