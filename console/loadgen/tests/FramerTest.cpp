/*
 * Checks how a received byte stream is cut into packets at closing braces, however the reads split
 * it. Bytes of an unfinished packet stay in the framer between calls and are counted by Pending,
 * and escaped braces are delivered without their backslash. A packet beyond the size limit is
 * reported once and skipped, and Reset discards what is waiting.
 */
#include "Framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace loadgen {
namespace {

// Packets are copied into strings, so they outlast the views passed to the callback.
struct Collected {
    std::vector<std::string> packets;
    int overflows = 0;
};

void Feed(ReceiveFramer& framer, std::string_view bytes, Collected& c)
{
    framer.Feed(
        bytes, [&](std::string_view p) { c.packets.emplace_back(p); }, [&] { ++c.overflows; });
}

TEST(Framer, CutsPacketsAtUnescapedBraces)
{
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> packets;
        // Bytes still held after the last chunk. A line feed after a packet counts as the start of
        // the next one, hence 1 for the back-to-back case; the unfinished packet has 9 bytes.
        std::size_t pending;
    };
    const Case cases[] = {
        {"one", {R"({"PacketType": "4"})"}, {R"({"PacketType": "4"})"}, 0},
        {"split over reads", {R"({"PacketTy)", R"(pe": "4"})"}, {R"({"PacketType": "4"})"}, 0},
        {"back to back with line feeds",
         {"{\"PacketType\": \"1\"}\n{\"PacketType\": \"0\"}\n"},
         {"{\"PacketType\": \"1\"}", "\n{\"PacketType\": \"0\"}"},
         1},
        {"escaped brace stays inside",
         {R"({"Problems": [{"Path": "a\}b"\}]})"},
         {R"({"Problems": [{"Path": "a}b"}]})"},
         0},
        {"escape split between reads", {R"({"A": "x\)", R"(}"})"}, {R"({"A": "x}"})"}, 0},
        {"brace as first byte is ordinary", {"}{\"A\": \"1\"}"}, {"}{\"A\": \"1\"}"}, 0},
        {"incomplete packet waits", {R"({"A": "1")"}, {}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveFramer framer;
        Collected got;
        for (const std::string& chunk : c.chunks) Feed(framer, chunk, got);
        EXPECT_EQ(got.packets, c.packets);
        EXPECT_EQ(framer.Pending(), c.pending);
        EXPECT_EQ(got.overflows, 0);
    }
}

TEST(Framer, SkipsAnOversizedPacketToItsEndAndGoesOn)
{
    // The first packet passes the limit of 16 before any brace: 7 opening bytes and 12 x make 19.
    // It must cause one overflow and no partial packet.
    ReceiveFramer framer(16);
    Collected got;
    // 20 bytes before the end, with an escaped brace beyond the limit that must not end the skip.
    Feed(framer, std::string("{\"A\": \"") + std::string(12, 'x') + "\\}yy\"}{\"B\": \"1\"}", got);
    EXPECT_EQ(got.overflows, 1);
    EXPECT_EQ(got.packets, std::vector<std::string>{"{\"B\": \"1\"}"});
    EXPECT_EQ(framer.Pending(), 0u);
}

TEST(Framer, ResetDropsAPartialPacket)
{
    ReceiveFramer framer;
    Collected got;
    Feed(framer, "{\"A\": \"par", got);
    framer.Reset();
    Feed(framer, "{\"B\": \"1\"}", got);
    EXPECT_EQ(got.packets, std::vector<std::string>{"{\"B\": \"1\"}"});
}

}  // namespace
}  // namespace loadgen
