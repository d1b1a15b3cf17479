#include "FakeStore.h"
#include "FakeUiPeer.h"
#include "SharedPage.h"
#include "UiChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <vector>

namespace restore {
namespace {

using test::FakeFiles;
using test::FakeLock;
using test::FakePeer;
using test::Insert;
using test::MakeRecord;
using Page = std::array<std::uint8_t, 4096>;

// Copies the bytes out because fields may sit at unaligned offsets: the first entry starts at 12,
// which is no multiple of 8 for the 64-bit reads.
std::uint32_t U32(const std::uint8_t* p, std::size_t at)
{
    std::uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
}

std::uint64_t U64(const std::uint8_t* p, std::size_t at)
{
    std::uint64_t v;
    std::memcpy(&v, p + at, 8);
    return v;
}

// Reads one string and leaves *at just past its terminator, so successive calls walk through an
// entry. If end comes first, the test is marked as failed and the characters read so far are
// returned.
std::wstring Wide(const std::uint8_t* p, std::size_t* at, std::size_t end)
{
    std::wstring s;
    for (; *at + 2 <= end; *at += 2) {
        const std::uint16_t u = static_cast<std::uint16_t>(p[*at] | p[*at + 1] << 8);
        if (u == 0) {
            *at += 2;
            return s;
        }
        s.push_back(static_cast<wchar_t>(u));
    }
    ADD_FAILURE() << "unterminated string in page";
    return s;
}

struct Entry {
    std::int64_t size;
    std::uint64_t info[4];
    std::wstring former, held, volume;
};

// Parses the page's entries; every entry must end within the listing limit.
std::vector<Entry> Entries(const Page& page)
{
    std::vector<Entry> out;
    std::size_t at = kPagePayloadOffset;
    // The limit lies before the end of the page, so a string running into the bytes behind the
    // listing area counts as unterminated.
    const std::size_t end = kPagePayloadOffset + kListingLimit;
    for (std::uint32_t i = 0; i < U32(page.data(), kPageCountOffset); ++i) {
        Entry e;
        e.size = static_cast<std::int64_t>(U64(page.data(), at));
        for (int k = 0; k < 4; ++k) e.info[k] = U64(page.data(), at + 16 * (k + 1));
        std::size_t s = at + kEntryFormerPathOffset;
        e.former = Wide(page.data(), &s, end);
        e.held = Wide(page.data(), &s, end);
        e.volume = Wide(page.data(), &s, end);
        EXPECT_LE(s, end);
        at = s;
        out.push_back(e);
    }
    return out;
}

// Members are initialised in the order declared: peer takes the address of lock, and ctx ties
// together the members above it, so ctx has to stay below them. Commands change the same table,
// minutes and peer that the tests inspect.
struct Fixture {
    HeldFileTable table;
    CleanupList cleanup;
    FakeLock lock;
    std::atomic<std::uint32_t> minutes{1};
    FakeFiles files;
    FakePeer peer{&lock};
    UiCommandContext ctx{table, cleanup, lock, minutes, files, peer};
    // The 0xAA fill makes bytes a command did not write recognisable, and it means a test that
    // needs zeros has to write them itself.
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kUiWorkingBufferSize, 0xAA);

    // Writes just the code and the count. The rest of the buffer keeps its contents, so a second
    // command in one test sees what the first left behind.
    void Command(UiCommand c, std::uint32_t count = 0)
    {
        std::memcpy(buffer.data(), &c, 4);
        std::memcpy(buffer.data() + 4, &count, 4);
    }
    // Packs items (held path, volume) from offset 12.
    void Items(const std::vector<std::pair<std::wstring, std::wstring>>& items)
    {
        // The buffer's size is not checked here, and nothing is written after the last item.
        // Callers keep the list short and set the count through Command.
        std::size_t at = kPagePayloadOffset;
        auto put = [&](const std::wstring& s) {
            for (wchar_t c : s) {
                buffer[at++] = static_cast<std::uint8_t>(c);
                buffer[at++] = static_cast<std::uint8_t>(c >> 8);
            }
            buffer[at++] = 0;
            buffer[at++] = 0;
        };
        for (const auto& [held, volume] : items) {
            put(held);
            put(volume);
        }
    }
};

TEST(Listing, EntryFieldsSitAtTheirOffsets)
{
    Fixture f;
    HeldFileRecord r = MakeRecord(L"C:\\A", L"x.txt", 1);
    r.Size = -1;
    r.Info1 = 0x1111111111111111ULL;
    r.Info2 = 0x2222222222222222ULL;
    r.Info3 = 0x3333333333333333ULL;
    r.Info4 = 0x4444444444444444ULL;
    Insert(f.table, r);
    f.Command(UiCommand::ListHeld);
    RunUiCommand(f.ctx, f.buffer.data());

    ASSERT_EQ(f.peer.pages.size(), 1u);
    const Page& p = f.peer.pages[0];
    EXPECT_EQ(U32(p.data(), kPageCommandOffset), 0u);
    EXPECT_EQ(U32(p.data(), kPageCountOffset), 1u);
    EXPECT_EQ(U32(p.data(), kPageFinalOffset), 1u);
    // The size of -1 is stored as a signed 64-bit value, so read back unsigned it has all bits
    // set.
    EXPECT_EQ(U64(p.data(), 12 + 0), UINT64_MAX);
    EXPECT_EQ(U64(p.data(), 12 + 8), 0xAAAAAAAAAAAAAAAAULL);  // second half of a slot is not written
    EXPECT_EQ(U64(p.data(), 12 + 16), r.Info1);
    EXPECT_EQ(U64(p.data(), 12 + 32), r.Info2);
    EXPECT_EQ(U64(p.data(), 12 + 48), r.Info3);
    EXPECT_EQ(U64(p.data(), 12 + 64), r.Info4);
    std::size_t at = 12 + 80;
    EXPECT_EQ(Wide(p.data(), &at, 4096), r.FormerPath);
    EXPECT_EQ(Wide(p.data(), &at, 4096), r.HeldPath);
    EXPECT_EQ(Wide(p.data(), &at, 4096), r.VolumeName);
    // After three reads the cursor stands at the entry's end. ListingEntrySize must give the same
    // length, 80 bytes of fixed fields plus the strings with their terminators, since paging
    // depends on it.
    EXPECT_EQ(at - 12, ListingEntrySize(r));
    EXPECT_FALSE(f.peer.lockedAtPublish[0]) << "no page is published under the held-file lock";
}

TEST(Listing, ManyRecordsSpreadOverPagesWithoutSplittingEntries)
{
    Fixture f;
    std::vector<std::wstring> held;
    for (int i = 0; i < 300; ++i) {
        // Names of varying length so pages fill unevenly.
        HeldFileRecord r =
            MakeRecord(L"C:\\Dir" + std::to_wstring(i % 7), std::wstring(1 + (i * 37) % 90, L'n'), i);
        // One record in five is not held: multiples of ten are Released, the other multiples of
        // five Gone. That leaves 240 of the 300 to be listed.
        if (i % 5 == 0) r.State = i % 10 == 0 ? RecordState::Released : RecordState::Gone;
        Insert(f.table, r);
    }
    // The expected list is taken in the table's own order, so the comparison at the end also fails
    // on entries that are reordered, repeated or lost at a page break.
    for (const auto& [key, r] : f.table)
        if (r.State == RecordState::Held) held.push_back(r.HeldPath);

    f.Command(UiCommand::ListHeld);
    RunUiCommand(f.ctx, f.buffer.data());

    ASSERT_GT(f.peer.pages.size(), 3u);
    std::vector<std::wstring> listed;
    for (std::size_t i = 0; i < f.peer.pages.size(); ++i) {
        const Page& p = f.peer.pages[i];
        const bool last = i + 1 == f.peer.pages.size();
        EXPECT_EQ(U32(p.data(), kPageFinalOffset), last ? 1u : 0u) << i;
        if (!last) {
            // The buffer started as 0xAA, so zeros in the last two bytes were put there by the
            // listing.
            EXPECT_EQ(p[4094], 0) << i;
            EXPECT_EQ(p[4095], 0) << i;
        }
        EXPECT_GT(U32(p.data(), kPageCountOffset), 0u);
        for (const Entry& e : Entries(p)) listed.push_back(e.held);
        EXPECT_FALSE(f.peer.lockedAtPublish[i]);
    }
    EXPECT_EQ(listed, held);
}

// An empty table gives one empty final page whether or not the UI is present. Once the table has a
// record, even one that is not listed, an absent UI gets no page at all.
struct EmptyCase {
    const char* name;
    bool withReleased;
    bool uiPresent;
    std::size_t pages;
};

class ListingEnds : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(ListingEnds, SendsOnlyWhatTheStateCallsFor)
{
    Fixture f;
    if (GetParam().withReleased) {
        HeldFileRecord r = MakeRecord(L"C:\\A", L"x", 1);
        r.State = RecordState::Released;
        Insert(f.table, r);
    }
    f.peer.uiPresent = GetParam().uiPresent;
    f.Command(UiCommand::ListHeld);
    RunUiCommand(f.ctx, f.buffer.data());
    ASSERT_EQ(f.peer.pages.size(), GetParam().pages);
    if (GetParam().pages == 1) {
        EXPECT_EQ(U32(f.peer.pages[0].data(), kPageCountOffset), 0u);
        EXPECT_EQ(U32(f.peer.pages[0].data(), kPageFinalOffset), 1u);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, ListingEnds, ::testing::Values(
    EmptyCase{"empty_table_ui_clear", false, false, 1},
    EmptyCase{"empty_table_ui_set", false, true, 1},
    EmptyCase{"only_released_ui_set", true, true, 1},
    EmptyCase{"records_ui_clear", true, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(Listing, StopsWithoutAFinalPageWhenTheUiGoesAway)
{
    // Several stop points, so both "entries waiting" and "page just sent" are met.
    for (int checks : {117, 118, 119, 120, 121, 122}) {
        Fixture f;
        for (int i = 0; i < 200; ++i)
            Insert(f.table, MakeRecord(L"C:\\A", std::wstring(60, L'a' + i % 26) + std::to_wstring(i), i));
        // The peer answers yes this many times and no from then on. About eleven of these entries
        // fill a page, so a page costs about twelve checks, and six stop points in a row cover
        // half a cycle, including the moment just after a page was sent.
        f.peer.presentChecksBeforeClear = checks;
        f.Command(UiCommand::ListHeld);
        RunUiCommand(f.ctx, f.buffer.data());
        ASSERT_GT(f.peer.pages.size(), 1u);
        // Every check while the UI was there either wrote an entry or sent a full page.
        std::size_t listed = 0, full = 0;
        for (const Page& p : f.peer.pages) {
            listed += U32(p.data(), kPageCountOffset);
            full += U32(p.data(), kPageFinalOffset) == 0 ? 1 : 0;
        }
        // For example, 120 checks could be 110 entries and 10 full pages. A check that led to
        // neither would break the sum.
        EXPECT_EQ(listed + full, static_cast<std::size_t>(checks));
        // Shows that the listing was really cut short and did not simply run out of records.
        EXPECT_LT(listed, 200u);
        // Entries already written go out on a last page; without any, nothing follows.
        const Page& last = f.peer.pages.back();
        if (U32(last.data(), kPageFinalOffset) == 1) {
            EXPECT_GT(U32(last.data(), kPageCountOffset), 0u);
        }
        EXPECT_LE(std::count_if(f.peer.pages.begin(), f.peer.pages.end(),
                                [](const Page& p) { return U32(p.data(), kPageFinalOffset) == 1; }),
                  1);
    }
}

TEST(Listing, AnEntryTooLargeForAnyPageIsSkipped)
{
    Fixture f;
    Insert(f.table, MakeRecord(L"C:\\A", L"a", 1));
    // Three strings of 1996 characters together can never fit; 1995 just fit an empty page.
    HeldFileRecord huge = MakeRecord(L"C:\\B", std::wstring(1922, L'h'), 2);
    // An entry takes 80 bytes of fixed fields, two per character and six for the terminators. 1995
    // characters make 4076 bytes and still fit; 1996 make 4078 and do not.
    ASSERT_EQ(huge.FormerPath.size() + huge.HeldPath.size() + huge.VolumeName.size(), 1996u);
    Insert(f.table, huge);
    HeldFileRecord largest = MakeRecord(L"C:\\C", std::wstring(1921, L'l'), 3);
    Insert(f.table, largest);
    Insert(f.table, MakeRecord(L"C:\\D", L"d", 4));
    f.Command(UiCommand::ListHeld);
    RunUiCommand(f.ctx, f.buffer.data());
    // The largest entry needs a page to itself, so the small ones before and after it go on pages
    // of their own. The skipped record adds no page.
    ASSERT_EQ(f.peer.pages.size(), 3u);
    std::vector<std::wstring> formers;
    for (const Page& p : f.peer.pages)
        for (const Entry& e : Entries(p)) formers.push_back(e.former);
    EXPECT_EQ(formers, (std::vector<std::wstring>{L"C:\\A\\a", largest.FormerPath, L"C:\\D\\d"}));
    EXPECT_EQ(U32(f.peer.pages[2].data(), kPageFinalOffset), 1u);
}

TEST(Listing, OnlyATooLargeEntryStillEndsWithAFinalPage)
{
    Fixture f;
    Insert(f.table, MakeRecord(L"C:\\B", std::wstring(2000, L'h'), 2));
    f.Command(UiCommand::ListHeld);
    RunUiCommand(f.ctx, f.buffer.data());
    // The skipped record must not leave the UI without an end to its listing, so an empty final
    // page still goes out.
    ASSERT_EQ(f.peer.pages.size(), 1u);
    EXPECT_EQ(U32(f.peer.pages[0].data(), kPageCountOffset), 0u);
    EXPECT_EQ(U32(f.peer.pages[0].data(), kPageFinalOffset), 1u);
}

TEST(Selected, ReleaseActsOnHeldRecordsAndSignalsEveryItem)
{
    Fixture f;
    // Insert returns a reference into the table, so the state set on b below and the states
    // checked after the command are those of the stored records.
    HeldFileRecord& a = Insert(f.table, MakeRecord(L"C:\\A", L"a", 1));
    HeldFileRecord& b = Insert(f.table, MakeRecord(L"C:\\A", L"b", 2));
    b.State = RecordState::Released;
    f.files.existing = {a.HeldPath, b.HeldPath};
    f.Command(UiCommand::ReleaseSelected, 3);
    f.Items({{a.HeldPath, a.VolumeName}, {b.HeldPath, b.VolumeName}, {L"C:\\nothing", a.VolumeName}});
    RunUiCommand(f.ctx, f.buffer.data());
    // The signal counts items handled, not items released. The one already released and the one
    // missing from the table are signalled too, so the total matches the count sent.
    EXPECT_EQ(f.peer.itemsDone, 3);
    EXPECT_EQ(a.State, RecordState::Gone);
    EXPECT_EQ(b.State, RecordState::Released);  // not Held: left alone
    EXPECT_EQ(test::QueuedPaths(f.cleanup), std::vector<std::wstring>{ReleaseName(a)});
    EXPECT_EQ(f.files.renames.size(), 1u);
    EXPECT_EQ(f.lock.depth, 0);
}

TEST(Selected, RestoreErasesTheRecordAndRenamesBack)
{
    Fixture f;
    // Kept as a copy, not a reference: the restore erases the record from the table, and the paths
    // are still needed afterwards.
    HeldFileRecord a = MakeRecord(L"C:\\A", L"a.txt", 1);
    Insert(f.table, a);
    // With the former name taken, the restore repeats the extension, and a.txt comes back as
    // a.txt.txt.
    f.files.existing = {a.HeldPath, a.FormerPath};  // name taken meanwhile
    f.Command(UiCommand::RestoreSelected, 1);
    // The drive letter the UI sends is ignored.
    f.Items({{L"X:" + a.HeldPath.substr(2), a.VolumeName}});
    RunUiCommand(f.ctx, f.buffer.data());
    EXPECT_TRUE(f.table.empty());
    EXPECT_TRUE(f.files.existing.count(L"C:\\A\\a.txt.txt"));
    EXPECT_EQ(f.peer.itemsDone, 1);
}

TEST(Selected, ItemsAreReadOnlyWithinThePage)
{
    // A huge count over a page of zeros: every item is two empty strings, so the command
    // stops at the page end.
    Fixture f;
    // The fill must come before Command, which writes the code and count into the same bytes.
    std::fill(f.buffer.begin(), f.buffer.end(), 0);
    f.Command(UiCommand::ReleaseSelected, 0xFFFFFFFF);
    RunUiCommand(f.ctx, f.buffer.data());
    // Two empty strings take four bytes, so the 4084 bytes of payload hold 1021 items. The page
    // end stops the loop long before the count would.
    EXPECT_EQ(f.peer.itemsDone, (4096 - 12) / 4);

    // An unterminated string ends the command: the bytes after the page (0xAA, never zero
    // pairs here) are not read as its end.
    Fixture g;
    HeldFileRecord& a = Insert(g.table, MakeRecord(L"C:\\A", L"a", 1));
    g.files.existing = {a.HeldPath};
    g.Command(UiCommand::ReleaseSelected, 5);
    g.Items({{a.HeldPath, a.VolumeName}});
    // The offset just past the one good item: the 12-byte header, then both strings with their
    // terminators at two bytes a character.
    std::size_t tail = 12 + 2 * (a.HeldPath.size() + 1 + a.VolumeName.size() + 1);
    for (std::size_t i = tail; i < 4096; ++i) g.buffer[i] = 'A';
    // Zeros behind the page would end the string for a reader that ran on. It would then signal a
    // second item, and the count of 1 below would fail.
    for (std::size_t i = 4096; i < g.buffer.size(); ++i) g.buffer[i] = 0;
    RunUiCommand(g.ctx, g.buffer.data());
    EXPECT_EQ(g.peer.itemsDone, 1);
    EXPECT_EQ(a.State, RecordState::Gone);
}

TEST(HoldTime, SetThenGet)
{
    Fixture f;
    f.Command(UiCommand::HoldTimeSetting);
    // The pair fills two neighbouring fields in one copy: the minutes, then the operation, where 0
    // sets and 1 gets.
    const std::uint32_t set[2] = {30, 0};
    std::memcpy(f.buffer.data() + kHoldMinutesOffset, set, 8);
    RunUiCommand(f.ctx, f.buffer.data());
    EXPECT_EQ(f.minutes.load(), 30u);
    EXPECT_EQ(f.peer.itemsDone, 1);
    EXPECT_TRUE(f.peer.pages.empty());

    // The minutes sent with the request are 0, so the 30 in the answer can only come from the
    // stored setting.
    const std::uint32_t get[2] = {0, 1};
    std::memcpy(f.buffer.data() + kHoldMinutesOffset, get, 8);
    RunUiCommand(f.ctx, f.buffer.data());
    ASSERT_EQ(f.peer.pages.size(), 1u);
    EXPECT_EQ(U32(f.peer.pages[0].data(), kHoldMinutesOffset), 30u);
    EXPECT_EQ(U32(f.peer.pages[0].data(), kPageCommandOffset), 3u);

    // Operation 2 is neither set nor get: the 7 is not taken over, and neither a page nor a signal
    // follows.
    const std::uint32_t other[2] = {7, 2};
    std::memcpy(f.buffer.data() + kHoldMinutesOffset, other, 8);
    RunUiCommand(f.ctx, f.buffer.data());
    EXPECT_EQ(f.minutes.load(), 30u);
    EXPECT_EQ(f.peer.pages.size(), 1u);
    EXPECT_EQ(f.peer.itemsDone, 1);
}

TEST(HoldTime, SetIsKeptWithinOneToThirtyMinutesAndGetShowsTheValueInForce)
{
    // 0 is raised to 1, and anything above 30 is lowered to 30. The two largest values have the
    // top bit set and would come out as 1 if they were compared as signed numbers.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 1}, {1, 1}, {2, 2}, {29, 29}, {30, 30}, {31, 30}, {0x80000000u, 30}, {0xFFFFFFFFu, 30}};
    for (const auto& [asked, inForce] : cases) {
        Fixture f;
        // Starts from a value that no case expects, so a set that did nothing would be noticed.
        f.minutes = 12;
        f.Command(UiCommand::HoldTimeSetting);
        const std::uint32_t set[2] = {asked, 0};
        std::memcpy(f.buffer.data() + kHoldMinutesOffset, set, 8);
        RunUiCommand(f.ctx, f.buffer.data());
        EXPECT_EQ(f.minutes.load(), inForce) << asked;

        const std::uint32_t get[2] = {0, 1};
        std::memcpy(f.buffer.data() + kHoldMinutesOffset, get, 8);
        RunUiCommand(f.ctx, f.buffer.data());
        ASSERT_EQ(f.peer.pages.size(), 1u);
        EXPECT_EQ(U32(f.peer.pages[0].data(), kHoldMinutesOffset), inForce) << asked;
    }
}

TEST(Commands, FourAndUnknownDoNothing)
{
    // A count of 1 is sent along, so a command wrongly treated as a release or restore would have
    // an item to work on.
    for (std::uint32_t command : {4u, 6u, 0xFFFFFFFFu}) {
        Fixture f;
        Insert(f.table, MakeRecord(L"C:\\A", L"a", 1));
        f.Command(static_cast<UiCommand>(command), 1);
        RunUiCommand(f.ctx, f.buffer.data());
        EXPECT_TRUE(f.peer.pages.empty());
        EXPECT_EQ(f.peer.itemsDone, 0);
        EXPECT_FALSE(f.peer.stopRequested);
        EXPECT_EQ(f.table.begin()->second.State, RecordState::Held);
    }
}

TEST(ReleaseAll, ReleasesEveryHeldRecordThenStops)
{
    Fixture f;
    // Both references are read again after the command has added records, so the checks rely on
    // the table keeping its elements in place as it grows.
    HeldFileRecord& a = Insert(f.table, MakeRecord(L"C:\\A", L"a", 1));
    HeldFileRecord& b = Insert(f.table, MakeRecord(L"C:\\A", L"b", 2));
    f.files.existing = {a.HeldPath};  // b's copy has vanished
    f.Command(UiCommand::ReleaseAllAndStop);
    RunUiCommand(f.ctx, f.buffer.data());
    EXPECT_TRUE(f.peer.stopRequested);
    // The stop closes the driver port; no store lock is held while it waits for that.
    EXPECT_FALSE(f.peer.lockedAtStop);
    EXPECT_EQ(f.lock.depth, 0);
    // ReleaseSelected leaves the original record Gone, whereas here it stays Released, and so does
    // b, whose file could not be renamed.
    EXPECT_EQ(a.State, RecordState::Released);
    EXPECT_EQ(b.State, RecordState::Released);
    // Only what was renamed is queued, with its identity: b's vanished copy leaves nothing to do.
    EXPECT_EQ(test::QueuedPaths(f.cleanup), (std::vector<std::wstring>{ReleaseName(a)}));
    EXPECT_TRUE(f.cleanup[0].Identity.Known);
    EXPECT_EQ(f.table.size(), 4u);  // two re-keyed copies
}

// With no records there is nothing to release, and the command then does not ask for a stop
// either.
TEST(ReleaseAll, EmptyTableKeepsTheServiceWorking)
{
    Fixture f;
    f.Command(UiCommand::ReleaseAllAndStop);
    RunUiCommand(f.ctx, f.buffer.data());
    EXPECT_FALSE(f.peer.stopRequested);
}

// A UI that takes its time with every acknowledgement (up to a second each, or never) must not
// hold up the other threads: while a page waits, another thread (the driver-message thread
// answering a deletion) takes the held-file lock at once.
class SlowPeer : public UiPeer {
public:
    explicit SlowPeer(StoreLock& lock) : lock_(lock) {}
    std::vector<bool> othersGotTheLock;

    bool UiPresent() override { return true; }
    void PublishPage(const std::uint8_t*) override
    {
        // The attempt runs on a second thread while the listing is still inside PublishPage. The
        // future from std::async waits for its task when destroyed, so that thread does not
        // outlive the call.
        auto other = std::async(std::launch::async, [this] {
            StoreLockGuard guard(lock_);
            return true;
        });
        othersGotTheLock.push_back(other.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    }
    void SignalItemDone() override {}
    void RequestStop() override {}

private:
    StoreLock& lock_;
};

TEST(Listing, APageWaitingForTheUiHoldsUpNoOtherThread)
{
    HeldFileTable table;
    CleanupList cleanup;
    InProcessLock lock;
    std::atomic<std::uint32_t> minutes{1};
    FakeFiles files;
    SlowPeer peer(lock);
    UiCommandContext ctx{table, cleanup, lock, minutes, files, peer};
    // The fixed fields alone come to 120 times 80, or 9600 bytes, so the listing is bound to need
    // several pages and the lock is tried during each.
    for (int i = 0; i < 120; ++i) {
        Insert(table,
               MakeRecord(L"C:\\Users\\Someone\\Documents", L"file" + std::to_wstring(i) + L".txt", i));
    }
    std::vector<std::uint8_t> buffer(kUiWorkingBufferSize, 0);
    // Calls ListHeld directly, without the dispatch on the command code that RunUiCommand does.
    ListHeld(ctx, buffer.data());
    ASSERT_GT(peer.othersGotTheLock.size(), 1u);
    for (std::size_t i = 0; i < peer.othersGotTheLock.size(); ++i) {
        EXPECT_TRUE(peer.othersGotTheLock[i]) << "page " << i;
    }
}

}  // namespace
}  // namespace restore
