/*
 * Records packet texts in g_sent instead of sending them. SendPacket converts its packet and goes
 * through SendPacketText, so both kinds of call end up in one list in call order; g_mutex guards
 * it, and readers get a copy.
 */
#include "SentPackets.h"

#include <mutex>

#include "AgentContext.h"
#include "AnsiCodePage.h"
#include "Basekit.h"
#include "Connection.h"
#include "Packet.h"

using namespace agent;

namespace {
std::mutex g_mutex;
std::vector<std::wstring> g_sent;
}  // namespace

namespace agent {

int SendPacketText(const std::wstring& text)
{
    // Same locking as the real connection, so callers' lock use is exercised.
    CScopedLock lock(g_AgentContext.ConnectionLock);
    std::lock_guard<std::mutex> guard(g_mutex);
    g_sent.push_back(text);
    // The result is the byte count of the ANSI form, not the number of wide characters.
    return static_cast<int>(AnsiFromWide(text).size());
}

int SendPacket(const Packet& packet)
{
    return SendPacketText(packet.ToText());
}

}  // namespace agent

std::vector<std::wstring> SentPacketTexts()
{
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_sent;
}

void ClearSentPackets()
{
    std::lock_guard<std::mutex> guard(g_mutex);
    g_sent.clear();
}
