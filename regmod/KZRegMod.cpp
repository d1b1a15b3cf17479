// KZRegMod: analyses and repairs the service key of the anti-malware service,
// including a registry link key without a target that an ordinary open cannot reach.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "RegModOptions.h"
#include "win/UniqueResource.h"

namespace {

using regmod::RunState;

// Both probes and both create functions use this one path under HKEY_LOCAL_MACHINE. Only the
// options passed with it decide whether a link key is followed or handled itself.
const char kKeyPath[] = "SYSTEM\\CurrentControlSet\\Services\\ORVISvc";
const char kDisplayName[] = "AntiMalware Service";

// Shared by the parser and every step of the run. The parser sets the flags, the steps add result
// bits, and main returns the collected bits as the exit code.
RunState g_state;

// A silent run prints nothing, so its exit code is the only report. The flush after each message
// keeps progress visible when stdout is redirected or a later step stalls.
void Say(const char* format, ...)
{
    if (g_state.SilentFlag) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

using kzwin::UniqueKey;
using kzwin::UniqueModule;

// Opens without the link option, so Windows follows a link key to its target and a link without
// one fails here. Any other failure, such as denied access, also returns false and sends main on
// to ProbeLinkKey.
bool ProbeStandardKey()
{
    UniqueKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_ALL_ACCESS, key.put()) != ERROR_SUCCESS) {
        g_state.AddResultBit(regmod::OpenStandardFailed);
        return false;
    }
    Say("Standard key found.\n");
    g_state.AddResultBit(regmod::StandardFound);
    return true;
}

bool ProbeLinkKey()
{
    UniqueKey key;
    // REG_OPTION_OPEN_LINK opens the link itself instead of following it. main calls this only
    // after the ordinary open has failed, which is why success is reported as a bad key.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, REG_OPTION_OPEN_LINK, KEY_ALL_ACCESS, key.put()) !=
        ERROR_SUCCESS) {
        g_state.AddResultBit(regmod::OpenLinkFailed);
        return false;
    }
    Say("Bad key found.\n");
    g_state.AddResultBit(regmod::LinkFound);
    return true;
}

void RemoveStandardKey()
{
    Say("Trying to delete good key...\n");
    g_state.AddResultBit(regmod::DeleteAttempted);
    // RegDeleteKeyA does not delete a key that still has subkeys. Such a key stays in place and
    // the run records DeleteFailed next to DeleteAttempted.
    if (RegDeleteKeyA(HKEY_LOCAL_MACHINE, kKeyPath) != ERROR_SUCCESS) {
        Say("Unable to delete good key.\n");
        g_state.AddResultBit(regmod::DeleteFailed);
    } else {
        Say("Good key deleted.\n");
        g_state.AddResultBit(regmod::KeyDeleted);
    }
}

using ZwDeleteKeyFn = LONG(NTAPI*)(HANDLE);

// Deletes the key behind a handle opened on the link itself; the ordinary
// registry API cannot delete a link that has no target.
void NativeDeleteKey(HKEY key)
{
    try {
        Say("Loading...\n");
        UniqueModule ntdll(LoadLibraryA("NTDLL.dll"));
        if (ntdll.get() == nullptr) {
            Say("Loading failed.\n");
            g_state.AddResultBit(regmod::NativeApiMissing);
            return;
        }
        Say("Getting key address...\n");
        // Looking the function up by name at run time means a missing export ends as
        // NativeApiMissing instead of keeping the program from starting.
        auto zwDeleteKey = reinterpret_cast<ZwDeleteKeyFn>(
            reinterpret_cast<void*>(GetProcAddress(ntdll.get(), "ZwDeleteKey")));
        if (zwDeleteKey == nullptr) {
            Say("Get Key Address failed.\n");
            g_state.AddResultBit(regmod::NativeApiMissing);
            return;
        }
        Say("Deleting key...\n");
        // Needs a handle with delete access, which KEY_ALL_ACCESS includes. The key disappears
        // once its last handle is closed, so RemoveLinkKey has to give up its handle before main
        // creates a new key at the same path.
        const LONG status = zwDeleteKey(key);
        if (status == 0) {
            Say("Key was successfully deleted.\n");
            g_state.AddResultBit(regmod::KeyDeleted);
        } else {
            // The status is an NTSTATUS printed as a signed decimal, so errors look negative:
            // 0xC0000022 (access denied) appears as -1073741790.
            Say("Unable to delete key.  Status = %d\n", static_cast<int>(status));
            g_state.AddResultBit(regmod::DeleteFailed);
        }
    } catch (...) {
        Say("Caught Exception.\n");
        g_state.AddResultBit(regmod::ExceptionCaught);
    }
}

// Opens the link again because the handle in ProbeLinkKey was local to that probe. A failure here
// adds OpenLinkFailed even though LinkFound is already set.
void RemoveLinkKey()
{
    Say("Try to delete bad key...\n");
    g_state.AddResultBit(regmod::DeleteAttempted);
    UniqueKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, REG_OPTION_OPEN_LINK, KEY_ALL_ACCESS, key.put()) !=
        ERROR_SUCCESS) {
        Say("Unable to open bad key.\n");
        g_state.AddResultBit(regmod::OpenLinkFailed);
        return;
    }
    NativeDeleteKey(key.get());
}

// RegCreateKeyExA also succeeds on a key that exists, opening it with its values intact. With
// OverwriteStandardFlag an existing key therefore keeps its other values and gets DisplayName
// written again.
void MakeStandardKey()
{
    Say("Creating good key...\n");
    g_state.AddResultBit(regmod::CreateAttempted);
    g_state.AddResultBit(regmod::CreateIsStandard);
    UniqueKey key;
    const LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                        KEY_READ | KEY_WRITE, nullptr, key.put(), nullptr);
    if (result == ERROR_SUCCESS) {
        Say("Good key created successfully.\n");
        g_state.AddResultBit(regmod::CreateSucceeded);
        // REG_SZ data has to include the terminating null, and sizeof on the array counts it: 19
        // characters give 20 bytes. A pointer instead of an array would break this.
        RegSetValueExA(key.get(), "DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(kDisplayName),
                       sizeof kDisplayName);
    } else if (result == ERROR_ALREADY_EXISTS) {
        Say("Good key already exists.\n");
        g_state.AddResultBit(regmod::CreateAlreadyExists);
    } else {
        Say("Unable to create good key.\n");
        g_state.AddResultBit(regmod::CreateFailed);
    }
}

// Creates a symbolic link key but writes no target value into it. That is the state in which
// ProbeStandardKey fails and ProbeLinkKey succeeds, so the repair can be tried out.
void MakeLinkKey()
{
    Say("Creating BAD link key...\n");
    g_state.AddResultBit(regmod::CreateAttempted);
    g_state.AddResultBit(regmod::CreateIsLink);
    UniqueKey key;
    const LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, REG_OPTION_CREATE_LINK,
                                        KEY_READ | KEY_WRITE, nullptr, key.put(), nullptr);
    if (result == ERROR_ALREADY_EXISTS) {
        Say("ERROR_ALREADY_EXISTS: %s\n", kKeyPath);
        g_state.AddResultBit(regmod::CreateAlreadyExists);
    } else if (result != ERROR_SUCCESS) {
        Say("Unable to create BAD key.  Status = %d\n", static_cast<int>(result));
        g_state.AddResultBit(regmod::CreateFailed);
    } else {
        Say("New (BAD)key created successfully.\n");
        g_state.AddResultBit(regmod::CreateSucceeded);
    }
}

// Reads one line of any length and throws it away.
void PauseForEnter()
{
    // Silent and install runs have nobody to press Enter, so waiting here would hang the caller.
    if (g_state.SilentFlag || g_state.InstallFlag) {
        return;
    }
    Say("Hit <Enter> to continue.");
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
}

}  // namespace

// Parses, probes, removes, then creates; the order matters because a new key needs the path
// cleared first. A repaired link returns 0x16170: 0x40 open failed, 0x10 link found, 0x20 and
// 0x100 delete tried and done, 0x2000, 0x10000 and 0x4000 standard key tried and created.
int main(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }

    // Flags read before the help form still count: "-s -?" prints no usage text, while "-? -s"
    // prints it because parsing stopped first.
    if (regmod::ParseArguments(args, g_state) == regmod::ParseOutcome::ShowUsage) {
        Say("%s", regmod::kUsageText);
        PauseForEnter();
        g_state.AddResultBit(regmod::UsageShown);
        return static_cast<int>(g_state.ResultCode);
    }

    Say("Key: %s\n", kKeyPath);
    const bool standardFound = ProbeStandardKey();
    if (!standardFound) {
        if (!ProbeLinkKey()) {
            Say("Key not found.\n");
            g_state.AddResultBit(regmod::NotFound);
        } else if (!g_state.AnalyzeOnlyFlag) {
            RemoveLinkKey();
        }
    }
    if (standardFound && g_state.DeleteStandardFlag && !g_state.AnalyzeOnlyFlag) {
        RemoveStandardKey();
    }
    // Decided on what the first probe saw, so a removed link is replaced by a standard key.
    if (g_state.CreateStandardFlag && !g_state.AnalyzeOnlyFlag &&
        (!standardFound || g_state.OverwriteStandardFlag)) {
        MakeStandardKey();
    }
    // CreateBadKey also sets DeleteStandardFlag and clears CreateStandardFlag, so an ordinary key
    // has been through RemoveStandardKey by now and none was put back in its place.
    if (g_state.CreateBadFlag && !g_state.AnalyzeOnlyFlag) {
        Say("Intentionally creating bad key for testing.\n");
        MakeLinkKey();
    }
    PauseForEnter();
    return static_cast<int>(g_state.ResultCode);
}
