// A console stand-in for the file-restore user interface, built on the program's UI channel
// client (restore/ui). It sets "Global\KZFileRestoreUI" while it runs (as the real UI does while
// open) and prints what it receives one fact per line, UTF-8:
//
//   kzuiclient list                PAGE <n> count=<c> final=<f> tail=<t> / ENTRY ... / LISTED pages=<p>
//   entries=<e> kzuiclient restore KEY...      ITEMS sent=<n> acknowledged=<k> held-after=<h> kzuiclient
//   release KEY...      (KEY: a listed held or former path, or HELDPATH|VOLUME) kzuiclient hold get HOLD
//   <minutes> kzuiclient hold set N          HOLD SET <n> kzuiclient release-all         RELEASE-ALL sent
//   kzuiclient open SECONDS        keeps the UI event set that long, sends nothing
//   kzuiclient command N           sends bare command N and waits briefly for any answer
//
// Options before the command: --no-ui (do not set the UI event), --keep-ui (do not clear it
// at exit). Exit code: 0 done, 1 no, incomplete or malformed answer, 2 service objects missing,
// 3 usage. "acknowledged" counts the service's item signals as seen; signals set in quick
// succession merge, so it can be lower than the items sent.
#include "UiClient.h"
#include "win/NoCase.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using restore::ui::HeldItem;
using restore::ui::UiClient;
using restore::ui::UiStatus;

std::string Utf8(const std::wstring& text)
{
    if (text.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

void PrintError(const UiStatus& status)
{
    std::printf("ERROR %d %s\n", static_cast<int>(status.Error), Utf8(status.Message).c_str());
}

int List(UiClient& client)
{
    std::vector<HeldItem> items;
    std::vector<restore::ui::ListingPageInfo> pages;
    const UiStatus status = client.List(&items, &pages);
    std::size_t entry = 0;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        std::printf("PAGE %zu count=%u final=%u tail=%u\n", p + 1, pages[p].Count, pages[p].Final ? 1u : 0u,
                    static_cast<unsigned>(pages[p].TailUnit));
        for (std::uint32_t i = 0; i < pages[p].Count && entry < items.size(); ++i, ++entry) {
            const HeldItem& e = items[entry];
            std::printf("ENTRY size=%lld info=%llu,%llu,%llu,%llu former=%s held=%s volume=%s\n",
                        static_cast<long long>(e.Size), static_cast<unsigned long long>(e.Info[0]),
                        static_cast<unsigned long long>(e.Info[1]),
                        static_cast<unsigned long long>(e.Info[2]),
                        static_cast<unsigned long long>(e.Info[3]), Utf8(e.FormerPath).c_str(),
                        Utf8(e.HeldPath).c_str(), Utf8(e.VolumeName).c_str());
        }
    }
    if (!status) {
        PrintError(status);
        std::printf("LISTED pages=%zu entries=%zu incomplete\n", pages.size(), items.size());
        return 1;
    }
    std::printf("LISTED pages=%zu entries=%zu\n", pages.size(), items.size());
    return 0;
}

int Items(UiClient& client, bool restoring, const std::vector<std::wstring>& keys)
{
    // Keys naming a listed record are resolved to its held path and volume.
    std::vector<HeldItem> listed;
    bool needList = false;
    for (const auto& k : keys) needList = needList || k.find(L'|') == std::wstring::npos;
    if (needList) {
        if (const UiStatus status = client.List(&listed); !status) {
            PrintError(status);
            std::printf("LIST failed\n");
            return 1;
        }
    }
    std::vector<HeldItem> items;
    for (const auto& key : keys) {
        HeldItem item;
        if (const auto bar = key.find(L'|'); bar != std::wstring::npos) {
            item.HeldPath = key.substr(0, bar);
            item.VolumeName = key.substr(bar + 1);
        } else {
            for (const HeldItem& e : listed) {
                if (kzwin::EqualsNoCase(e.HeldPath, key) || kzwin::EqualsNoCase(e.FormerPath, key)) {
                    item = e;
                    break;
                }
            }
            if (item.VolumeName.empty()) {
                std::printf("NOTLISTED %s\n", Utf8(key).c_str());
                return 1;
            }
        }
        items.push_back(item);
    }
    restore::ui::ItemsOutcome outcome;
    const UiStatus status = restoring ? client.Restore(items, &outcome) : client.Release(items, &outcome);
    if (!status) {
        PrintError(status);
    }
    std::printf("ITEMS sent=%zu acknowledged=%zu held-after=%zu\n", outcome.Sent, outcome.Signals,
                outcome.StillHeld.size());
    return status ? 0 : 1;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: kzuiclient [--no-ui] [--keep-ui] list | restore KEY... | release KEY... | hold get |"
                 " hold set N | release-all | open SECONDS | command N\n");
    return 3;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    int i = 1;
    restore::ui::UiClientOptions options;
    for (; i < argc && argv[i][0] == L'-' && argv[i][1] == L'-'; ++i) {
        if (std::wcscmp(argv[i], L"--no-ui") == 0)
            options.AnnounceUi = false;
        else if (std::wcscmp(argv[i], L"--keep-ui") == 0)
            options.ClearUiOnClose = false;
        else
            return Usage();
    }
    if (i >= argc) return Usage();
    const std::wstring verb = argv[i++];
    std::vector<std::wstring> rest(argv + i, argv + argc);

    UiClient client(options);
    if (const UiStatus status = client.Open(); !status) {
        std::printf("NOSERVICE error=%lu\n", status.SystemError);
        PrintError(status);
        return 2;
    }
    if (options.AnnounceUi) {
        std::printf("UI OPEN\n");
    }

    int rc = 0;
    if (verb == L"list" && rest.empty()) {
        rc = List(client);
    } else if ((verb == L"restore" || verb == L"release") && !rest.empty()) {
        rc = Items(client, verb == L"restore", rest);
    } else if (verb == L"hold" && rest.size() == 1 && rest[0] == L"get") {
        std::uint32_t minutes = 0;
        if (const UiStatus status = client.GetHoldMinutes(&minutes); status) {
            std::printf("HOLD %u\n", minutes);
        } else {
            std::printf("HOLD no answer\n");
            rc = 1;
        }
    } else if (verb == L"hold" && rest.size() == 2 && rest[0] == L"set") {
        const auto minutes = static_cast<std::uint32_t>(std::wcstoul(rest[1].c_str(), nullptr, 10));
        if (const UiStatus status = client.SetHoldMinutes(minutes); status) {
            std::printf("HOLD SET %u\n", minutes);
        } else {
            std::printf("HOLD SET no answer\n");
            rc = 1;
        }
    } else if (verb == L"release-all" && rest.empty()) {
        if (const UiStatus status = client.ReleaseAll(); status) {
            std::printf("RELEASE-ALL sent\n");
        } else {
            PrintError(status);
            rc = 1;
        }
    } else if (verb == L"open" && rest.size() == 1) {
        Sleep(static_cast<DWORD>(std::wcstoul(rest[0].c_str(), nullptr, 10) * 1000));
        std::printf("OPEN done\n");
    } else if (verb == L"command" && rest.size() == 1) {
        bool answered = false;
        const UiStatus status = client.SendBare(
            static_cast<std::uint32_t>(std::wcstoul(rest[0].c_str(), nullptr, 10)), 4000, &answered);
        if (!status) PrintError(status);
        std::printf("COMMAND answered=%d\n", answered ? 1 : 0);
    } else {
        rc = Usage();
    }
    return rc;
}
