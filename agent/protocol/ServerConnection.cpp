#include "ServerConnection.h"

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "AnsiCodePage.h"
#include "Basekit.h"
#include "ConnectionRules.h"
#include "Packet.h"
#include "PacketDispatcher.h"
#include "PacketType.h"
#include "ServerAddress.h"
#include "win/ErrorText.h"

namespace agent {

namespace {

constexpr wchar_t kWindowClassName[] = L"HalvexAsyncSocketWindowClass";
// FD_WRITE is not requested: sends go straight to the TLS channel and are not driven by window
// events.
constexpr long kSocketEvents = FD_READ | FD_CONNECT | FD_CLOSE;

void PrintError(const char* text)
{
    std::fputs(text, stderr);
    std::fflush(stderr);
}

}  // namespace

// The shared references and the two name pointers are kept, not copied, so what they refer to must
// outlive this object.
ServerConnection::ServerConnection(Shared shared)
    : lock_(shared.lock),
      machineName_(shared.machineName),
      computerName_(shared.computerName),
      localIpAddress_(shared.localIpAddress),
      receiveBuffer_(shared.receiveBuffer),
      dispatcher_(shared.dispatcher),
      address_(std::make_unique<ServerAddress>())
{
}

// Defined here because the header only forward-declares ServerAddress, and unique_ptr needs the
// complete type to delete it.
ServerConnection::~ServerConnection() = default;

bool ServerConnection::IsConnected()
{
    CScopedLock lock(lock_);
    return connected_;
}

void ServerConnection::RequestShutdown()
{
    CScopedLock lock(lock_);
    shutdownRequested_ = true;
}

bool ServerConnection::ShutdownRequested()
{
    CScopedLock lock(lock_);
    return shutdownRequested_;
}

void ServerConnection::SetLastReadTime(std::int64_t seconds)
{
    CScopedLock lock(lock_);
    lastReadTime_ = seconds;
}

void ServerConnection::FetchPublicIp()
{
    InetUtils::PublicIp(publicIp_, static_cast<int>(sizeof publicIp_));
    // Forces a terminator into the last of the 32 bytes, so the print below stops after at most 31
    // characters whatever the lookup left in the buffer.
    publicIp_[sizeof publicIp_ - 1] = '\0';
    std::fprintf(stderr, "Public IP: %s\n", publicIp_);
    std::fflush(stderr);
}

HWND ServerConnection::CreateSocketWindow()
{
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &ServerConnection::SocketWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kWindowClassName;
    // A second run of the agent in the same process finds the class already registered.
    if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        MessageBoxW(nullptr, kzwin::SystemErrorText(GetLastError()).c_str(), L"DEBUG", MB_OK);
    }
    // Message-only: it needs no desktop, which a service or a headless session does not have. The
    // window finds this connection through its creation parameter.
    HWND window =
        CreateWindowExW(0, kWindowClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
    // Also null when OnCreate failed: its false becomes -1 for WM_CREATE, which makes Windows
    // destroy the window and CreateWindowExW return null.
    if (!window) {
        EventLogger::WriteErrorLogEvent(L"Window creation failed!");
        return nullptr;
    }
    {
        CScopedLock lock(lock_);
        window_ = window;
    }
    ShowWindow(window, SW_HIDE);
    return window;
}

bool ServerConnection::OnCreate(HWND window)
{
    WSADATA wsa;
    // Must come before the address lookup and the first socket call, which both need WinSock
    // running.
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        EventLogger::WriteErrorLogEvent(L"Failed to initialize the WinSock");
        return false;
    }
    {
        CScopedLock lock(lock_);
        // CreateWindowExW has not returned yet at this point, so the window is stored here as
        // well: a reconnect scheduled by the Connect below reads window_.
        window_ = window;
        localIpAddress_ = WideFromAnsi(FirstIpv4(AnsiFromWide(computerName_), nullptr));
    }
    Connect(window);
    return true;
}

void ServerConnection::UseClientCertificate(PCCERT_CONTEXT certificate)
{
    CScopedLock lock(lock_);
    channel_.SetClientCertificate(certificate);
}

// Protocol and cipher suite of the new session, once per connection; and when the identity's
// certificate could not be offered, why (the server sees an agent without a key).
void ServerConnection::LogTlsSession()
{
    const std::string text = std::string("TLS session: ") + channel_.SessionDescription() + "\n";
    EventLogger::WriteInfoLogEvent(WideFromAnsi(text).c_str());
    PrintError(text.c_str());
    if (*channel_.ClientCertificateError()) {
        const std::string warning = std::string("TLS session without the agent's certificate: ") +
                                    channel_.ClientCertificateError() + "\n";
        EventLogger::WriteWarningLogEvent(WideFromAnsi(warning).c_str());
        PrintError(warning.c_str());
    }
}

// Runs the handshake on the freshly connected socket with the lock held throughout, so no other
// thread can send before the hello packet. SendPacket takes the same lock again, which works
// because it is recursive. connected_ is set only after the hello has gone out.
void ServerConnection::OnConnectEvent()
{
    CScopedLock lock(lock_);
    SOCKET connected = socket_.get();  // the channel takes the socket by reference
    if (channel_.SslConnect(connected, connectHost_.c_str())) {
        // Bytes of an earlier session can never belong to a packet of this one.
        receiveBuffer_.clear();
        discardingPacket_ = false;
        LogTlsSession();
        Packet hello;
        hello.SetInt64(L"PacketType", ToValue(PacketType::ACK));
        hello.SetString(L"MachineName", machineName_);
        hello.SetString(L"IpAddress", localIpAddress_);
        (void)SendPacket(hello);  // best effort
        connecting_ = false;
        connected_ = true;
        return;
    }
    // Cleared before the reconnect is scheduled, because a waiting ReconnectThread gives up when
    // it finds either flag set.
    connecting_ = false;
    connected_ = false;
    PrintError("Socket connected to host but the SSL handshake failed!\n");
    std::fprintf(stderr, "TLS: %s\n", channel_.LastError());
    socket_.reset();
    ScheduleReconnect();
}

// Every receive that leaves data behind makes the socket post another read event, so reading a
// large packet queues dozens of them, and with one message per pass a close event behind them
// would wait a second for each. After a read has drained the socket, the queued read events of
// this socket are folded into one (which a read that finds nothing answers cheaply).
void ServerConnection::CoalesceQueuedReadEvents(HWND window, SOCKET socket)
{
    // Messages that are not reads of this socket are kept in their order and posted back behind
    // the single read. A queue of read, read, read, close becomes read, close, so data is still
    // read before the close is handled.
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

// Reads until the channel has no more bytes, one byte at a time, so that a packet's end is seen
// exactly where it occurs. If `{"a":1}{"b"` arrives, the first seven characters are dispatched and
// the last four wait in receiveBuffer_ for the next event.
void ServerConnection::OnReadEvent()
{
    CScopedLock lock(lock_);
    // Holds references to the members, so a half-read packet or a skip in progress carries over to
    // the next read event.
    ReceiveState state{receiveBuffer_, discardingPacket_};
    // Must precede the loop: otherwise new bytes would be appended to a partial packet that is
    // already too old.
    DropStalePacket(state, lastReadTime_, static_cast<std::int64_t>(std::time(nullptr)));
    char byte = 0;
    while (channel_.SslRead(&byte, 1) == 1) {
        switch (AppendReceivedByte(state, static_cast<unsigned char>(byte))) {
            case FrameResult::kComplete: {
                std::wstring text;
                // Swapping empties the shared buffer before the handler runs, so the next byte
                // starts a new packet.
                text.swap(receiveBuffer_);
                const Packet packet = Packet::Parse(text);
                const std::int64_t type = packet.GetInt64(L"PacketType");
                std::fprintf(stderr, "Received[ PacketType: %s ] ( %d Bytes )\n", PacketTypeName(type),
                             static_cast<int>(text.size()));
                std::fprintf(stderr, "PacketData[ %s ]\n", AnsiFromWide(packet.ToText()).c_str());
                std::fflush(stderr);
                // The handler runs with the lock held. It can send replies from this thread, but
                // other senders wait until it returns.
                dispatcher_.Dispatch(type, packet);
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
    CoalesceQueuedReadEvents(window_, socket_.get());
}

void ServerConnection::OnCloseEvent()
{
    CScopedLock lock(lock_);
    socket_.reset();
    // A close during shutdown ends here, without a reconnect.
    if (shutdownRequested_) return;
    connected_ = false;
    connecting_ = false;
    PrintError("Connection lost!\n");
    lock.Unlock();
    ScheduleReconnect();
}

void ServerConnection::OnSocketEvent(WPARAM socket, LPARAM event)
{
    {
        // Events of a socket closed since they were posted must not touch the current one.
        CScopedLock lock(lock_);
        // The lock is released again before the handlers below, each of which takes it for itself.
        if (static_cast<SOCKET>(socket) != socket_.get()) return;
    }
    switch (WSAGETSELECTEVENT(event)) {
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
}

LRESULT CALLBACK ServerConnection::SocketWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // WM_NCCREATE arrives before WM_CREATE, so the pointer is in place when OnCreate is needed.
    // Messages that come before it find null and go to DefWindowProcW.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<ServerConnection*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr) {
        switch (message) {
            case WM_CREATE:
                return self->OnCreate(window) ? 0 : -1;
            case kSocketEventMessage:
                self->OnSocketEvent(wParam, lParam);
                return 0;
            default:
                break;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Returns false in every case, so Connect can hand the result straight on. Failures before a
// socket exists pass INVALID_SOCKET.
bool ServerConnection::AbandonAttempt(SOCKET s)
{
    CScopedLock lock(lock_);
    connecting_ = false;
    connected_ = false;
    // Connect works without the lock for long stretches, so another thread may have replaced the
    // socket meanwhile; the comparison keeps that newer one open.
    if (s != INVALID_SOCKET && socket_.get() == s) socket_.reset();
    lock.Unlock();
    ScheduleReconnect();
    return false;
}

bool ServerConnection::Connect(HWND window)
{
    CScopedLock lock(lock_);
    // connecting_ is what keeps a second attempt out while the lock is released below, so each
    // failure path has to clear it through AbandonAttempt.
    if (connecting_) return false;
    connecting_ = true;
    bool cut = false;
    const std::wstring host = address_->ChooseHost(cut);
    lock.Unlock();

    const ServerName form = TlsChannel::ClassifyServerName(host.c_str());
    if (cut || form.kind == ServerNameKind::kInvalid) {
        RefuseServerAddress(host, cut);
        return AbandonAttempt(INVALID_SOCKET);
    }

    // Only an IPv6 form gets an IPv6 socket; any other accepted form uses IPv4.
    const SOCKET s =
        socket(form.kind == ServerNameKind::kIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    lock.Lock();
    socket_.reset(s);
    lock.Unlock();
    if (s == INVALID_SOCKET) {
        EventLogger::WriteWarningLogEvent(L"Failed to create a socket");
        return AbandonAttempt(s);
    }

    // Keep-alive is on, with the first probe after 2147483647 ms of silence (about 24.8 days) and
    // 1 ms between probes. The result of the call is not checked, so the connect goes on without
    // it.
    tcp_keepalive keepAlive{1, 2147483647u, 1};
    DWORD returned = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepAlive, sizeof keepAlive, nullptr, 0, &returned, nullptr, nullptr);

    sockaddr_storage address{};
    const int addressLength = ServerSocketAddress(host, form, address);
    std::fprintf(stderr, "Connecting to server at: %s\n", AnsiFromWide(host).c_str());
    std::fflush(stderr);
    if (addressLength == 0) {
        PrintError("Could not resolve host name, Internet connected?\n");
        return AbandonAttempt(s);
    }

    lock.Lock();
    // Stored before events are enabled, because OnConnectEvent hands this name to the handshake.
    connectHost_ = host;
    // This also makes the socket non-blocking, which is why the connect below normally reports
    // WSAEWOULDBLOCK. Events go to the window's thread even when a reconnect thread runs this.
    const bool selected = WSAAsyncSelect(s, window, kSocketEventMessage, kSocketEvents) == 0;
    lock.Unlock();
    if (!selected) {
        EventLogger::WriteWarningLogEvent(L"Failed to initialize asyncronis socket select");
        return AbandonAttempt(s);
    }

    if (connect(s, reinterpret_cast<const sockaddr*>(&address), addressLength) == 0) return true;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return AbandonAttempt(s);
    // In progress (the normal case): the outcome arrives as the connect event; the reconnect
    // scheduled here finds the attempt under way or done and does nothing.
    ScheduleReconnect();
    return false;
}

void ServerConnection::ScheduleReconnect()
{
    CScopedLock lock(lock_);
    // One waiting thread is enough: every failure path schedules one, and letting each add its
    // own would multiply the waiting threads and the connect attempts while the server is away.
    if (reconnectPending_) return;
    kzwin::UniqueHandle thread(
        CreateThread(nullptr, 0, &ServerConnection::ReconnectThread, this, 0, nullptr));
    if (!thread) {
        EventLogger::WriteErrorLogEvent(L"Failed to create connection thread!");
        return;
    }
    // Set while the lock is still held. The new thread needs the lock to clear the flag, so this
    // line cannot overwrite its clearing.
    reconnectPending_ = true;
}

DWORD WINAPI ServerConnection::ReconnectThread(LPVOID param)
{
    auto* self = static_cast<ServerConnection*>(param);
    // Waits 10000 to 32767 ms without the lock, so sends and events go on meanwhile.
    Sleep(ReconnectDelayMs(static_cast<std::uint32_t>(std::time(nullptr))));
    CScopedLock lock(self->lock_);
    // Cleared before Connect, so that a failure of this very attempt can schedule the next thread.
    self->reconnectPending_ = false;
    if (self->connected_ || self->connecting_ || self->shutdownRequested_) return 0;
    HWND window = self->window_;
    lock.Unlock();
    EventLogger::WriteInfoLogEvent(L"Reconnecting to server...\n");
    self->Connect(window);
    return 0;
}

void ServerConnection::DropConnection()
{
    CScopedLock lock(lock_);
    connected_ = false;
    connecting_ = false;
    // Events already queued for this socket no longer match the current one, and OnSocketEvent
    // ignores them.
    socket_.reset();
    lock.Unlock();
    ScheduleReconnect();
}

int ServerConnection::SendPacket(const Packet& packet)
{
    return SendPacketText(packet.ToText());
}

int ServerConnection::SendPacketText(const std::wstring& text)
{
    // Converted before taking the lock to keep it short. The single write under the lock keeps
    // packets of different threads from mixing.
    const std::string bytes = AnsiFromWide(text);
    CScopedLock lock(lock_);
    return channel_.SslWrite(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace agent
