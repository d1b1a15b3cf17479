#pragma once
// How the scan manager reaches the server.
#include <string>

#include "Packet.h"

namespace agent {

class ScanFixPeer {
public:
    // Writes the packet's text; the result is not examined.
    virtual void SendPacket(const Packet& packet) = 0;
    // Writes a packet text kept from earlier, exactly as it is.
    virtual void SendPacketText(const std::wstring& text) = 0;
    virtual std::wstring MachineName() = 0;

protected:
    ~ScanFixPeer() = default;
};

}  // namespace agent
