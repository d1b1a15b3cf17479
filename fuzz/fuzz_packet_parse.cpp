// Reads arbitrary text as a packet and checks what the reader and writer guarantee.
#include "PacketFuzzSupport.h"

#include <set>

using namespace packetfuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::wstring text = Decode(data, size);
    const Packet packet = Packet::Parse(text);
    const auto entries = packet.Entries();
    Check(entries.size() == packet.Count(), "count");

    std::set<std::wstring> keys;
    std::wstring scratch;
    bool allSurvive = true;
    for (const auto& [key, value] : entries) {
        // Keys: cleaned of braces, quotes and commas, never holding a colon, trimmed, not empty.
        Check(!key.empty(), "key not empty");
        Check(key.find_first_of(L"{}\",:") == std::wstring::npos, "key cleaned");
        Check(IsTrimmed(key) && IsTrimmed(value), "key and value trimmed");
        Check(keys.insert(key).second, "keys unique");
        Check(packet.GetString(key, scratch) && scratch == value, "lookup finds the entry");
        allSurvive = allSurvive && SurvivesRoundTrip(value);
    }

    const std::wstring written = packet.ToText();
    if (entries.empty()) {
        Check(written.empty(), "empty packet writes nothing");
        return 0;
    }
    Check(
        written.front() == L'{' && written.size() >= 3 && written.compare(written.size() - 2, 2, L"}\n") == 0,
        "written text is braced");

    // A copy holds the same entries; only the order within bins may differ.
    const Packet copy(packet);
    Check(copy.Count() == packet.Count(), "copy has as many entries");
    std::wstring looked;
    for (const auto& [key, value] : entries) {
        Check(copy.GetString(key, looked) && looked == value, "copy holds the entry");
    }

    if (allSurvive) {
        CheckReadsBackAsWritten(packet, Packet::Parse(written));
    }

    // Replacing a value keeps every entry in its place.
    Packet changed(packet);
    const auto before = KeysOf(changed);
    changed.SetString(entries.front().first, L"replaced value");
    Check(KeysOf(changed) == before, "replacement keeps the order");
    return 0;
}
