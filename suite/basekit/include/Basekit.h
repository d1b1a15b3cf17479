#pragma once
// Basekit.dll: the suite's utility library (event log, critical-section guard, IPC signals,
// process and registry helpers, public address). Nothing here throws across the DLL boundary.
#include <windows.h>

#include <string>

#include "win/UniqueResource.h"

#ifdef BASEKIT_BUILD
#define BASEKIT_API __declspec(dllexport)
#else
#define BASEKIT_API __declspec(dllimport)
#endif

// Records each event in the Application event log (source: the running program's base name)
// and as one line "<UTC time> <LEVEL> <text>" in "<program>.log" beside the running program,
// where it can be read without an event viewer. Callable from any thread.
class BASEKIT_API EventLogger {
public:
    static void WriteInfoLogEvent(const std::wstring& text);
    static void WriteWarningLogEvent(const std::wstring& text);
    static void WriteErrorLogEvent(const std::wstring& text);
    // Full path of the log file of this process.
    static std::wstring LogFilePath();
};

// Enters the critical section on construction (recursively, like the section itself) and leaves
// it on destruction only if it still holds it, so callers may Unlock early and Lock again.
class BASEKIT_API CScopedLock {
public:
    explicit CScopedLock(CRITICAL_SECTION& section);
    explicit CScopedLock(CRITICAL_SECTION* section) : CScopedLock(*section) {}
    ~CScopedLock();
    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;

    void Unlock();
    void Lock();

private:
    CRITICAL_SECTION* section_;
    bool held_;
};

// Receives the suite's named signals "Global\StartRdService" and "Global\StopRdService" and calls
// the callback with the signal's name on the library's own thread. The callback must not throw
// (an exception is caught and dropped at the library boundary).
class BASEKIT_API IpcUtil {
public:
    using SignalCallback = void (*)(const std::wstring& signalName);

    explicit IpcUtil(SignalCallback callback);
    ~IpcUtil();
    IpcUtil(const IpcUtil&) = delete;
    IpcUtil& operator=(const IpcUtil&) = delete;

    // Whether the events and the receiving thread could be set up.
    bool IsListening() const { return static_cast<bool>(thread_); }

private:
    static DWORD WINAPI ThreadMain(void* self);

    SignalCallback callback_;
    kzwin::UniqueHandle start_;
    kzwin::UniqueHandle stop_;
    kzwin::UniqueHandle quit_;
    kzwin::UniqueHandle thread_;
};

class BASEKIT_API ProcessUtils {
public:
    // Ends every process whose image file name equals imageName (case-insensitive).
    // Returns true when at least one process matched and all matching ones were ended.
    static bool TerminateProcessAsSystem(const wchar_t* imageName);

    // Starts a program with the caller's (local system) token on the interactive session's
    // desktop. commandLine must be writable, as for CreateProcessW.
    static bool LaunchApplicationAsLocalSystem(const wchar_t* applicationName, wchar_t* commandLine,
                                               WORD showMode, const wchar_t* desktop);
};

class BASEKIT_API RegistryUtils {
public:
    // Sets the system policy "SoftwareSASGeneration" so that services may generate the secure
    // attention sequence; keeps the ease-of-access bit if it was already set.
    static bool EnableSoftwareSecureAttentionSequence();
};

class BASEKIT_API InetUtils {
public:
    // Writes the public address as zero-terminated text into buffer (capacity in bytes).
    // The text is empty unless an address service is configured (see Basekit.ini in the
    // library's folder, section "InetUtils", key "PublicIpUrl") and answers with an address.
    static bool PublicIp(char* buffer, int capacity);
};
