#include "CaptureWin.h"

#include "StoreWin.h"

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

class ProcessHandle {
public:
    explicit ProcessHandle(HANDLE handle) : handle_(handle) {}
    ~ProcessHandle()
    {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
    }
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

WorkerEnv& ProcessWorkerEnv()
{
    // Deliberately never destroyed: detached workers may still run while the process ends.
    static WinStoreFileOps* files = new WinStoreFileOps();
    static WorkerEnv* env = new WorkerEnv{*files, [](std::uint32_t ms) { ::Sleep(ms); }};
    return *env;
}

}  // namespace

WinCapturePlatform::WinCapturePlatform(DosPathFn dosPathOf, ReplyFn reply)
    : dosPathOf_(std::move(dosPathOf)), reply_(std::move(reply))
{
}

std::wstring WinCapturePlatform::ImageNameOf(std::uint32_t processId)
{
    ProcessHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId));
    if (process.get() == nullptr) {
        return {};
    }
    std::vector<wchar_t> buffer(kImageNameChars, L'\0');
    DWORD length = GetProcessImageFileNameW(process.get(), buffer.data(), kImageNameChars);
    return std::wstring(buffer.data(), length);
}

std::wstring WinCapturePlatform::DosPathOf(const kzrestore::DriverNotification& notification)
{
    return dosPathOf_(notification);
}

std::wstring WinCapturePlatform::UpperCase(std::wstring_view text)
{
    std::wstring upper(text);
    if (!upper.empty()) {
        CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    }
    return upper;
}

std::wstring WinCapturePlatform::NewHoldName()
{
    GUID guid{};
    (void)CoCreateGuid(&guid);
    return kzrestore::FormatHoldName(guid.Data1, guid.Data2, guid.Data3, guid.Data4);
}

void WinCapturePlatform::Reply(const kzrestore::NotificationReply& reply, std::size_t length)
{
    reply_(reply, length);
}

std::int64_t WinCapturePlatform::Now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

void WinCapturePlatform::Sleep(std::uint32_t ms)
{
    ::Sleep(ms);
}

void WinCapturePlatform::StartWorker(std::function<void(WorkerEnv&)> body)
{
    std::thread([body = std::move(body)] { body(ProcessWorkerEnv()); }).detach();
}

}  // namespace restore
