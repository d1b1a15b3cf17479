// A plug-in for the host and scan manager tests. It does no work of its own: every call is
// reported to the test executable's exported ScanFixTestProbe, which decides what happens.
// Built several times with different names and defects (see CMakeLists.txt).
#include <windows.h>

#include <string>

#include "PluginEngine.h"

#define SCANFIX_WIDEN2(x) L##x
#define SCANFIX_WIDEN(x) SCANFIX_WIDEN2(x)

namespace {

using ProbeFn = void (*)(const wchar_t* event, const wchar_t* module, PluginEngine* engine, int mode,
                         const wchar_t* argument);

wchar_t g_moduleName[MAX_PATH];

void Report(const wchar_t* event, PluginEngine* engine, int mode = -1, const wchar_t* argument = L"")
{
    auto probe = reinterpret_cast<ProbeFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), "ScanFixTestProbe")));
    if (probe != nullptr) {
        probe(event, g_moduleName, engine, mode, argument);
    }
}

class TestEngine final : public PluginEngine {
public:
    std::wstring GetName() override { return SCANFIX_WIDEN(TEST_ENGINE_NAME); }
    void Start(EngineMode mode, std::wstring argument) override
    {
        Report(L"start", this, static_cast<int>(mode), argument.c_str());
    }
    void Cancel() override { Report(L"cancel", this); }
    void Release() override { Report(L"release", this); }
};

TestEngine g_engine;

}  // namespace

#ifndef TEST_NO_EXPORT
extern "C" __declspec(dllexport) PluginEngine* GetPluginEngine()
{
#ifdef TEST_NULL_ENGINE
    return nullptr;
#else
    return &g_engine;
#endif
}
#endif

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(instance, path, MAX_PATH);
        const wchar_t* base = path;
        for (const wchar_t* p = path; *p != 0; ++p) {
            if (*p == L'\\' || *p == L'/') {
                base = p + 1;
            }
        }
        lstrcpynW(g_moduleName, base, MAX_PATH);
        Report(L"attach", nullptr);
    } else if (reason == DLL_PROCESS_DETACH) {
        Report(L"detach", nullptr);
    }
    return TRUE;
}
