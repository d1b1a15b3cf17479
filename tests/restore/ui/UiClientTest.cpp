// The UI channel client against a stand-in for the service's side, created in this process
// under the service's object names: answers that come late or never, pages outside the
// layout, listings over several pages mixed with item signals.
#include "UiClient.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

namespace restore::ui {
namespace {

using kzwin::UniqueHandle;
using kzwin::UniqueMapView;

class FakeService {
public:
    using Handler = std::function<void(FakeService&, const std::uint8_t* command)>;

    // The service names the Administrators group as the page's owner; a page made with another
    // owner (`owner` empty: this process's default) stands for one another user made first.
    explicit FakeService(const std::wstring& owner = kServiceObjectOwnerSddl)
    {
        const std::wstring sddl = owner + kPageSectionDacl;
        kzwin::UniqueSecurityDescriptor descriptor;
        SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                 descriptor.put(), nullptr)) {
            attributes.lpSecurityDescriptor = descriptor.get();
        }
        section_.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                          static_cast<DWORD>(kSharedPageSize), L"Global\\KZShareBuffForUI"));
        view_.reset(MapViewOfFile(section_.get(), FILE_MAP_ALL_ACCESS, 0, 0, kSharedPageSize));
        uiPresent_.reset(CreateEventW(nullptr, TRUE, FALSE, L"Global\\KZFileRestoreUI"));
        uiSide_.reset(CreateEventW(nullptr, TRUE, FALSE, L"Global\\KZFileRestoreUISideOpt"));
        srvSide_.reset(CreateEventW(nullptr, TRUE, FALSE, L"Global\\KZFileRestoreSrvSideOpt"));
    }

    ~FakeService()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Takes commands the way the service does and hands each copy to the handler.
    void Serve(Handler handler)
    {
        thread_ = std::thread([this, handler] {
            std::vector<std::uint8_t> copy(kSharedPageSize);
            while (!stop_) {
                if (WaitForSingleObject(uiSide_.get(), 50) != WAIT_OBJECT_0) {
                    continue;
                }
                std::memcpy(copy.data(), Page(), kSharedPageSize);
                ResetEvent(uiSide_.get());
                ++commands;
                handler(*this, copy.data());
            }
        });
    }

    // Publishes a page and waits up to a second for the acknowledgement, as the service does.
    void Publish(const std::vector<std::uint8_t>& page)
    {
        std::memcpy(Page(), page.data(), kSharedPageSize);
        SetEvent(srvSide_.get());
        if (WaitForSingleObject(uiSide_.get(), 1000) == WAIT_OBJECT_0) {
            ++acknowledged;
        }
        ResetEvent(uiSide_.get());
    }

    void SignalItem() { SetEvent(srvSide_.get()); }
    bool UiPresent() { return WaitForSingleObject(uiPresent_.get(), 0) == WAIT_OBJECT_0; }
    std::uint8_t* Page() { return static_cast<std::uint8_t*>(view_.get()); }

    std::atomic<int> commands{0};
    std::atomic<int> acknowledged{0};

private:
    UniqueHandle section_, uiPresent_, uiSide_, srvSide_;
    UniqueMapView view_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

std::vector<std::uint8_t> Answer(std::uint32_t command, std::uint32_t count, std::uint32_t final)
{
    std::vector<std::uint8_t> page(kSharedPageSize, 0);
    WriteU32(page.data(), kPageCommandOffset, command);
    WriteU32(page.data(), kPageCountOffset, count);
    WriteU32(page.data(), kPageFinalOffset, final);
    return page;
}

// A hold name of its own for each name.
std::wstring HoldNameFor(const std::wstring& name)
{
    wchar_t text[64];
    swprintf(text, 64, L"KZT{00000000-0000-0000-0000-%012llX}",
             static_cast<unsigned long long>(std::hash<std::wstring>()(name) & 0xFFFFFFFFFFFFull));
    return text;
}

// Appends one entry at *at.
void PutEntry(std::vector<std::uint8_t>* page, std::size_t* at, const std::wstring& former,
              const std::wstring& held, const std::wstring& volume = L"V")
{
    const std::int64_t size = 5;
    std::memcpy(page->data() + *at, &size, 8);
    *at += kEntryFormerPathOffset;
    for (const std::wstring& text : {former, held, volume}) {
        for (wchar_t c : text) {
            (*page)[(*at)++] = static_cast<std::uint8_t>(c);
            (*page)[(*at)++] = static_cast<std::uint8_t>(c >> 8);
        }
        *at += 2;
    }
}

// An entry as the service lists a held file C:\A\<name>; the strings are short so several fit.
void PutEntry(std::vector<std::uint8_t>* page, std::size_t* at, const std::wstring& name)
{
    PutEntry(page, at, L"C:\\A\\" + name, L"C:\\A\\" + HoldNameFor(name));
}

// The fake counts an acknowledgement on its own thread, after the client has already moved on:
// wait for the count to arrive (with a deadline) before comparing it.
int AcknowledgedAfterSettling(const FakeService& service, int expected)
{
    for (int i = 0; i < 200 && service.acknowledged.load() < expected; ++i) {
        Sleep(10);
    }
    return service.acknowledged.load();
}

UiClientOptions Quick()
{
    UiClientOptions options;
    options.AnswerTimeoutMs = 300;
    options.TakeTimeoutMs = 300;
    options.TurnTimeoutMs = 300;
    return options;
}

TEST(UiClient, ServiceNotRunning)
{
    UiClient client(Quick());
    const UiStatus status = client.Open();
    EXPECT_EQ(status.Error, UiError::ServiceNotRunning);
    EXPECT_NE(status.Message.find(L"not running"), std::wstring::npos);
    std::vector<HeldItem> items;
    EXPECT_EQ(client.List(&items).Error, UiError::ServiceNotRunning) << "no hang when used unopened";
}

TEST(UiClient, AnnouncesItselfWhileOpen)
{
    FakeService service;
    {
        UiClient client(Quick());
        ASSERT_TRUE(client.Open());
        EXPECT_TRUE(service.UiPresent());
    }
    EXPECT_FALSE(service.UiPresent());

    // A short-lived client leaves the window's announcement alone; the window clears it.
    UiClient window(Quick());
    ASSERT_TRUE(window.Open());
    {
        UiClientOptions options = Quick();
        options.LeaveOtherUiOpen = true;
        UiClient console(options);
        ASSERT_TRUE(console.Open());
    }
    EXPECT_TRUE(service.UiPresent());
    window.Close();
    EXPECT_FALSE(service.UiPresent());
}

TEST(UiClient, NoAnswerWhenNothingServesThePage)
{
    FakeService service;  // objects exist, nobody takes commands
    UiClient client(Quick());
    ASSERT_TRUE(client.Open());
    std::vector<HeldItem> items;
    EXPECT_EQ(client.List(&items).Error, UiError::NoAnswer);
    // The unanswered command is still waiting; a further request says the service is stuck.
    std::uint32_t minutes = 0;
    const UiStatus status = client.GetHoldMinutes(&minutes);
    EXPECT_FALSE(status);
    EXPECT_FALSE(status.Message.empty());
}

TEST(UiClient, LateAnswerIsAnErrorAndDoesNotConfuseTheNextRequest)
{
    FakeService service;
    std::atomic<bool> lateDone{false};
    service.Serve([&](FakeService& s, const std::uint8_t* command) {
        if (s.commands == 1) {
            Sleep(800);  // answers after the client gave up
            std::vector<std::uint8_t> page = Answer(0, 1, 1);
            std::size_t at = kPagePayloadOffset;
            PutEntry(&page, &at, L"stale.txt");
            s.Publish(page);
            lateDone = true;
            return;
        }
        s.Publish(Answer(0, 0, 1));
    });
    UiClient client(Quick());
    ASSERT_TRUE(client.Open());
    std::vector<HeldItem> items;
    EXPECT_EQ(client.List(&items).Error, UiError::NoAnswer);
    while (!lateDone) {
        Sleep(10);
    }
    const UiStatus status = client.List(&items);
    ASSERT_TRUE(status) << std::string(status.Message.begin(), status.Message.end());
    EXPECT_TRUE(items.empty()) << "the late page was not taken for the new answer";
}

TEST(UiClient, PageOutsideTheLayoutIsReported)
{
    FakeService service;
    service.Serve([](FakeService& s, const std::uint8_t*) {
        if (s.commands == 1) {
            // A first page whose count runs over text with no terminator, then the last page.
            std::vector<std::uint8_t> page = Answer(0, 3, 0);
            std::memset(page.data() + kPagePayloadOffset, 0x41, kSharedPageSize - kPagePayloadOffset);
            s.Publish(page);
        }
        s.Publish(Answer(0, 0, 1));
    });
    UiClient client(Quick());
    ASSERT_TRUE(client.Open());
    std::vector<HeldItem> items;
    const UiStatus status = client.List(&items);
    EXPECT_EQ(status.Error, UiError::BadPage);
    EXPECT_NE(status.Message.find(L"layout"), std::wstring::npos);
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(AcknowledgedAfterSettling(service, 2), 2) << "the pages after the faulty one were still taken";
    EXPECT_TRUE(client.List(&items)) << "the next request starts in step";
}

TEST(UiClient, ItemsThenListingOverSeveralPages)
{
    FakeService service;
    std::vector<std::vector<std::uint8_t>> received;
    service.Serve([&](FakeService& s, const std::uint8_t* command) {
        const std::uint32_t code = ReadU32(command, kPageCommandOffset);
        if (code == static_cast<std::uint32_t>(UiCommand::RestoreSelected)) {
            received.emplace_back(command, command + kSharedPageSize);
            // Signals in quick succession merge, as the service's do.
            for (std::uint32_t i = 0; i < ReadU32(command, kPageCountOffset); ++i) {
                s.SignalItem();
            }
            return;
        }
        if (code != static_cast<std::uint32_t>(UiCommand::ListHeld)) {
            return;
        }
        for (int p = 0; p < 3; ++p) {
            std::vector<std::uint8_t> page = Answer(0, 2, p == 2 ? 1 : 0);
            std::size_t at = kPagePayloadOffset;
            PutEntry(&page, &at, L"p" + std::to_wstring(p) + L"a");
            PutEntry(&page, &at, L"p" + std::to_wstring(p) + L"b");
            s.Publish(page);
        }
    });
    UiClient client(Quick());
    ASSERT_TRUE(client.Open());

    std::vector<HeldItem> items;
    std::vector<ListingPageInfo> pages;
    ASSERT_TRUE(client.List(&items, &pages));
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].FormerPath, L"C:\\A\\p0a");
    EXPECT_EQ(items[5].FormerPath, L"C:\\A\\p2b");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_FALSE(pages[1].Final);
    EXPECT_TRUE(pages[2].Final);
    EXPECT_EQ(AcknowledgedAfterSettling(service, 3), 3) << "every page acknowledged in time";

    ItemsOutcome outcome;
    const std::vector<HeldItem> chosen{items[1], items[4]};
    ASSERT_TRUE(client.Restore(chosen, &outcome));
    EXPECT_EQ(outcome.Sent, 2u);
    EXPECT_GE(outcome.Signals, 1u);
    EXPECT_EQ(outcome.ListingAfter.size(), 6u) << "item signals were not taken for listing pages";
    EXPECT_EQ(outcome.StillHeld.size(), 2u);  // this stand-in restores nothing
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(ReadU32(received[0].data(), kPageCountOffset), 2u);
    // The acknowledged page was turned into the do-nothing command.
    EXPECT_EQ(ReadU32(service.Page(), kPageCommandOffset), static_cast<std::uint32_t>(UiCommand::Reserved));
}

TEST(UiClient, HoldTimeSetAndGet)
{
    FakeService service;
    std::atomic<std::uint32_t> minutes{1};
    service.Serve([&](FakeService& s, const std::uint8_t* command) {
        if (ReadU32(command, kPageCommandOffset) != static_cast<std::uint32_t>(UiCommand::HoldTimeSetting)) {
            return;
        }
        if (ReadU32(command, kHoldOperationOffset) == 0) {
            minutes = ReadU32(command, kHoldMinutesOffset);
            s.SignalItem();
            return;
        }
        std::vector<std::uint8_t> page(command, command + kSharedPageSize);
        WriteU32(page.data(), kHoldMinutesOffset, minutes);
        s.Publish(page);
    });
    UiClient client(Quick());
    ASSERT_TRUE(client.Open());
    ASSERT_TRUE(client.SetHoldMinutes(17));
    std::uint32_t read = 0;
    ASSERT_TRUE(client.GetHoldMinutes(&read));
    EXPECT_EQ(read, 17u);
    ASSERT_TRUE(client.GetHoldMinutes(&read)) << "the acknowledgement was taken before the next request";
    EXPECT_EQ(AcknowledgedAfterSettling(service, 2), 2);
}

}  // namespace
// What another user could write into a page: anything listed that does not name a held copy on
// a local drive is dropped before the program sees it, and counted.
TEST(UiClient, ListingsNamingOtherHostsOrOtherPlacesAreSkipped)
{
    const std::wstring hold = L"KZT{0A1B2C3D-0000-4000-8000-00000000ABCD}";
    struct Listed {
        const wchar_t* why;
        std::wstring former;
        std::wstring held;
    };
    const std::vector<Listed> hostile = {
        {L"another host", L"\\\\host\\share\\x.txt", L"\\\\host\\share\\" + hold},
        {L"another host, held only", L"C:\\A\\x.txt", L"\\\\host\\share\\" + hold},
        {L"unparsed path", L"\\\\?\\C:\\A\\x.txt", L"\\\\?\\C:\\A\\" + hold},
        {L"device path", L"\\\\.\\C:\\A\\x.txt", L"\\\\.\\C:\\A\\" + hold},
        {L"UNC form of the unparsed path", L"\\\\?\\UNC\\host\\s\\x", L"\\\\?\\UNC\\host\\s\\" + hold},
        {L"parent component", L"C:\\A\\..\\Windows\\x.txt", L"C:\\A\\..\\Windows\\" + hold},
        {L"current component", L"C:\\A\\.\\x.txt", L"C:\\A\\.\\" + hold},
        {L"stream of the held copy", L"C:\\A\\x.txt", L"C:\\A\\" + hold + L":secret"},
        {L"stream of the former path", L"C:\\A\\x.txt:$DATA", L"C:\\A\\" + hold},
        {L"doubled separator", L"C:\\A\\\\x.txt", L"C:\\A\\\\" + hold},
        {L"not a hold name", L"C:\\A\\x.txt", L"C:\\A\\important.doc"},
        {L"hold name elsewhere", L"C:\\A\\x.txt", L"C:\\Windows\\" + hold},
        {L"no drive", L"A\\x.txt", L"A\\" + hold},
        {L"relative to a drive", L"C:x.txt", L"C:" + hold},
    };
    FakeService service;
    service.Serve([&](FakeService& s, const std::uint8_t* command) {
        if (ReadU32(command, kPageCommandOffset) != static_cast<std::uint32_t>(UiCommand::ListHeld)) {
            return;
        }
        // One entry per page keeps every hostile path within the page.
        for (std::size_t i = 0; i <= hostile.size(); ++i) {
            std::vector<std::uint8_t> page = Answer(0, 1, i == hostile.size() ? 1 : 0);
            std::size_t at = kPagePayloadOffset;
            if (i == hostile.size()) {
                PutEntry(&page, &at, L"C:\\A\\kept.txt", L"C:\\A\\" + hold);
            } else {
                PutEntry(&page, &at, hostile[i].former, hostile[i].held);
            }
            s.Publish(page);
        }
    });
    UiClient client(Quick());
    ASSERT_TRUE(client.Open());
    std::vector<HeldItem> items;
    ASSERT_TRUE(client.List(&items));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].FormerPath, L"C:\\A\\kept.txt");
    EXPECT_EQ(client.Skipped(), hostile.size());
    for (const Listed& l : hostile) {
        HeldItem item;
        item.FormerPath = l.former;
        item.HeldPath = l.held;
        item.VolumeName = L"V";
        EXPECT_FALSE(IsTrustedListedItem(item)) << l.why;
    }
}

// A page someone else made first (its owner is neither local system nor the Administrators
// group) is not read at all.
TEST(UiClient, APageTheServiceDidNotMakeIsNotRead)
{
    FakeService service(L"");
    bool listed = false;
    service.Serve([&](FakeService&, const std::uint8_t*) { listed = true; });
    UiClient client(Quick());
    const UiStatus status = client.Open();
    EXPECT_EQ(status.Error, UiError::NotTrusted);
    EXPECT_NE(status.Message.find(L"was not made by the file-restore service"), std::wstring::npos);
    std::vector<HeldItem> items;
    EXPECT_FALSE(client.List(&items));
    EXPECT_TRUE(items.empty());
    EXPECT_FALSE(listed);
}

}  // namespace restore::ui
