/*
 * Checks the page format shared by the UI and the service purely on bytes in memory. Listing pages
 * are built by hand with PutEntry and ListingPage and go through ParseListingPage; commands run
 * the other way, and ReadU32 reads back what the builders wrote. Some cases feed malformed pages,
 * others pack more items than one page takes. The last test covers the path helpers, with a set of
 * strings in place of the disk.
 */
#include "UiPage.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>

namespace restore::ui {
namespace {

using Page = std::array<std::uint8_t, kSharedPageSize>;

// Writes an entry the way the service does; returns its size.
std::size_t PutEntry(std::uint8_t* at, std::int64_t size, const std::wstring& former,
                     const std::wstring& held, const std::wstring& volume)
{
    // The filler has to go in before the values, which then overwrite the first half of each
    // 16-byte slot. A parser that read the wrong half would get 0xEE bytes.
    std::memset(at, 0xEE, kEntryFormerPathOffset);  // the unwritten halves of each slot
    std::memcpy(at, &size, 8);
    // The values land at entry offsets 16, 32, 48 and 64 and run from 100 to 103, so a swapped
    // slot shows up in a comparison.
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t info = 100 + static_cast<std::uint64_t>(i);
        std::memcpy(at + 16 * (i + 1), &info, 8);
    }
    std::size_t n = kEntryFormerPathOffset;
    for (const auto* text : {&former, &held, &volume}) {
        for (wchar_t c : *text) {
            at[n++] = static_cast<std::uint8_t>(c);
            at[n++] = static_cast<std::uint8_t>(c >> 8);
        }
        at[n++] = 0;
        at[n++] = 0;
    }
    return n;
}

Page ListingPage(std::uint32_t count, std::uint32_t final)
{
    Page page{};
    WriteU32(page.data(), kPageCountOffset, count);
    WriteU32(page.data(), kPageFinalOffset, final);
    return page;
}

TEST(UiPage, ReadsEntriesAsTheServiceWritesThem)
{
    Page page = ListingPage(2, 1);
    std::size_t at = kPagePayloadOffset;
    // The returned size includes the three terminators, so the second entry starts right behind
    // the first, with no padding between them.
    at += PutEntry(page.data() + at, 7, L"C:\\A\\a.txt", L"C:\\A\\KZT{1}", L"\\Device\\HarddiskVolume1");
    PutEntry(page.data() + at, -1, L"C:\\A\\Photos", L"C:\\A\\KZT{2}", L"\\Device\\HarddiskVolume1");
    ListingPageInfo info;
    std::vector<HeldItem> items;
    std::string why;
    ASSERT_TRUE(ParseListingPage(page.data(), &info, &items, &why)) << why;
    EXPECT_TRUE(info.Final);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].Size, 7);
    EXPECT_EQ(items[0].Info[3], 103u);
    EXPECT_EQ(items[0].FormerPath, L"C:\\A\\a.txt");
    EXPECT_EQ(items[0].HeldPath, L"C:\\A\\KZT{1}");
    // The size of -1 is what marks a directory; the path itself has nothing to tell it by.
    EXPECT_TRUE(items[1].IsDirectory());
}

TEST(UiPage, RejectsPagesOutsideTheLayout)
{
    struct Case {
        const char* name;
        Page page;
    };
    std::vector<Case> cases;
    // A flag of 2 is refused even though the count of 0 leaves no entry to parse.
    cases.push_back({"final flag 2", ListingPage(0, 2)});
    cases.push_back({"count beyond what fits", ListingPage(kMaxEntriesPerPage + 1, 1)});
    {
        // Count says two, the page holds one and then nothing but text to its end.
        Page page = ListingPage(2, 1);
        const std::size_t n = PutEntry(page.data() + kPagePayloadOffset, 1, L"C:\\a", L"C:\\b", L"V");
        std::memset(page.data() + kPagePayloadOffset + n, 'A', kSharedPageSize - kPagePayloadOffset - n);
        cases.push_back({"unterminated second entry", page});
    }
    {
        // A terminator exists, but only past the listing area.
        Page page = ListingPage(1, 1);
        std::memset(page.data() + kPagePayloadOffset, 'A', kSharedPageSize - kPagePayloadOffset);
        // These are the last two bytes of the page. A scan of the whole page would find an end
        // here, so the case passes only if the parser stops at the listing area's own end.
        page[kSharedPageSize - 2] = page[kSharedPageSize - 1] = 0;
        cases.push_back({"terminator past the listing area", page});
    }
    for (const auto& c : cases) {
        ListingPageInfo info;
        // One item is put in beforehand: a size of 1 afterwards shows that the failed parse
        // neither added an entry nor cleared the caller's list, even when the first entry was well
        // formed.
        std::vector<HeldItem> items{HeldItem{}};
        std::string why;
        EXPECT_FALSE(ParseListingPage(c.page.data(), &info, &items, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
        EXPECT_EQ(items.size(), 1u) << c.name << ": nothing appended";
    }
}

TEST(UiPage, CommandsCarryTheUnansweredMark)
{
    const auto list = ListCommand();
    EXPECT_EQ(ReadU32(list.data(), kPageCommandOffset), 0u);
    EXPECT_FALSE(IsListingAnswer(list.data()));
    const auto set = HoldSetCommand(30);
    EXPECT_EQ(ReadU32(set.data(), kPageCommandOffset), 3u);
    EXPECT_EQ(ReadU32(set.data(), kHoldMinutesOffset), 30u);
    EXPECT_EQ(ReadU32(set.data(), kHoldOperationOffset), 0u);
    EXPECT_EQ(ReadU32(HoldGetCommand().data(), kHoldOperationOffset), 1u);
    // The command field is 0 here just as in ListCommand, so that field cannot tell an answer from
    // a command still waiting.
    Page answer = ListingPage(0, 1);
    EXPECT_TRUE(IsListingAnswer(answer.data()));
}

TEST(UiPage, ItemsAreSplitIntoPagesAndNeverOverflow)
{
    // An item takes 190 bytes: 70 characters of path, 23 of volume and two terminators, at two
    // bytes each. Forty come to 7600 bytes, which is more than one page holds.
    std::vector<HeldItem> items(40);
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].HeldPath = L"C:\\folder\\" + std::wstring(60, static_cast<wchar_t>(L'a' + i % 26));
        items[i].VolumeName = L"\\Device\\HarddiskVolume1";
    }
    std::size_t next = 0, pages = 0, total = 0;
    while (next < items.size()) {
        std::vector<std::uint8_t> page;
        ASSERT_TRUE(ItemsCommand(UiCommand::RestoreSelected, items, &next, &page));
        ASSERT_LE(page.size(), kSharedPageSize);
        const std::uint32_t count = ReadU32(page.data(), kPageCountOffset);
        // ItemsCommand moves next forward by what it packed. A page with no items would leave this
        // loop running for ever, so the test ends there.
        ASSERT_GT(count, 0u);
        // The first item packed is the held path, then its volume.
        EXPECT_EQ(page[kPagePayloadOffset], 'C');
        total += count;
        ++pages;
    }
    EXPECT_EQ(total, items.size());
    EXPECT_GT(pages, 1u);

    std::vector<HeldItem> bad(1);
    // 3000 characters need 6000 bytes, so the item can't go on any page, and no split could help.
    // The empty path below is refused as well.
    bad[0].HeldPath = std::wstring(3000, L'x');
    bad[0].VolumeName = L"V";
    next = 0;
    std::vector<std::uint8_t> page;
    EXPECT_FALSE(ItemsCommand(UiCommand::ReleaseSelected, bad, &next, &page));
    bad[0].HeldPath.clear();
    EXPECT_FALSE(ItemsCommand(UiCommand::ReleaseSelected, bad, &next, &page));
}

TEST(UiPage, PredictsTheNameTheServiceChooses)
{
    std::set<std::wstring> existing{L"C:\\A\\report.doc", L"C:\\A\\report.doc.doc", L"C:\\A\\Photos"};
    const auto exists = [&](const std::wstring& p) { return existing.count(p) != 0; };
    EXPECT_EQ(PredictRestoredPath(L"C:\\A\\free.txt", exists), L"C:\\A\\free.txt");
    // The extension is appended again until the name is free: report.doc and report.doc.doc are
    // taken, which leaves report.doc.doc.doc. Photos has no extension to repeat and gets a suffix
    // instead.
    EXPECT_EQ(PredictRestoredPath(L"C:\\A\\report.doc", exists), L"C:\\A\\report.doc.doc.doc");
    EXPECT_EQ(PredictRestoredPath(L"C:\\A\\Photos", exists), L"C:\\A\\Photos_KZR");
    EXPECT_EQ(FileNameOf(L"C:\\A\\b.txt"), L"b.txt");
    EXPECT_EQ(FolderOf(L"C:\\A\\b.txt"), L"C:\\A");
    EXPECT_EQ(FolderOf(L"C:\\b.txt"), L"C:\\");
}

}  // namespace
}  // namespace restore::ui
