// Processor, maker/model and operating system, from the registry and system calls.
#include <windows.h>

#include <vector>

#include "SysprobeCommon.h"
#include "WmiManager.h"

using namespace sysprobe;

namespace {

const wchar_t kCpuKey[] = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
const wchar_t kBiosKey[] = L"HARDWARE\\DESCRIPTION\\System\\BIOS";
const wchar_t kNtVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

std::wstring Trimmed(std::wstring s)
{
    size_t b = s.find_first_not_of(L" \t");
    // Without this return, substr would be given npos as its start and throw; a text of blanks
    // only becomes empty.
    if (b == std::wstring::npos) return {};
    size_t e = s.find_last_not_of(L" \t");
    return s.substr(b, e - b + 1);
}

uint32_t PhysicalCoreCount()
{
    DWORD bytes = 0;
    // With no buffer the call fails on purpose and just stores the needed size in bytes; 0
    // afterwards means that no size was reported.
    GetLogicalProcessorInformation(nullptr, &bytes);
    if (bytes == 0) return 0;
    // The division rounds down, so the extra element makes sure the buffer is never smaller than
    // bytes.
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> info(
        bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) + 1);
    // On success bytes is set to the length written, and the loop below counts from that, so the
    // spare element is not looked at.
    if (!GetLogicalProcessorInformation(info.data(), &bytes)) return 0;
    uint32_t cores = 0;
    // The list also describes caches, packages and NUMA nodes. Each core has one entry however
    // many threads it runs: 4 cores with 2 threads each count as 4.
    for (size_t i = 0; i < bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION); ++i)
        if (info[i].Relationship == RelationProcessorCore) ++cores;
    return cores;
}

}  // namespace

void WmiManager::GetProcessorInfo(WmiProcessor& processor)
{
    processor.SetName(Trimmed(ReadRegString(HKEY_LOCAL_MACHINE, kCpuKey, L"ProcessorNameString")));
    DWORD mhz = 0;
    // If the value is absent the clock speed is left as it was, whereas the core count is set even
    // when it is 0.
    if (ReadRegDword(HKEY_LOCAL_MACHINE, kCpuKey, L"~MHz", mhz))
        processor.SetClockSpeed(static_cast<int32_t>(mhz));
    processor.SetCoreCount(PhysicalCoreCount());
}

void WmiManager::GetComputerMakeAndModel(std::wstring& manufacturer, std::wstring& model)
{
    manufacturer = Trimmed(ReadRegString(HKEY_LOCAL_MACHINE, kBiosKey, L"SystemManufacturer"));
    model = Trimmed(ReadRegString(HKEY_LOCAL_MACHINE, kBiosKey, L"SystemProductName"));
}

void WmiManager::GetOsInformation(WmiOperatingSystem& os)
{
    // The 64-bit view holds the real values on 64-bit Windows; the flag is ignored on 32-bit.
    os.SetName(ReadRegString(HKEY_LOCAL_MACHINE, kNtVersionKey, L"ProductName", KEY_WOW64_64KEY));
    // The registry's build number has precedence; the kernel's figure fills in below only when
    // this one is empty.
    std::wstring build =
        ReadRegString(HKEY_LOCAL_MACHINE, kNtVersionKey, L"CurrentBuildNumber", KEY_WOW64_64KEY);

    // GetVersionEx lies to programs without a manifest; the kernel's own call does not.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW vi{};
    // The size tells the call which structure it was given and must be set before it.
    vi.dwOSVersionInfoSize = sizeof(vi);
    // ntdll is loaded in every Windows process, so its handle is only looked up, takes no
    // reference and must not be freed.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto rtlGetVersion = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                                     reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                               : nullptr;
    // 0 is STATUS_SUCCESS. Otherwise the version stays unset and the build is whatever the
    // registry gave.
    if (rtlGetVersion && rtlGetVersion(&vi) == 0) {
        os.SetVersion(std::to_wstring(vi.dwMajorVersion) + L"." + std::to_wstring(vi.dwMinorVersion) + L"." +
                      std::to_wstring(vi.dwBuildNumber));
        if (build.empty()) build = std::to_wstring(vi.dwBuildNumber);
    }
    os.SetBuild(build);

    SYSTEM_INFO si{};
    // Under WOW64, GetSystemInfo would describe the emulated 32-bit processor; the native call
    // lets a 32-bit process on x64 Windows report "64-bit".
    GetNativeSystemInfo(&si);
    switch (si.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            os.SetArchitecture(L"64-bit");
            break;
        case PROCESSOR_ARCHITECTURE_INTEL:
            os.SetArchitecture(L"32-bit");
            break;
        case 12:  // PROCESSOR_ARCHITECTURE_ARM64
            os.SetArchitecture(L"ARM 64-bit");
            break;
        default:
            break;
    }
}
