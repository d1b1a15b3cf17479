/*
 * Runs the plug-in host against small test plug-ins that report their attach, start, cancel,
 * release and detach to one shared recorder. Each test picks a folder of plug-ins, builds a host
 * on it and compares the recorded events and the logged messages with an exact expected list.
 * Order matters in these lists: load warnings follow the file table, and an engine is released
 * before its library is detached. The recorder is shared by the whole process, so it is emptied
 * before and after each test.
 */
#include "PluginEngineHost.h"

#include <gtest/gtest.h>

#include "ScanFixTestProbe.h"
#include "win/ModulePath.h"
#include "win/UniqueResource.h"

using namespace agent;

namespace {

// Completion callback for hosts whose engines' results play no part in the test.
void IgnoreResult(void*, std::wstring) {}

class PluginEngineHostTest : public ::testing::Test {
protected:
    void SetUp() override { ProbeRecorder::Instance().Clear(); }
    // Clearing again afterwards also drops the detach events that a host destroyed at the end of
    // the test body has just recorded.
    void TearDown() override { ProbeRecorder::Instance().Clear(); }

    static std::vector<std::wstring> Summary(const std::vector<ProbeEvent>& events)
    {
        std::vector<std::wstring> out;
        for (const ProbeEvent& e : events) {
            out.push_back(e.event + L" " + e.module);
        }
        return out;
    }
    RecordingLog log;
};

const wchar_t kNoEngine[] = L"Failed to access scan and fix engine!";

TEST_F(PluginEngineHostTest, NoFilesWarnsOncePerFileInTableOrder)
{
    PluginEngineHost host(&IgnoreResult, nullptr, TestPluginFolder(L"none"), log);

    // The expected list is built from PluginFiles itself, so it follows the table's order and
    // length when an entry is added or moved.
    std::vector<std::wstring> expected;
    for (const wchar_t* file : PluginFiles) {
        expected.push_back(std::wstring(L"Could not load scan and fix engine: ") + file + L"\n");
    }
    EXPECT_EQ(log.Of('W'), expected);
    EXPECT_EQ(host.EngineCount(), 0u);

    host.StartEngineScan(L"Net Boost");
    host.StartEngineFix(L"Hive Mend", L"{\"Name\": \"x\"}\n");
    // One error for the scan and one for the fix: starting an engine that did not load is logged
    // at each attempt.
    EXPECT_EQ(log.Of('E'), (std::vector<std::wstring>{kNoEngine, kNoEngine}));
    // Cancelling an unknown engine is silent, so the error count stays at the two from the starts.
    host.CancelEngine(L"Net Boost");
    EXPECT_EQ(log.Of('E').size(), 2u);
}

// Hivemend.dll lacks the export, Linkmend.dll's export returns null. Each is loaded once by the
// test first: if the host freed it exactly once, it is still mapped afterwards and one more
// FreeLibrary unmaps it.
TEST_F(PluginEngineHostTest, LibraryWithoutEngineIsFreedExactlyOnce)
{
    const std::wstring folder = TestPluginFolder(L"broken");
    const std::wstring files[] = {L"Hivemend.dll", L"Linkmend.dll"};
    kzwin::UniqueModule held[2];
    for (int i = 0; i < 2; ++i) {
        // This load adds one reference of the test's own. The host's load raises the count to two
        // and its free brings it back to one, which the checks below rely on.
        held[i].reset(LoadLibraryW((folder + files[i]).c_str()));
        ASSERT_TRUE(held[i]) << i;
    }
    {
        PluginEngineHost host(&IgnoreResult, nullptr, folder, log);
        EXPECT_EQ(host.EngineCount(), 1u);
        EXPECT_TRUE(host.HasEngine(L"Junk Sweep"));
    }
    const std::vector<std::wstring> warnings = log.Of('W');
    // Six files are tried and Junksweep.dll alone yields an engine, which leaves five warnings.
    // The first two are the broken files, the rest are missing from this folder.
    ASSERT_EQ(warnings.size(), 5u);
    EXPECT_EQ(warnings[0], L"Could not load scan and fix engine: Hivemend.dll\n");
    EXPECT_EQ(warnings[1], L"Could not load scan and fix engine: Linkmend.dll\n");

    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(GetModuleHandleW((folder + files[i]).c_str()), nullptr) << "freed too often: " << i;
        // Closing drops the test's own reference. If the host had kept its reference, the module
        // would still be found by the next check.
        EXPECT_TRUE(held[i].close());
        EXPECT_EQ(GetModuleHandleW((folder + files[i]).c_str()), nullptr) << "not freed: " << i;
    }
    // Junksweep.dll goes first because the host held its last reference and ended with the inner
    // scope. The other two stay mapped until the loop above closes them.
    EXPECT_EQ(
        Summary(ProbeRecorder::Instance().EventsOf(L"detach")),
        (std::vector<std::wstring>{L"detach Junksweep.dll", L"detach Hivemend.dll", L"detach Linkmend.dll"}));
    // Only the engine that was kept gets released.
    EXPECT_EQ(Summary(ProbeRecorder::Instance().EventsOf(L"release")),
              (std::vector<std::wstring>{L"release Junksweep.dll"}));
}

// Hivemend.dll and Linkmend.dll both report "Dup".
TEST_F(PluginEngineHostTest, LaterEngineOfSameNameWinsAndEarlierIsReleasedThenFreed)
{
    const std::wstring folder = TestPluginFolder(L"dup");
    {
        PluginEngineHost host(&IgnoreResult, nullptr, folder, log);
        EXPECT_EQ(host.EngineCount(), 1u);
        EXPECT_TRUE(host.HasEngine(L"Dup"));
        // The second library is attached before the first is let go, so the earlier engine is
        // replaced only once the later one has reported the same name.
        EXPECT_EQ(Summary(ProbeRecorder::Instance().Events()),
                  (std::vector<std::wstring>{L"attach Hivemend.dll", L"attach Linkmend.dll",
                                             L"release Hivemend.dll", L"detach Hivemend.dll"}));
        EXPECT_EQ(GetModuleHandleW((folder + L"Hivemend.dll").c_str()), nullptr);

        // Drops the load events, so the release list checked at the end shows just what the host's
        // destruction does.
        ProbeRecorder::Instance().Clear();
        host.StartEngineScan(L"Dup");
        const auto starts = ProbeRecorder::Instance().EventsOf(L"start");
        ASSERT_EQ(starts.size(), 1u);
        // The single start arrives at the later library, so the name now leads to the engine that
        // replaced the first.
        EXPECT_EQ(starts[0].module, L"Linkmend.dll");
    }
    EXPECT_EQ(Summary(ProbeRecorder::Instance().EventsOf(L"release")),
              (std::vector<std::wstring>{L"release Linkmend.dll"}));
}

// Filled by KeepResult, which runs on the test's own thread here because the test calls the
// callback itself. That is why no lock guards these lists.
std::vector<std::wstring> ReceivedResults;
std::vector<void*> ReceivedContexts;
void KeepResult(void* context, std::wstring result)
{
    ReceivedContexts.push_back(context);
    ReceivedResults.push_back(result);
}

TEST_F(PluginEngineHostTest, StartsWriteTheCallbackWordAndPassTheirArguments)
{
    // Its address serves as the context, a pointer that can't be mistaken for one the host made
    // up.
    int owner = 0;
    PluginEngineHost host(&KeepResult, &owner, TestPluginFolder(L"full"), log);
    ASSERT_EQ(host.EngineCount(), 6u);

    host.StartEngineScan(L"Net Boost");
    host.StartEngineFix(L"Ram Trim", L"{\"ProcessId\": \"4\"}\n");
    const auto starts = ProbeRecorder::Instance().EventsOf(L"start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].module, L"Netboost.dll");
    EXPECT_EQ(starts[0].mode, 0);
    // A scan has no argument of its own, and the engine receives a single space rather than an
    // empty string.
    EXPECT_EQ(starts[0].argument, L" ");
    EXPECT_EQ(starts[1].module, L"Ramtrim.dll");
    EXPECT_EQ(starts[1].mode, 1);
    EXPECT_EQ(starts[1].argument, L"{\"ProcessId\": \"4\"}\n");

    // The callback sits in the engine's second word and its context in the third, where the
    // plug-in reads them.
    void** words = reinterpret_cast<void**>(starts[0].engine);
    EXPECT_EQ(words[1], reinterpret_cast<void*>(&KeepResult));
    EXPECT_EQ(words[2], static_cast<void*>(&owner));
    ReceivedResults.clear();
    ReceivedContexts.clear();
    // Calls through the engine's own fields, as a plug-in does when it finishes, to show that the
    // result and the context reach the host's owner unchanged.
    starts[0].engine->EngineCompletionCallback(starts[0].engine->EngineCompletionContext,
                                               L"{\"finished\": \"scan\"}\n");
    EXPECT_EQ(ReceivedResults, (std::vector<std::wstring>{L"{\"finished\": \"scan\"}\n"}));
    EXPECT_EQ(ReceivedContexts, (std::vector<void*>{&owner}));

    // Lookups are exact: another letter case is another name.
    host.StartEngineScan(L"net boost");
    host.CancelEngine(L"NET BOOST");
    host.CancelEngine(L"");
    host.CancelEngine(L"Nope");
    // Of the four calls above only the scan start logs an error. The three cancels with unknown
    // names leave no trace.
    EXPECT_EQ(log.Of('E'), (std::vector<std::wstring>{kNoEngine}));
    EXPECT_FALSE(host.HasEngine(L"Nope"));
    EXPECT_FALSE(host.HasEngine(L""));
    EXPECT_EQ(host.EngineCount(), 6u);
    // Still the two starts from the beginning: a lookup that fails must not fall back to another
    // engine or add an entry.
    EXPECT_EQ(ProbeRecorder::Instance().EventsOf(L"start").size(), 2u);
    EXPECT_TRUE(ProbeRecorder::Instance().EventsOf(L"cancel").empty());

    host.CancelEngine(L"Ram Trim");
    const auto cancels = ProbeRecorder::Instance().EventsOf(L"cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].module, L"Ramtrim.dll");
}

// A plug-in is found only in the folder it is loaded from, never through the search path.
TEST_F(PluginEngineHostTest, LoadsOnlyFromItsOwnFolder)
{
    // The test executable's folder is on the search path; the full set lives in a subfolder.
    ASSERT_TRUE(SetCurrentDirectoryW(TestPluginFolder(L"full").c_str()));
    PluginEngineHost host(&IgnoreResult, nullptr, TestPluginFolder(L"none"), log);
    // Restored before the checks, so that later tests in this process don't run from the plug-in
    // folder.
    SetCurrentDirectoryW(kzwin::ModuleFolder().c_str());
    EXPECT_EQ(host.EngineCount(), 0u);
    EXPECT_EQ(log.Of('W').size(), 6u);
}

}  // namespace
