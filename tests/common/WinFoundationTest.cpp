#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "win/ComPtr.h"
#include "win/LockGuard.h"
#include "win/Locks.h"
#include "win/ModulePath.h"
#include "win/NoCase.h"
#include "win/Registry.h"
#include "win/ScopeExit.h"
#include "win/Service.h"
#include "win/UniqueResource.h"
#include "win/UniqueSocket.h"
#include "win/Wait.h"

namespace {

using namespace kzwin;

// GetHandleInformation fails for a value that is not an open handle. Windows may give a closed
// value to the next handle created, so ask before anything else is opened.
bool IsOpen(HANDLE h)
{
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != FALSE;
}

// GetTempPathW ends its result with a backslash, so the name is appended directly. Nothing is
// created here.
std::wstring TempFilePath(const wchar_t* name)
{
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + name;
}

TEST(UniqueResourceTest, NullEmptyHandleClosesOnceAndMoves)
{
    HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(raw, nullptr);
    {
        // The raw value is kept outside the owners so that the system can be asked about it after
        // they are gone. The move must empty the first owner; otherwise both destructors would
        // close the same handle.
        UniqueHandle first(raw);
        EXPECT_TRUE(first);
        UniqueHandle second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), raw);
        EXPECT_TRUE(IsOpen(raw));
    }
    EXPECT_FALSE(IsOpen(raw));

    UniqueHandle empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.get(), nullptr);
    // Closing an empty owner counts as success, so a caller need not test for a handle first.
    EXPECT_TRUE(empty.close());
}

TEST(UniqueResourceTest, InvalidValueEmptyFileKeptApartFromNullEmpty)
{
    // CreateFileW reports failure as INVALID_HANDLE_VALUE and not as null. An owner that took only
    // null for empty would treat this failed open as a file it holds.
    UniqueFile missing(
        CreateFileW(L"Z:\\no\\such\\file.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.get(), INVALID_HANDLE_VALUE);
    UniqueFile defaulted;
    EXPECT_EQ(defaulted.get(), INVALID_HANDLE_VALUE);

    const std::wstring path = TempFilePath(L"kz_foundation_test.bin");
    // Delete-on-close makes the file itself a witness: once close() has given up the only handle,
    // the path must be gone too.
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    ASSERT_TRUE(file);
    const HANDLE raw = file.get();
    EXPECT_TRUE(file.close());
    EXPECT_FALSE(file);
    EXPECT_FALSE(IsOpen(raw));
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(UniqueResourceTest, ResetReleaseAndPut)
{
    UniqueHandle owner(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const HANDLE first = owner.get();
    // The new event is created before reset closes the old one, so the two values differ and the
    // check on the first handle cannot be misled by reuse.
    owner.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    EXPECT_FALSE(IsOpen(first));
    // After release the handle is still open and belongs to nobody. The owner named retaken picks
    // it up so that it is closed at the end of the test.
    const HANDLE taken = owner.release();
    EXPECT_FALSE(owner);
    EXPECT_TRUE(IsOpen(taken));
    const UniqueHandle retaken(taken);

    UniqueKey key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.put()), ERROR_SUCCESS);
    EXPECT_TRUE(key);
    HKEY before = key.get();
    // The same owner is filled a second time while it already holds a key, so put() must also work
    // on an owner that is not empty.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.put()), ERROR_SUCCESS);
    EXPECT_NE(key.get(), nullptr);
    (void)before;
}

TEST(UniqueResourceTest, OtherKindsKnowTheirEmptyValue)
{
    UniqueFind find;
    EXPECT_EQ(find.get(), INVALID_HANDLE_VALUE);
    WIN32_FIND_DATAW data{};
    // FindFirstFileW fails with INVALID_HANDLE_VALUE, while LoadLibraryW below fails with null.
    // Each owner must recognise the failure value of its own API as empty.
    find.reset(FindFirstFileW(L"Z:\\no\\such\\*", &data));
    EXPECT_FALSE(find);

    UniqueSocket socket;
    EXPECT_EQ(socket.get(), INVALID_SOCKET);
    UniqueModule module(LoadLibraryW(L"no-such-library.dll"));
    EXPECT_FALSE(module);
    module.reset(LoadLibraryW(L"version.dll"));
    EXPECT_TRUE(module);

    UniqueSecurityDescriptor descriptor;
    EXPECT_FALSE(descriptor);
    UniqueServiceHandle service;
    EXPECT_FALSE(service);
    UniqueCertContext cert;
    EXPECT_FALSE(cert);
}

TEST(WaitTest, IsSignaledFollowsTheEventAndNeverWaits)
{
    // Manual reset, initially not set. With an auto-reset event the first successful look would
    // consume the signal and the second one would fail.
    kzwin::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event);
    EXPECT_FALSE(kzwin::IsSignaled(event.get()));
    SetEvent(event.get());
    EXPECT_TRUE(kzwin::IsSignaled(event.get()));
    EXPECT_TRUE(kzwin::IsSignaled(event.get()));  // a manual-reset event stays set when looked at
    ResetEvent(event.get());
    EXPECT_FALSE(kzwin::IsSignaled(event.get()));
    // A null handle reads as not signaled instead of as an error.
    EXPECT_FALSE(kzwin::IsSignaled(nullptr));
}

TEST(ScopeExitTest, RunsOnceUnlessDismissed)
{
    int runs = 0;
    {
        auto guard = scope_exit([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
    {
        auto guard = scope_exit([&] { ++runs; });
        // A dismissed guard must do nothing at the end of its scope, so the count stays at the 1
        // left by the block above.
        guard.dismiss();
    }
    EXPECT_EQ(runs, 1);
}

TEST(ScopeExitTest, ResetRunsAtOnceAndReleaseNever)
{
    int runs = 0;
    {
        auto guard = scope_exit([&] { ++runs; });
        // The first reset runs the action and disarms the guard. Neither the second reset nor the
        // destructor may run it again, so the count stays at 1.
        guard.reset();
        EXPECT_EQ(runs, 1);  // ran at the reset, not at the end of the scope
        guard.reset();
        EXPECT_EQ(runs, 1);
    }
    EXPECT_EQ(runs, 1);
    {
        auto guard = scope_exit([&] { ++runs; });
        guard.release();
        guard.reset();  // nothing left to run
    }
    EXPECT_EQ(runs, 1);
}

// Two threads pass through three kinds of lock 200 times each while counters watch for overlap. If
// a guard failed to exclude, the second thread could raise a counter from 1 to 2, and that 2 would
// remain in the worst value.
TEST(LocksTest, GuardsExcludeOtherThreads)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    SRWLOCK srw = SRWLOCK_INIT;
    UniqueHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    ASSERT_TRUE(mutex);

    // One count per lock: the two threads may well be inside different locks at the same time.
    std::atomic<int> inside[3] = {};
    std::atomic<int> worst{0};
    auto enter = [&](std::atomic<int>& count) {
        const int now = ++count;
        // Raises the maximum without a lock. A failed exchange reloads the seen value, so the loop
        // ends when this thread has stored its number or another has stored one at least as large.
        for (int seen = worst.load(); now > seen && !worst.compare_exchange_weak(seen, now);) {
        }
        --count;
    };
    auto work = [&] {
        for (int i = 0; i < 200; ++i) {
            {
                // The guard lives only in this inner block, so a lock is given back before the
                // next one is taken and no thread holds two at once.
                auto held = Lock(section);
                enter(inside[0]);
            }
            {
                auto held = LockExclusive(srw);
                enter(inside[1]);
            }
            {
                MutexGuard held(mutex.get());
                EXPECT_TRUE(held.owned());
                enter(inside[2]);
            }
        }
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
    // Exactly 1 also proves that the counting ran at all; had no thread entered, the value would
    // be 0.
    EXPECT_EQ(worst.load(), 1);

    // Shared holders do not exclude each other; an exclusive one waits for them.
    {
        auto one = LockShared(srw);
        auto two = LockShared(srw);
        // The try form returns at once. A blocking exclusive request here would wait forever for
        // the two shared holds of this same thread.
        EXPECT_FALSE(TryAcquireSRWLockExclusive(&srw));
    }
    // Succeeds only when both shared guards have let go. This hold has no guard, so it is released
    // by hand on the next line.
    EXPECT_TRUE(TryAcquireSRWLockExclusive(&srw));
    ReleaseSRWLockExclusive(&srw);
    DeleteCriticalSection(&section);
}

TEST(LocksTest, AbandonedMutexIsOwnedAndReleased)
{
    UniqueHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    // The thread ends while it owns the mutex, which leaves the mutex abandoned. The next wait
    // then returns WAIT_ABANDONED instead of WAIT_OBJECT_0 but grants ownership all the same, so
    // the guard has to count it as owned and release it later.
    std::thread([&] { WaitForSingleObject(mutex.get(), INFINITE); }).join();
    {
        MutexGuard held(mutex.get());
        EXPECT_TRUE(held.owned());
    }
    // This check needs another thread, because a mutex lets its owner in again and a wait on the
    // main thread would succeed even if the guard had released nothing. WAIT_OBJECT_0 also shows
    // that the abandoned state is over.
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
        ReleaseMutex(mutex.get());
    }).join();
}

// Counts calls instead of locking, which shows that LockGuard works with a type that offers Lock
// and Unlock members.
struct CountingLock {
    int locks = 0;
    int unlocks = 0;
    void Lock() { ++locks; }
    void Unlock() { ++unlocks; }
};

TEST(LocksTest, LockGuardPairsLockAndUnlock)
{
    CountingLock lock;
    {
        LockGuard<CountingLock> held(lock);
        EXPECT_EQ(lock.locks, 1);
        EXPECT_EQ(lock.unlocks, 0);
    }
    EXPECT_EQ(lock.unlocks, 1);
}

TEST(ModulePathTest, PathFolderAndFolderRule)
{
    const std::wstring path = ModulePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    const std::wstring folder = ModuleFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), L'\\');
    // The comparison takes in one character more than the folder, so the backslash must follow
    // right after it. A folder cut in the middle of a name would fail.
    EXPECT_EQ(path.compare(0, folder.size() + 1, folder + L"\\"), 0);

    EXPECT_EQ(FolderOf(L"C:\\a\\b.exe"), L"C:\\a");
    // The cut is made at the last backslash, which is dropped. A file in the drive root therefore
    // gives C: with no backslash, and a bare file name gives an empty folder.
    EXPECT_EQ(FolderOf(L"C:\\b.exe"), L"C:");
    EXPECT_EQ(FolderOf(L"b.exe"), L"");

    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    EXPECT_EQ(ModuleOfAddress(reinterpret_cast<const void*>(GetProcAddress(kernel, "GetTickCount"))), kernel);
    // Compared without case, since the same system folder can be spelled differently for two
    // modules.
    EXPECT_TRUE(
        EqualsNoCase(FolderOf(ModulePath(kernel)), FolderOf(ModulePath(GetModuleHandleW(L"user32.dll")))));
}

TEST(ModulePathTest, PathLongerThanMaxPath)
{
    // A copy of this program under a folder path far beyond MAX_PATH characters.
    std::wstring folder = L"\\\\?\\" + TempFilePath(L"kz_long");
    CreateDirectoryW(folder.c_str(), nullptr);
    // Each round adds 30 characters including the backslash, so twelve rounds add 360, well over
    // the 260 of MAX_PATH.
    for (int i = 0; i < 12; ++i) {
        folder += L"\\folder_name_with_thirty_chars";
        CreateDirectoryW(folder.c_str(), nullptr);
    }
    const std::wstring copy = folder + L"\\copy.exe";
    ASSERT_TRUE(CopyFileW(ModulePath().c_str(), copy.c_str(), FALSE));
    // Declared before the module owner so that it runs after it. The image must be unmapped first,
    // since Windows does not delete a file that is mapped as an image.
    auto cleanup = scope_exit([&] { DeleteFileW(copy.c_str()); });
    // The flag maps the copy without loading its imports or running its entry point; only its
    // module handle is wanted.
    UniqueModule image(LoadLibraryExW(copy.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES));
    if (!image) {
        GTEST_SKIP() << "the system cannot map an image from a path this long";
    }
    const std::wstring path = ModulePath(image.get());
    // A path read into a fixed buffer of MAX_PATH characters would be cut, so this length shows
    // that ModulePath copes with longer ones.
    EXPECT_GT(path.size(), static_cast<std::size_t>(MAX_PATH));
    EXPECT_EQ(ModuleFolder(image.get()) + L"\\copy.exe", path);
}

TEST(NoCaseTest, SystemCaseMapping)
{
    // The pair with \x00e4 and \x00c4 needs a mapping beyond ASCII, and abc against abcd makes
    // sure that a mere prefix does not count as equal.
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        bool equal;
    } cases[] = {
        {L"RegServer", L"regserver", true},
        {L"explorer.exe", L"EXPLORER.EXE", true},
        {L"\x00e4rger", L"\x00c4RGER", true},
        {L"abc", L"abd", false},
        {L"abc", L"abcd", false},
        {L"", L"", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal) << static_cast<const void*>(c.a);
    }
    // Characters without case, such as the backslash, the dollar sign and the digit, must come
    // through unchanged.
    EXPECT_EQ(UpperCase(L"\\$Recycle.Bin\\s-1\\\x00e4"), L"\\$RECYCLE.BIN\\S-1\\\x00c4");
    EXPECT_EQ(UpperCase(L""), L"");
}

TEST(RegistryTest, ReadsValuesAndEnumerates)
{
    const wchar_t* kKey = L"Software\\KZFoundationTest";
    // Clears what an interrupted run may have left, because the enumeration checks below expect
    // exact lists of subkeys and values.
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    UniqueKey key;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
        ERROR_SUCCESS);
    auto cleanup = scope_exit([&] { RegDeleteTreeW(HKEY_CURRENT_USER, kKey); });
    const wchar_t text[] = L"hello";
    const wchar_t expand[] = L"%TEMP%\\x";
    const DWORD number = 42;
    // The size is in bytes and includes the terminator: six characters of two bytes make 12.
    RegSetValueExW(key.get(), L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text));
    RegSetValueExW(key.get(), L"Expand", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(expand),
                   sizeof(expand));
    // Stored without its terminator.
    RegSetValueExW(key.get(), L"Bare", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 3 * sizeof(wchar_t));
    RegSetValueExW(key.get(), L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                   sizeof(number));
    UniqueKey child;
    RegCreateKeyExW(key.get(), L"ChildA", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, child.put(), nullptr);
    RegCreateKeyExW(key.get(), L"ChildB", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, child.put(), nullptr);

    std::wstring s;
    DWORD type = 0;
    EXPECT_EQ(ReadString(key.get(), L"Text", s, &type), ERROR_SUCCESS);
    EXPECT_EQ(s, L"hello");
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(ReadString(key.get(), L"Expand", s, &type), ERROR_SUCCESS);
    // The variable reference comes back unexpanded. The reported type tells the caller that
    // expansion is still to be done.
    EXPECT_EQ(s, L"%TEMP%\\x");
    EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
    EXPECT_EQ(ReadString(key.get(), L"Bare", s), ERROR_SUCCESS);
    // Only six bytes were stored, the letters h, e and l. The registry does not add a terminator,
    // so the reader has to go by the stored length.
    EXPECT_EQ(s, L"hel");
    // A value of the wrong type and a missing value give different codes, so a caller can tell bad
    // data from no data.
    EXPECT_EQ(ReadString(key.get(), L"Number", s), ERROR_UNSUPPORTED_TYPE);
    EXPECT_EQ(ReadString(key.get(), L"Missing", s), ERROR_FILE_NOT_FOUND);
    // This form opens the subkey itself. If the key does not exist, the code is the same as for a
    // missing value.
    EXPECT_EQ(ReadString(HKEY_CURRENT_USER, kKey, L"Text", s), ERROR_SUCCESS);
    EXPECT_EQ(s, L"hello");
    EXPECT_EQ(ReadString(HKEY_CURRENT_USER, L"Software\\KZNoSuchKey", L"Text", s), ERROR_FILE_NOT_FOUND);

    DWORD value = 0;
    EXPECT_EQ(ReadDword(key.get(), L"Number", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(ReadDword(key.get(), L"Text", value), ERROR_UNSUPPORTED_TYPE);
    EXPECT_EQ(ReadDword(key.get(), L"Missing", value), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, kKey, L"Number", value), ERROR_SUCCESS);

    EXPECT_EQ(SubkeyNames(key.get()), (std::vector<std::wstring>{L"ChildA", L"ChildB"}));
    std::vector<std::wstring> names = ValueNames(key.get());
    // The registry promises no order for values, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Bare", L"Expand", L"Number", L"Text"}));
    for (const ValueEntry& v : Values(key.get())) {
        if (v.Name == L"Number") {
            EXPECT_EQ(v.Type, static_cast<DWORD>(REG_DWORD));
        }
    }
    // A key that cannot be enumerated ends the list instead of looping.
    EXPECT_TRUE(SubkeyNames(reinterpret_cast<HKEY>(0x1234)).empty());
    EXPECT_TRUE(Values(reinterpret_cast<HKEY>(0x1234)).empty());
}

// Release only counts and never deletes, so the object can live on the stack and be inspected
// after the pointers are gone. AddRef is not recorded, so the test judges ownership by releases
// alone.
class CountedUnknown : public IUnknown {
public:
    int releases = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(++releases); }
};

TEST(ComPtrTest, ReleasesOnceAndStartsCom)
{
    CountedUnknown object;
    {
        ComPtr<IUnknown> first;
        *first.put() = &object;
        // Writing through put() hands over one reference. The move must pass it on without a
        // release, so the two pointers together release the object once.
        ComPtr<IUnknown> second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), &object);
    }
    EXPECT_EQ(object.releases, 1);

    ComScope com(COINIT_MULTITHREADED);
    EXPECT_TRUE(com.ok());
}

// Supplies a valid handler address for a registration that is expected to fail; it has nothing to
// do.
void WINAPI IgnoreControl(DWORD) {}

TEST(ServiceTest, StatusRecordsStateAndExitCodeWithoutAHandler)
{
    ServiceStatus status(SERVICE_START_PENDING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    EXPECT_EQ(status.Record().dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(status.State(), static_cast<DWORD>(SERVICE_START_PENDING));
    EXPECT_EQ(status.ControlsAccepted(), static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    // Reporting must work before any handler is registered. The state and exit code are then
    // readable from the record, although no service manager hears of them.
    status.Report(SERVICE_STOPPED, ERROR_ACCESS_DENIED);  // no handler yet: recorded only
    EXPECT_EQ(status.State(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.Record().dwWin32ExitCode, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    status.Report(SERVICE_RUNNING);  // the exit code stays what it was
    EXPECT_EQ(status.Record().dwWin32ExitCode, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Outside a service process the manager knows no such service.
    EXPECT_FALSE(status.RegisterHandler(L"KZFoundationNoSuchService", &IgnoreControl));
}

// Offers the two members that the callbacks forward to and records what arrives, so the test can
// compare it afterwards.
struct RecordingService {
    DWORD mainArgs = 0;
    std::vector<DWORD> controls;
    void ServiceMain(DWORD argc, wchar_t**) { mainArgs = argc; }
    void Control(DWORD control) { controls.push_back(control); }
};
// The service callbacks carry no context pointer, so the instance has to be found through a
// global. Null means that no service exists at the moment.
RecordingService* g_locatedService = nullptr;
RecordingService* LocateRecordingService()
{
    return g_locatedService;
}

TEST(ServiceTest, CallbacksReachTheLocatedServiceOrNobody)
{
    using Callbacks = ServiceCallbacks<RecordingService, &LocateRecordingService>;
    RecordingService service;
    Callbacks::Control(SERVICE_CONTROL_STOP);  // no service yet: dropped
    g_locatedService = &service;
    wchar_t* argv[] = {const_cast<wchar_t*>(L"name"), const_cast<wchar_t*>(L"x")};
    Callbacks::Main(2, argv);
    Callbacks::Control(SERVICE_CONTROL_INTERROGATE);
    Callbacks::Control(SERVICE_CONTROL_STOP);
    // Cleared while the local service still exists, so the global never points to a dead object.
    // The shutdown control that follows must be dropped, as the first stop was, which leaves two
    // of the four controls in the record.
    g_locatedService = nullptr;
    Callbacks::Control(SERVICE_CONTROL_SHUTDOWN);
    EXPECT_EQ(service.mainArgs, 2u);
    EXPECT_EQ(service.controls, (std::vector<DWORD>{SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP}));
}

TEST(ServiceTest, StopWaitEndsWhenTheStateChangesAtTheDeadlineOrOnAFailedQuery)
{
    struct Case {
        const char* name;
        int pendingReports;  // stop-pending answers before the service reports stopped; -1: never stops
        DWORD queryError;    // returned instead of a status
        DWORD expected;
    };
    const Case cases[] = {
        {"stops after three polls", 3, ERROR_SUCCESS, ERROR_SUCCESS},
        {"stays stop-pending", -1, ERROR_SUCCESS, ERROR_SERVICE_REQUEST_TIMEOUT},
        {"status cannot be read", 0, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        int queries = 0;
        const DWORD result = WaitWhileStopPendingFor(
            [&](SERVICE_STATUS& status) -> DWORD {
                ++queries;
                if (c.queryError != ERROR_SUCCESS) {
                    return c.queryError;
                }
                // With 3 pending reports, queries 1 to 3 answer stop-pending and query 4 answers
                // stopped. A negative count keeps the answer pending for good, so only the
                // deadline can end that wait.
                const bool pending = c.pendingReports < 0 || queries <= c.pendingReports;
                status.dwCurrentState = pending ? SERVICE_STOP_PENDING : SERVICE_STOPPED;
                return ERROR_SUCCESS;
            },
            1, 50);
        EXPECT_EQ(result, c.expected) << c.name;
        // The number of queries is exact when the answers end the wait: 3 + 1 = 4 for the stopping
        // service and 0 + 1 = 1 for the failed query. At the deadline it depends on timing, so
        // only repeated polling is required.
        if (c.pendingReports >= 0) {
            EXPECT_EQ(queries, c.pendingReports + 1) << c.name;
        } else {
            EXPECT_GE(queries, 2) << c.name;
        }
    }
    // The real query: a handle that is no service's.
    EXPECT_EQ(WaitWhileStopPending(nullptr, 1, 50), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(ServiceTest, InstallsTheRunningProgramQuotedStopsAndDeletes)
{
    const wchar_t kName[] = L"KZFoundationTestService";
    UniqueServiceHandle manager;
    // Full access normally requires administrator rights; without them the test stops here, before
    // it changes anything.
    ASSERT_EQ(OpenServiceManager(SC_MANAGER_ALL_ACCESS, manager), static_cast<DWORD>(ERROR_SUCCESS));
    UniqueServiceHandle service;
    if (OpenServiceEntry(manager.get(), kName, DELETE, service) == ERROR_SUCCESS) {
        (void)DeleteServiceEntry(service.get());  // left over from an earlier run; its result is seen below
        // Windows removes a deleted service only after its last handle is closed. If this one
        // stayed open, the name would still be taken when the test installs it again.
        service.reset();
    }
    EXPECT_EQ(OpenServiceEntry(manager.get(), kName, SERVICE_QUERY_CONFIG, service),
              static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

    const ServiceDefinition definition{kName,
                                       L"KZ foundation test",
                                       SERVICE_QUERY_STATUS,
                                       SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START,
                                       nullptr,
                                       nullptr};
    const ServiceInstallResult installed = InstallRunningProgram(definition, SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(installed) << installed.error;
    // The name is now taken, so the second attempt must fail, and the result has to name the
    // create step as well as the error.
    const ServiceInstallResult again = InstallRunningProgram(definition, SC_MANAGER_ALL_ACCESS);
    EXPECT_EQ(again.step, ServiceInstallResult::Step::kCreate);
    EXPECT_EQ(again.error, static_cast<DWORD>(ERROR_SERVICE_EXISTS));

    ASSERT_EQ(OpenServiceEntry(manager.get(), kName, SERVICE_QUERY_CONFIG | SERVICE_STOP | DELETE, service),
              static_cast<DWORD>(ERROR_SUCCESS));
    DWORD size = 0;
    // The first call has no buffer and only asks for the size. That size covers the strings too:
    // the pointers in the structure lead into the same buffer, which must outlive their use.
    QueryServiceConfigW(service.get(), nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    ASSERT_TRUE(QueryServiceConfigW(service.get(), config, size, &size));
    // The quotes matter when the path contains spaces, because an unquoted one could be split at a
    // space and read as a shorter program name with arguments.
    EXPECT_EQ(std::wstring(config->lpBinaryPathName), L"\"" + ModulePath() + L"\"");
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_DEMAND_START));

    SERVICE_STATUS status{};
    // The entry is demand-start and was never started, so a stop request has to report that the
    // service is not active.
    EXPECT_EQ(RequestServiceStop(service.get(), status), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    EXPECT_EQ(DeleteServiceEntry(service.get()), static_cast<DWORD>(ERROR_SUCCESS));
    // The handle must go before the last check, since the deletion completes only once no handle
    // to the service is left.
    service.reset();
    EXPECT_EQ(OpenServiceEntry(manager.get(), kName, SERVICE_QUERY_CONFIG, service),
              static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

}  // namespace
