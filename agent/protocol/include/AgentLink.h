#pragma once
// What a feature of the agent needs of the rest of it to answer the server: the connection
// lock, the machine identifier and the way to write a packet. The agent object provides it;
// tests provide a recorder.
#include <windows.h>

#include <string>

namespace agent {

class Packet;

class AgentLink {
public:
    // Recursive. Guards the connection state, every send, the periodic work, the dispatcher and
    // the drive-list and remote-desktop state.
    virtual CRITICAL_SECTION& ConnectionLock() = 0;
    // The machine identifier sent as "MachineName".
    virtual std::wstring MachineName() = 0;
    // Writes packet.ToText(), converted to the ANSI code page, with one write on the TLS channel.
    // Returns the number of bytes written, or -1. Callable from any thread (takes ConnectionLock).
    virtual int SendPacket(const Packet& packet) = 0;
    // The same for a packet text written earlier with ToText and kept.
    virtual int SendPacketText(const std::wstring& text) = 0;

protected:
    ~AgentLink() = default;
};

// What the periodic work needs of the connection besides sending.
class ConnectionControl {
public:
    virtual bool IsConnected() = 0;
    // Ends the current connection after a failed send: clears the flags, closes the socket and
    // schedules a reconnect.
    virtual void DropConnection() = 0;

protected:
    ~ConnectionControl() = default;
};

}  // namespace agent
