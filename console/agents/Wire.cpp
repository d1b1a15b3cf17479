/*
 * Turns the byte stream of one agent into numbered packets and packets back into bytes. Incoming
 * data goes through Feed, which cuts it at a closing brace followed by a newline. A frame not
 * marked oversized can then go to ReadAgentPacket, which decodes it, checks its outline and takes
 * out the type. Outgoing packets go through EncodeForAgent, which escapes braces first and
 * converts to the code page last. The framer keeps its state between calls, so one framer must see
 * the bytes of one connection only, in order.
 */
#include "console/Wire.h"

#include <cstdint>

namespace console {
namespace {

// Windows-1252 bytes 0x80..0x9F; 0 marks the five bytes the code page leaves undefined, which
// Windows maps to the C1 control of the same value.
const std::uint16_t k1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                     0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

bool IsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

}  // namespace

bool KnownCodePage(int codePage)
{
    return codePage == 1252 || codePage == 28591;
}

std::wstring DecodeAnsi(std::string_view bytes, int codePage)
{
    std::wstring out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const unsigned char b = static_cast<unsigned char>(ch);
        if (codePage == 1252 && b >= 0x80 && b <= 0x9F && k1252High[b - 0x80] != 0)
            out.push_back(static_cast<wchar_t>(k1252High[b - 0x80]));
        else
            out.push_back(static_cast<wchar_t>(b));
    }
    return out;
}

// Writes one byte per wchar_t. ASCII and 0xA0 to 0xFF have the same value in both code pages; only
// 0x80 to 0x9F differ. With 1252 the table is searched backwards: U+20AC is found at index 0 and
// becomes byte 0x80.
std::string EncodeAnsi(std::wstring_view text, int codePage)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const auto c = static_cast<std::uint32_t>(wc);
        char b = '?';
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            b = static_cast<char>(c);
        } else if (codePage == 28591 && c <= 0xFF) {
            b = static_cast<char>(c);
        } else if (codePage == 1252) {
            for (int i = 0; i < 32; ++i) {
                // A zero entry cannot match by value, because c is at least 0x80 here. The second
                // test lets the undefined bytes survive a round trip: U+0081 becomes 0x81 again.
                if (k1252High[i] == c || (k1252High[i] == 0 && c == 0x80u + i)) {
                    b = static_cast<char>(0x80 + i);
                    break;
                }
            }
        }
        out.push_back(b);
    }
    return out;
}

void AgentFramer::Feed(const char* data, std::size_t size, std::vector<Frame>& out)
{
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        // While skipping, the buffer is empty, so lastWasBrace_ stands in for its last byte. Both
        // are members, so a brace and newline split over two calls still end the packet.
        const bool ends =
            c == '\n' && (skipping_ ? lastWasBrace_ : !buffer_.empty() && buffer_.back() == '}');
        if (skipping_) {
            if (ends) {
                skipping_ = false;
                out.push_back({std::string(), true});
            }
            lastWasBrace_ = c == '}';
            continue;
        }
        buffer_.push_back(c);
        if (ends) {
            // A moved-from string has an unspecified value, so the clear is needed before the next
            // packet is collected.
            out.push_back({std::move(buffer_), false});
            buffer_.clear();
        } else if (buffer_.size() >= limit_) {
            // The end is tested before the limit. With a limit of 4, "{a}\n" is delivered, while
            // "{ab}\n" starts skipping at its brace and is reported as oversized at the newline.
            skipping_ = true;
            lastWasBrace_ = c == '}';
            buffer_.clear();
            buffer_.shrink_to_fit();
        }
    }
}

std::optional<AgentPacket> ReadAgentPacket(std::string_view bytes, int codePage)
{
    std::wstring text = DecodeAnsi(bytes, codePage);
    std::size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == L' ' || (text[begin] >= 9 && text[begin] <= 13))) ++begin;
    while (end > begin && (text[end - 1] == L' ' || (text[end - 1] >= 9 && text[end - 1] <= 13))) --end;
    if (end - begin < 2 || text[begin] != L'{' || text[end - 1] != L'}') return std::nullopt;
    AgentPacket p;
    p.packet = agent::Packet::Parse(std::wstring_view(text).substr(begin, end - begin));
    std::wstring type;
    // At most two digits are let through, so stoi can neither throw nor give a negative number;
    // only the upper bound is left to check. "07" reads as 7.
    if (!p.packet.GetString(L"PacketType", type) || type.empty() || type.size() > 2) return std::nullopt;
    for (wchar_t c : type)
        if (!IsDigit(c)) return std::nullopt;
    p.type = std::stoi(std::string(type.begin(), type.end()));
    if (p.type > kDefragCheck) return std::nullopt;
    return p;
}

std::string EncodeForAgent(const agent::Packet& packet, int codePage)
{
    const std::wstring text = packet.ToText();
    // The last brace stays bare because it ends the packet for the agent: "{a}b}" is sent as
    // "{a\}b}".
    std::size_t last = text.rfind(L'}');
    std::wstring escaped;
    escaped.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'}' && i != last) escaped.push_back(L'\\');
        escaped.push_back(text[i]);
    }
    return EncodeAnsi(escaped, codePage);
}

}  // namespace console
