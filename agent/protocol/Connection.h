#pragma once
// The agent's only way to write to its server, callable from any thread (each call takes
// ConnectionLock). Defined by the server connection code, which builds as its own OBJECT library
// agent_connection: unit tests link agent_protocol without it and use the recorder of
// tests/agent/protocol/SentPackets.h, which captures every text instead of writing it.
#include <windows.h>

#include <string>

namespace agent {

class Packet;

// Writes packet.ToText(), converted to the ANSI code page, with one write on the TLS channel.
// Returns the number of bytes written, or -1.
[[nodiscard]] int SendPacket(const Packet& packet);

// The same for a packet text written earlier with ToText and kept.
[[nodiscard]] int SendPacketText(const std::wstring& text);

// The connection thread: owns the hidden socket window, pumps its messages and does the periodic
// work until ShutdownRequested. Returns 1 when the window cannot be created, else 0.
DWORD WINAPI ConnectionThread(LPVOID unused);

}  // namespace agent
