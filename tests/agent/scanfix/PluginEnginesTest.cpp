// The real plug-ins under Wine: each scan finds a planted problem and only that kind; each fix
// removes the one problem it is handed, after checking it, and refuses anything else.
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "Packet.h"
#include "PluginEngine.h"
#include "PluginEngineHost.h"
#include "win/ComPtr.h"
#include "win/ModulePath.h"
#include "win/UniqueResource.h"

using namespace agent;

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<std::wstring> g_results;
std::vector<void*> g_contexts;  // the context each result came back with

// May run on an engine's worker thread, so both lists change under the lock. The context goes in
// first, and since both are added under one lock, a waiter that sees a result finds its context
// too.
void OnResult(void* context, std::wstring result)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_contexts.push_back(context);
    g_results.push_back(result);
    g_changed.notify_all();
}

// One plug-in library from beside the agent, with its engine.
class LoadedEngine {
public:
    // A library that won't load or lacks the export leaves the engine null. Tests must check get()
    // before calling Run, which uses the pointer without a test of its own.
    explicit LoadedEngine(const wchar_t* file)
    {
        module_.reset(LoadLibraryW((PluginFolder() + file).c_str()));
        if (module_) {
            auto get = reinterpret_cast<GetPluginEngineFn>(
                reinterpret_cast<void*>(GetProcAddress(module_.get(), kGetPluginEngineExport)));
            engine_ = get != nullptr ? get() : nullptr;
        }
    }
    ~LoadedEngine()
    {
        // The engine goes before its library.
        if (engine_ != nullptr) {
            // module_ is destroyed after this body has run, so the library is still mapped while
            // Release executes code inside it.
            engine_->Release();
        }
    }
    PluginEngine* get() const { return engine_; }

    // Runs one operation and returns its result packet (empty when none came).
    Packet Run(EngineMode mode, const std::wstring& argument)
    {
        {
            // Results of an earlier run are dropped before the start, otherwise the wait below
            // would return at once with an old packet.
            std::lock_guard<std::mutex> lock(g_mutex);
            g_results.clear();
            g_contexts.clear();
        }
        // Both fields must be set before Start, because the engine may finish on another thread
        // before Start has even returned here.
        engine_->EngineCompletionCallback = &OnResult;
        engine_->EngineCompletionContext = this;
        engine_->Start(mode, argument);
        std::unique_lock<std::mutex> lock(g_mutex);
        // The predicate is tested before sleeping, so a result that arrived between Start and this
        // line isn't missed. After 20 seconds without one the caller gets an empty packet, whose
        // entries all read as empty strings.
        g_changed.wait_for(lock, std::chrono::seconds(20), [] { return !g_results.empty(); });
        if (g_results.empty()) {
            return Packet();
        }
        // The engine hands back the context that was written before its start.
        EXPECT_EQ(g_contexts.front(), static_cast<void*>(this));
        return Packet::Parse(g_results.front());
    }

    // Goes three levels up from the test executable into the agent's build folder. The trailing
    // separator lets callers append a bare file name.
    static std::wstring PluginFolder() { return kzwin::ModuleFolder() + L"\\..\\..\\..\\agent\\host\\"; }

private:
    kzwin::UniqueModule module_;
    PluginEngine* engine_ = nullptr;
};

// Folds a missing entry into an empty string, so a test can compare in one expression. It can't
// tell an absent key from an empty value.
std::wstring Get(const Packet& p, const wchar_t* key)
{
    std::wstring value;
    (void)p.GetString(key, value);  // absent: empty
    return value;
}

std::vector<Packet> Problems(const Packet& scan)
{
    std::vector<Packet> list;
    scan.GetObjectList(L"Problems", list);
    return list;
}

// The problems whose entry key equals value.
std::vector<Packet> ProblemsWith(const Packet& scan, const wchar_t* key, const std::wstring& value)
{
    // The comparison is exact, letter case included. All matches are returned, so a test that
    // expects one entry also notices when a problem is reported twice.
    std::vector<Packet> out;
    for (const Packet& p : Problems(scan)) {
        if (Get(p, key) == value) {
            out.push_back(p);
        }
    }
    return out;
}

// As the server hands a problem back: paths with forward slashes.
std::wstring AsSentBack(const Packet& problem)
{
    // The swap is done on the whole serialized text, so every value in the packet is affected, not
    // just the paths. An engine must accept this form of the problem it reported itself.
    std::wstring text = problem.ToText();
    for (wchar_t& c : text) {
        if (c == L'\\') {
            c = L'/';
        }
    }
    return text;
}

struct NameCase {
    const wchar_t* file;
    const wchar_t* name;
};

class EngineNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(EngineNameTest, ReportsItsNameAndAWellFormedScan)
{
    LoadedEngine engine(GetParam().file);
    ASSERT_NE(engine.get(), nullptr);
    EXPECT_EQ(engine.get()->GetName(), GetParam().name);
    Packet scan = engine.Run(EngineMode::Scan, L" ");
    EXPECT_EQ(Get(scan, L"finished"), L"scan");
    // stoul throws when the text is empty or has no leading number, so a scan without a count
    // fails the test here instead of passing as zero problems.
    std::size_t count = std::stoul(Get(scan, L"ProblemCount"));
    // The count covers everything found while the list stops at 200 entries. A scan that finds 350
    // problems lists 200, one that finds 12 lists 12.
    EXPECT_EQ(Problems(scan).size(), std::min<std::size_t>(count, 200));
}

INSTANTIATE_TEST_SUITE_P(
    All, EngineNameTest,
    ::testing::Values(NameCase{L"Hivemend.dll", L"Hive Mend"}, NameCase{L"Linkmend.dll", L"Link Mend"},
                      NameCase{L"Junksweep.dll", L"Junk Sweep"}, NameCase{L"Bootlist.dll", L"Boot List"},
                      NameCase{L"Ramtrim.dll", L"Ram Trim"}, NameCase{L"Netboost.dll", L"Net Boost"}));

// The system call returns the folder with a trailing backslash. It is stripped so that appending
// "\\name" gives a path with single separators, equal to the one in a scan result.
std::wstring TempFolder()
{
    wchar_t buffer[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, buffer);
    std::wstring folder = buffer;
    while (!folder.empty() && folder.back() == L'\\') {
        folder.pop_back();
    }
    return folder;
}

// Creates a four-byte file whose last write lies daysOld days back. The name hides the Windows
// function, which is why the call inside is written with a leading "::". A failed ASSERT leaves
// just this helper, and the calling test goes on.
void WriteFile(const std::wstring& path, int daysOld)
{
    const kzwin::UniqueFile file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file);
    DWORD written = 0;
    ::WriteFile(file.get(), "junk", 4, &written, nullptr);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t;
    t.LowPart = now.dwLowDateTime;
    t.HighPart = now.dwHighDateTime;
    // File times count units of 100 nanoseconds, ten million to a second. Three days are 259,200
    // seconds, or 2,592,000,000,000 units, which is why the product is computed in 64 bits.
    t.QuadPart -= static_cast<ULONGLONG>(daysOld) * 24 * 3600 * 10000000ULL;
    FILETIME then{t.LowPart, t.HighPart};
    // Set after the content is written, since a later write would move the time forward again.
    // Creation and access times are passed as null and stay as they are.
    SetFileTime(file.get(), nullptr, nullptr, &then);
}

// True for folders as well as files. Any failure to read the attributes counts as not existing.
bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(JunkSweep, ReportsOldTempFilesAndDeletesOnlyTheOneHandedOver)
{
    const std::wstring temp = TempFolder();
    const std::wstring oldFile = temp + L"\\kz-junk-old.tmp";
    const std::wstring newFile = temp + L"\\kz-junk-new.tmp";
    // The result is ignored on purpose of reruns: a folder that already exists serves just as
    // well.
    CreateDirectoryW((temp + L"\\kz-junk-sub").c_str(), nullptr);
    const std::wstring nested = temp + L"\\kz-junk-sub\\nested.tmp";
    WriteFile(oldFile, 3);
    WriteFile(newFile, 0);
    WriteFile(nested, 3);

    LoadedEngine engine(L"Junksweep.dll");
    ASSERT_NE(engine.get(), nullptr);
    Packet scan = engine.Run(EngineMode::Scan, L" ");
    auto found = ProblemsWith(scan, L"Path", oldFile);
    ASSERT_EQ(found.size(), 1u) << scan.ToText().c_str();
    // The four bytes that WriteFile put into the file.
    EXPECT_EQ(Get(found[0], L"Size"), L"4");
    EXPECT_TRUE(ProblemsWith(scan, L"Path", newFile).empty());
    // The nested file is as old as the reported one, so its place in a subfolder is what keeps it
    // out of the list.
    EXPECT_TRUE(ProblemsWith(scan, L"Path", nested).empty());

    // Requests that point elsewhere are refused and touch nothing.
    for (const std::wstring& elsewhere :
         {nested, temp + L"\\kz-junk-sub\\..\\..\\kz-junk-old.tmp", newFile}) {
        // The three paths fail for different reasons: the first is old but one level too deep, the
        // second climbs through the subfolder to the parent of the temp folder, and the third is
        // in the right place but too new.
        Packet forged;
        forged.SetString(L"Path", elsewhere);
        Packet fix = engine.Run(EngineMode::Fix, forged.ToText());
        EXPECT_EQ(Get(fix, L"finished"), L"fix");
        // Which refusal the engine gives is left open, as it may differ between the three paths.
        // What counts is that none is reported as fixed and, below, that the files are still
        // there.
        EXPECT_NE(Get(fix, L"Result"), L"fixed") << elsewhere.c_str();
    }
    EXPECT_TRUE(Exists(nested));
    EXPECT_TRUE(Exists(newFile));

    Packet fix = engine.Run(EngineMode::Fix, AsSentBack(found[0]));
    EXPECT_EQ(Get(fix, L"finished"), L"fix");
    EXPECT_EQ(Get(fix, L"Result"), L"fixed");
    EXPECT_FALSE(Exists(oldFile));
    // Handing over the same problem a second time finds no file, and this has its own answer,
    // apart from success and refusal.
    EXPECT_EQ(Get(engine.Run(EngineMode::Fix, AsSentBack(found[0])), L"Result"), L"already gone");

    DeleteFileW(newFile.c_str());
    // The nested file must go before its folder, because RemoveDirectoryW fails on a folder that
    // isn't empty.
    DeleteFileW(nested.c_str());
    RemoveDirectoryW((temp + L"\\kz-junk-sub").c_str());
}

// The agent never releases its engines; at its end the libraries go with the finished workers'
// threads never joined. That must not abort the process (it did: exit code 3 after Ctrl+C).
TEST(EngineBase, LibraryUnloadedWithoutReleaseAfterAScanDoesNotAbort)
{
    // The library is loaded by hand because LoadedEngine would release the engine in its
    // destructor, and this test needs it left unreleased.
    kzwin::UniqueModule module(LoadLibraryW((LoadedEngine::PluginFolder() + L"Junksweep.dll").c_str()));
    ASSERT_TRUE(module);
    auto get = reinterpret_cast<GetPluginEngineFn>(
        reinterpret_cast<void*>(GetProcAddress(module.get(), kGetPluginEngineExport)));
    ASSERT_NE(get, nullptr);
    PluginEngine* engine = get();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_results.clear();
    }
    // OnResult merely stores the context it is given, so none is written for this engine.
    engine->EngineCompletionCallback = &OnResult;
    engine->Start(EngineMode::Scan, L" ");
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        ASSERT_TRUE(g_changed.wait_for(lock, std::chrono::seconds(20), [] { return !g_results.empty(); }));
    }
    // The wait above ends when the callback has run, while the worker still has to return through
    // code in the library. Unmapping that code under a running thread would crash the process.
    Sleep(500);  // the worker returns right after delivering
    EXPECT_TRUE(module.close());
}

// Plants one entry in the current user's Run key for the length of a test and takes it away again,
// even when an assertion ends the test early. The name is kept as a pointer, so it must outlive
// the object, as the string literals used here do.
class RunKeyValue {
public:
    RunKeyValue(const wchar_t* name, const std::wstring& command) : name_(name)
    {
        kzwin::UniqueKey key;
        RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, nullptr,
                        0, KEY_SET_VALUE, nullptr, key.put(), nullptr);
        // The registry wants the size in bytes with the terminator. A command of 10 characters is
        // written as 11 wide characters, 22 bytes on Windows.
        RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    }
    // When the engine has already removed the value this call fails, which is ignored.
    ~RunKeyValue() { RegDeleteKeyValueW(HKEY_CURRENT_USER, kRun, name_); }
    bool Present() const
    {
        // With null for type, data and size the call reads nothing back and tells just whether the
        // value is there.
        return RegGetValueW(HKEY_CURRENT_USER, kRun, name_, RRF_RT_ANY, nullptr, nullptr, nullptr) ==
               ERROR_SUCCESS;
    }

private:
    static constexpr const wchar_t* kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    const wchar_t* name_;
};

TEST(BootList, ReportsRunEntriesWithoutProgramAndRemovesOnlyThatEntry)
{
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    // The quotes, the space in the file name and the switch behind it make the engine separate
    // program from arguments. The check on "Program" below expects the bare path without quotes or
    // "/quiet".
    RunKeyValue missing(L"KZTestMissing", L"\"C:\\kz-nowhere\\missing app.exe\" /quiet");
    RunKeyValue present(L"KZTestPresent", std::wstring(system) + L"\\cmd.exe /c exit");
    // A command without a folder can't be judged by looking at one path. It is found through the
    // search path, so the scan must not call it missing.
    RunKeyValue bare(L"KZTestBare", L"cmd.exe /c exit");

    LoadedEngine engine(L"Bootlist.dll");
    ASSERT_NE(engine.get(), nullptr);
    Packet scan = engine.Run(EngineMode::Scan, L" ");
    auto found = ProblemsWith(scan, L"Name", L"KZTestMissing");
    ASSERT_EQ(found.size(), 1u) << scan.ToText().c_str();
    EXPECT_EQ(Get(found[0], L"Location"), L"HKCU");
    EXPECT_EQ(Get(found[0], L"Program"), L"C:\\kz-nowhere\\missing app.exe");
    EXPECT_TRUE(ProblemsWith(scan, L"Name", L"KZTestPresent").empty());
    EXPECT_TRUE(ProblemsWith(scan, L"Name", L"KZTestBare").empty());

    // A forged request for an entry whose program exists leaves it alone.
    Packet forged;
    forged.SetString(L"Location", L"HKCU");
    forged.SetString(L"Name", L"KZTestPresent");
    // The request names a program that really is missing, but the entry in the registry runs
    // another one. The engine has to go by what the registry holds now, not by what the request
    // says.
    forged.SetString(L"Program", L"C:/kz-nowhere/missing app.exe");
    EXPECT_EQ(Get(engine.Run(EngineMode::Fix, forged.ToText()), L"Result"), L"not a problem");
    EXPECT_TRUE(present.Present());

    Packet fix = engine.Run(EngineMode::Fix, AsSentBack(found[0]));
    EXPECT_EQ(Get(fix, L"Result"), L"fixed") << fix.ToText().c_str();
    EXPECT_FALSE(missing.Present());
    EXPECT_TRUE(present.Present());
    // The bare entry has been through the scan and two fixes and must still be there.
    EXPECT_TRUE(bare.Present());
}

TEST(HiveMend, ReportsAppPathsWithoutFileAndDeletesOnlyThatKey)
{
    const wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\kz-test-missing.exe";
    const std::wstring target = L"C:\\kz-nowhere\\kz-test-missing.exe";
    kzwin::UniqueKey key;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(), nullptr),
        ERROR_SUCCESS);
    // A null name writes the key's default value, which is where App Paths keeps the full path of
    // the program.
    RegSetValueExW(key.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(target.c_str()),
                   static_cast<DWORD>((target.size() + 1) * sizeof(wchar_t)));
    key.reset();  // closed before the engine deletes it

    LoadedEngine engine(L"Hivemend.dll");
    ASSERT_NE(engine.get(), nullptr);
    Packet scan = engine.Run(EngineMode::Scan, L" ");
    auto found = ProblemsWith(scan, L"Name", L"kz-test-missing.exe");
    ASSERT_EQ(found.size(), 1u) << scan.ToText().c_str();
    EXPECT_EQ(Get(found[0], L"Path"), target);

    Packet forged;
    forged.SetString(L"Location", L"HKCU");
    // A name with separators in it would reach beyond a direct child of the App Paths key. It is
    // refused outright rather than looked up and reported as gone.
    forged.SetString(L"Name", L"../../Run");
    EXPECT_EQ(Get(engine.Run(EngineMode::Fix, forged.ToText()), L"Result"), L"refused");

    EXPECT_EQ(Get(engine.Run(EngineMode::Fix, AsSentBack(found[0])), L"Result"), L"fixed");
    // The key was closed earlier, so the same holder can take the new handle should the open
    // succeed, which would mean that the key was not deleted.
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, key.put()), ERROR_SUCCESS);
}

TEST(NetBoost, ReportsOutOfRangeSettingAndResetsIt)
{
    const wchar_t kParameters[] = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
    kzwin::UniqueKey key;
    // Opens the machine-wide key for writing, so the test process needs that right. Query access
    // is asked for as well because the checks at the end read through the same handle.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE,
                              nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    // One value just below the reported range of 1-255 and one that the engine accepts, so the
    // scan has to tell the two settings apart.
    DWORD ttl = 0;
    DWORD delay = 120;
    RegSetValueExW(key.get(), L"DefaultTTL", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ttl), sizeof(ttl));
    RegSetValueExW(key.get(), L"TcpTimedWaitDelay", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&delay),
                   sizeof(delay));

    LoadedEngine engine(L"Netboost.dll");
    ASSERT_NE(engine.get(), nullptr);
    Packet scan = engine.Run(EngineMode::Scan, L" ");
    auto found = ProblemsWith(scan, L"Setting", L"DefaultTTL");
    ASSERT_EQ(found.size(), 1u) << scan.ToText().c_str();
    EXPECT_EQ(Get(found[0], L"Value"), L"0");
    EXPECT_EQ(Get(found[0], L"Range"), L"1-255");
    EXPECT_TRUE(ProblemsWith(scan, L"Setting", L"TcpTimedWaitDelay").empty());

    Packet inRange;
    inRange.SetString(L"Setting", L"TcpTimedWaitDelay");
    // Two ways to say no: a setting the engine handles but finds in range is "not a problem",
    // while a name it doesn't handle is "refused".
    EXPECT_EQ(Get(engine.Run(EngineMode::Fix, inRange.ToText()), L"Result"), L"not a problem");
    Packet other;
    other.SetString(L"Setting", L"EnableDHCP");
    EXPECT_EQ(Get(engine.Run(EngineMode::Fix, other.ToText()), L"Result"), L"refused");

    EXPECT_EQ(Get(engine.Run(EngineMode::Fix, AsSentBack(found[0])), L"Result"), L"fixed");
    // Resetting means deleting the value, not writing another number, so the query must find
    // nothing. The neighbouring setting is still there.
    EXPECT_EQ(RegQueryValueExW(key.get(), L"DefaultTTL", nullptr, nullptr, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(key.get(), L"TcpTimedWaitDelay", nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    RegDeleteValueW(key.get(), L"TcpTimedWaitDelay");
}

// Writes a shortcut file through the shell's COM objects, so COM must be initialised on the
// calling thread. Any step that fails leaves the result false, and each interface that was
// obtained is released on every path.
bool MakeShortcut(const std::wstring& shortcut, const std::wstring& target)
{
    IShellLinkW* link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link)))) {
        return false;
    }
    bool ok = false;
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->SetPath(target.c_str())) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        ok = SUCCEEDED(file->Save(shortcut.c_str(), TRUE));
        file->Release();
    }
    link->Release();
    return ok;
}

TEST(LinkMend, ReportsDeadShortcutAndDeletesOnlyThatShortcut)
{
    // Declared first so that COM is set up before the shortcuts are made and is shut down after
    // everything else in the test.
    const kzwin::ComScope com(COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(com.ok());
    wchar_t startMenu[MAX_PATH];
    ASSERT_TRUE(
        SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_STARTMENU, nullptr, SHGFP_TYPE_CURRENT, startMenu)));
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    // A target that exists while the shortcut is made, then goes away.
    const std::wstring gone = TempFolder() + L"\\kz-link-target.exe";
    // The folder may be missing in a fresh profile. If it exists the call fails, and that is
    // ignored.
    CreateDirectoryW(startMenu, nullptr);
    WriteFile(gone, 0);
    const std::wstring dead = std::wstring(startMenu) + L"\\kz-dead.lnk";
    const std::wstring alive = std::wstring(startMenu) + L"\\kz-alive.lnk";
    ASSERT_TRUE(MakeShortcut(dead, gone));
    ASSERT_TRUE(MakeShortcut(alive, std::wstring(system) + L"\\cmd.exe"));
    // From here on the first shortcut is dead, while the second still points to the system's
    // cmd.exe.
    DeleteFileW(gone.c_str());

    LoadedEngine engine(L"Linkmend.dll");
    ASSERT_NE(engine.get(), nullptr);
    Packet scan = engine.Run(EngineMode::Scan, L" ");
    auto found = ProblemsWith(scan, L"Shortcut", dead);
    ASSERT_EQ(found.size(), 1u) << scan.ToText().c_str();
    // Compared without regard to letter case, since Windows paths that differ just in case name
    // the same file. The -1 lengths mean that both strings end at their terminator.
    EXPECT_EQ(CompareStringOrdinal(Get(found[0], L"Target").c_str(), -1, gone.c_str(), -1, TRUE), CSTR_EQUAL);
    EXPECT_TRUE(ProblemsWith(scan, L"Shortcut", alive).empty());

    // A shortcut outside the desktop and Start menu is never deleted, dead or not.
    const std::wstring outside = TempFolder() + L"\\kz-outside.lnk";
    // The target is brought back for a moment to make the second dead shortcut the same way as the
    // first.
    WriteFile(gone, 0);
    ASSERT_TRUE(MakeShortcut(outside, gone));
    DeleteFileW(gone.c_str());
    Packet forged;
    forged.SetString(L"Shortcut", outside);
    forged.SetString(L"Target", gone);
    // The link is dead and its target is given truthfully, so its location is the one reason left
    // for the refusal.
    EXPECT_EQ(Get(engine.Run(EngineMode::Fix, forged.ToText()), L"Result"), L"refused");
    EXPECT_TRUE(Exists(outside));

    EXPECT_EQ(Get(engine.Run(EngineMode::Fix, AsSentBack(found[0])), L"Result"), L"fixed");
    EXPECT_FALSE(Exists(dead));
    EXPECT_TRUE(Exists(alive));
    DeleteFileW(alive.c_str());
    DeleteFileW(outside.c_str());
}

TEST(RamTrim, ReportsMemoryAndLeavesOtherProcessesAlone)
{
    LoadedEngine engine(L"Ramtrim.dll");
    ASSERT_NE(engine.get(), nullptr);
    Packet scan = engine.Run(EngineMode::Scan, L" ");
    EXPECT_FALSE(Get(scan, L"TotalPhysical").empty());
    // The engine must report real memory figures even when it has no problem to list, hence both
    // an empty text and a zero are rejected.
    EXPECT_NE(Get(scan, L"TotalPhysical"), L"0");

    // This process under another name: the id may have been reused, so nothing is done.
    Packet forged;
    // The id of the test itself belongs to a process that surely exists, so the name that doesn't
    // match is what decides the answer.
    forged.SetString(L"ProcessId", std::to_wstring(GetCurrentProcessId()));
    forged.SetString(L"ProcessName", L"someone-else.exe");
    EXPECT_EQ(Get(engine.Run(EngineMode::Fix, forged.ToText()), L"Result"), L"already gone");
    // A parser that stops at the first letter would take this for process 12. The whole text has
    // to be a number.
    forged.SetString(L"ProcessId", L"12abc");
    EXPECT_EQ(Get(engine.Run(EngineMode::Fix, forged.ToText()), L"Result"), L"refused");
}

}  // namespace
