#include "DriverChannel.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "win/Locks.h"

namespace restore {

namespace {

std::wstring Code(unsigned long value, bool hex)
{
    wchar_t text[16];
    swprintf(text, 16, hex ? L"0x%08lX" : L"%lu", value);
    return text;
}

void EnableDriverPrivileges(HANDLE token)
{
    static const wchar_t* const kPrivileges[] = {L"SeLoadDriverPrivilege", L"SeManageVolumePrivilege",
                                                 L"SeRestorePrivilege"};
    constexpr DWORD kCount = sizeof kPrivileges / sizeof kPrivileges[0];
    std::vector<std::uint8_t> buffer(sizeof(TOKEN_PRIVILEGES) + (kCount - 1) * sizeof(LUID_AND_ATTRIBUTES));
    auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data());
    privileges->PrivilegeCount = kCount;
    for (DWORD i = 0; i < kCount; ++i) {
        ::LookupPrivilegeValueW(nullptr, kPrivileges[i], &privileges->Privileges[i].Luid);
        privileges->Privileges[i].Attributes = SE_PRIVILEGE_ENABLED;
    }
    // Not examined: a privilege the account lacks only makes the filter load fail, which is logged.
    ::AdjustTokenPrivileges(token, FALSE, privileges, 0, nullptr, nullptr);
}

}  // namespace

DriverChannel::DriverChannel(LogFn log) : log_(std::move(log)) {}

HRESULT DriverChannel::Connect()
{
    // Load, attach and the privileges are allowed to fail (the filter may be loaded and attached
    // already); their codes are logged, and only the port decides whether the channel exists.
    if (const DWORD error = filter_.Load(); error != ERROR_SUCCESS) {
        log_(L"fltlib.dll could not be loaded (error " + Code(error, false) + L")");
    }

    kzwin::UniqueHandle token;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put())) {
        EnableDriverPrivileges(token.get());
        token.reset();
        if (const HRESULT load = filter_.FilterLoad(kFilterName); FAILED(load)) {
            log_(L"FilterLoad failed (" + Code(static_cast<unsigned long>(load), true) + L")");
        }
    } else {
        log_(L"The process token could not be opened (error " + Code(::GetLastError(), false) + L")");
    }

    for (wchar_t letter = L'C'; letter <= L'Z'; ++letter) {
        const wchar_t volume[] = {letter, L':', L'\\', L'\0'};
        // Volumes that do not exist fail here on every start: not worth a line each.
        (void)filter_.FilterAttach(kFilterName, volume);
    }

    HANDLE port = nullptr;
    const HRESULT hr = filter_.FilterConnectCommunicationPort(kDriverPortName, &port);
    if (FAILED(hr)) {
        return hr;  // the start reports it and ends with this code
    }
    {
        auto held = kzwin::LockExclusive(portLock_);
        port_.reset(port);
    }
    SendCommand(DriverCommandCode::RegisterService, ::GetCurrentProcessId());
    return S_OK;
}

void DriverChannel::Disconnect()
{
    auto held = kzwin::LockExclusive(portLock_);
    if (port_) {
        DriverCommand command = MakeDriverCommand(DriverCommandCode::CaptureSwitch, 0);
        (void)filter_.FilterSendMessage(port_.get(), &command, sizeof command);  // best effort
        port_.reset();
    }
}

void DriverChannel::UnloadFilter()
{
    (void)filter_.FilterUnload(kFilterName);  // best effort: the process is ending
}

void DriverChannel::SendCommand(DriverCommandCode code, std::uint32_t value)
{
    DriverCommand command = MakeDriverCommand(code, value);
    auto held = kzwin::LockShared(portLock_);
    if (port_) {
        (void)filter_.FilterSendMessage(port_.get(), &command, sizeof command);  // best effort
    }
}

void DriverChannel::Reply(const NotificationReply& reply, std::size_t length)
{
    std::vector<std::uint8_t> bytes(std::max(length, sizeof reply));
    std::memcpy(bytes.data(), &reply, sizeof reply);
    auto held = kzwin::LockShared(portLock_);
    if (port_) {
        // best effort: a driver that misses the reply applies its own default
        (void)filter_.FilterReplyMessage(port_.get(), bytes.data(), static_cast<DWORD>(length));
    }
}

std::wstring DriverChannel::DosPathOf(const DriverNotification& notification) const
{
    std::vector<wchar_t> dosName(2048, L'\0');
    HRESULT hr = filter_.FilterGetDosName(notification.VolumeName.c_str(), dosName.data(), 2048);
    dosName.back() = L'\0';
    if (FAILED(hr) || dosName[0] == L'\0') {
        return {};  // a volume without a drive letter has no drive-letter path
    }
    return JoinDosPath(dosName.data(), notification.Path);
}

void DriverChannel::ReceiveLoop(HANDLE stopEvent,
                                const std::function<void(const std::uint8_t*, std::size_t)>& route)
{
    std::vector<std::uint8_t> buffer(kNotificationBufferSize);
    while (::WaitForSingleObject(stopEvent, 0) != WAIT_OBJECT_0) {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
        HANDLE port;
        {
            auto held = kzwin::LockShared(portLock_);
            port = port_.get();
        }
        // Stale bytes of a longer earlier message must never complete a shorter one.
        std::fill(buffer.begin(), buffer.end(), 0);
        HRESULT hr = filter_.FilterGetMessage(port, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (FAILED(hr)) {
            // A broken port fails at once; do not spin while waiting for the stop.
            ::WaitForSingleObject(stopEvent, 100);
            continue;
        }
        route(buffer.data(), buffer.size());
    }
}

}  // namespace restore
