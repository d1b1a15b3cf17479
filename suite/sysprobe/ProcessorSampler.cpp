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
// reading needs one call per process, and an ended process is noticed even when its id has been
// given to a new one.
struct Tracked {
    DWORD id = 0;
    UniqueHandle process;  // empty when the process could not be opened
    std::wstring name;
    std::wstring company;
    std::uint64_t created = 0;
    std::uint64_t busy = 0;  // kernel + user time at the last reading
    bool measured = false;   // busy holds a reading
};

class Sampler {
public:
    Sampler() : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr))
    {
        lastAsked_ = GetTickCount();
        ReadMachine();
        ListProcesses();
        ReadProcesses();
        Publish();
        // The thread is never joined: only its handle is let go.
        UniqueHandle thread(CreateThread(nullptr, 0, &Sampler::Run, this, 0, nullptr));
        // Without the thread the first figures stay; nothing else depends on it.
    }

    std::shared_ptr<const ProcessorFigures> Latest(bool processes)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (processes) {
            // Someone follows the processes: read them every window again, starting now.
            if (GetTickCount() - lastAsked_ >= kProcessesAskedForMs && wake_) SetEvent(wake_.get());
            lastAsked_ = GetTickCount();
        }
        return latest_;
    }

private:
    static DWORD WINAPI Run(LPVOID self)
    {
        static_cast<Sampler*>(self)->Loop();
        return 0;
    }

    void Loop()
    {
        WarmStartupFileInfo();
        DWORD lastWarm = GetTickCount(), lastListed = GetTickCount(), lastRead = GetTickCount();
        for (;;) {
            const bool woken = wake_ ? WaitForSingleObject(wake_.get(), kSampleWindowMs) == WAIT_OBJECT_0
                                     : (Sleep(kSampleWindowMs), false);
            if (!woken) ReadMachine();
            DWORD asked;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                asked = lastAsked_;
            }
            const DWORD now = GetTickCount();
            const bool followed = now - asked < kProcessesAskedForMs;
            if (woken || followed || now - lastRead >= kQuietProcessWindowMs) {
                if (woken || now - lastListed >= kProcessListPeriodMs) {
                    ListProcesses();
                    lastListed = GetTickCount();
                }
                ReadProcesses();
                lastRead = GetTickCount();
            }
            Publish();
            if (GetTickCount() - lastWarm >= kStartupWarmPeriodMs) {
                WarmStartupFileInfo();
                lastWarm = GetTickCount();
            }
        }
    }

    // The machine's shares over the window since the previous reading.
    void ReadMachine()
    {
        const std::uint64_t now = Now100ns();
        MachineTimes times;
        if (!ReadMachineTimes(times)) return;
        if (haveMachine_ && now > machineAt_) {
            machine_ = SharesBetween(machineTimes_, times);
            idlePercent_ = PercentOfOneProcessor(times.idle - machineTimes_.idle, now - machineAt_);
            machineWindowed_ = true;
        } else {
            // Counters start at zero when the system starts.
            machine_ = SharesBetween(MachineTimes{}, times);
            idlePercent_ = PercentOfOneProcessor(times.idle, GetTickCount64() * 10000);
        }
        machineTimes_ = times;
        machineAt_ = now;
        haveMachine_ = true;
    }

    // Each followed process's share over the window since the previous reading of the processes.
    void ReadProcesses()
    {
        const std::uint64_t now = Now100ns();
        const bool windowed = haveProcessesAt_ && now > processesAt_;
        const std::uint64_t elapsed = windowed ? now - processesAt_ : 0;
        auto shares = std::make_shared<std::vector<ProcessShare>>();
        std::vector<Tracked> running;
        running.reserve(tracked_.size());
        for (Tracked& entry : tracked_) {
            ProcessShare share;
            share.name = entry.name;
            share.company = entry.company;
            if (entry.process) {
                std::uint64_t created = 0, busy = 0;
                if (!Times(entry.process.get(), created, busy)) continue;  // ended: let go
                if (entry.measured && windowed && busy >= entry.busy)
                    share.percent = PercentOfOneProcessor(busy - entry.busy, elapsed);
                else if (now > entry.created)
                    share.percent = PercentOfOneProcessor(busy, now - entry.created);
                entry.busy = busy;
                entry.measured = true;
            }
            shares->push_back(std::move(share));
            running.push_back(std::move(entry));
        }
        tracked_.swap(running);
        processes_ = std::move(shares);
        processesAt_ = now;
        haveProcessesAt_ = true;
    }

    void Publish()
    {
        auto figures = std::make_shared<ProcessorFigures>();
        figures->machine = machine_;
        figures->idlePercent = idlePercent_;
        figures->processes = processes_;
        figures->windowed = machineWindowed_;
        std::lock_guard<std::mutex> guard(mutex_);
        latest_ = std::move(figures);
    }

    // Takes the system's process list: processes already followed keep their readings, new ones
    // are opened, and the order becomes that of the list.
    void ListProcesses()
    {
        kzwin::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot) return;  // keep following the known ones
        std::map<DWORD, Tracked*> known;
        for (Tracked& entry : tracked_) known[entry.id] = &entry;
        std::vector<Tracked> listed;
        PROCESSENTRY32W pe{};
        pe.dwSize = sizeof(pe);
        for (BOOL ok = Process32FirstW(snapshot.get(), &pe); ok; ok = Process32NextW(snapshot.get(), &pe)) {
            if (pe.th32ProcessID == 0) continue;  // the idle time is listed from the system's times
            auto old = known.find(pe.th32ProcessID);
            std::uint64_t created = 0, busy = 0;
            if (old != known.end() && old->second->process && old->second->name == pe.szExeFile &&
                Times(old->second->process.get(), created, busy) && created == old->second->created) {
                listed.push_back(std::move(*old->second));
                continue;
            }
            Tracked entry;
            entry.id = pe.th32ProcessID;
            entry.name = pe.szExeFile;
            entry.process.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID));
            if (entry.process && Times(entry.process.get(), created, busy)) {
                entry.created = created;
                std::wstring path = ImagePath(entry.process.get());
                if (!path.empty()) {
                    std::wstring description;
                    ReadVersionStringsCached(path, entry.company, description);
                }
            } else {
                entry.process.reset();  // listed with a share of 0; opened again at the next list
            }
            listed.push_back(std::move(entry));
        }
        tracked_.swap(listed);  // processes that are gone are let go here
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

    std::mutex mutex_;  // guards latest_ and lastAsked_
    std::shared_ptr<const ProcessorFigures> latest_;
    DWORD lastAsked_ = 0;  // when the process figures were last asked for (tick count)
    UniqueHandle wake_;    // ends the wait of the thread when the processes are followed again
    // Only the reading in progress uses these (the first caller's, then the thread's).
    std::vector<Tracked> tracked_;  // in the order of the last process list
    std::shared_ptr<const std::vector<ProcessShare>> processes_;
    std::uint64_t processesAt_ = 0, machineAt_ = 0;  // time of the last readings
    MachineTimes machineTimes_;
    MachineShares machine_;
    std::uint32_t idlePercent_ = 0;
    bool haveProcessesAt_ = false, haveMachine_ = false, machineWindowed_ = false;
};

}  // namespace

std::shared_ptr<const ProcessorFigures> LatestProcessorFigures(bool processes)
{
    // Never destroyed: the thread may still be reading when the process ends.
    static Sampler* const sampler = new Sampler();
    return sampler->Latest(processes);
}

}  // namespace sysprobe
