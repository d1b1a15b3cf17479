// The agent's link to its management server: the hidden socket window, connects, TLS reads with
// framing, reconnects. SendPacket, SendPacketText and ConnectionThread are declared in
// Connection.h; this header adds what the periodic work and the tests of this folder need.
#pragma once

#include <winsock2.h>

#include <windows.h>

#include <cstdint>

#include "TlsChannel.h"

namespace agent {

// Window message that carries the socket's events.
constexpr UINT kSocketEventMessage = 101;

// The TLS session object, one for the whole process, reused for every connection.
extern TlsChannel g_Channel;

LRESULT CALLBACK SocketWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Starts a connect attempt unless one is under way. True only when the TCP connect completed at
// once; its outcome otherwise arrives as the connect event.
bool Connect(HWND window);

// Starts a ReconnectThread unless one is already waiting.
void ScheduleReconnect();

DWORD WINAPI ReconnectThread(LPVOID unused);

// Ends the current connection after a failed send: clears the flags, closes the socket and
// schedules a reconnect. Called with ConnectionLock held.
void DropConnection();

// The periodic work of one pass (utilization samples and reports, heartbeat), with the pass's
// start on the process clock in ms and ConnectionLock held. firstReport belongs to the calling
// ConnectionThread and starts set.
void RunPeriodicWork(std::int32_t passStart, bool& firstReport);

}  // namespace agent
