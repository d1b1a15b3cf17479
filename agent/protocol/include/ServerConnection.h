#pragma once
// The agent's link to its management server: the TLS channel, the socket and the connection
// flags, the hidden socket window with its events (connect, read with framing, close), connects
// and reconnects, and the one way to write a packet. The pump that runs the window is
// ConnectionPump; the choice of the server's address is ServerAddress.
#include <winsock2.h>

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "AgentLink.h"
#include "TlsChannel.h"
#include "win/UniqueSocket.h"

namespace agent {

class Packet;
class PacketDispatcher;
class ServerAddress;

// Window message that carries the socket's events.
constexpr UINT kSocketEventMessage = 101;

class ServerConnection final : public ConnectionControl {
public:
    // State the agent object keeps and the connection fills or reads, all under lock.
    struct Shared {
        CRITICAL_SECTION& lock;
        const wchar_t* machineName;   // sent in the hello packet
        const wchar_t* computerName;  // resolved for the local address
        std::wstring& localIpAddress;
        std::wstring& receiveBuffer;
        PacketDispatcher& dispatcher;  // every complete packet read goes here
    };

    explicit ServerConnection(Shared shared);
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // Writes packet.ToText(), converted to the ANSI code page, with one write on the TLS channel.
    // Returns the number of bytes written, or -1. Callable from any thread.
    int SendPacket(const Packet& packet);
    int SendPacketText(const std::wstring& text);

    bool IsConnected() override;
    void DropConnection() override;

    // The certificate the channel presents as the agent's identity from the next connection on
    // (null: none). Takes the lock.
    void UseClientCertificate(PCCERT_CONTEXT certificate);

    // Sets ShutdownRequested: the pump ends at its next pass and close events no longer schedule
    // reconnects. Takes the lock.
    void RequestShutdown();
    bool ShutdownRequested();

    // Time of the last read that kept the receive buffer (seconds since 1970).
    void SetLastReadTime(std::int64_t seconds);

    // The public address as the outside service reports it (zero-terminated, at most 31 bytes).
    const char* PublicIp() const { return publicIp_; }
    void FetchPublicIp();

    // Registers the window class and creates the hidden socket window, whose creation starts the
    // first connect. Null (logged) when the window cannot be created.
    HWND CreateSocketWindow();

    CRITICAL_SECTION& Lock() { return lock_; }

    // Starts a connect attempt unless one is under way. True only when the TCP connect completed
    // at once; its outcome otherwise arrives as the connect event.
    bool Connect(HWND window);
    // Starts a reconnect thread unless one is already waiting.
    void ScheduleReconnect();

private:
    static LRESULT CALLBACK SocketWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static DWORD WINAPI ReconnectThread(LPVOID self);

    bool OnCreate(HWND window);
    void OnSocketEvent(WPARAM socket, LPARAM event);
    void OnConnectEvent();
    void OnReadEvent();
    void OnCloseEvent();
    void LogTlsSession();
    void CoalesceQueuedReadEvents(HWND window, SOCKET socket);
    // The one ending of a failed connect attempt: clears the flags, closes the attempt's socket
    // (s, when it is still the current one), releases the lock and schedules a reconnect.
    bool AbandonAttempt(SOCKET s);

    // First: the channel is built before anything else of the connection.
    TlsChannel channel_;
    CRITICAL_SECTION& lock_;
    const wchar_t* machineName_;
    const wchar_t* computerName_;
    std::wstring& localIpAddress_;
    std::wstring& receiveBuffer_;
    PacketDispatcher& dispatcher_;
    std::unique_ptr<ServerAddress> address_;

    // --- under lock_ ---
    HWND window_ = nullptr;
    kzwin::UniqueSocket socket_;  // the socket of the current attempt or session
    std::wstring connectHost_;    // host of the attempt under way: the certificate must name it
    bool connected_ = false;
    bool connecting_ = false;
    bool shutdownRequested_ = false;
    bool reconnectPending_ = false;  // a reconnect thread is waiting
    bool discardingPacket_ = false;  // an oversized packet is being skipped
    std::int64_t lastReadTime_ = 0;
    char publicIp_[32] = {};
};

}  // namespace agent
