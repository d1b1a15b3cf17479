/*
 * Follows an agent's bytes from a stream cut into frames, through a frame read as a typed packet,
 * to the packet as JSON, and checks the encoding used for the way back. A closing brace followed
 * by a line feed is what ends a packet, so braces inside values must not be taken for that end.
 * The tests share no state.
 */
#include <gtest/gtest.h>

#include "console/PacketJson.h"
#include "console/Wire.h"

namespace console {
namespace {

std::vector<AgentFramer::Frame> FeedAll(AgentFramer& framer, const std::string& bytes, std::size_t chunk)
{
    std::vector<AgentFramer::Frame> frames;
    for (std::size_t i = 0; i < bytes.size(); i += chunk)
        framer.Feed(bytes.data() + i, std::min(chunk, bytes.size() - i), frames);
    return frames;
}

TEST(AgentFramer, SplitsAtClosingBraceAndLineFeedWhateverTheChunks)
{
    const std::string two =
        "{\"ProcessList\": [{\"a\": \"}\"}], \"PacketType\": \"5\"}\n{\"PacketType\": \"0\"}\n";
    // With 1 byte at a time the brace and its line feed arrive in separate calls; with 1000 both
    // packets arrive in one. The quoted brace in the list is followed by a quote, so it must not
    // end the packet.
    for (std::size_t chunk : {1u, 3u, 1000u}) {
        AgentFramer framer(1024);
        auto frames = FeedAll(framer, two, chunk);
        ASSERT_EQ(frames.size(), 2u) << chunk;
        EXPECT_EQ(frames[1].bytes, "{\"PacketType\": \"0\"}\n");
        EXPECT_EQ(framer.Buffered(), 0u);
    }
}

TEST(AgentFramer, AnOversizedPacketIsSkippedToItsEndAndTheNextIsRead)
{
    AgentFramer framer(16);
    auto frames = FeedAll(framer, "{" + std::string(100, 'x') + "}\n{\"PacketType\": \"0\"}\n", 7);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].oversized);
    EXPECT_TRUE(frames[1].oversized);  // 21 bytes: over this bound too
    AgentFramer roomy(64);
    // With a bound of 64 the first packet is still too long, but the short one after it must come
    // out whole.
    frames = FeedAll(roomy, "{" + std::string(100, 'x') + "}\n{\"PacketType\": \"0\"}\n", 7);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].oversized);
    EXPECT_EQ(frames[1].bytes, "{\"PacketType\": \"0\"}\n");
    EXPECT_LE(roomy.Buffered(), 64u);
}

TEST(ReadAgentPacket, RefusesWhatIsNotAPacketWithAKnownType)
{
    struct Case {
        const char* text;
        bool readable;
        int type;
    } cases[] = {
        {"{\"MachineName\": \"PC\", \"PacketType\": \"0\"}\n", true, 0},
        {"\n{\"PacketType\": \"22\"}\n", true, 22},
        {"{\"PacketType\": \"23\"}\n", false, 0},
        {"{\"PacketType\": \"-1\"}\n", false, 0},
        {"{\"PacketType\": \"5x\"}\n", false, 0},
        {"{\"MachineName\": \"PC\"}\n", false, 0},
        {"PacketType: 5}\n", false, 0},
        {"}\n", false, 0},
    };
    for (const auto& c : cases) {
        auto p = ReadAgentPacket(c.text, 1252);
        EXPECT_EQ(p.has_value(), c.readable) << c.text;
        if (p) {
            EXPECT_EQ(p->type, c.type) << c.text;
        }
    }
}

TEST(Wire, WhatTheServerWritesEscapesEveryClosingBraceButTheLast)
{
    agent::Packet p;
    p.SetInt64(L"PacketType", 16);
    p.SetString(L"Problems", L"[{\"Path\": \"C:\\\\a}b\"}]");
    const std::string bytes = EncodeForAgent(p, 1252);
    ASSERT_EQ(bytes.back(), '\n');
    std::size_t unescaped = 0;
    // The value holds two closing braces, one in the path and one ending its object. Both need a
    // backslash in front, which leaves only the packet's own to count.
    for (std::size_t i = 1; i < bytes.size(); ++i)
        if (bytes[i] == '}' && bytes[i - 1] != '\\') ++unescaped;
    EXPECT_EQ(unescaped, 1u);
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "}\n");
}

TEST(Wire, Windows1252RoundTripsAndUnknownCharactersBecomeQuestionMarks)
{
    // The last byte is written \x41 because a plain A after \xE9 would be read as another hex
    // digit.
    const std::string bytes = "\x80\x99\xE9\x41";
    const std::wstring text = DecodeAnsi(bytes, 1252);
    EXPECT_EQ(text, L"\u20AC\u2122\u00E9A");
    EXPECT_EQ(EncodeAnsi(text, 1252), bytes);
    EXPECT_EQ(EncodeAnsi(L"\u4E2D", 1252), "?");
    // Code page 28591 is ISO 8859-1, where byte 0x80 is a control character and not the euro sign.
    EXPECT_EQ(DecodeAnsi("\x80", 28591), std::wstring(1, static_cast<wchar_t>(0x80)));
}

TEST(PacketJson, ListsBecomeArraysOfObjectsAndTextStaysText)
{
    auto p = ReadAgentPacket(
        "{\"ProcessList\": [{\"processName\": \"<script>\\\"x\", \"CompanyName\": \"M\xE9\"}, {}, "
        "{\"processName\": "
        "\"b\"}], \"MachineName\": \"PC\", \"PacketType\": \"5\"}\n",
        1252);
    ASSERT_TRUE(p);
    const auto json = PacketToJson(p->packet);
    ASSERT_TRUE(json["ProcessList"].is_array());
    // Three objects go in and two come out: the empty one is dropped.
    ASSERT_EQ(json["ProcessList"].size(), 2u);
    // The backslash before the quote stays as sent; the list's text is not unescaped.
    EXPECT_EQ(json["ProcessList"][0]["processName"], "<script>\\\"x");
    EXPECT_EQ(json["ProcessList"][0]["CompanyName"], "M\xC3\xA9");
    EXPECT_EQ(json["MachineName"], "PC");
}

}  // namespace
}  // namespace console
