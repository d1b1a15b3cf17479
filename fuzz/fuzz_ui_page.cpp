// Feeds arbitrary pages to the UI command decoder, and the same bytes, as an answer, to the UI
// program's page reader. The page lives in an allocation of exactly 4096 bytes so any read or
// write past it is caught by the address sanitizer. Every listing page the service writes must
// read back whole in the UI program.
#include "FakeStore.h"
#include "FakeUiPeer.h"
#include "SharedPage.h"
#include "UiChannel.h"
#include "UiPage.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace restore;
    auto page = std::make_unique<std::uint8_t[]>(kSharedPageSize);
    std::memset(page.get(), 0, kSharedPageSize);
    std::memcpy(page.get(), data, size < kSharedPageSize ? size : kSharedPageSize);

    HeldFileTable table;
    CleanupList cleanup;
    test::FakeLock lock;
    test::FakeFiles files;
    test::FakePeer peer(&lock);
    std::atomic<std::uint32_t> minutes{1};
    for (int i = 0; i < 3; ++i) {
        auto& r = test::Insert(table, test::MakeRecord(L"C:\\A", L"f" + std::to_wstring(i), i));
        files.existing.insert(r.HeldPath);
    }
    // A record whose entry can never be listed, to keep the listing loop honest.
    test::Insert(table, test::MakeRecord(L"C:\\B", std::wstring(2100, L'x'), 9));
    UiCommandContext ctx{table, cleanup, lock, minutes, files, peer};
    RunUiCommand(ctx, page.get());

    if (lock.depth != 0 || peer.itemsDone > static_cast<int>(kSharedPageSize / 4)) {
        std::abort();
    }
    std::size_t listed = 0;
    bool listing = false;
    for (const auto& p : peer.pages) {
        std::uint32_t command, count;
        std::memcpy(&command, p.data() + kPageCommandOffset, 4);
        std::memcpy(&count, p.data() + kPageCountOffset, 4);
        // A listing page holds at most the three listable records.
        if (command == 0 && count > 3) {
            std::abort();
        }
        if (command == 0) {
            ui::ListingPageInfo info;
            std::vector<ui::HeldItem> items;
            std::string why;
            if (!ui::ParseListingPage(p.data(), &info, &items, &why) || items.size() != count) {
                std::abort();
            }
            listing = true;
            listed += items.size();
        }
    }
    if (listing && listed != 3) {
        std::abort();
    }

    // The input as an answer page: bounded, and what it reads is what the count says.
    ui::ListingPageInfo info;
    std::vector<ui::HeldItem> items;
    std::string why;
    if (ui::ParseListingPage(page.get(), &info, &items, &why) ? items.size() != info.Count : why.empty()) {
        std::abort();
    }
    return 0;
}
