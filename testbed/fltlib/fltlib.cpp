// Stand-in for the Filter Manager user library (fltlib.dll), for tests and the demo only.
//
// The communication port is a loopback TCP connection to the driver simulator. Its port number
// comes from the environment variable KZ_DRIVESIM_PORT, or else from the registry value
// HKLM\Software\KZTestbed\DriveSim "Port" (services do not inherit a test's environment).
// When neither is set there is no driver: connecting fails with ERROR_FILE_NOT_FOUND.
//
// Calls that have no port to travel on (load, attach, unload, DOS names) are appended, one line
// each, to the file named by KZ_FLTLIB_LOG or the registry value "Log", when one is set.
//
// Frames on the connection: u32 kind, u32 payload length, payload (little-endian).
//   1 HELLO    library -> simulator  u32 process id, UTF-16 port name
//   2 WELCOME  simulator -> library  u32 HRESULT, UTF-16 "\Device\X=C:" lines (volume map)
//   3 COMMAND  library -> simulator  the bytes given to FilterSendMessage
//   4 NOTIFY   simulator -> library  a message: FILTER_MESSAGE_HEADER and body
//   5 REPLY    library -> simulator  the bytes given to FilterReplyMessage
// The port handle is the socket; closing it with CloseHandle ends a pending FilterGetMessage.
// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "win/NoCase.h"
#include "win/Registry.h"
#include "win/UniqueSocket.h"

namespace {

enum FrameKind : std::uint32_t { Hello = 1, Welcome = 2, Command = 3, Notify = 4, Reply = 5 };

constexpr std::uint32_t kMaxFrame = 1 << 20;

std::mutex g_sendLock;
std::mutex g_stateLock;
std::map<std::wstring, std::wstring> g_volumes;  // upper-cased NT volume name -> "C:"

std::wstring Setting(const wchar_t* variable, const wchar_t* registryValue)
{
    wchar_t buffer[1024];
    DWORD n = ::GetEnvironmentVariableW(variable, buffer, 1024);
    if (n > 0 && n < 1024) {
        return std::wstring(buffer, n);
    }
    kzwin::UniqueKey key;
    if (kzwin::OpenKeyForRead(HKEY_LOCAL_MACHINE, L"Software\\KZTestbed\\DriveSim", key) != ERROR_SUCCESS) {
        return {};
    }
    DWORD number = 0;
    if (kzwin::ReadDword(key.get(), registryValue, number) == ERROR_SUCCESS) {
        return std::to_wstring(number);
    }
    std::wstring text;
    DWORD type = REG_NONE;
    if (kzwin::ReadString(key.get(), registryValue, text, &type) == ERROR_SUCCESS && type == REG_SZ) {
        return text;
    }
    return {};
}

void LogCall(const std::wstring& line)
{
    std::wstring path = Setting(L"KZ_FLTLIB_LOG", L"Log");
    if (path.empty()) {
        return;
    }
    kzwin::UniqueFile file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return;
    }
    std::string text;
    for (wchar_t c : line) {
        text.push_back(c < 128 ? static_cast<char>(c) : '?');
    }
    text += "\r\n";
    DWORD written = 0;
    ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

bool SendAll(SOCKET s, const char* data, int length)
{
    while (length > 0) {
        int n = ::send(s, data, length, 0);
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= n;
    }
    return true;
}

bool RecvAll(SOCKET s, char* data, int length)
{
    while (length > 0) {
        int n = ::recv(s, data, length, 0);
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= n;
    }
    return true;
}

bool SendFrame(SOCKET s, std::uint32_t kind, const void* payload, std::uint32_t length)
{
    // The simulator refuses longer frames anyway.
    if (length > kMaxFrame) {
        return false;
    }
    std::vector<char> frame(8 + static_cast<std::size_t>(length));
    std::memcpy(frame.data(), &kind, 4);
    std::memcpy(frame.data() + 4, &length, 4);
    if (length > 0) {
        std::memcpy(frame.data() + 8, payload, length);
    }
    const std::lock_guard<std::mutex> held(g_sendLock);
    return SendAll(s, frame.data(), static_cast<int>(frame.size()));
}

bool RecvFrame(SOCKET s, std::uint32_t& kind, std::vector<char>& payload)
{
    std::uint32_t header[2];
    if (!RecvAll(s, reinterpret_cast<char*>(header), 8) || header[1] > kMaxFrame) {
        return false;
    }
    kind = header[0];
    payload.resize(header[1]);
    return header[1] == 0 || RecvAll(s, payload.data(), static_cast<int>(header[1]));
}

HRESULT LastSocketError()
{
    return HRESULT_FROM_WIN32(::WSAGetLastError());
}

void StoreVolumeMap(const wchar_t* text, std::size_t chars)
{
    std::wstring all(text, chars);
    const std::lock_guard<std::mutex> held(g_stateLock);
    g_volumes.clear();
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find(L'\n', start);
        if (end == std::wstring::npos) {
            end = all.size();
        }
        std::wstring line = all.substr(start, end - start);
        std::size_t eq = line.find(L'=');
        if (eq != std::wstring::npos) {
            g_volumes[kzwin::UpperCase(line.substr(0, eq))] = line.substr(eq + 1);
        }
        start = end + 1;
    }
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT WINAPI FilterLoad(LPCWSTR filterName)
{
    LogCall(std::wstring(L"FilterLoad ") + (filterName ? filterName : L""));
    return S_OK;
}

__declspec(dllexport) HRESULT WINAPI FilterUnload(LPCWSTR filterName)
{
    LogCall(std::wstring(L"FilterUnload ") + (filterName ? filterName : L""));
    return S_OK;
}

__declspec(dllexport) HRESULT WINAPI
    FilterAttach(LPCWSTR filterName, LPCWSTR volumeName, LPCWSTR instanceName,
                 DWORD createdInstanceNameLength, LPWSTR createdInstanceName)
{
    LogCall(std::wstring(L"FilterAttach ") + (filterName ? filterName : L"") + L" " +
            (volumeName ? volumeName : L""));
    return S_OK;
}

__declspec(dllexport) HRESULT WINAPI
    FilterConnectCommunicationPort(LPCWSTR portName, DWORD options, LPCVOID context, WORD contextSize,
                                   LPSECURITY_ATTRIBUTES security, HANDLE* port)
{
    if (port == nullptr || portName == nullptr) {
        return E_INVALIDARG;
    }
    *port = INVALID_HANDLE_VALUE;
    std::wstring portText = Setting(L"KZ_DRIVESIM_PORT", L"Port");
    unsigned long tcpPort = portText.empty() ? 0 : std::wcstoul(portText.c_str(), nullptr, 10);
    if (tcpPort == 0 || tcpPort > 65535) {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        return E_FAIL;
    }
    kzwin::UniqueSocket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!s) {
        return LastSocketError();
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(tcpPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        HRESULT hr = LastSocketError();
        // Nothing listening is what a missing driver looks like.
        return hr == HRESULT_FROM_WIN32(WSAECONNREFUSED) ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : hr;
    }
    std::size_t nameChars = ::lstrlenW(portName);
    std::vector<char> hello(4 + nameChars * 2);
    DWORD pid = ::GetCurrentProcessId();
    std::memcpy(hello.data(), &pid, 4);
    std::memcpy(hello.data() + 4, portName, nameChars * 2);
    std::uint32_t kind = 0;
    std::vector<char> welcome;
    if (!SendFrame(s.get(), Hello, hello.data(), static_cast<std::uint32_t>(hello.size())) ||
        !RecvFrame(s.get(), kind, welcome) || kind != Welcome || welcome.size() < 4) {
        return HRESULT_FROM_WIN32(ERROR_CONNECTION_ABORTED);
    }
    HRESULT status;
    std::memcpy(&status, welcome.data(), 4);
    if (FAILED(status)) {
        return status;
    }
    StoreVolumeMap(reinterpret_cast<const wchar_t*>(welcome.data() + 4), (welcome.size() - 4) / 2);
    *port = reinterpret_cast<HANDLE>(s.release());
    return S_OK;
}

__declspec(dllexport) HRESULT WINAPI
    FilterSendMessage(HANDLE port, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD bytesReturned)
{
    if (bytesReturned != nullptr) {
        *bytesReturned = 0;
    }
    SOCKET s = reinterpret_cast<SOCKET>(port);
    if (!SendFrame(s, Command, in, in != nullptr ? inSize : 0)) {
        return LastSocketError();
    }
    return S_OK;
}

__declspec(dllexport) HRESULT WINAPI
    FilterGetMessage(HANDLE port, void* buffer, DWORD size, LPOVERLAPPED overlapped)
{
    if (overlapped != nullptr) {
        return E_NOTIMPL;
    }
    SOCKET s = reinterpret_cast<SOCKET>(port);
    for (;;) {
        // Polls, so that closing the port handle from another thread ends the wait.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval timeout{0, 200 * 1000};
        int ready = ::select(0, &readable, nullptr, nullptr, &timeout);
        if (ready == SOCKET_ERROR) {
            return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
        }
        if (ready == 0) {
            continue;
        }
        std::uint32_t kind = 0;
        std::vector<char> payload;
        if (!RecvFrame(s, kind, payload)) {
            return HRESULT_FROM_WIN32(ERROR_CONNECTION_ABORTED);
        }
        if (kind != Notify) {
            continue;
        }
        std::size_t n = payload.size() < size ? payload.size() : size;
        std::memcpy(buffer, payload.data(), n);
        return payload.size() <= size ? S_OK : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
}

__declspec(dllexport) HRESULT WINAPI FilterReplyMessage(HANDLE port, void* buffer, DWORD size)
{
    SOCKET s = reinterpret_cast<SOCKET>(port);
    if (!SendFrame(s, Reply, buffer, buffer != nullptr ? size : 0)) {
        return LastSocketError();
    }
    return S_OK;
}

__declspec(dllexport) HRESULT WINAPI FilterGetDosName(LPCWSTR volumeName, LPWSTR dosName, DWORD dosNameChars)
{
    if (volumeName == nullptr || dosName == nullptr || dosNameChars < 3) {
        return E_INVALIDARG;
    }
    std::wstring found;
    {
        const std::lock_guard<std::mutex> held(g_stateLock);
        auto it = g_volumes.find(kzwin::UpperCase(volumeName));
        if (it != g_volumes.end()) {
            found = it->second;
        }
    }
    if (found.empty()) {
        // Not in the simulator's map: ask the system which drive letter names this device.
        for (wchar_t letter = L'A'; letter <= L'Z' && found.empty(); ++letter) {
            const wchar_t drive[] = {letter, L':', L'\0'};
            wchar_t target[1024];
            if (::QueryDosDeviceW(drive, target, 1024) != 0 && kzwin::EqualsNoCase(target, volumeName)) {
                found = drive;
            }
        }
    }
    LogCall(std::wstring(L"FilterGetDosName ") + volumeName + L" " + (found.empty() ? L"-" : found));
    if (found.empty()) {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    if (found.size() + 1 > dosNameChars) {
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(dosName, found.c_str(), (found.size() + 1) * sizeof(wchar_t));
    return S_OK;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}

}  // extern "C"
