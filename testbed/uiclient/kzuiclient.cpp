// A console stand-in for the file-restore user interface. It opens the service's page and
// events by name, sets "Global\KZFileRestoreUI" while it runs (as the real UI does while open)
// and prints what it receives one fact per line, UTF-8:
//
//   kzuiclient list                    PAGE <n> count=<c> final=<f> / ENTRY ... / LISTED pages=<p>
//   entries=<e> kzuiclient restore KEY...          ITEMS sent=<n> acknowledged=<k> kzuiclient release KEY...
//   (KEY: a listed held or former path, or HELDPATH|VOLUME) kzuiclient hold get                HOLD <minutes>
//   kzuiclient hold set N              HOLD SET <n>
//   kzuiclient release-all             RELEASE-ALL sent
//   kzuiclient open SECONDS            keeps the UI event set that long, sends nothing
//   kzuiclient command N               sends bare command N and waits briefly for any answer
//
// Options before the command: --no-ui (do not set the UI event), --keep-ui (do not clear it
// at exit). Exit code: 0 done, 1 no or incomplete answer, 2 service objects missing, 3 usage.
// Pages before the last are acknowledged at once; after the last page the client waits out
// the service's one-second acknowledgement wait (see Receive).
#include "SharedPage.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using restore::kSharedPageSize;

constexpr DWORD kAnswerWaitMs = 10000;

struct Channel {
    HANDLE uiPresent = nullptr;
    HANDLE uiSide = nullptr;
    HANDLE srvSide = nullptr;
    HANDLE section = nullptr;
    std::uint8_t* page = nullptr;

    ~Channel()
    {
        if (page != nullptr) UnmapViewOfFile(page);
        for (HANDLE h : {uiPresent, uiSide, srvSide, section})
            if (h != nullptr) CloseHandle(h);
    }
};

std::string Utf8(const std::wstring& text)
{
    if (text.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::uint32_t U32(const std::uint8_t* p, std::size_t at)
{
    std::uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
}

void PutU32(std::uint8_t* p, std::size_t at, std::uint32_t v)
{
    std::memcpy(p + at, &v, 4);
}

// Reads a terminated UTF-16 string, never past the page.
bool ReadWide(const std::uint8_t* page, std::size_t* at, std::wstring* out)
{
    out->clear();
    for (std::size_t i = *at; i + 2 <= kSharedPageSize; i += 2) {
        const wchar_t c = static_cast<wchar_t>(page[i] | page[i + 1] << 8);
        if (c == 0) {
            *at = i + 2;
            return true;
        }
        out->push_back(c);
    }
    return false;
}

struct Entry {
    std::int64_t size;
    std::uint64_t info[4];
    std::wstring former, held, volume;
};

bool Open(Channel& ch)
{
    const DWORD access = SYNCHRONIZE | EVENT_MODIFY_STATE;
    ch.uiPresent = OpenEventW(access, FALSE, L"Global\\KZFileRestoreUI");
    ch.uiSide = OpenEventW(access, FALSE, L"Global\\KZFileRestoreUISideOpt");
    ch.srvSide = OpenEventW(access, FALSE, L"Global\\KZFileRestoreSrvSideOpt");
    ch.section = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, L"Global\\KZShareBuffForUI");
    if (ch.section != nullptr) {
        ch.page = static_cast<std::uint8_t*>(
            MapViewOfFile(ch.section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kSharedPageSize));
    }
    return ch.uiPresent && ch.uiSide && ch.srvSide && ch.page;
}

// Puts a command in the page and tells the service.
void Send(Channel& ch, const std::vector<std::uint8_t>& command)
{
    ResetEvent(ch.srvSide);
    std::memcpy(ch.page, command.data(), command.size());
    SetEvent(ch.uiSide);
}

// The service waits up to this long for an acknowledgement and then clears the UI-side event.
constexpr DWORD kServiceAckWindowMs = 1000;

// Waits for an answer page and copies it. A page that is not the last is acknowledged at
// once. The last one is not: an acknowledgement arriving after the service stopped waiting
// would be taken for a new command, so instead the client lets the service's wait run out
// before it sends anything else or exits.
bool Receive(Channel& ch, std::vector<std::uint8_t>* copy, bool last)
{
    if (WaitForSingleObject(ch.srvSide, kAnswerWaitMs) != WAIT_OBJECT_0) return false;
    copy->assign(ch.page, ch.page + kSharedPageSize);
    ResetEvent(ch.srvSide);
    if (last) {
        Sleep(kServiceAckWindowMs + 200);
    } else {
        SetEvent(ch.uiSide);
    }
    return true;
}

std::vector<std::uint8_t> Header(restore::UiCommand command, std::uint32_t count)
{
    std::vector<std::uint8_t> page(restore::kPagePayloadOffset, 0);
    PutU32(page.data(), restore::kPageCommandOffset, static_cast<std::uint32_t>(command));
    PutU32(page.data(), restore::kPageCountOffset, count);
    return page;
}

// Runs a listing; prints it when `print`. Returns false when it did not end with a final page.
bool List(Channel& ch, bool print, std::vector<Entry>* entries)
{
    Send(ch, Header(restore::UiCommand::ListHeld, 0));
    std::size_t pages = 0;
    for (;;) {
        std::vector<std::uint8_t> page;
        if (WaitForSingleObject(ch.srvSide, kAnswerWaitMs) != WAIT_OBJECT_0) {
            if (print) std::printf("LISTED pages=%zu entries=%zu incomplete\n", pages, entries->size());
            return false;
        }
        ++pages;
        const bool last = U32(ch.page, restore::kPageFinalOffset) == 1;
        Receive(ch, &page, last);
        const std::uint32_t count = U32(page.data(), restore::kPageCountOffset);
        const std::uint32_t final = U32(page.data(), restore::kPageFinalOffset);
        if (print) {
            const unsigned tail = page[restore::kPageTailZeroOffset] | page[restore::kPageTailZeroOffset + 1]
                                                                           << 8;
            std::printf("PAGE %zu count=%u final=%u tail=%u\n", pages, count, final, tail);
        }
        std::size_t at = restore::kPagePayloadOffset;
        for (std::uint32_t i = 0; i < count; ++i) {
            Entry e{};
            if (at + restore::kEntryFormerPathOffset > kSharedPageSize) {
                std::printf("BAD entry %u past the page\n", i);
                return false;
            }
            std::memcpy(&e.size, page.data() + at + offsetof(restore::ListingEntryFixed, Size), 8);
            std::memcpy(&e.info[0], page.data() + at + offsetof(restore::ListingEntryFixed, Info1), 8);
            std::memcpy(&e.info[1], page.data() + at + offsetof(restore::ListingEntryFixed, Info2), 8);
            std::memcpy(&e.info[2], page.data() + at + offsetof(restore::ListingEntryFixed, Info3), 8);
            std::memcpy(&e.info[3], page.data() + at + offsetof(restore::ListingEntryFixed, Info4), 8);
            at += restore::kEntryFormerPathOffset;
            if (!ReadWide(page.data(), &at, &e.former) || !ReadWide(page.data(), &at, &e.held) ||
                !ReadWide(page.data(), &at, &e.volume)) {
                std::printf("BAD entry %u unterminated\n", i);
                return false;
            }
            if (print) {
                std::printf("ENTRY size=%lld info=%llu,%llu,%llu,%llu former=%s held=%s volume=%s\n",
                            static_cast<long long>(e.size), static_cast<unsigned long long>(e.info[0]),
                            static_cast<unsigned long long>(e.info[1]),
                            static_cast<unsigned long long>(e.info[2]),
                            static_cast<unsigned long long>(e.info[3]), Utf8(e.former).c_str(),
                            Utf8(e.held).c_str(), Utf8(e.volume).c_str());
            }
            entries->push_back(e);
        }
        if (final == 1) break;
    }
    if (print) std::printf("LISTED pages=%zu entries=%zu\n", pages, entries->size());
    return true;
}

void PutWide(std::vector<std::uint8_t>& page, const std::wstring& text)
{
    for (wchar_t c : text) {
        page.push_back(static_cast<std::uint8_t>(c));
        page.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    page.push_back(0);
    page.push_back(0);
}

int Items(Channel& ch, restore::UiCommand command, const std::vector<std::wstring>& keys)
{
    // Keys naming a listed record are resolved to its held path and volume.
    std::vector<Entry> listed;
    bool needList = false;
    for (const auto& k : keys) needList = needList || k.find(L'|') == std::wstring::npos;
    if (needList && !List(ch, false, &listed)) {
        std::printf("LIST failed\n");
        return 1;
    }
    std::vector<std::uint8_t> page = Header(command, static_cast<std::uint32_t>(keys.size()));
    for (const auto& key : keys) {
        std::wstring held = key, volume;
        if (const auto bar = key.find(L'|'); bar != std::wstring::npos) {
            held = key.substr(0, bar);
            volume = key.substr(bar + 1);
        } else {
            for (const Entry& e : listed) {
                if (_wcsicmp(e.held.c_str(), key.c_str()) == 0 ||
                    _wcsicmp(e.former.c_str(), key.c_str()) == 0) {
                    held = e.held;
                    volume = e.volume;
                    break;
                }
            }
            if (volume.empty()) std::printf("NOTLISTED %s\n", Utf8(key).c_str());
        }
        PutWide(page, held);
        PutWide(page, volume);
    }
    if (page.size() > kSharedPageSize) {
        std::printf("TOO MANY items for one page\n");
        return 3;
    }
    Send(ch, page);
    // The service signals after each item without waiting, so signals can merge; count what
    // is seen until it goes quiet.
    std::size_t acknowledged = 0;
    while (acknowledged < keys.size() &&
           WaitForSingleObject(ch.srvSide, acknowledged == 0 ? kAnswerWaitMs : 2000) == WAIT_OBJECT_0) {
        ResetEvent(ch.srvSide);
        ++acknowledged;
    }
    std::printf("ITEMS sent=%zu acknowledged=%zu\n", keys.size(), acknowledged);
    return acknowledged > 0 ? 0 : 1;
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
    bool setUi = true, keepUi = false;
    for (; i < argc && argv[i][0] == L'-' && argv[i][1] == L'-'; ++i) {
        if (std::wcscmp(argv[i], L"--no-ui") == 0)
            setUi = false;
        else if (std::wcscmp(argv[i], L"--keep-ui") == 0)
            keepUi = true;
        else
            return Usage();
    }
    if (i >= argc) return Usage();
    const std::wstring verb = argv[i++];
    std::vector<std::wstring> rest(argv + i, argv + argc);

    Channel ch;
    if (!Open(ch)) {
        std::printf("NOSERVICE error=%lu\n", GetLastError());
        return 2;
    }
    if (setUi) {
        SetEvent(ch.uiPresent);
        std::printf("UI OPEN\n");
    }

    int rc = 0;
    if (verb == L"list" && rest.empty()) {
        std::vector<Entry> entries;
        rc = List(ch, true, &entries) ? 0 : 1;
    } else if ((verb == L"restore" || verb == L"release") && !rest.empty()) {
        rc = Items(
            ch,
            verb == L"restore" ? restore::UiCommand::RestoreSelected : restore::UiCommand::ReleaseSelected,
            rest);
    } else if (verb == L"hold" && rest.size() == 1 && rest[0] == L"get") {
        std::vector<std::uint8_t> page = Header(restore::UiCommand::HoldTimeSetting, 0);
        page.resize(restore::kHoldOperationOffset + 4, 0);
        PutU32(page.data(), restore::kHoldOperationOffset,
               static_cast<std::uint32_t>(restore::HoldOperation::Get));
        Send(ch, page);
        std::vector<std::uint8_t> answer;
        if (Receive(ch, &answer, true)) {
            std::printf("HOLD %u\n", U32(answer.data(), restore::kHoldMinutesOffset));
        } else {
            std::printf("HOLD no answer\n");
            rc = 1;
        }
    } else if (verb == L"hold" && rest.size() == 2 && rest[0] == L"set") {
        const std::uint32_t minutes = static_cast<std::uint32_t>(std::wcstoul(rest[1].c_str(), nullptr, 10));
        std::vector<std::uint8_t> page = Header(restore::UiCommand::HoldTimeSetting, 0);
        page.resize(restore::kHoldOperationOffset + 4, 0);
        PutU32(page.data(), restore::kHoldMinutesOffset, minutes);
        PutU32(page.data(), restore::kHoldOperationOffset,
               static_cast<std::uint32_t>(restore::HoldOperation::Set));
        Send(ch, page);
        if (WaitForSingleObject(ch.srvSide, kAnswerWaitMs) == WAIT_OBJECT_0) {
            ResetEvent(ch.srvSide);
            std::printf("HOLD SET %u\n", minutes);
        } else {
            std::printf("HOLD SET no answer\n");
            rc = 1;
        }
    } else if (verb == L"release-all" && rest.empty()) {
        Send(ch, Header(restore::UiCommand::ReleaseAllAndStop, 0));
        std::printf("RELEASE-ALL sent\n");
    } else if (verb == L"open" && rest.size() == 1) {
        Sleep(static_cast<DWORD>(std::wcstoul(rest[0].c_str(), nullptr, 10) * 1000));
        std::printf("OPEN done\n");
    } else if (verb == L"command" && rest.size() == 1) {
        Send(ch, Header(static_cast<restore::UiCommand>(std::wcstoul(rest[0].c_str(), nullptr, 10)), 0));
        const bool answered = WaitForSingleObject(ch.srvSide, 4000) == WAIT_OBJECT_0;
        std::printf("COMMAND answered=%d\n", answered ? 1 : 0);
    } else {
        rc = Usage();
    }
    if (setUi && !keepUi) ResetEvent(ch.uiPresent);
    return rc;
}
