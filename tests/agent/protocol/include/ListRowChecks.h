// Values that a local program, file or user controls and that try to change the structure of a
// list value, and the check that they did not: the packet text is read back with the agent's
// own reader (Parse, GetObjectList). Shared by the report and action tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Packet.h"

namespace list_row_checks {

// Each value ends or opens something in the packet text if it is copied into a row as it is.
inline const std::vector<std::wstring>& HostileValues()
{
    static const std::vector<std::wstring> values = {
        L"\"",                           // a lone quote: ends the value early
        L"x\", \"ScanUuid\": \"forged",  // adds a key to the row
        L"a}b",                          // ends the row
        L"a]b",                          // ends the list
        L"a{b",                          // opens a row
        L"tail\\",                       // escapes the row's closing quote
        L"\\",                           // nothing but a backslash
        L"a\\\"b",                       // backslash, quote
        L"end\\\"",                      // backslash, quote at the end
        L"\"}, {\"processName\": \"x\", \"companyName\": \"y\"}], \"PacketType\": \"0",
        L"x\\\", \"K\": \"v\\",  // escaped-looking quotes and a trailing backslash
    };
    return values;
}

// What the reader gives for a value that went into a row: the value with a backslash before each
// quote (the reader keeps backslashes, as with flat values) and trimmed.
inline std::wstring AsRead(const std::wstring& value)
{
    std::wstring out;
    for (const wchar_t c : value) {
        if (c == L'"') {
            out += L'\\';
        }
        out += c;
    }
    return out;
}

inline std::vector<std::wstring> KeysOf(const agent::Packet& row)
{
    std::vector<std::wstring> keys;
    for (const auto& entry : row.Entries()) {
        keys.push_back(entry.first);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Reads packet text as the server does and returns the rows of its list; checks on the way that
// the packet's own entries survived whatever the rows hold.
inline std::vector<agent::Packet> ReadRows(const std::wstring& text, const wchar_t* listKey,
                                           const wchar_t* type, const wchar_t* machine)
{
    const agent::Packet packet = agent::Packet::Parse(text);
    std::wstring value;
    EXPECT_TRUE(packet.GetString(L"PacketType", value));
    EXPECT_EQ(value, type);
    EXPECT_TRUE(packet.GetString(L"MachineName", value));
    EXPECT_EQ(value, machine);
    EXPECT_TRUE(packet.GetString(listKey, value));
    EXPECT_EQ(value.substr(0, 1), L"[");
    EXPECT_EQ(value.substr(value.size() - 1), L"]");
    std::vector<agent::Packet> rows;
    packet.GetObjectList(listKey, rows);
    return rows;
}

inline std::wstring ValueOf(const agent::Packet& row, const wchar_t* key)
{
    std::wstring value;
    EXPECT_TRUE(row.GetString(key, value)) << "no " << key;
    return value;
}

}  // namespace list_row_checks
