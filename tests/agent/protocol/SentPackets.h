#pragma once
// Test seam for code that sends: links in place of the server connection and records the text of
// every SendPacket/SendPacketText call instead of writing it.
#include <string>
#include <vector>

// Texts sent so far, oldest first.
std::vector<std::wstring> SentPacketTexts();
void ClearSentPackets();
