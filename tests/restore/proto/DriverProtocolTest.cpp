/*
 * Pins the byte layout and the routing rules of the driver protocol. Notifications are written at
 * literal offsets into a raw buffer and passed to ParseNotification or RouteNotification, so a
 * shifted struct field shows up as a wrong value. Routing tests hand the router handlers that
 * count calls and store replies in a Recorder, which tells a handled message from one the router
 * answered itself or dropped. The remaining tests cover reply lengths, the bytes of replies and
 * commands, hold names and path joining.
 */
#include "DriverProtocol.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

using namespace restore;

namespace {

// A notification buffer built byte by byte from the documented offsets, not from our structs.
struct Buffer {
    // Zeroed at the start, so whatever a test doesn't write reads as zero: an unset second path is
    // an empty, terminated text.
    std::array<std::uint8_t, kNotificationBufferSize> bytes{};

    void U32(std::size_t at, std::uint32_t v)
    {
        // Lowest byte first, whatever the host's order: 104 is stored as 68 00 00 00 in
        // hexadecimal.
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    void U64(std::size_t at, std::uint64_t v)
    {
        for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    // Writes text as UTF-16LE, with a terminator unless told otherwise; returns the end offset.
    std::size_t Text(std::size_t at, const std::wstring& s, bool terminate = true)
    {
        // Two bytes per character whatever the size of wchar_t; only the low 16 bits are written.
        for (wchar_t c : s) {
            bytes[at++] = static_cast<std::uint8_t>(c & 0xFF);
            bytes[at++] = static_cast<std::uint8_t>((c >> 8) & 0xFF);
        }
        if (terminate) {
            bytes[at++] = 0;
            bytes[at++] = 0;
        }
        return at;
    }
    void Fill(std::size_t from, std::uint8_t value)
    {
        // Runs to the end of the buffer, so a nonzero value leaves no terminator anywhere after
        // from.
        std::memset(bytes.data() + from, value, bytes.size() - from);
    }
};

Buffer MakeNotification(std::uint32_t type, const std::wstring& path,
                        std::uint64_t id = 0x1122334455667788ull)
{
    Buffer b;
    b.U32(0, 104);
    b.U64(8, id);
    b.U32(16, type);
    b.U32(20, 4242);
    // All bits set, so that the parser must read the size as signed: the field test expects -1.
    b.U64(24, static_cast<std::uint64_t>(-1));
    b.U64(32, 11);
    b.U64(40, 22);
    b.U64(48, 33);
    b.U64(56, 44);
    b.U32(64, 1);
    b.Text(68, L"\\Device\\HarddiskVolume2");
    // The volume name has 64 two-byte characters from offset 68, and 68 + 128 = 196 is where the
    // path starts.
    b.Text(196, path);
    return b;
}

}  // namespace

TEST(DriverProtocol, ReadsEveryFieldAtItsDocumentedOffset)
{
    Buffer b = MakeNotification(0, L"\\Users\\A\\x.txt");
    ParseResult r = ParseNotification(b.bytes.data(), b.bytes.size());
    ASSERT_EQ(r.Status, ParseStatus::Ok);
    const DriverNotification& n = r.Notification;
    EXPECT_EQ(n.ReplyLength, 104u);
    EXPECT_EQ(n.MessageId, 0x1122334455667788ull);
    EXPECT_EQ(n.Type, NotificationType::DeleteRequest);
    EXPECT_EQ(n.ProcessId, 4242u);
    EXPECT_EQ(n.Size, -1);
    EXPECT_EQ(n.Info1, 11u);
    EXPECT_EQ(n.Info2, 22u);
    EXPECT_EQ(n.Info3, 33u);
    EXPECT_EQ(n.Info4, 44u);
    EXPECT_TRUE(n.IsDirectory);
    EXPECT_EQ(n.VolumeName, L"\\Device\\HarddiskVolume2");
    EXPECT_EQ(n.Path, L"\\Users\\A\\x.txt");
}

TEST(DriverProtocol, RenameNoticeCarriesBothPaths)
{
    Buffer b = MakeNotification(2, L"\\??\\C:\\Users\\A\\New");
    // The second path follows the first one's terminator directly: 18 characters and the
    // terminator take 38 bytes, so it starts at 196 + 38 = 234.
    std::size_t end = 196 + (std::wstring(L"\\??\\C:\\Users\\A\\New").size() + 1) * 2;
    b.Text(end, L"\\Users\\A\\Old");
    ParseResult r = ParseNotification(b.bytes.data(), b.bytes.size());
    ASSERT_EQ(r.Status, ParseStatus::Ok);
    EXPECT_EQ(r.Notification.Path, L"\\??\\C:\\Users\\A\\New");
    EXPECT_EQ(r.Notification.SecondPath, L"\\Users\\A\\Old");
}

TEST(DriverProtocol, MalformedNotificationsNeverReadPastTheBuffer)
{
    struct Case {
        const char* name;
        Buffer buffer;
        std::size_t capacity;
        ParseStatus expected;
    };
    std::vector<Case> cases;
    {
        Buffer b = MakeNotification(0, L"");
        b.Fill(196, 'A');  // path runs to the very end without a terminator
        cases.push_back({"unterminated path", b, b.bytes.size(), ParseStatus::UnterminatedPath});
    }
    {
        Buffer b = MakeNotification(0, L"");
        // The fill also covers the path, so both texts lack a terminator; the expected status
        // shows that the volume name is reported first.
        b.Fill(68, 'A');  // volume name fills its 64 characters
        cases.push_back({"unterminated volume", b, b.bytes.size(), ParseStatus::BadVolumeName});
    }
    {
        Buffer b = MakeNotification(2, L"\\??\\C:\\x");
        // The first path has 8 characters and a terminator, so it stays intact and the fill starts
        // at 214.
        std::size_t second = 196 + 9 * 2;
        b.Fill(second, 'B');  // second path of a rename without a terminator
        cases.push_back({"unterminated second path", b, b.bytes.size(), ParseStatus::UnterminatedPath});
    }
    {
        // The array does hold a zero at 204, so a parser that ignored the capacity would accept
        // this path.
        Buffer b = MakeNotification(0, L"\\a\\b");
        // the terminator would be at bytes 204..205, beyond a 204-byte buffer
        cases.push_back({"path cut by capacity", b, 204, ParseStatus::UnterminatedPath});
    }
    {
        Buffer b = MakeNotification(0, L"\\a");
        // One byte less than the offset where the path starts.
        cases.push_back({"shorter than fixed part", b, 195, ParseStatus::TooShort});
    }
    {
        Buffer b = MakeNotification(7, L"\\a");
        cases.push_back({"type 7", b, b.bytes.size(), ParseStatus::UnknownType});
    }
    for (const Case& c : cases) {
        ParseResult r = ParseNotification(c.buffer.bytes.data(), c.capacity);
        EXPECT_EQ(r.Status, c.expected) << c.name;
    }
}

namespace {

// What the handlers saw. It reaches them as the void* Context, because the lambdas capture
// nothing, so it must outlive the NotificationHandlers that point to it.
struct Recorder {
    int deletes = 0, queries = 0, renames = 0;
    NotificationType lastType{};
    std::vector<std::pair<NotificationReply, std::size_t>> replies;
};

// Without withCapture only Reply is set, which lets a test see what the router answers when no
// handler takes the message.
NotificationHandlers HandlersFor(Recorder& rec, bool withCapture)
{
    NotificationHandlers h;
    h.Context = &rec;
    if (withCapture) {
        h.HandleDeleteNotification = [](void* c, const DriverNotification&, NotificationType t) {
            static_cast<Recorder*>(c)->deletes++;
            static_cast<Recorder*>(c)->lastType = t;
        };
        h.AnswerHeldQuery = [](void* c, const DriverNotification&) { static_cast<Recorder*>(c)->queries++; };
        h.HandleRenameNotice = [](void* c, const DriverNotification&) {
            static_cast<Recorder*>(c)->renames++;
        };
    }
    h.Reply = [](void* c, const NotificationReply& r, std::size_t len) {
        // The reply is copied, since the reference need not stay valid after the call. The length
        // is kept beside it because the router chooses it separately.
        static_cast<Recorder*>(c)->replies.emplace_back(r, len);
    };
    return h;
}

}  // namespace

TEST(DriverProtocol, RoutesEachTypeToItsHandler)
{
    struct Case {
        std::uint32_t type;
        // Types 0, 3 and 4 share the delete handler, and only the type passed along tells them
        // apart; hence the check on lastType below.
        int deletes, queries, renames;
    } cases[] = {{0, 1, 0, 0}, {1, 0, 1, 0}, {2, 0, 0, 1}, {3, 1, 0, 0}, {4, 1, 0, 0}};
    for (const Case& c : cases) {
        Recorder rec;
        Buffer b = MakeNotification(c.type, L"\\x");
        EXPECT_EQ(RouteNotification(b.bytes.data(), b.bytes.size(), HandlersFor(rec, true)),
                  RouteResult::Handled);
        EXPECT_EQ(rec.deletes, c.deletes) << c.type;
        EXPECT_EQ(rec.queries, c.queries) << c.type;
        EXPECT_EQ(rec.renames, c.renames) << c.type;
        if (c.deletes) {
            EXPECT_EQ(static_cast<std::uint32_t>(rec.lastType), c.type);
        }
        EXPECT_TRUE(rec.replies.empty()) << "handlers reply themselves";
    }
}

TEST(DriverProtocol, UnknownTypeIsDroppedWithoutReply)
{
    Recorder rec;
    Buffer b = MakeNotification(7, L"\\x");
    EXPECT_EQ(RouteNotification(b.bytes.data(), b.bytes.size(), HandlersFor(rec, true)),
              RouteResult::Dropped);
    // Unlike a malformed delete request, an unknown type gets no answer at all, not even a verdict
    // to proceed.
    EXPECT_EQ(rec.deletes + rec.queries + rec.renames, 0);
    EXPECT_TRUE(rec.replies.empty());
}

TEST(DriverProtocol, MalformedDeleteRequestIsLetThroughNotHandled)
{
    Recorder rec;
    Buffer b = MakeNotification(0, L"", 99);
    // Only the path is spoiled. The header stays readable, so the router can still answer message
    // 99, and the verdict lets the deletion go ahead.
    b.Fill(196, 'A');
    EXPECT_EQ(RouteNotification(b.bytes.data(), b.bytes.size(), HandlersFor(rec, true)),
              RouteResult::AnsweredSafe);
    EXPECT_EQ(rec.deletes, 0);
    ASSERT_EQ(rec.replies.size(), 1u);
    EXPECT_EQ(rec.replies[0].first.MessageId, 99u);
    EXPECT_EQ(rec.replies[0].first.Verdict, kVerdictProceed);
    EXPECT_EQ(rec.replies[0].second, 104u);
}

TEST(DriverProtocol, ReplyLengthComesFromTheHeaderOnlyForHeldQueries)
{
    // For a held query the header's length is taken as it is, even when it is as short as 20, and
    // capped at kMaxReplyLength. The other types get 104 whatever the header says.
    struct Case {
        NotificationType type;
        std::uint32_t header;
        std::size_t expected;
    } cases[] = {
        {NotificationType::HeldQuery, 104, 104},
        {NotificationType::HeldQuery, 20, 20},
        {NotificationType::HeldQuery, 512, 512},
        {NotificationType::HeldQuery, 0xFFFFFFFFu, kMaxReplyLength},
        {NotificationType::DeleteRequest, 512, 104},
        {NotificationType::RenameNotice, 16, 104},
        {NotificationType::CandidateNotice, 0, 104},
        {NotificationType::NotHoldableNotice, 4000, 104},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReplyLengthFor(c.type, c.header), c.expected)
            << static_cast<int>(c.type) << " " << c.header;
    }
    // Through the router, with no held-query handler: the header's length is used.
    Recorder rec;
    Buffer b = MakeNotification(1, L"\\x");
    // Replaces the 104 that MakeNotification wrote, so that a fixed length could not pass for the
    // header's.
    b.U32(0, 300);
    RouteNotification(b.bytes.data(), b.bytes.size(), HandlersFor(rec, false));
    ASSERT_EQ(rec.replies.size(), 1u);
    EXPECT_EQ(rec.replies[0].second, 300u);
    // With no handler to ask, the router itself answers that the file is not a held copy.
    EXPECT_EQ(rec.replies[0].first.Verdict, kVerdictNotHeldCopy);
}

TEST(DriverProtocol, ReplyAndCommandBytes)
{
    DriverNotification n;
    n.MessageId = 0x0102030405060708ull;
    NotificationReply r = MakeReply(n);
    // The first two bytes form the fourth group, ABCD, and the other six the last group. 0x00EF
    // must keep its leading zeros, or the name would fall short of 41 characters.
    const std::uint8_t data4[8] = {0xAB, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xEF};
    std::wstring hold = FormatHoldName(0x0A1B2C3D, 0x00EF, 0x1234, data4);
    EXPECT_EQ(hold, L"KZT{0A1B2C3D-00EF-1234-ABCD-0123456789EF}");
    EXPECT_EQ(hold.size(), 41u);
    EXPECT_TRUE(IsFormattedHoldName(hold));
    SetHoldName(r, hold);
    std::uint8_t raw[sizeof r];
    std::memcpy(raw, &r, sizeof r);
    // The message id sits at offset 8 with its lowest byte first, so 08 comes first and 01 last,
    // at offset 15.
    EXPECT_EQ(raw[8], 0x08);
    EXPECT_EQ(raw[15], 0x01);
    EXPECT_EQ(raw[20], 'K');
    EXPECT_EQ(raw[21], 0);
    // The name starts at offset 20 with two bytes per character, so its 41st character is at 100
    // and the terminator fills 102 and 103, the last bytes of a 104-byte reply.
    EXPECT_EQ(raw[20 + 40 * 2], '}');
    EXPECT_EQ(raw[20 + 41 * 2], 0);  // terminator
    EXPECT_EQ(raw[103], 0);
    EXPECT_EQ(HoldNameOf(r), hold);

    DriverCommand cmd = MakeDriverCommand(DriverCommandCode::AntiMalwareProcess, 0x1234);
    std::uint8_t c[20];
    std::memcpy(c, &cmd, sizeof cmd);
    // The code is in the first four bytes and 0x1234 follows at offset 4, lowest byte first. The
    // twelve bytes not listed are zero, so the rest of the command must be zero too.
    const std::uint8_t expected[20] = {2, 0, 0, 0, 0x34, 0x12, 0, 0};
    EXPECT_EQ(std::memcmp(c, expected, 20), 0);
}

TEST(DriverProtocol, HoldNameForm)
{
    // Each rejected name breaks one rule: letter case, a digit missing in the last group, the
    // prefix, a trailing character, a wrong separator, or no text.
    struct Case {
        const wchar_t* name;
        bool ok;
    } cases[] = {
        {L"KZT{0A1B2C3D-00EF-1234-ABCD-0123456789EF}", true},
        {L"KZT{0a1b2c3d-00ef-1234-abcd-0123456789ef}", false},  // lower case is never written
        {L"KZT{0A1B2C3D-00EF-1234-ABCD-0123456789E}", false},
        {L"KZX{0A1B2C3D-00EF-1234-ABCD-0123456789EF}", false},
        {L"KZT{0A1B2C3D-00EF-1234-ABCD-0123456789EF}x", false},
        {L"KZT{0A1B2C3D+00EF-1234-ABCD-0123456789EF}", false},
        {L"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsFormattedHoldName(c.name), c.ok) << std::string(c.name, c.name + wcslen(c.name));
}

TEST(DriverProtocol, JoinDosPathInsertsTheSeparatorAndKeepsAMountFolder)
{
    struct Case {
        const wchar_t* dos;
        const wchar_t* path;
        const wchar_t* expected;
    } cases[] = {
        {L"C:", L"\\Users\\A\\x.txt", L"C:\\Users\\A\\x.txt"},
        {L"D:", L"Users\\x", L"D:\\Users\\x"},
        // A volume mounted in a folder is reached through that folder.
        {L"E:\\mnt", L"\\x", L"E:\\mnt\\x"},
        {L"C:\\Mounts\\Data\\", L"\\Users\\x", L"C:\\Mounts\\Data\\Users\\x"},
        {L"C:\\", L"\\x", L"C:\\x"},
        {L"C:", L"", L"C:\\"},
    };
    for (const Case& c : cases) EXPECT_EQ(JoinDosPath(c.dos, c.path), c.expected);
}
