// Two modes, chosen by the first byte:
//  even: arbitrary text as a list value, read with GetObjectList;
//  odd:  rows of key/value pairs written the way the agent's list producers write them
//        ("[{...}, {...}]"), read back with GetObjectList, which must give the rows.
#include "PacketFuzzSupport.h"

#include <vector>

using namespace packetfuzz;

namespace {

void ArbitraryList(const std::wstring& text)
{
    Packet packet;
    packet.SetString(L"L", text);
    std::wstring value;
    (void)packet.GetString(L"L", value);

    std::vector<Packet> list(1);
    list[0].SetString(L"sentinel", L"1");
    packet.GetObjectList(L"L", list);
    Check(list[0].Count() == 1, "existing element untouched");
    if (value.empty() || value.front() != L'[') {
        Check(list.size() == 1, "non-list leaves the list as it was");
        return;
    }
    const auto braces = static_cast<std::size_t>(std::count(value.begin(), value.end(), L'{'));
    Check(list.size() - 1 <= braces, "at most one object per opening brace");
    for (std::size_t i = 1; i < list.size(); ++i) {
        for (const auto& [key, v] : list[i].Entries()) {
            Check(!key.empty() && key.find_first_of(L"{}\",:") == std::wstring::npos, "object key cleaned");
        }
    }
}

// Keys as the reader can carry them; values that a quoted field can carry.
std::wstring CleanKey(std::wstring_view raw)
{
    std::wstring key;
    for (const wchar_t c : raw) {
        if (c != L'{' && c != L'}' && c != L'"' && c != L',' && c != L':') key.push_back(c);
    }
    std::size_t b = 0, e = key.size();
    while (b < e && IsWhiteSpace(key[b])) ++b;
    while (e > b && IsWhiteSpace(key[e - 1])) --e;
    key = key.substr(b, e - b);
    // A key's closing quote with a backslash before it would not end the quoted text
    // for the object scanner.
    if (!key.empty() && key.back() == L'\\') key.push_back(L'k');
    return key;
}

void WrittenRows(const std::wstring& text)
{
    // \x01 separates key and value, \x02 fields, \x03 rows.
    std::vector<Packet> rows(1);
    std::wstring key, value, *current = &key;
    auto endField = [&] {
        const std::wstring k = CleanKey(key);
        if (!k.empty()) {
            rows.back().SetString(k, value);
            std::wstring stored;
            (void)rows.back().GetString(k, stored);
            // A field that starts a list or ends in a backslash is not a quoted field.
            if (!stored.empty() && (stored.front() == L'[' || stored.back() == L'\\')) {
                rows.back().SetString(k, L"x" + stored + L"x");
            }
        }
        key.clear();
        value.clear();
        current = &key;
    };
    for (const wchar_t c : text) {
        if (c == 1) {
            current = &value;
        } else if (c == 2) {
            endField();
        } else if (c == 3) {
            endField();
            rows.emplace_back();
        } else {
            current->push_back(c);
        }
    }
    endField();

    std::wstring list = L"[";
    std::vector<const Packet*> written;
    for (const Packet& row : rows) {
        std::wstring object = row.ToText();
        if (object.empty()) {
            object = L"{}";  // an empty object is skipped by the reader
        } else {
            object.pop_back();  // the line feed
            written.push_back(&row);
        }
        if (list.size() > 1) list += L", ";
        list += object;
    }
    list += L"]";

    Packet packet;
    packet.SetString(L"ProcessList", list);
    std::vector<Packet> read;
    packet.GetObjectList(L"ProcessList", read);
    Check(read.size() == written.size(), "one object per written row");
    for (std::size_t i = 0; i < read.size(); ++i) {
        CheckReadsBackAsWritten(*written[i], read[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::wstring text = Decode(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        ArbitraryList(text);
    } else {
        WrittenRows(text);
    }
    return 0;
}
