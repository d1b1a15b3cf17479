/*
 * Supplies deletion capture with what it needs from Windows: process names, upper-casing, hold
 * names, time and worker threads. Driver calls are passed on to the functions given at
 * construction. ImageNameOf keeps names together with open process handles in a map that has no
 * lock, so it must not run on two threads at once.
 */
#include "CaptureWin.h"

#include "HeldObjectFiles.h"
#include "win/NoCase.h"

#include <objbase.h>
#include <psapi.h>
#include <windows.h>

#include <ctime>
#include <thread>
#include <utility>
#include <vector>

namespace restore {

namespace {

constexpr DWORD kImageNameChars = 2048;
// Processes whose names are kept; past this, exited ones are forgotten first.
constexpr std::size_t kKnownProcessLimit = 64;

// Both objects are built on the first call, so the warn function of that call stays in use and
// later ones are ignored.
WorkerEnv& ProcessWorkerEnv(const std::function<void(const std::wstring&)>& warn)
{
    // Deliberately never destroyed: detached workers may still run while the process ends.
    static WinStoreFileOps* files = new WinStoreFileOps(warn);
    static WorkerEnv* env = new WorkerEnv{*files, [](std::uint32_t ms) { ::Sleep(ms); }};
    return *env;
}

}  // namespace

WinCapturePlatform::WinCapturePlatform(DosPathFn dosPathOf, ReplyFn reply,
                                       std::function<void(const std::wstring&)> warn)
    : dosPathOf_(std::move(dosPathOf)), reply_(std::move(reply)), warn_(std::move(warn))
{
}

std::wstring WinCapturePlatform::ImageNameOf(std::uint32_t processId)
{
    // Windows does not reuse a process ID while a handle to the process is open. The stored handle
    // is what keeps a cached name from being given to a different process.
    auto known = processes_.find(processId);
    if (known != processes_.end()) {
        return known->second.ImageName;
    }
    // SYNCHRONIZE lets exited processes be found and forgotten later; without it the name is
    // read but not kept.
    kzwin::UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, processId));
    const bool keep = static_cast<bool>(process);
    if (!process) {
        process.reset(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId));
    }
    if (!process) {
        return {};
    }
    std::vector<wchar_t> buffer(kImageNameChars, L'\0');
    const DWORD length = GetProcessImageFileNameW(process.get(), buffer.data(), kImageNameChars);
    // Length is 0 when the call fails, for instance on a path too long for the buffer. The name is
    // then empty and not cached, so the next notification tries again.
    std::wstring imageName(buffer.data(), length);
    if (keep && length != 0) {
        if (processes_.size() >= kKnownProcessLimit) {
            ForgetExitedProcesses();
        }
        processes_.emplace(processId, KnownProcess{std::move(process), imageName});
    }
    return imageName;
}

void WinCapturePlatform::ForgetExitedProcesses()
{
    for (auto it = processes_.begin(); it != processes_.end();) {
        // A zero timeout only polls: a process handle is signalled once the process has exited.
        // Erasing the entry gives up the handle and lets the ID be reused.
        if (WaitForSingleObject(it->second.Handle.get(), 0) == WAIT_OBJECT_0) {
            it = processes_.erase(it);
        } else {
            ++it;
        }
    }
    // If all 64 processes are still running, the whole cache is dropped; names are simply read
    // again when next needed.
    if (processes_.size() >= kKnownProcessLimit) {
        processes_.clear();
    }
}

std::wstring WinCapturePlatform::DosPathOf(const restore::DriverNotification& notification)
{
    return dosPathOf_(notification);
}

std::wstring WinCapturePlatform::UpperCase(std::wstring_view text)
{
    return kzwin::UpperCase(text);
}

std::wstring WinCapturePlatform::NewHoldName()
{
    GUID guid{};
    (void)CoCreateGuid(&guid);
    return restore::FormatHoldName(guid.Data1, guid.Data2, guid.Data3, guid.Data4);
}

void WinCapturePlatform::Reply(const restore::NotificationReply& reply, std::size_t length)
{
    reply_(reply, length);
}

std::int64_t WinCapturePlatform::Now()
{
    // Whole seconds, matching the expiry computed from it: a hold of 10 minutes adds 600.
    return static_cast<std::int64_t>(std::time(nullptr));
}

void WinCapturePlatform::Sleep(std::uint32_t ms)
{
    ::Sleep(ms);
}

void WinCapturePlatform::StartWorker(std::function<void(WorkerEnv&)> body)
{
    WorkerEnv& env = ProcessWorkerEnv(warn_);
    // The thread owns its body and refers only to the environment that is never destroyed. It does
    // not capture this object, so it may outlive it.
    std::thread([body = std::move(body), &env] { body(env); }).detach();
}

}  // namespace restore
