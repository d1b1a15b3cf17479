/*
 * Sends packets through a PacketDispatcher joined to a test link, then checks the two visible
 * effects: the packets sent back and the warnings written to the log. The log is a file that
 * outlives a single test, so each test compares the warning count with the one taken in SetUp.
 * Handler tests also look at two globals filled by RecordingHandler.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Basekit.h"
#include "Packet.h"
#include "PacketDispatcher.h"
#include "TestAgentLink.h"

using namespace agent;

namespace {

const char kWarningLine[] = "WARNING Unexpected packet value received!";

// The log file as lines (read through the wide path; the narrow streams cannot open one).
std::vector<std::string> ReadLogLines()
{
    std::vector<std::string> lines;
    // A log that cannot be opened counts as empty, so the baseline is 0 before the first warning
    // has created the file.
    FILE* file = _wfopen(EventLogger::LogFilePath().c_str(), L"rb");
    if (file == nullptr) {
        return lines;
    }
    std::string line;
    // c is an int so that EOF stays distinct from a 0xFF byte. Text after the last newline is not
    // returned, so a warning counts only once its line is complete.
    for (int c; (c = std::fgetc(file)) != EOF;) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line.push_back(static_cast<char>(c));
        }
    }
    std::fclose(file);
    return lines;
}

// Warnings go to the log file beside the test program; count the dispatcher's lines in it.
int UnexpectedPacketWarnings()
{
    int count = 0;
    for (const std::string& line : ReadLogLines()) {
        if (line.find(kWarningLine) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        link_.machineName = L"00-1A-2B-3C-4D-5E";
        // Must be read before the test dispatches anything, or its own warnings would be part of
        // the baseline.
        warningsBefore_ = UnexpectedPacketWarnings();
    }
    // Reads the whole log again on every call, so it reflects the warnings written up to that
    // moment.
    int NewWarnings() const { return UnexpectedPacketWarnings() - warningsBefore_; }
    void Dispatch(std::int64_t type, const Packet& received) { dispatcher_.Dispatch(type, received); }
    std::vector<std::wstring> SentPacketTexts() { return link_.Sent(); }
    [[nodiscard]] bool RegisterPacketHandler(PacketType type, PacketHandler handler)
    {
        return dispatcher_.Register(type, std::move(handler));
    }

    TestAgentLink link_;
    // Declared after link_ because it is constructed from it; members are built in this order and
    // destroyed in reverse.
    PacketDispatcher dispatcher_{link_};
    int warningsBefore_ = 0;
};

class UnexpectedTypeTest : public DispatchTest, public ::testing::WithParamInterface<std::int64_t> {};

// The type goes in both as the argument and inside the packet, so the two agree. The value 2^32 +
// 3 would turn into the valid type 3 if it were cut to 32 bits before the range check.
TEST_P(UnexpectedTypeTest, WarnsAndSendsNothing)
{
    Packet received;
    received.SetInt64(L"PacketType", GetParam());
    Dispatch(GetParam(), received);
    EXPECT_EQ(NewWarnings(), 1);
    EXPECT_TRUE(SentPacketTexts().empty());
}

// Out of range, and the types the agent never handles.
INSTANTIATE_TEST_SUITE_P(Types, UnexpectedTypeTest,
                         ::testing::Values(-1, 23, (std::int64_t{1} << 32) + 3, INT64_MIN, 10, 17, 18, 19, 20,
                                           21));

TEST_F(DispatchTest, PacketWithoutUsableTypeIsIgnoredSilently)
{
    for (const wchar_t* text :
         {L"{\"MachineName\": \"x\"}", L"{\"PacketType\": \"abc\"}", L"{\"PacketType\": \"\"}"}) {
        Packet received = Packet::Parse(text);
        // Whatever GetInt64 yields for a missing, non-numeric or empty type has to be a value that
        // Dispatch passes over quietly; -1 would not do, since it is reported as unexpected.
        Dispatch(received.GetInt64(L"PacketType"), received);
    }
    EXPECT_EQ(NewWarnings(), 0);
    EXPECT_TRUE(SentPacketTexts().empty());
}

TEST_F(DispatchTest, CollectionRequestsAreAnsweredWithAlternatingTypes)
{
    // The reply type follows the toggle and not the request: requests 1, 1, 2 are answered with 2,
    // 1, 2.
    for (std::int64_t type : {1, 1, 2}) {
        Packet received;
        received.SetInt64(L"PacketType", type);
        Dispatch(type, received);
    }
    const std::vector<std::wstring> expected = {
        L"{\"Timestamp\": \"\", \"MachineName\": \"00-1A-2B-3C-4D-5E\", \"PacketType\": \"2\"}\n",
        L"{\"Timestamp\": \"\", \"MachineName\": \"00-1A-2B-3C-4D-5E\", \"PacketType\": \"1\"}\n",
        L"{\"Timestamp\": \"\", \"MachineName\": \"00-1A-2B-3C-4D-5E\", \"PacketType\": \"2\"}\n",
    };
    EXPECT_EQ(SentPacketTexts(), expected);
    EXPECT_FALSE(dispatcher_.CollectionToggle());
    EXPECT_EQ(NewWarnings(), 0);
}

TEST_F(DispatchTest, AckIsIgnored)
{
    Dispatch(0, Packet::Parse(L"{\"PacketType\": \"0\", \"MachineName\": \"m\"}"));
    EXPECT_TRUE(SentPacketTexts().empty());
    EXPECT_EQ(NewWarnings(), 0);
}

// RecordingHandler is a free function with no object to write to, so it leaves its findings here.
// The start value -1 differs from the 6 expected later, which shows that the handler really ran.
std::int64_t g_seenType = -1;
std::wstring g_seenValue;
void RecordingHandler(std::int64_t type, const Packet& received)
{
    g_seenType = type;
    (void)received.GetString(L"Drive", g_seenValue);  // absent: empty
}

TEST_F(DispatchTest, RegisteredHandlerReceivesItsPackets)
{
    ASSERT_TRUE(RegisterPacketHandler(PacketType::DRIVE_LIST, &RecordingHandler));
    // DRIVE_LIST is type 6, so this packet must reach the handler registered above, with both the
    // number and the packet's fields intact.
    Dispatch(6, Packet::Parse(L"{\"PacketType\": \"6\", \"Drive\": \"C\"}"));
    EXPECT_EQ(g_seenType, 6);
    EXPECT_EQ(g_seenValue, L"C");
    EXPECT_EQ(NewWarnings(), 0);

    // One handler per type; built-in, never-handled and out-of-range types cannot be taken over.
    EXPECT_FALSE(RegisterPacketHandler(PacketType::DRIVE_LIST, &RecordingHandler));
    EXPECT_FALSE(RegisterPacketHandler(PacketType::ACK, &RecordingHandler));
    EXPECT_FALSE(RegisterPacketHandler(PacketType::START_COLLECTION, &RecordingHandler));
    EXPECT_FALSE(RegisterPacketHandler(PacketType::SCAN_REPONSE, &RecordingHandler));
    EXPECT_FALSE(RegisterPacketHandler(static_cast<PacketType>(23), &RecordingHandler));
    // This test registers nothing else for PROCESS_LIST, so the refusal is not a matter of a
    // duplicate: a null handler is turned down at registration.
    EXPECT_FALSE(RegisterPacketHandler(PacketType::PROCESS_LIST, nullptr));
}

// A type without a handler is ignored without a warning: only the types the agent never handles
// are reported.
TEST_F(DispatchTest, TypeWithoutHandlerIsIgnoredSilently)
{
    Dispatch(14, Packet::Parse(L"{\"PacketType\": \"14\"}"));
    EXPECT_TRUE(SentPacketTexts().empty());
    EXPECT_EQ(NewWarnings(), 0);
}

// Type 22 is the last one with a name; the neighbours just outside the table, 23 and -1, must give
// a fixed text instead of reading past its ends. The comparison is exact, so the spelling of each
// name counts.
TEST(PacketTypeNameTest, NamesTheTable)
{
    EXPECT_STREQ(PacketTypeName(0), "ACK");
    EXPECT_STREQ(PacketTypeName(2), "STOP_COLLECTION");
    EXPECT_STREQ(PacketTypeName(11), "START_REMOTE_DESKTOP_SERVER");
    EXPECT_STREQ(PacketTypeName(19), "SCAN_REPONSE");
    EXPECT_STREQ(PacketTypeName(22), "DEFRAG_CHECK");
    EXPECT_STREQ(PacketTypeName(23), "UNKNOWN");
    EXPECT_STREQ(PacketTypeName(-1), "UNKNOWN");
}

}  // namespace
