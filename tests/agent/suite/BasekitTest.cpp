/*
 * Checks a set of Windows helpers against real system state: critical sections, named events, the
 * log file, a machine policy in the registry and running processes. The tests cause an effect
 * through the helper and then observe it by separate means, such as a second thread, a raw
 * registry read or a process snapshot. Effects that arrive asynchronously are awaited with a time
 * limit, through a condition variable for signals and by polling for processes. The signal test
 * shares global vectors with the callback, guarded by one mutex.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Basekit.h"
#include "win/UniqueResource.h"

namespace {

// Whether a thread other than the caller can enter the section right now.
bool OtherThreadCanEnter(CRITICAL_SECTION& section)
{
    bool entered = false;
    // A critical section is recursive, so a try from the calling thread would succeed even while
    // held; only another thread gives a real answer. The join makes it valid to read entered
    // without a lock.
    std::thread other([&] {
        if (TryEnterCriticalSection(&section)) {
            entered = true;
            LeaveCriticalSection(&section);
        }
    });
    other.join();
    return entered;
}

TEST(CScopedLock, UnlockLockAndDestructionFollowTheGuardsOwnHold)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    {
        CScopedLock guard(section);
        EXPECT_FALSE(OtherThreadCanEnter(section));
        {
            // Leaving this scope must undo one level of entry only, so the outer guard still keeps
            // other threads out.
            CScopedLock nested(section);  // the same thread may enter again
        }
        EXPECT_FALSE(OtherThreadCanEnter(section));
        guard.Unlock();
        EXPECT_TRUE(OtherThreadCanEnter(section));
        guard.Lock();
        EXPECT_FALSE(OtherThreadCanEnter(section));
    }
    EXPECT_TRUE(OtherThreadCanEnter(section));

    // A guard released early must not leave a section its thread still holds otherwise.
    EnterCriticalSection(&section);
    {
        // The thread's entry count goes from 1 to 2 here and back to 1 at Unlock. If the
        // destructor left the section again, the count would reach 0 and the other thread could
        // enter.
        CScopedLock guard(section);
        guard.Unlock();
    }
    EXPECT_FALSE(OtherThreadCanEnter(section));
    LeaveCriticalSection(&section);
    EXPECT_TRUE(OtherThreadCanEnter(section));
    DeleteCriticalSection(&section);
}

std::mutex g_signalMutex;
std::condition_variable g_signalArrived;
std::vector<std::wstring> g_signals;
// Runs parallel to g_signals: the same index describes the same delivery, so both are appended
// under one lock.
std::vector<DWORD> g_signalThreads;

void RecordSignal(const std::wstring& name)
{
    std::lock_guard<std::mutex> guard(g_signalMutex);
    g_signals.push_back(name);
    g_signalThreads.push_back(GetCurrentThreadId());
    g_signalArrived.notify_all();
}

bool WaitForSignals(size_t count)
{
    std::unique_lock<std::mutex> lock(g_signalMutex);
    // The predicate is tested before sleeping, so a signal recorded before this call is not
    // missed. Returns false if the count is not reached within ten seconds.
    return g_signalArrived.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return g_signals.size() >= count; });
}

void Signal(const wchar_t* name)
{
    // Opens without creating, so the listener must already have made the event. A failed assertion
    // leaves only this helper; the test then goes on to its own wait.
    const kzwin::UniqueHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, name));
    ASSERT_TRUE(event) << GetLastError();
    SetEvent(event.get());
}

TEST(IpcUtil, DeliversEachNamedSignalOnItsOwnThread)
{
    IpcUtil ipc(&RecordSignal);
    ASSERT_TRUE(ipc.IsListening());
    Signal(L"Global\\StartRdService");
    // Waiting before the second signal is sent fixes the order that the comparison below expects.
    ASSERT_TRUE(WaitForSignals(1));
    Signal(L"Global\\StopRdService");
    ASSERT_TRUE(WaitForSignals(2));

    std::lock_guard<std::mutex> guard(g_signalMutex);
    EXPECT_EQ(g_signals, (std::vector<std::wstring>{L"Global\\StartRdService", L"Global\\StopRdService"}));
    EXPECT_NE(g_signalThreads[0], GetCurrentThreadId());
}

// The log file as lines (read through the wide path; the narrow streams cannot open one).
std::vector<std::string> ReadLogLines()
{
    std::vector<std::string> lines;
    FILE* file = _wfopen(EventLogger::LogFilePath().c_str(), L"rb");
    if (file == nullptr) {
        return lines;
    }
    std::string line;
    // An int keeps EOF distinct from the byte 0xFF. Carriage returns are dropped, and text after
    // the last newline is not returned.
    for (int c; (c = std::fgetc(file)) != EOF;) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line.push_back(static_cast<char>(c));
        }
    }
    std::fclose(file);
    return lines;
}

TEST(EventLogger, WritesOneTimedLinePerEventWithItsLevel)
{
    // Tick count and process id tell this run's lines from those already in the log.
    const std::wstring marker =
        L"marker-" + std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(GetCurrentProcessId());
    EventLogger::WriteInfoLogEvent(marker + L" info\n");
    EventLogger::WriteWarningLogEvent(marker + L" warning");
    // The inner newline must become a space. If the entry were split, the second half would lack
    // the marker and the count would still be 3, so the last expectation is what catches it.
    EventLogger::WriteErrorLogEvent(marker + L" error\nsecond line");

    std::string narrow(marker.begin(), marker.end());
    std::vector<std::string> found;
    for (const std::string& line : ReadLogLines()) {
        if (line.find(narrow) != std::string::npos) {
            found.push_back(line);
        }
    }
    ASSERT_EQ(found.size(), 3u);
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (INFO|WARNING|ERROR) .*$)");
    for (const std::string& line : found) {
        EXPECT_TRUE(std::regex_match(line, stamp)) << line;
    }
    EXPECT_NE(found[0].find(" INFO " + narrow + " info"), std::string::npos);
    EXPECT_NE(found[1].find(" WARNING " + narrow + " warning"), std::string::npos);
    EXPECT_NE(found[2].find(" ERROR " + narrow + " error second line"), std::string::npos);
}

DWORD ReadSasPolicy(bool& present)
{
    DWORD value = 0;
    DWORD size = sizeof value;
    // Tells a missing value, or one that is not a DWORD, from a stored 0.
    present =
        RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                     L"SoftwareSASGeneration", RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS;
    return value;
}

void WriteSasPolicy(DWORD value)
{
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                    L"SoftwareSASGeneration", REG_DWORD, &value, sizeof value);
}

TEST(RegistryUtils, SecureAttentionPolicyAllowsServicesAndKeepsEaseOfAccess)
{
    bool present = false;
    DWORD original = ReadSasPolicy(present);

    // Starts from an absent value, which must become 1. The later case starts from 2 and must give
    // 3, showing that the bit for services is added and the existing one kept.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                       L"SoftwareSASGeneration");
    ASSERT_TRUE(RegistryUtils::EnableSoftwareSecureAttentionSequence());
    bool now = false;
    EXPECT_EQ(ReadSasPolicy(now), 1u);
    EXPECT_TRUE(now);

    WriteSasPolicy(2);
    ASSERT_TRUE(RegistryUtils::EnableSoftwareSecureAttentionSequence());
    EXPECT_EQ(ReadSasPolicy(now), 3u);

    if (present) {
        WriteSasPolicy(original);
    }
}

int CountProcesses(const wchar_t* imageName)
{
    const kzwin::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    // The snapshot call reports failure as INVALID_HANDLE_VALUE, not null, so the wrapper must
    // treat that as empty. The result -1 cannot be mistaken for "none running".
    if (!snapshot) {
        return -1;
    }
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure size is set beforehand.
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        count += lstrcmpiW(entry.szExeFile, imageName) == 0 ? 1 : 0;
    }
    return count;
}

bool WaitForProcessCount(const wchar_t* imageName, int count)
{
    // 200 tries with 50 ms pauses give about ten seconds. The count must match exactly.
    for (int i = 0; i < 200; ++i) {
        if (CountProcesses(imageName) == count) {
            return true;
        }
        Sleep(50);
    }
    return false;
}

TEST(ProcessUtils, LaunchesOnTheDesktopAndTerminatesByImageName)
{
    // A copy of the command interpreter under a name nothing else uses, waiting for input.
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring copy = std::wstring(temp) + L"kzbasekitprobe.exe";
    ASSERT_TRUE(CopyFileW((std::wstring(system) + L"\\cmd.exe").c_str(), copy.c_str(), FALSE))
        << GetLastError();

    EXPECT_FALSE(ProcessUtils::TerminateProcessAsSystem(L"kzbasekitprobe.exe"));  // none running
    // The quotes keep a temp path with spaces in one piece, and /k keeps the interpreter running
    // so there is something to terminate.
    std::wstring commandLine = L"\"" + copy + L"\" /k";
    ASSERT_TRUE(
        ProcessUtils::LaunchApplicationAsLocalSystem(nullptr, commandLine.data(), 4, L"winsta0\\default"));
    ASSERT_TRUE(WaitForProcessCount(L"kzbasekitprobe.exe", 1));
    // The different case checks that image names are matched without regard to case.
    EXPECT_TRUE(ProcessUtils::TerminateProcessAsSystem(L"KZBASEKITPROBE.EXE"));
    // Termination completes asynchronously, and the image file cannot be deleted while it is still
    // running.
    EXPECT_TRUE(WaitForProcessCount(L"kzbasekitprobe.exe", 0));
    DeleteFileW(copy.c_str());
}

TEST(InetUtils, PublicIpIsEmptyWithoutAConfiguredService)
{
    char buffer[32];
    // The filler leaves no terminator in the buffer, so the empty string must have been written by
    // the call, even though it returns false.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(InetUtils::PublicIp(buffer, 32));
    EXPECT_STREQ(buffer, "");
}

}  // namespace
