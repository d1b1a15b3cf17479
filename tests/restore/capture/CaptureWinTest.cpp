/*
 * Runs the real Windows platform object against live processes: process ids are turned into image
 * names, which go on to the capture rules, and upper-cased paths and generated hold names are
 * checked for their form. No driver takes part, since each test builds its own platform around two
 * stub callbacks, one returning an empty string and one doing nothing.
 */
#include "CaptureRules.h"
#include "CaptureWin.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "win/UniqueResource.h"

#include <regex>
#include <string>

namespace {

restore::WinCapturePlatform MakePlatform()
{
    return restore::WinCapturePlatform([](const restore::DriverNotification&) { return std::wstring(); },
                                       [](const restore::NotificationReply&, std::size_t) {});
}

TEST(WinCapturePlatformTest, ImageNameIsTheDeviceFormPathAndStaysTheSame)
{
    auto platform = MakePlatform();
    const std::wstring first = platform.ImageNameOf(GetCurrentProcessId());
    // rfind from position 0 can match only at the start, so this is a starts-with test that does
    // not scan the whole name.
    EXPECT_EQ(first.rfind(L"\\Device\\", 0), 0u) << std::string(first.begin(), first.end());
    EXPECT_NE(first.find(L"restore_capture_unit_tests.exe"), std::wstring::npos);
    EXPECT_FALSE(restore::IsCapturedProcess(first));
    EXPECT_EQ(platform.ImageNameOf(GetCurrentProcessId()), first);
    // No such process: empty, so the deletion is let go.
    EXPECT_EQ(platform.ImageNameOf(0xFFFFFFF0u), L"");
}

TEST(WinCapturePlatformTest, CmdIsCapturedAndItsNameKeptAfterItEnds)
{
    auto platform = MakePlatform();
    (void)platform.ImageNameOf(GetCurrentProcessId());
    // CreateProcessW may write into its command line, so this has to be a modifiable array.
    wchar_t commandLine[] = L"cmd.exe /c exit 0";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // Suspended, the process cannot exit before its name has been read.
    ASSERT_TRUE(CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi));
    std::wstring name;
    {
        const kzwin::UniqueHandle thread(pi.hThread);
        const kzwin::UniqueHandle process(pi.hProcess);
        name = platform.ImageNameOf(pi.dwProcessId);
        TerminateProcess(process.get(), 0);
        WaitForSingleObject(process.get(), 10000);
    }
    EXPECT_TRUE(restore::IsCapturedProcess(name)) << std::string(name.begin(), name.end());
    // Kept while its handle is open, even after the process ended.
    EXPECT_EQ(platform.ImageNameOf(pi.dwProcessId), name);
}

TEST(WinCapturePlatformTest, UpperCaseAndHoldName)
{
    auto platform = MakePlatform();
    // Beyond ASCII too: \x00e4 has to become \x00c4.
    EXPECT_EQ(platform.UpperCase(L"\\$Recycle.Bin\\s-1\\\x00e4"), L"\\$RECYCLE.BIN\\S-1\\\x00c4");
    EXPECT_TRUE(restore::IsExcludedPath(platform.UpperCase(L"\\$Recycle.Bin\\x")));
    const std::wstring a = platform.NewHoldName();
    const std::wstring b = platform.NewHoldName();
    const std::wregex form(L"KZT\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
    EXPECT_TRUE(std::regex_match(a, form)) << std::string(a.begin(), a.end());
    EXPECT_NE(a, b);
}

}  // namespace
