#include "ServerConnection.h"

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "AgentBuildConfig.h"
#include "AgentContext.h"
#include "AnsiCodePage.h"
#include "Basekit.h"
#include "Connection.h"
#include "ConnectionRules.h"
#include "Packet.h"
#include "PacketDispatcher.h"
#include "PacketType.h"
#include "win/UniqueSocket.h"

namespace agent {

KZ_AGENT_OBJECT(kSlotChannel) TlsChannel g_Channel;

namespace {

constexpr wchar_t kWindowClassName[] = L"HalvexAsyncSocketWindowClass";
constexpr wchar_t kConfigFile[] = L".\\Network.ini";
constexpr long kSocketEvents = FD_READ | FD_CONNECT | FD_CLOSE;

// The process clock of the periodic work: milliseconds since the program started. It wraps
// modulo 2^32 instead of stopping when it passes 2^31 ms, so differences stay right.
const DWORD g_processStartTick = GetTickCount();
std::int32_t ProcessClockMs()
{
    return static_cast<std::int32_t>(GetTickCount() - g_processStartTick);
}

// Connection state of this file, all under ConnectionLock.
std::wstring g_connectHost;          // host of the attempt under way: the certificate must name it
bool g_reconnectPending = false;     // a ReconnectThread is waiting
bool g_discardingPacket = false;     // an oversized packet is being skipped
kzwin::UniqueSocket g_serverSocket;  // the socket of the current attempt or session

AgentContext& Ctx()
{
    return g_AgentContext;
}

void PrintError(const char* text)
{
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void CloseServerSocket()
{
    g_serverSocket.reset();
}

std::string FirstIpv4(const std::string& host, sockaddr_in* address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
    sockaddr_in in = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    freeaddrinfo(found);
    if (address) *address = in;
    char text[INET_ADDRSTRLEN] = {};
    InetNtopA(AF_INET, &in.sin_addr, text, sizeof text);
    return text;
}

// Longest "ServerAddress" value read; anything near it is far beyond a valid name already.
constexpr DWORD kServerAddressReadChars = 1024;

// The host of this attempt: "ServerAddress" of ".\Network.ini" when the file exists (read whole),
// else what an earlier attempt read, else the build's default. `cut` tells that the value did not
// fit the read buffer (and is therefore no valid name).
std::wstring ChooseHost(bool& cut)
{
    cut = false;
    if (GetFileAttributesW(kConfigFile) != INVALID_FILE_ATTRIBUTES) {
        std::wstring value(kServerAddressReadChars, L'\0');
        const DWORD n = GetPrivateProfileStringW(L"CONFIG", L"ServerAddress", kDefaultServerHost, &value[0],
                                                 kServerAddressReadChars, kConfigFile);
        cut = n >= kServerAddressReadChars - 1;
        value.resize(n);
        Ctx().ServerAddress = value;
    }
    return Ctx().ServerAddress.empty() ? std::wstring(kDefaultServerHost) : Ctx().ServerAddress;
}

// A configured name that is neither a DNS host name nor an IP address literal is never resolved
// or connected to: a name the resolver reads differently from the certificate check (or a cut
// one) would reach a host other than the one checked.
void RefuseServerAddress(const std::wstring& host, bool cut)
{
    const std::wstring text =
        L"Server address is not a host name of at most 253 characters or an IP address: \"" + host +
        (cut ? L"..." : L"") + L"\"\n";
    EventLogger::WriteWarningLogEvent(text.c_str());
    PrintError(AnsiFromWide(text).c_str());
}

// Socket address of this attempt: an address literal as it is, a DNS name by the resolver (its
// first IPv4 address). Zero length when the name does not resolve.
int ServerSocketAddress(const std::wstring& host, const ServerName& form, sockaddr_storage& address)
{
    address = sockaddr_storage{};
    if (form.kind == ServerNameKind::kIpv4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, form.address, 4);
        in->sin_port = htons(kServerPort);
        return sizeof(sockaddr_in);
    }
    if (form.kind == ServerNameKind::kIpv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, form.address, 16);
        in6->sin6_port = htons(kServerPort);
        return sizeof(sockaddr_in6);
    }
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    if (FirstIpv4(AnsiFromWide(host), in).empty()) return 0;
    in->sin_port = htons(kServerPort);
    return sizeof(sockaddr_in);
}

bool OnCreate(HWND window)
{
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        EventLogger::WriteErrorLogEvent(L"Failed to initialize the WinSock");
        return false;
    }
    {
        CScopedLock lock(Ctx().ConnectionLock);
        Ctx().SocketWindow = window;
        Ctx().LocalIpAddress = WideFromAnsi(FirstIpv4(AnsiFromWide(Ctx().ComputerName), nullptr));
    }
    Connect(window);
    return true;
}

// Protocol and cipher suite of the new session, once per connection.
void LogTlsSession()
{
    const std::string text = std::string("TLS session: ") + g_Channel.SessionDescription() + "\n";
    EventLogger::WriteInfoLogEvent(WideFromAnsi(text).c_str());
    PrintError(text.c_str());
}

void OnConnectEvent()
{
    CScopedLock lock(Ctx().ConnectionLock);
    SOCKET connected = g_serverSocket.get();  // the channel takes the socket by reference
    if (g_Channel.SslConnect(connected, g_connectHost.c_str())) {
        // Bytes of an earlier session can never belong to a packet of this one.
        Ctx().ReceiveBuffer.clear();
        g_discardingPacket = false;
        LogTlsSession();
        Packet hello;
        hello.SetInt64(L"PacketType", ToValue(PacketType::ACK));
        hello.SetString(L"MachineName", Ctx().MachineName);
        hello.SetString(L"IpAddress", Ctx().LocalIpAddress);
        (void)SendPacket(hello);  // best effort
        Ctx().Connecting = false;
        Ctx().Connected = true;
        return;
    }
    Ctx().Connecting = false;
    Ctx().Connected = false;
    PrintError("Socket connected to host but the SSL handshake failed!\n");
    std::fprintf(stderr, "TLS: %s\n", g_Channel.LastError());
    CloseServerSocket();
    ScheduleReconnect();
}

// Every receive that leaves data behind makes the socket post another read event, so reading a
// large packet queues dozens of them, and with one message per pass a close event behind them
// would wait a second for each. After a read has drained the socket, the queued read events of
// this socket are folded into one (which a read that finds nothing answers cheaply).
void CoalesceQueuedReadEvents(HWND window, SOCKET socket)
{
    std::vector<MSG> others;
    bool read = false;
    MSG m;
    while (PeekMessageW(&m, window, kSocketEventMessage, kSocketEventMessage, PM_REMOVE)) {
        if (static_cast<SOCKET>(m.wParam) == socket && WSAGETSELECTEVENT(m.lParam) == FD_READ)
            read = true;
        else
            others.push_back(m);
    }
    if (read) PostMessageW(window, kSocketEventMessage, socket, WSAMAKESELECTREPLY(FD_READ, 0));
    for (const MSG& o : others) PostMessageW(window, o.message, o.wParam, o.lParam);
}

void OnReadEvent()
{
    CScopedLock lock(Ctx().ConnectionLock);
    ReceiveState state{Ctx().ReceiveBuffer, g_discardingPacket};
    DropStalePacket(state, Ctx().LastReadTime, static_cast<std::int64_t>(std::time(nullptr)));
    char byte = 0;
    while (g_Channel.SslRead(&byte, 1) == 1) {
        switch (AppendReceivedByte(state, static_cast<unsigned char>(byte))) {
            case FrameResult::kComplete: {
                std::wstring text;
                text.swap(Ctx().ReceiveBuffer);
                const Packet packet = Packet::Parse(text);
                const std::int64_t type = packet.GetInt64(L"PacketType");
                std::fprintf(stderr, "Received[ PacketType: %s ] ( %d Bytes )\n", PacketTypeName(type),
                             static_cast<int>(text.size()));
                std::fprintf(stderr, "PacketData[ %s ]\n", AnsiFromWide(packet.ToText()).c_str());
                std::fflush(stderr);
                Dispatch(type, packet);
                break;
            }
            case FrameResult::kOverflow:
                EventLogger::WriteWarningLogEvent(L"Received packet is too large; it is dropped\n");
                PrintError("Received packet is too large; it is dropped\n");
                break;
            default:
                break;
        }
    }
    CoalesceQueuedReadEvents(Ctx().SocketWindow, g_serverSocket.get());
}

void OnCloseEvent()
{
    CScopedLock lock(Ctx().ConnectionLock);
    CloseServerSocket();
    if (Ctx().ShutdownRequested) return;
    Ctx().Connected = false;
    Ctx().Connecting = false;
    PrintError("Connection lost!\n");
    lock.Unlock();
    ScheduleReconnect();
}

}  // namespace

LRESULT CALLBACK SocketWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
        case WM_CREATE:
            return OnCreate(window) ? 0 : -1;
        case kSocketEventMessage: {
            {
                // Events of a socket closed since they were posted must not touch the current one.
                CScopedLock lock(Ctx().ConnectionLock);
                if (static_cast<SOCKET>(wParam) != g_serverSocket.get()) return 0;
            }
            switch (WSAGETSELECTEVENT(lParam)) {
                case FD_CONNECT:
                    OnConnectEvent();
                    break;
                case FD_READ:
                    OnReadEvent();
                    break;
                case FD_CLOSE:
                    OnCloseEvent();
                    break;
                default:
                    break;
            }
            return 0;
        }
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

bool Connect(HWND window)
{
    CScopedLock lock(Ctx().ConnectionLock);
    if (Ctx().Connecting) return false;
    Ctx().Connecting = true;
    bool cut = false;
    const std::wstring host = ChooseHost(cut);
    lock.Unlock();

    const ServerName form = TlsChannel::ClassifyServerName(host.c_str());
    if (cut || form.kind == ServerNameKind::kInvalid) {
        RefuseServerAddress(host, cut);
        lock.Lock();
        Ctx().Connecting = false;
        lock.Unlock();
        ScheduleReconnect();
        return false;
    }

    const SOCKET s =
        socket(form.kind == ServerNameKind::kIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    lock.Lock();
    g_serverSocket.reset(s);
    if (s == INVALID_SOCKET) {
        EventLogger::WriteWarningLogEvent(L"Failed to create a socket");
        Ctx().Connecting = false;
        lock.Unlock();
        ScheduleReconnect();
        return false;
    }
    lock.Unlock();

    tcp_keepalive keepAlive{1, 2147483647u, 1};
    DWORD returned = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepAlive, sizeof keepAlive, nullptr, 0, &returned, nullptr, nullptr);

    sockaddr_storage address{};
    const int addressLength = ServerSocketAddress(host, form, address);
    std::fprintf(stderr, "Connecting to server at: %s\n", AnsiFromWide(host).c_str());
    std::fflush(stderr);

    lock.Lock();
    if (addressLength == 0) {
        PrintError("Could not resolve host name, Internet connected?\n");
        Ctx().Connecting = false;
        Ctx().Connected = false;
        CloseServerSocket();
        lock.Unlock();
        ScheduleReconnect();
        return false;
    }
    g_connectHost = host;
    if (WSAAsyncSelect(s, window, kSocketEventMessage, kSocketEvents) != 0) {
        EventLogger::WriteWarningLogEvent(L"Failed to initialize asyncronis socket select");
        Ctx().Connecting = false;
        CloseServerSocket();
        lock.Unlock();
        ScheduleReconnect();
        return false;
    }
    lock.Unlock();

    if (connect(s, reinterpret_cast<const sockaddr*>(&address), addressLength) == 0) return true;
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
        lock.Lock();
        Ctx().Connecting = false;
        if (g_serverSocket.get() == s) CloseServerSocket();
        lock.Unlock();
    }
    ScheduleReconnect();
    return false;
}

void ScheduleReconnect()
{
    CScopedLock lock(Ctx().ConnectionLock);
    // One waiting thread is enough: every failure path schedules one, and letting each add its
    // own would multiply the waiting threads and the connect attempts while the server is away.
    if (g_reconnectPending) return;
    kzwin::UniqueHandle thread(CreateThread(nullptr, 0, &ReconnectThread, nullptr, 0, nullptr));
    if (!thread) {
        EventLogger::WriteErrorLogEvent(L"Failed to create connection thread!");
        return;
    }
    g_reconnectPending = true;
}

DWORD WINAPI ReconnectThread(LPVOID)
{
    Sleep(ReconnectDelayMs(static_cast<std::uint32_t>(std::time(nullptr))));
    CScopedLock lock(Ctx().ConnectionLock);
    g_reconnectPending = false;
    if (Ctx().Connected || Ctx().Connecting || Ctx().ShutdownRequested) return 0;
    HWND window = Ctx().SocketWindow;
    lock.Unlock();
    EventLogger::WriteInfoLogEvent(L"Reconnecting to server...\n");
    Connect(window);
    return 0;
}

void DropConnection()
{
    CScopedLock lock(Ctx().ConnectionLock);
    Ctx().Connected = false;
    Ctx().Connecting = false;
    CloseServerSocket();
    lock.Unlock();
    ScheduleReconnect();
}

int SendPacket(const Packet& packet)
{
    return SendPacketText(packet.ToText());
}

int SendPacketText(const std::wstring& text)
{
    const std::string bytes = AnsiFromWide(text);
    CScopedLock lock(Ctx().ConnectionLock);
    return g_Channel.SslWrite(bytes.data(), static_cast<int>(bytes.size()));
}

DWORD WINAPI ConnectionThread(LPVOID)
{
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &SocketWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kWindowClassName;
    // A second run of the agent in the same process finds the class already registered.
    if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        kzwin::UniqueLocalMemory text;
        FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, GetLastError(), 0, reinterpret_cast<wchar_t*>(text.put()), 0, nullptr);
        MessageBoxW(nullptr, text ? static_cast<const wchar_t*>(text.get()) : L"", L"DEBUG", MB_OK);
    }
    // Message-only: it needs no desktop, which a service or a headless session does not have.
    HWND window =
        CreateWindowExW(0, kWindowClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    if (!window) {
        EventLogger::WriteErrorLogEvent(L"Window creation failed!");
        return 1;
    }
    {
        CScopedLock lock(Ctx().ConnectionLock);
        Ctx().SocketWindow = window;
    }
    ShowWindow(window, SW_HIDE);

    InetUtils::PublicIp(Ctx().PublicIp, static_cast<int>(sizeof Ctx().PublicIp));
    Ctx().PublicIp[sizeof Ctx().PublicIp - 1] = '\0';
    std::fprintf(stderr, "Public IP: %s\n", Ctx().PublicIp);
    std::fflush(stderr);

    bool firstReport = true;  // cleared by the first report this thread sends
    bool periodicRan = false;
    std::int32_t periodicStart = 0;  // process clock when the periodic work last started
    for (;;) {
        CScopedLock lock(Ctx().ConnectionLock);
        if (Ctx().ShutdownRequested) break;
        MSG message;
        const bool tookMessage = PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE;
        if (tookMessage) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        const std::int32_t now = ProcessClockMs();
        if (!periodicRan || MsUntilPeriodicWork(periodicStart, now) == 0) {
            periodicStart = now;
            periodicRan = true;
            RunPeriodicWork(now, firstReport);
        }
        lock.Unlock();
        // A pass starts as soon as a message is waiting, else when the periodic work is due. After
        // a pass that took a message, more may already be queued: those end the wait at once. After
        // one that found none, only a new message does, so anything the queue reports but a peek
        // does not take cannot make the loop spin.
        const DWORD wait = MsUntilPeriodicWork(periodicStart, ProcessClockMs());
        if (wait > 0)
            MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, tookMessage ? MWMO_INPUTAVAILABLE : 0);
    }
    return 0;
}

}  // namespace agent
