/*
 * Pushes bytes through the packet framing code and checks what comes out, then tests the timing
 * rules for stale data, reconnecting and periodic work. Framer carries one buffer and one discard
 * flag from byte to byte, so a packet may be cut at any point between two writes. The timing tests
 * pass in the clock values or seeds themselves, so nothing here waits or depends on the time of
 * the run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConnectionRules.h"

using namespace agent;

namespace {

struct Framer {
    std::wstring buffer;
    bool discarding = false;
    std::vector<std::wstring> packets;
    std::vector<FrameResult> events;  // every result other than kMore

    // Plays the part of the receiving loop. It returns void because the ASSERT macros need that; a
    // failed ASSERT_LE leaves Feed but not the calling test.
    void Feed(const std::string& bytes, std::size_t limit = kReceiveBufferLimit)
    {
        for (unsigned char b : bytes) {
            // The state is built anew for each byte, so progress survives only in buffer and
            // discarding.
            const FrameResult r = AppendReceivedByte(ReceiveState{buffer, discarding}, b, limit);
            ASSERT_LE(buffer.size(), limit);
            if (r == FrameResult::kMore) continue;
            events.push_back(r);
            // A finished packet stays in the buffer until the caller takes it; without the clear,
            // the next packet would be appended to it. Nothing is cleared here for the other
            // results.
            if (r == FrameResult::kComplete) {
                packets.push_back(buffer);
                buffer.clear();
            }
        }
    }
};

struct FramingCase {
    const char* name;
    std::vector<std::string> writes;  // fed one after the other into the same state
    std::vector<std::wstring> packets;
    // What must still be in the buffer after the last write, such as a newline that no packet has
    // followed yet.
    std::wstring rest;
};

// Bytes between packets are not trimmed: the newline after the first packet becomes the start of
// the second. An escaped brace loses its backslash, while escaped quotes keep theirs.
TEST(Framing, SplitsTheStreamAtUnescapedClosingBraces)
{
    const FramingCase cases[] = {
        {"two packets back to back",
         {"{\"PacketType\": \"1\"}\n{\"PacketType\": \"0\"}\n"},
         {L"{\"PacketType\": \"1\"}", L"\n{\"PacketType\": \"0\"}"},
         L"\n"},
        {"packet split over two reads", {"{\"PacketType\": ", "\"3\"}"}, {L"{\"PacketType\": \"3\"}"}, L""},
        {"escaped brace stays inside the value",
         {"{\"List\": \"[{\\\"a\\\": \\\"1\\\"\\}]\", \"PacketType\": \"6\"}"},
         {L"{\"List\": \"[{\\\"a\\\": \\\"1\\\"}]\", \"PacketType\": \"6\"}"},
         L""},
        {"escaped brace split between reads", {"{\"A\": \"x\\", "}y\"}"}, {L"{\"A\": \"x}y\"}"}, L""},
        {"closing brace as first byte after a packet",
         {"{\"A\": \"1\"}", "}{\"B\": \"2\"}"},
         {L"{\"A\": \"1\"}", L"}{\"B\": \"2\"}"},
         L""},
        {"partial packet stays for the next read", {"{\"A\": \"1\"}{\"B\""}, {L"{\"A\": \"1\"}"}, L"{\"B\""},
        {"bytes above 0x7F become one character each",
         {"{\"A\": \"\xE9\xFF\"}"},
         {L"{\"A\": \"\u00E9\u00FF\"}"},
         L""},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Framer per case keeps one case's leftover bytes out of the next.
        Framer f;
        for (const std::string& w : c.writes) f.Feed(w);
        EXPECT_EQ(f.packets, c.packets);
        EXPECT_EQ(f.buffer, c.rest);
    }
}

TEST(Framing, OversizedPacketIsSkippedToItsEndAndReadingGoesOn)
{
    Framer f;
    const std::size_t limit = 32;
    // An escaped brace inside the oversized packet must not end the skip.
    f.Feed("{\"Big\": \"" + std::string(100, 'x') + "\\}" + std::string(50, 'y') + "\"}", limit);
    f.Feed("{\"PacketType\": \"1\"}", limit);
    // The 163 bytes of the big packet yield just two events: one when the limit of 32 is passed
    // and one at the closing brace. The small packet then has to arrive with no remains in front
    // of it.
    EXPECT_EQ(f.events, (std::vector<FrameResult>{FrameResult::kOverflow, FrameResult::kSkippedEnd,
                                                  FrameResult::kComplete}));
    EXPECT_EQ(f.packets, std::vector<std::wstring>{L"{\"PacketType\": \"1\"}"});
    EXPECT_FALSE(f.discarding);
}

TEST(Framing, PacketJustBelowTheLimitIsKept)
{
    Framer f;
    // 7 characters before the value, 23 in it and 2 after it make 32, so a length equal to the
    // limit still completes.
    const std::string packet = "{\"A\": \"" + std::string(23, 'z') + "\"}";  // 32 characters
    ASSERT_EQ(packet.size(), 32u);
    f.Feed(packet, 32);
    EXPECT_EQ(f.packets.size(), 1u);
    EXPECT_TRUE(f.events == std::vector<FrameResult>{FrameResult::kComplete});
}

TEST(Framing, StalePartialPacketIsDroppedAfterMoreThan1000Seconds)
{
    std::wstring buffer = L"{\"A\": ";
    bool discarding = false;
    std::int64_t last = 5000;
    EXPECT_FALSE(DropStalePacket(ReceiveState{buffer, discarding}, last, 6000));  // exactly 1000 s: kept
    EXPECT_EQ(buffer, L"{\"A\": ");
    EXPECT_EQ(last, 6000);
    // The age counts from the previous call, which moved last to 6000 although it dropped nothing:
    // 7001 - 6000 = 1001, one second too many.
    EXPECT_TRUE(DropStalePacket(ReceiveState{buffer, discarding}, last, 7001));
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(last, 7001);

    discarding = true;  // a skip in progress ends too
    buffer = L"x";
    EXPECT_TRUE(DropStalePacket(ReceiveState{buffer, discarding}, last, 9000));
    EXPECT_FALSE(discarding);
}

TEST(ReconnectDelay, StaysWithin10000To32767AndSpreadsOverTheRange)
{
    std::uint32_t lowest = 0xFFFFFFFF, highest = 0;
    // 20000 neighbouring seeds must reach both ends of the range, so a delay that barely changes
    // from one second to the next fails the checks below.
    for (std::uint32_t seed = 1700000000; seed < 1700020000; ++seed) {
        const std::uint32_t d = ReconnectDelayMs(seed);
        ASSERT_GE(d, 10000u);
        ASSERT_LE(d, 32767u);
        lowest = std::min(lowest, d);
        highest = std::max(highest, d);
    }
    EXPECT_LT(lowest, 10100u);
    EXPECT_GT(highest, 32600u);
    EXPECT_EQ(ReconnectDelayMs(42), ReconnectDelayMs(42));  // same second, same delay
}

TEST(PeriodicWorkClock, WaitsTheRestOfTheSecondAndIsDueAfterIt)
{
    struct Case {
        std::int32_t lastStart, now;
        std::uint32_t wait;
    };
    const Case cases[] = {
        {5000, 5000, 1000},  // just ran: a whole second to wait
        {5000, 5250, 750},
        {5000, 5999, 1},
        {5000, 6000, 0},  // due
        {5000, 9000, 0},  // overdue (a long pass) is due at once, not after a negative wait
        // The process clock wraps modulo 2^32: the difference still counts.
        {static_cast<std::int32_t>(0xFFFFFF00u), 0x000000A0, 1000 - 0x1A0},
        {static_cast<std::int32_t>(0xFFFFFF00u), 0x00000300, 0},
        {0x7FFFFF00, static_cast<std::int32_t>(0x80000010u), 1000 - 0x110},
    };
    // The wait is 1000 minus the elapsed time, and never below 0. From 0xFFFFFF00 to 0xA0 the
    // clock advances 0x100 + 0xA0 = 0x1A0 = 416 ms, which leaves 584. The last case crosses the
    // sign boundary, where a plain signed subtraction would overflow.
    for (const Case& c : cases)
        EXPECT_EQ(MsUntilPeriodicWork(c.lastStart, c.now), c.wait) << c.lastStart << " " << c.now;
}

}  // namespace
