/*
 * Carries out one console command and returns its exit code. RunConsole checks the command line
 * before it contacts the service, then opens a client and passes it to List, Items or Hold. These
 * write results to the standard output object and problems to the standard error object, so
 * redirected results stay free of warnings. A service call that fails ends the command through
 * StatusExit, which prints the message and picks the exit code.
 */
#include "RestoreConsole.h"

#include "RestoreModel.h"
#include "win/UniqueResource.h"

#include <windows.h>

#include <cwctype>

namespace restore::ui {

namespace {

// Writes to the console the program was started from, or to redirected output as UTF-8.
// The program is a windowed one, so it has no console of its own.
class Output {
public:
    // Prefers a standard handle the process already has, which is how redirected output arrives.
    // Only without one does it attach to the parent's console.
    explicit Output(DWORD which)
    {
        handle_ = GetStdHandle(which);
        if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) {
            // AttachConsole reports access denied when the process already has a console. That
            // happens for the second Output object once the first has attached, so it counts as
            // success.
            if (AttachConsole(ATTACH_PARENT_PROCESS) || GetLastError() == ERROR_ACCESS_DENIED) {
                // GetConsoleMode below needs read access to the handle. With write access alone
                // console_ would stay false and the text would go out as UTF-8 bytes.
                handle_ = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
                owned_.reset(handle_);
            }
        }
        DWORD mode;
        // GetConsoleMode succeeds only on a console handle, which tells a console from a file or
        // pipe.
        console_ = handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE && GetConsoleMode(handle_, &mode);
    }

    void Line(const std::wstring& text) { Write(text + L"\r\n"); }

    void Write(const std::wstring& text)
    {
        // Without a usable handle the text is dropped and the command still runs to its exit code.
        // Empty text must stop here because WideCharToMultiByte fails on a length of 0.
        if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE || text.empty()) {
            return;
        }
        DWORD done;
        if (console_) {
            WriteConsoleW(handle_, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
            return;
        }
        // The first call only measures. The length is passed explicitly, so neither the count nor
        // the output has a terminator: "é" is one wchar_t and gives n = 2.
        const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                          nullptr, nullptr);
        std::string bytes(static_cast<std::size_t>(n), '\0');
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], n, nullptr,
                            nullptr);
        WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    }

private:
    HANDLE handle_ = nullptr;
    kzwin::UniqueFile owned_;  // CONOUT$ when opened here
    bool console_ = false;
};

std::wstring Lower(std::wstring text)
{
    for (auto& c : text) {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return text;
}

// Returns the usage exit code itself, so that a caller can print the text and leave in one
// statement.
int Usage(Output& err)
{
    err.Line(L"Usage: KZFileRestore.exe                   opens the window");
    err.Line(L"       KZFileRestore.exe /list             lists the held files");
    err.Line(L"       KZFileRestore.exe /restore PATH...  restores held files (original or held path)");
    err.Line(L"       KZFileRestore.exe /release PATH...  deletes held files for good");
    err.Line(L"       KZFileRestore.exe /hold [MINUTES]   shows or sets the hold time (" +
             std::to_wstring(kMinHoldMinutes) + L" to " + std::to_wstring(kMaxHoldMinutes) + L" minutes)");
    err.Line(L"Exit codes: 0 done, 1 some files not restored or released, 2 usage, 3 service not running,");
    err.Line(L"            4 service not answering, 5 a path is not held (nothing done)");
    return kExitUsage;
}

// Error kinds not named in the switch fall to the "not answering" code. Refused access shares exit
// code 3 with a service that is not running, so only the printed message tells them apart.
int StatusExit(const UiStatus& status, Output& err)
{
    err.Line(L"Error: " + status.Message);
    switch (status.Error) {
        case UiError::ServiceNotRunning:
        case UiError::AccessDenied:
        case UiError::NotTrusted:
        case UiError::System:
            return kExitNoService;
        case UiError::BadRequest:
            return kExitUsage;
        default:
            return kExitNoAnswer;
    }
}

// Entries of the listing that name no held copy on a local drive were left out; say how many.
void ReportSkipped(const UiClient& client, Output& err)
{
    if (client.Skipped() != 0) {
        err.Line(L"Warning: " + std::to_wstring(client.Skipped()) +
                 L" listed entries were skipped: they do not name a held file on a local drive");
    }
}

// Both service calls come before the first line of output, so a failure leaves standard output
// empty rather than half written.
int List(UiClient& client, Output& out, Output& err)
{
    std::uint32_t minutes = 0;
    if (UiStatus status = client.GetHoldMinutes(&minutes); !status) {
        return StatusExit(status, err);
    }
    std::vector<HeldItem> items;
    if (UiStatus status = client.List(&items); !status) {
        return StatusExit(status, err);
    }
    ReportSkipped(client, err);
    auto rows = MakeRows(items);
    SortRows(&rows, SortColumn::Folder, true);
    out.Line(L"Hold time: " + std::to_wstring(minutes) + (minutes == 1 ? L" minute" : L" minutes"));
    out.Line(std::to_wstring(rows.size()) + (rows.size() == 1 ? L" file held" : L" files held"));
    // One line per file, tab-separated: original path, size in bytes (-1 for a folder),
    // last modified (local time), held copy.
    for (const HeldRow& row : rows) {
        out.Line(row.Item.FormerPath + L"\t" + std::to_wstring(row.Item.Size) + L"\t" +
                 FormatModified(row, true) + L"\t" + row.Item.HeldPath);
    }
    return kExitDone;
}

// Works in stages: list, match each path, drop repeats, send one request, report. The return code
// covers the whole batch, so one failed item is enough for kExitItemsFailed.
int Items(UiClient& client, bool restoring, const std::vector<std::wstring>& paths, Output& out, Output& err)
{
    std::vector<HeldItem> listed;
    if (UiStatus status = client.List(&listed); !status) {
        return StatusExit(status, err);
    }
    ReportSkipped(client, err);
    // Every path must name exactly one held file before anything is done.
    std::vector<HeldItem> chosen;
    bool missing = false;
    for (const auto& path : paths) {
        HeldItem item;
        // A bad path does not end the loop, so one run reports the problems of the whole command
        // line.
        switch (MatchPath(listed, path, &item)) {
            case MatchResult::Found:
                chosen.push_back(item);
                break;
            case MatchResult::NotHeld:
                err.Line(L"Not held: " + path);
                missing = true;
                break;
            case MatchResult::Ambiguous:
                err.Line(L"Held more than once, name the held copy instead: " + path);
                // Prints the held path of each entry that shares this original path, ignoring
                // case. Passing one of those instead is unambiguous, since MatchPath tries held
                // paths first.
                for (const auto& other : listed) {
                    if (CompareStringOrdinal(other.FormerPath.c_str(), -1, path.c_str(), -1, TRUE) ==
                        CSTR_EQUAL) {
                        err.Line(L"  " + other.HeldPath);
                    }
                }
                missing = true;
                break;
        }
    }
    if (missing) {
        err.Line(L"Nothing was done.");
        return kExitNotHeld;
    }
    // The same file named twice is sent once.
    std::vector<HeldItem> unique;
    // A file can be chosen twice when it is given once by original path and once by held path.
    // Both are copies of the same listing entry, so an exact comparison without case folding is
    // enough.
    for (const auto& item : chosen) {
        bool seen = false;
        for (const auto& u : unique) {
            seen = seen || (u.HeldPath == item.HeldPath && u.VolumeName == item.VolumeName);
        }
        if (!seen) {
            unique.push_back(item);
        }
    }
    ActionReport report;
    // A failed status means the request as a whole got no usable answer. Failures of single items
    // arrive in report.Failed with a good status.
    UiStatus status =
        restoring ? RestoreItems(client, unique, &report) : ReleaseItems(client, unique, &report);
    if (!status) {
        return StatusExit(status, err);
    }
    for (const auto& r : report.Restored) {
        out.Line(L"Restored: " + r.Item.FormerPath + L" -> " + r.Where);
    }
    for (const auto& r : report.Released) {
        out.Line(L"Released: " + r.FormerPath + L" (deleted for good within seconds)");
    }
    for (const auto& [item, why] : report.Failed) {
        err.Line(std::wstring(restoring ? L"Not restored: " : L"Not released: ") + item.FormerPath + L": " +
                 why);
    }
    return report.Failed.empty() ? kExitDone : kExitItemsFailed;
}

// newMinutes: 0 to show the hold time only.
int Hold(UiClient& client, std::uint32_t newMinutes, Output& out, Output& err)
{
    // After a change the value is read back from the service, so the printed line shows what is in
    // effect and not what was typed.
    if (newMinutes != 0) {
        if (UiStatus status = client.SetHoldMinutes(newMinutes); !status) {
            return StatusExit(status, err);
        }
    }
    std::uint32_t minutes = 0;
    if (UiStatus status = client.GetHoldMinutes(&minutes); !status) {
        return StatusExit(status, err);
    }
    out.Line(L"Hold time: " + std::to_wstring(minutes) + (minutes == 1 ? L" minute" : L" minutes"));
    return kExitDone;
}

}  // namespace

bool IsConsoleForm(const std::vector<std::wstring>& args)
{
    // Only the first argument decides. An ordinary path such as C:\a.txt opens the window, and so
    // does an empty argument.
    return !args.empty() && !args[0].empty() && (args[0][0] == L'/' || args[0][0] == L'-');
}

int RunConsole(const std::vector<std::wstring>& args)
{
    Output out(STD_OUTPUT_HANDLE);
    Output err(STD_ERROR_HANDLE);
    // Drops one leading character, so "/LIST" and "-list" both become "list", while "--list"
    // becomes "-list" and ends in the usage text. A lone "/" gives an empty form, which matches
    // nothing.
    const std::wstring form = args.empty() || args[0].size() < 2 ? std::wstring() : Lower(args[0].substr(1));
    const bool list = form == L"list" && args.size() == 1;
    const bool items = (form == L"restore" || form == L"release") && args.size() >= 2;
    const bool hold = form == L"hold" && args.size() <= 2;
    // The argument counts are part of the match: "/list x" and "/restore" without a path are usage
    // errors.
    if (!list && !items && !hold) {
        return Usage(err);
    }
    std::uint32_t newMinutes = 0;
    // Parsed before the client is opened, so a bad number is refused even when the service is
    // down. Without a second argument newMinutes stays 0, which tells Hold to show the time only.
    if (hold && args.size() == 2 && !ParseHoldMinutes(args[1], &newMinutes)) {
        err.Line(L"Error: the hold time must be a whole number of minutes from " +
                 std::to_wstring(kMinHoldMinutes) + L" to " + std::to_wstring(kMaxHoldMinutes) + L", not \"" +
                 args[1] + L"\".");
        return kExitUsage;
    }
    UiClientOptions options;
    options.LeaveOtherUiOpen = true;
    UiClient client(options);
    if (UiStatus status = client.Open(); !status) {
        return StatusExit(status, err);
    }
    if (list) {
        return List(client, out, err);
    }
    if (items) {
        return Items(client, form == L"restore", std::vector<std::wstring>(args.begin() + 1, args.end()), out,
                     err);
    }
    return Hold(client, newMinutes, out, err);
}

}  // namespace restore::ui
