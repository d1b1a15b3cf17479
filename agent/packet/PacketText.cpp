// The packet text: writing (ToText) and the reader (Parse, GetObjectList), whose handling of
// malformed text is exact because the server relies on it.
#include "Packet.h"

#include "PacketChars.h"

#include <algorithm>

namespace agent {

namespace {

using namespace packet_chars;

constexpr std::size_t kNone = std::wstring_view::npos;

inline bool IsKeyNoise(wchar_t c)
{
    return c == L'{' || c == L'}' || c == L'"' || c == L',';
}

// A key token without braces, quotes and commas, then trimmed. The usual token ("Key",
// , "Key" or {"Key") has them only around the key and needs no copy; otherwise the
// cleaned text is built in scratch.
std::wstring_view CleanKey(std::wstring_view token, std::wstring& scratch)
{
    std::size_t begin = 0;
    std::size_t end = token.size();
    while (begin < end && (IsKeyNoise(token[begin]) || IsWhiteSpace(token[begin]))) {
        ++begin;
    }
    while (end > begin && (IsKeyNoise(token[end - 1]) || IsWhiteSpace(token[end - 1]))) {
        --end;
    }
    const std::wstring_view inner = token.substr(begin, end - begin);
    if (std::none_of(inner.begin(), inner.end(), IsKeyNoise)) {
        return inner;
    }
    scratch.clear();
    for (const wchar_t c : inner) {
        if (!IsKeyNoise(c)) {
            scratch.push_back(c);
        }
    }
    return Trim(scratch);
}

// Index of the first `closer` at or after `open` that stands outside double quotes.
// A double quote switches the quoted state unless a backslash stands right before it
// (so one at index 0 never does). kNone when there is no such closer.
std::size_t FindUnquoted(std::wstring_view s, std::size_t open, wchar_t closer)
{
    bool quoted = false;
    const wchar_t* data = s.data();
    for (std::size_t i = open; i < s.size(); ++i) {
        const wchar_t c = data[i];
        if (c == L'"') {
            if (i > 0 && data[i - 1] != L'\\') {
                quoted = !quoted;
            }
        } else if (c == closer && !quoted) {
            return i;
        }
    }
    return kNone;
}

// A value that ends in a backslash would turn its closing quote into an escaped one, and no
// number of backslashes changes that under the reader's rules.
bool EndsInBackslash(std::wstring_view value)
{
    return !value.empty() && value.back() == L'\\';
}

}  // namespace

std::wstring Packet::ToText() const
{
    if (entries_.empty()) {
        return {};
    }
    // Exact length first, then one pass of plain stores.
    std::size_t length = 1;  // "{"
    ForEachInOrder([&](const Entry& e) {
        const std::wstring_view value = ValueOf(e);
        length += e.keyLength + 6 + value.size();  // "key": value, + ", "
        if (value.empty() || value[0] != L'[') {
            length += 2 + static_cast<std::size_t>(std::count(value.begin(), value.end(), L'"'));
            length += EndsInBackslash(value) ? 1 : 0;
        }
    });
    // The last ", " becomes "}\n": same length.

    std::wstring text(length, L'\0');
    wchar_t* out = text.data();
    *out++ = L'{';
    ForEachInOrder([&](const Entry& e) {
        const std::wstring_view key = KeyOf(e);
        const std::wstring_view value = ValueOf(e);
        *out++ = L'"';
        out = std::copy(key.begin(), key.end(), out);
        *out++ = L'"';
        *out++ = L':';
        *out++ = L' ';
        if (!value.empty() && value[0] == L'[') {
            // A list is written as its producer built it.
            out = std::copy(value.begin(), value.end(), out);
        } else {
            *out++ = L'"';
            for (const wchar_t c : value) {
                if (c == L'"') {
                    *out++ = L'\\';
                }
                *out++ = c;
            }
            if (EndsInBackslash(value)) {
                // The closing quote would be read as escaped; the reader trims this blank away.
                *out++ = L' ';
            }
            *out++ = L'"';
        }
        *out++ = L',';
        *out++ = L' ';
    });
    out[-2] = L'}';
    out[-1] = L'\n';
    return text;
}

Packet Packet::Parse(std::wstring_view text)
{
    Packet packet;
    const wchar_t* s = text.data();
    const std::size_t n = text.size();
    // Keys and values are parts of the text (or "[]"): one buffer for all of them.
    packet.text_.reserve(n + 2);
    packet.entries_.reserve(std::min<std::size_t>(n / 16 + 1, 4096));

    // The first double quote at or after a position. Remembered, because text without
    // quotes after a run of bare keys would otherwise be searched once per key.
    std::size_t quoteFrom = kNone;
    std::size_t quoteAt = kNone;
    auto findQuote = [&](std::size_t from) {
        if (from >= n) {
            return kNone;
        }
        if (quoteFrom != kNone && quoteFrom <= from && (quoteAt == kNone || quoteAt >= from)) {
            return quoteAt;
        }
        quoteFrom = from;
        quoteAt = text.find(L'"', from);
        return quoteAt;
    };

    std::wstring key;
    std::size_t p = 0;
    for (;;) {
        // Key: skip colons; the key token runs to the next colon or to the end.
        while (p < n && s[p] == L':') {
            ++p;
        }
        if (p >= n) {
            break;
        }
        const std::size_t keyBegin = p;
        const std::size_t colon = text.find(L':', p);
        const std::size_t keyEnd = colon == kNone ? n : colon;
        p = colon == kNone ? n + 1 : colon + 1;

        // Kind of value: a list when the first non-white character is '['.
        std::size_t first = p;
        while (first < n && IsWhiteSpace(s[first])) {
            ++first;
        }
        bool more = true;
        std::wstring_view value;
        if (first < n && s[first] == L'[') {
            const std::size_t close = FindUnquoted(text, first, L']');
            if (close == kNone) {
                value = L"[]";
                more = false;
            } else {
                value = text.substr(first, close - first + 1);
                p = close + 1;
            }
        } else {
            const std::size_t open = findQuote(p);
            bool closed = true;
            if (open != kNone) {
                // Ends at the next quote without a backslash right before it.
                std::size_t end = open + 1;
                while (end < n && !(s[end] == L'"' && s[end - 1] != L'\\')) {
                    ++end;
                }
                if (end < n) {
                    value = text.substr(open + 1, end - open - 1);
                    p = end + 1;
                } else {
                    closed = false;
                    more = false;
                }
            }
            if (closed) {
                while (p < n && IsSeparator(s[p])) {
                    ++p;
                }
            }
        }

        // Storing: the key token without braces, quotes and commas, trimmed.
        const std::wstring_view cleanKey = CleanKey(text.substr(keyBegin, keyEnd - keyBegin), key);
        if (!cleanKey.empty()) {
            packet.SetString(cleanKey, value);
        }
        if (!more) {
            break;
        }
    }
    return packet;
}

void Packet::GetObjectList(std::wstring_view key, std::vector<Packet>& out) const
{
    const Entry* e = FindEntry(key);
    if (e == nullptr) {
        return;
    }
    if (e->valueLength == 0 || ValueOf(*e)[0] != L'[') {
        return;
    }
    // A copy: out may hold this very packet and move it when it grows.
    const std::wstring copy(ValueOf(*e));
    const std::wstring_view value = copy;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = value.find(L'{', pos);
        if (open == kNone) {
            break;
        }
        const std::size_t close = FindUnquoted(value, open, L'}');
        if (close == kNone) {
            break;
        }
        const std::wstring_view object = value.substr(open + 1, close - open - 1);
        pos = close + 1;
        if (!object.empty()) {
            out.push_back(Parse(object));
        }
        while (pos < value.size() && IsSeparator(value[pos])) {
            ++pos;
        }
    }
}

}  // namespace agent
