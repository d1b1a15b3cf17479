#pragma once
// Deskrelay.dll: the remote-desktop client object.
#include <cstdint>

#ifdef DESKRELAY_BUILD
#define DESKRELAY_API __declspec(dllexport)
#else
#define DESKRELAY_API __declspec(dllimport)
#endif

class DESKRELAY_API Deskweaver {
public:
    // host: IPv4 address text (zero-terminated); nothing is connected until Start.
    Deskweaver(const wchar_t* host, uint32_t port);
    ~Deskweaver();
    Deskweaver(const Deskweaver&) = delete;
    Deskweaver& operator=(const Deskweaver&) = delete;

    // Connects to host:port. 0 on success, else the socket error code.
    uint32_t Start();
    // Closes the connection (if any). Always 0.
    uint32_t Stop();

private:
    wchar_t host_[64];
    uint32_t port_;
    uintptr_t socket_;  // INVALID_SOCKET when closed
};
