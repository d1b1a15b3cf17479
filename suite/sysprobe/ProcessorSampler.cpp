#include "ProcessorSampler.h"

#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <iterator>
#include <map>
#include <mutex>

#include "SysprobeCommon.h"

namespace sysprobe {

namespace {

// How often the sampling thread also looks at the startup commands, so that the version
// resources of their files are read before anyone asks for them.
constexpr std::uint32_t kStartupWarmPeriodMs = 60000;

std::uint64_t ToU64(const FILETIME& ft)
{
    return (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

std::uint64_t Now100ns()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return ToU64(ft);
}

bool ReadMachineTimes(MachineTimes& t)
{
    FILETIME idle{}, kernel{}, user{};
    if (!GetSystemTimes(&idle, &kernel, &user)) return false;
    t.idle = ToU64(idle);
    t.kernel = ToU64(kernel);
    t.user = ToU64(user);
    return true;
}

std::wstring ImagePath(HANDLE process)
{
    wchar_t path[MAX_PATH * 2];
    DWORD size = static_cast<DWORD>(std::size(path));
    if (!QueryFullProcessImageNameW(process, 0, path, &size)) return {};
    return std::wstring(path, size);
}

// One process as the sampler follows it from reading to reading. The handle is kept, so a
// later reading needs one call per process and the process id cannot be taken over unnoticed.
struct Tracked {
    UniqueHandle process;
    std::wstring name;
    std::wstring company;
    std::uint64_t created = 0;
    std::uint64_t busy = 0;  // kernel + user time at the last reading
};

class Sampler {
public:
    Sampler()
    {
        Sample();
        HANDLE thread = CreateThread(nullptr, 0, &Sampler::Run, this, 0, nullptr);
        if (thread) CloseHandle(thread);
        // Without the thread the first figures stay; nothing else depends on it.
    }

    std::shared_ptr<const ProcessorFigures> Latest()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return latest_;
    }

private:
    static DWORD WINAPI Run(LPVOID self)
    {
        auto* sampler = static_cast<Sampler*>(self);
        WarmStartupFileInfo();
        DWORD lastWarm = GetTickCount();
        for (;;) {
            Sleep(kSampleWindowMs);
            sampler->Sample();
            if (GetTickCount() - lastWarm >= kStartupWarmPeriodMs) {
                WarmStartupFileInfo();
                lastWarm = GetTickCount();
            }
        }
    }

    // Reads the counters and publishes the figures of the window since the previous reading.
    void Sample()
    {
        auto figures = std::make_shared<ProcessorFigures>();
        const std::uint64_t now = Now100ns();
        MachineTimes machine;
        const bool haveMachine = ReadMachineTimes(machine);
        const bool windowed = haveWindowStart_ && now > windowStart_;
        const std::uint64_t elapsed = windowed ? now - windowStart_ : 0;
        if (haveMachine) {
            if (windowed && haveMachineStart_) {
                figures->machine = SharesBetween(machineStart_, machine);
                figures->idlePercent = PercentOfOneProcessor(machine.idle - machineStart_.idle, elapsed);
            } else {
                // Counters start at zero when the system starts.
                figures->machine = SharesBetween(MachineTimes{}, machine);
                figures->idlePercent = PercentOfOneProcessor(machine.idle, GetTickCount64() * 10000);
            }
        }
        figures->windowed = windowed;

        std::map<DWORD, Tracked> seen;
        UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        PROCESSENTRY32W pe{};
        pe.dwSize = sizeof(pe);
        for (BOOL ok = snapshot ? Process32FirstW(snapshot.get(), &pe) : FALSE; ok;
             ok = Process32NextW(snapshot.get(), &pe)) {
            if (pe.th32ProcessID == 0) continue;  // the idle time is listed from the system's times
            ProcessShare share;
            share.name = pe.szExeFile;
            Tracked entry;
            bool followed = false;
            std::uint64_t created = 0, busy = 0;
            auto old = tracked_.find(pe.th32ProcessID);
            if (old != tracked_.end() && old->second.process && old->second.name == share.name &&
                Times(old->second.process.get(), created, busy) && created == old->second.created) {
                entry = std::move(old->second);
                followed = true;
            } else {
                entry.name = share.name;
                entry.process.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID));
                if (entry.process && Times(entry.process.get(), created, busy)) {
                    entry.created = created;
                    std::wstring path = ImagePath(entry.process.get());
                    if (!path.empty()) {
                        std::wstring description;
                        ReadVersionStringsCached(path, entry.company, description);
                    }
                } else {
                    entry.process.reset();
                }
            }
            if (entry.process) {
                if (followed && windowed && busy >= entry.busy)
                    share.percent = PercentOfOneProcessor(busy - entry.busy, elapsed);
                else if (now > entry.created)
                    share.percent = PercentOfOneProcessor(busy, now - entry.created);
                entry.busy = busy;
            }
            share.company = entry.company;
            figures->processes.push_back(std::move(share));
            seen[pe.th32ProcessID] = std::move(entry);
        }
        tracked_.swap(seen);  // processes that are gone are let go here

        windowStart_ = now;
        haveWindowStart_ = true;
        machineStart_ = machine;
        haveMachineStart_ = haveMachine;
        std::lock_guard<std::mutex> guard(mutex_);
        latest_ = std::move(figures);
    }

    // Creation time and busy time; false once the process has ended (its id may then be reused).
    static bool Times(HANDLE process, std::uint64_t& created, std::uint64_t& busy)
    {
        FILETIME c, exited{}, kernel, user;
        if (!GetProcessTimes(process, &c, &exited, &kernel, &user) || ToU64(exited) != 0) return false;
        created = ToU64(c);
        busy = ToU64(kernel) + ToU64(user);
        return true;
    }

    std::mutex mutex_;  // guards latest_
    std::shared_ptr<const ProcessorFigures> latest_;
    // Only the reading in progress uses these (the first caller's, then the thread's).
    std::map<DWORD, Tracked> tracked_;
    MachineTimes machineStart_;
    std::uint64_t windowStart_ = 0;
    bool haveWindowStart_ = false, haveMachineStart_ = false;
};

}  // namespace

std::shared_ptr<const ProcessorFigures> LatestProcessorFigures()
{
    // Never destroyed: the thread may still be reading when the process ends.
    static Sampler* const sampler = new Sampler();
    return sampler->Latest();
}

}  // namespace sysprobe
