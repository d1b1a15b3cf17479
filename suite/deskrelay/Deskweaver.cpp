// The remote-desktop client: one TCP connection to the local viewer port.
#include <winsock2.h>
#include <ws2tcpip.h>
// after the socket headers
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <iterator>
#include <utility>

#include "Deskweaver.h"
#include "win/UniqueSocket.h"

namespace {

// Diagnostics go where the agent's own go: the standard error stream.
void Log(const char* format, const wchar_t* host, uint32_t port, int code)
{
    char line[256];
    snprintf(line, sizeof(line), format, host, static_cast<unsigned long>(port), code);
    fputs(line, stderr);
    fflush(stderr);
    OutputDebugStringA(line);
}

}  // namespace

// Keeps at most 63 characters of host. A null host becomes empty text, which Start later refuses
// as not being an IPv4 address.
Deskweaver::Deskweaver(const wchar_t* host, uint32_t port) : port_(port), socket_(INVALID_SOCKET)
{
    wcsncpy(host_, host ? host : L"", std::size(host_) - 1);
    // wcsncpy writes no terminator when the source fills the space it was given.
    host_[std::size(host_) - 1] = L'\0';
}

Deskweaver::~Deskweaver()
{
    Stop();
}

// Does nothing when already connected. Otherwise each failure after WSAStartup calls WSACleanup
// before returning, and success keeps Winsock initialised until Stop.
uint32_t Deskweaver::Start()
{
    if (socket_ != INVALID_SOCKET) return 0;
    // Checked before the cast to 16 bits below, where 65537 would turn into port 1.
    if (port_ == 0 || port_ > 65535) {
        Log("Deskweaver: cannot connect to %ls:%lu: invalid port (%d)\n", host_, port_, WSAEINVAL);
        return WSAEINVAL;
    }
    WSADATA wsa;
    if (int rc = WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0) {
        Log("Deskweaver: cannot connect to %ls:%lu: WSAStartup failed (%d)\n", host_, port_, rc);
        return static_cast<uint32_t>(rc);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port_));
    if (InetPtonW(AF_INET, host_, &addr.sin_addr) != 1) {
        Log("Deskweaver: cannot connect to %ls:%lu: not an IPv4 address (%d)\n", host_, port_, WSAEINVAL);
        WSACleanup();
        return WSAEINVAL;
    }
    kzwin::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!s) {
        int err = WSAGetLastError();
        Log("Deskweaver: cannot connect to %ls:%lu: socket failed (%d)\n", host_, port_, err);
        WSACleanup();
        return static_cast<uint32_t>(err);
    }
    if (connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Read first, because closing the socket and WSACleanup may change the last error.
        int err = WSAGetLastError();
        s.reset();
        WSACleanup();
        Log("Deskweaver: cannot connect to %ls:%lu (%d)\n", host_, port_, err);
        return static_cast<uint32_t>(err);
    }
    // Ownership passes to the member, so the local wrapper no longer closes the socket and Stop
    // has to.
    socket_ = s.release();
    Log("Deskweaver: connected to %ls:%lu (%d)\n", host_, port_, 0);
    return 0;
}

uint32_t Deskweaver::Stop()
{
    // Without a connection there is no WSAStartup left to balance, so repeated calls and the
    // destructor's call are harmless.
    if (socket_ == INVALID_SOCKET) return 0;
    kzwin::UniqueSocket s(static_cast<SOCKET>(std::exchange(socket_, INVALID_SOCKET)));
    shutdown(s.get(), SD_BOTH);
    // Closed explicitly, since the wrapper's destructor would run only after WSACleanup.
    s.reset();
    WSACleanup();
    Log("Deskweaver: closed the connection to %ls:%lu (%d)\n", host_, port_, 0);
    return 0;
}
