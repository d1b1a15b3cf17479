// The scan manager driven as the connection thread drives it, with scripted test engines that
// complete on their own threads, inside Start, or never.
#include "ScanManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "ScanFixTestProbe.h"

using namespace agent;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The server side as the manager sees it. Sends take the connection lock, as SendPacket does.
class FakeServer : public ScanFixPeer {
public:
    struct Sent {
        std::wstring text;
        bool raw;  // written with SendPacketText
        Clock::time_point at;
    };

    void SendPacket(const Packet& packet) override { Add(packet.ToText(), false); }
    void SendPacketText(const std::wstring& text) override { Add(text, true); }
    std::wstring MachineName() override { return L"M1"; }

    // Runs a handler the way the connection thread does: under the connection lock.
    template <typename Fn>
    void Deliver(Fn&& handler)
    {
        // The handler sends its answers through Add, which takes this lock again on the same
        // thread. It is recursive for that reason, as a plain mutex would deadlock here.
        std::lock_guard<std::recursive_mutex> lock(connectionLock);
        handler();
    }

    std::vector<Sent> All()
    {
        // Returns a copy, so a test can go through it while other threads keep sending.
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    // Packets of one type, in order.
    std::vector<Packet> OfType(std::int64_t type)
    {
        std::vector<Packet> out;
        for (const Sent& s : All()) {
            Packet p = Packet::Parse(s.text);
            // Texts sent raw are left out. They repeat an earlier packet, and counting them would
            // make one response look like two.
            if (!s.raw && p.GetInt64(L"PacketType") == type) {
                out.push_back(p);
            }
        }
        return out;
    }
    // Uses the same filter as OfType but keeps the exact text and the time, for tests that compare
    // byte for byte.
    std::vector<Sent> SentOfType(std::int64_t type)
    {
        std::vector<Sent> out;
        for (const Sent& s : All()) {
            if (!s.raw && Packet::Parse(s.text).GetInt64(L"PacketType") == type) {
                out.push_back(s);
            }
        }
        return out;
    }
    // Polls every 20 ms until at least count packets of the type were sent. Call it outside
    // Deliver: with the connection lock held, the threads it waits for could not send.
    bool WaitFor(std::int64_t type, std::size_t count, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (OfType(type).size() < count) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::recursive_mutex connectionLock;

private:
    void Add(const std::wstring& text, bool raw)
    {
        // The connection lock is taken before the list's own, and readers take just the latter. A
        // test can therefore read the list while some handler holds the connection.
        std::lock_guard<std::recursive_mutex> connection(connectionLock);
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(Sent{text, raw, Clock::now()});
    }
    std::mutex mutex_;
    std::vector<Sent> sent_;
};

enum class Completion { OnThread, InsideStart, Never };

// Scripts the test plug-ins: each start completes as told, with a result naming the engine.
// A cancel drops the completions of every earlier start of that engine.
class FakeEngines {
public:
    // Old events are cleared before the handler is installed, because Clear would remove the
    // handler too.
    FakeEngines()
    {
        ProbeRecorder::Instance().Clear();
        ProbeRecorder::Instance().SetHandler([this](const ProbeEvent& e) { OnEvent(e); });
    }
    ~FakeEngines()
    {
        // The threads use this object's members, so they must end first. Clearing the recorder
        // then drops the handler, which holds a pointer to this object.
        JoinAll();
        ProbeRecorder::Instance().Clear();
    }

    // Modules that were not set complete on a thread of their own. Set the script before the
    // manager starts the engine, as it is looked up at the start.
    void Set(const std::wstring& module, Completion how)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        how_[module] = how;
    }
    void SetDelay(std::chrono::milliseconds delay) { delayMs_ = static_cast<int>(delay.count()); }
    void SetRandomDelays(bool on) { random_ = on; }

    static std::wstring ResultFor(const ProbeEvent& e)
    {
        Packet result;
        // The same words a real engine uses, which the manager goes by to tell a scan result from
        // a fix result.
        result.SetString(L"finished", e.mode == 0 ? L"scan" : L"fix");
        result.SetString(L"Engine", e.module);
        // Written with backslashes so that tests can see the manager turn them into forward
        // slashes on the way to the server.
        result.SetString(L"Path", L"C:\\Kz\\" + e.module);
        return result.ToText();
    }

    void JoinAll()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The list is moved out under the lock and joined without it. Each thread locks the
            // same mutex before it delivers, so joining with it held would deadlock.
            threads.swap(threads_);
        }
        for (auto& t : threads) {
            t.join();
        }
    }

    // Counts the completions handed to a callback, leaving out those a cancel dropped. The stress
    // test compares it with the number of responses.
    int Delivered() const { return delivered_.load(); }

private:
    void OnEvent(const ProbeEvent& e)
    {
        if (e.event == L"cancel") {
            std::lock_guard<std::mutex> lock(mutex_);
            // Remembers the number of the engine's latest start. After starts 1 and 2 a cancel
            // stores 2, so both are dropped if still waiting, while a later start 3 gets through.
            cancelledUpTo_[e.engine] = started_[e.engine];
            return;
        }
        if (e.event != L"start") {
            return;
        }
        Completion how;
        int generation;
        int delay;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = how_.find(e.module);
            how = found == how_.end() ? Completion::OnThread : found->second;
            generation = ++started_[e.engine];
            // Between 0 and 39 ms when random, otherwise the fixed delay. The generator is used
            // under the lock because starts can come from several threads.
            delay = random_ ? static_cast<int>(rng_() % 40) : delayMs_.load();
        }
        const std::wstring text = ResultFor(e);
        // Both are read at the start and copied into the thread, so a delayed completion goes to
        // the owner that was set when the engine was started.
        EngineCompletionFn callback = e.engine->EngineCompletionCallback;
        void* context = e.engine->EngineCompletionContext;
        if (how == Completion::InsideStart) {
            // The callback runs before Start returns and without mutex_ held, since a callback
            // that led to another start or cancel would come back here and need that lock.
            ++delivered_;
            callback(context, text);
        } else if (how == Completion::OnThread) {
            std::lock_guard<std::mutex> lock(mutex_);
            threads_.emplace_back([this, engine = e.engine, generation, delay, text, callback, context] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // The check and the count are one step under the lock. A cancel that comes
                    // after it is too late, and the completion is both counted and delivered.
                    if (generation <= cancelledUpTo_[engine]) {
                        return;
                    }
                    ++delivered_;
                }
                // Called without the lock, because the manager may wait for its own locks here
                // while another thread is inside OnEvent.
                callback(context, text);
            });
        }
    }

    std::mutex mutex_;
    std::map<std::wstring, Completion> how_;
    std::map<PluginEngine*, int> started_;
    std::map<PluginEngine*, int> cancelledUpTo_;
    std::vector<std::thread> threads_;
    std::atomic<int> delayMs_{30};
    bool random_ = false;
    // A fixed seed gives the same series of delays on each run, though thread timing can still
    // assign them differently.
    std::mt19937 rng_{12345};
    std::atomic<int> delivered_{0};
};

// Values of the "PacketType" entry in the packets that these tests send or look for.
constexpr std::int64_t kStartScan = 13, kCheckScan = 14, kScanResponse = 19, kFixResponse = 20, kEndScan = 21;

// Completes a started operation as its engine would: through the callback and context that the
// host wrote into the engine.
void Complete(const ProbeEvent& start)
{
    // Runs on the calling thread, so whatever the manager sends in answer is already in the
    // server's list when this returns.
    start.engine->EngineCompletionCallback(start.engine->EngineCompletionContext,
                                           FakeEngines::ResultFor(start));
}

std::wstring Get(const Packet& p, const wchar_t* key)
{
    std::wstring value;
    (void)p.GetString(key, value);  // absent: empty
    return value;
}

Packet StartScan(const wchar_t* uuid)
{
    Packet p;
    p.SetInt64(L"PacketType", kStartScan);
    // A null uuid leaves the entry out altogether, which is not the same as sending an empty one.
    if (uuid != nullptr) {
        p.SetString(L"ScanUuid", uuid);
    }
    return p;
}

// Problems is the text of a list, stored as one string value. The manager has to take it apart
// itself.
Packet StartFix(const std::wstring& type, const std::wstring& uuid, const std::wstring& problems)
{
    Packet p;
    p.SetInt64(L"PacketType", 16);
    p.SetString(L"FixType", type);
    p.SetString(L"FixUuid", uuid);
    p.SetString(L"Problems", problems);
    return p;
}

class ScanManagerTest : public ::testing::Test {
protected:
    // Kept apart from the fixture's setup so that a test can script its engines and choose the
    // plug-in set before the manager loads them.
    void Make(const wchar_t* set = L"full")
    {
        manager = std::make_unique<ScanManager>(TestPluginFolder(set), log, server);
    }
    void TearDown() override
    {
        if (manager) {
            // Ends a sequence that a test left running or stalled. It goes through the connection
            // lock, as a request from the server would.
            server.Deliver([&] { manager->HandleStopScan(Packet()); });
        }
        // Engine threads still waiting would call into the manager, so they are joined before it
        // is destroyed.
        engines.JoinAll();
        manager.reset();
    }
    // Polls until the manager no longer counts a sequence as running. This is a separate wait from
    // the one for END_SCAN, which tells just what was sent.
    bool WaitIdle(std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (manager->IsScanRunning()) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // Mode 0 selects scans and mode 1 fixes. The names come in the order in which the engines were
    // started.
    std::vector<std::wstring> StartedModules(int mode)
    {
        std::vector<std::wstring> out;
        for (const ProbeEvent& e : ProbeRecorder::Instance().EventsOf(L"start")) {
            if (e.mode == mode) {
                out.push_back(e.module);
            }
        }
        return out;
    }
    void CheckScan()
    {
        server.Deliver([&] { manager->HandleCheckScan(Packet()); });
    }

    // Members are destroyed in reverse order, so the manager goes before the log and the server it
    // was handed, and before the engines' script.
    FakeEngines engines;
    FakeServer server;
    RecordingLog log;
    std::unique_ptr<ScanManager> manager;
};

// Position i is the library behind step i of ScanSequence, which the tests rely on when they index
// both lists together. Ramtrim.dll is not part of the sequence.
const std::vector<std::wstring> kSequenceModules = {L"Netboost.dll", L"Bootlist.dll", L"Linkmend.dll",
                                                    L"Junksweep.dll", L"Hivemend.dll"};

// Runs one complete sequence and checks what the server sees, for both ways an engine completes.
class CompleteSequenceTest : public ScanManagerTest, public ::testing::WithParamInterface<Completion> {};

TEST_P(CompleteSequenceTest, AcknowledgesThenFiveResponsesInOrderThenEndScan)
{
    for (const std::wstring& m : kSequenceModules) {
        engines.Set(m, GetParam());
    }
    Make();
    server.Deliver([&] { manager->HandleStartScan(StartScan(L"U1")); });
    ASSERT_TRUE(server.WaitFor(kEndScan, 1, 15s));
    ASSERT_TRUE(WaitIdle(3s));

    const auto all = server.All();
    // One acknowledgement, five scan responses and the closing END_SCAN, and nothing in between.
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[0].text, L"{\"ScanUuid\": \"U1\", \"MachineName\": \"M1\", \"PacketType\": \"13\"}\n");
    const auto responses = server.OfType(kScanResponse);
    ASSERT_EQ(responses.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(Get(responses[i], L"ScanType"), ScanSequence[i]);
        EXPECT_EQ(Get(responses[i], L"ScanUuid"), L"U1");
        EXPECT_EQ(Get(responses[i], L"MachineName"), L"M1");
        // The engine's result names its own library, so this ties the step name in the response to
        // the engine that really ran.
        EXPECT_EQ(Get(responses[i], L"Engine"), kSequenceModules[i]);
        EXPECT_EQ(Get(responses[i], L"Path"), L"C:/Kz/" + kSequenceModules[i]);
    }
    // Exactly these five starts in this order, so no step was repeated or skipped.
    EXPECT_EQ(StartedModules(0), kSequenceModules);
    for (const ProbeEvent& e : ProbeRecorder::Instance().EventsOf(L"start")) {
        EXPECT_EQ(e.argument, L" ");
    }
    // END_SCAN comes last, about a second after the fifth response, and carries only its uuid.
    EXPECT_EQ(all[6].text, L"{\"ScanUuid\": \"U1\", \"PacketType\": \"21\"}\n");
    // The limit lies a little under the second that is expected, so that small timing differences
    // don't fail the test.
    EXPECT_GE(all[6].at - all[5].at, 900ms);
    const auto infos = log.Of('I');
    EXPECT_NE(std::find(infos.begin(), infos.end(), L"Starting Scan: Net Boost\n"), infos.end());

    // CHECK_SCAN without a pending fix repeats the last response byte for byte.
    CheckScan();
    const auto after = server.All();
    ASSERT_EQ(after.size(), 8u);
    EXPECT_TRUE(after[7].raw);
    // Entry 5 is the fifth scan response. END_SCAN was sent after it but doesn't count as a
    // response, so it isn't what gets repeated.
    EXPECT_EQ(after[7].text, all[5].text);
    EXPECT_EQ(manager->LastResponse(), all[5].text);
}

// Once END_SCAN is out the sequence is over: a fix sent straight after it is carried out.
TEST_F(ScanManagerTest, FixRightAfterEndScanIsAccepted)
{
    // The fix stays unanswered, so the test sees that it was started without a response mixing
    // into the packets counted below.
    engines.Set(L"Ramtrim.dll", Completion::Never);
    Make();
    server.Deliver([&] { manager->HandleStartScan(StartScan(L"U1")); });
    ASSERT_TRUE(server.WaitFor(kEndScan, 1, 15s));
    // Checked at once, without waiting for idle: the manager must leave the running state before
    // END_SCAN goes out, or a quick server would have its next request refused.
    EXPECT_FALSE(manager->IsScanRunning());
    server.Deliver(
        [&] { manager->HandleStartFix(StartFix(L"Ram Trim", L"F1", L"[{\"ProcessId\": \"4\"}]")); });
    EXPECT_EQ(StartedModules(1), (std::vector<std::wstring>{L"Ramtrim.dll"}));
    // And a new sequence may start while the old scan thread is still winding down.
    server.Deliver([&] { manager->HandleStartScan(StartScan(L"U2")); });
    ASSERT_TRUE(server.WaitFor(kEndScan, 2, 15s));
    const auto responses = server.OfType(kScanResponse);
    // Five responses for each sequence. The second five, at positions 5 to 9, belong to "U2" and
    // run through the steps from the start, although the fix is still pending.
    ASSERT_EQ(responses.size(), 10u);
    for (std::size_t i = 5; i < 10; ++i) {
        EXPECT_EQ(Get(responses[i], L"ScanUuid"), L"U2");
        EXPECT_EQ(Get(responses[i], L"ScanType"), ScanSequence[i - 5]);
    }
}

INSTANTIATE_TEST_SUITE_P(Completions, CompleteSequenceTest,
                         ::testing::Values(Completion::OnThread, Completion::InsideStart));

TEST_F(ScanManagerTest, ScanWithoutUuidCarriesEmptyUuidThroughout)
{
    Make();
    server.Deliver([&] { manager->HandleStartScan(StartScan(nullptr)); });
    ASSERT_TRUE(server.WaitFor(kEndScan, 1, 15s));
    // The entry reads as empty in the acknowledgement, and likewise in the five responses.
    EXPECT_EQ(Get(server.OfType(kStartScan).at(0), L"ScanUuid"), L"");
    for (const Packet& p : server.OfType(kScanResponse)) {
        EXPECT_EQ(Get(p, L"ScanUuid"), L"");
    }
    // Two entries, the type and the uuid: the uuid is sent even though it is empty.
    EXPECT_EQ(server.OfType(kEndScan).at(0).Count(), 2u);
}

TEST_F(ScanManagerTest, CheckScanBeforeAnyResponseWritesNothing)
{
    Make();
    CheckScan();
    const auto all = server.All();
    // The request is still answered by one raw send, whose text is empty because there is no
    // response to repeat yet.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].raw);
    EXPECT_EQ(all[0].text, L"");
}

TEST_F(ScanManagerTest, FixIsPendingUntilItsResponseWhichCarriesItsTypeAndUuid)
{
    engines.Set(L"Ramtrim.dll", Completion::Never);
    Make();
    server.Deliver([&] {
        manager->HandleStartFix(StartFix(
            L"Ram Trim", L"F1", L"[{\"ProcessId\": \"4\", \"Note\": \"a, b\"}, {\"ProcessId\": \"8\"}]"));
    });
    const auto starts = ProbeRecorder::Instance().EventsOf(L"start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].mode, 1);
    // Only the first problem, rewritten.
    EXPECT_EQ(starts[0].argument, L"{\"Note\": \"a, b\", \"ProcessId\": \"4\"}\n");

    CheckScan();
    // With a fix pending the answer is a packet built for the purpose, not a repeat of the last
    // response.
    Packet pending = Packet::Parse(server.All().back().text);
    EXPECT_EQ(pending.GetInt64(L"PacketType"), kCheckScan);
    EXPECT_EQ(Get(pending, L"ScanType"), L"Ram Trim");
    EXPECT_EQ(Get(pending, L"finished"), L"pending");
    EXPECT_EQ(Get(pending, L"MachineName"), L"M1");

    // The engine answers.
    Complete(starts[0]);
    const auto fixes = server.OfType(kFixResponse);
    ASSERT_EQ(fixes.size(), 1u);
    EXPECT_EQ(Get(fixes[0], L"FixType"), L"Ram Trim");
    EXPECT_EQ(Get(fixes[0], L"FixUuid"), L"F1");
    EXPECT_EQ(Get(fixes[0], L"finished"), L"fix");
    // The last message logged is the very text that went to the server.
    EXPECT_EQ(log.Of('I').back(), server.All().back().text);

    CheckScan();
    // Once the fix is answered, CHECK_SCAN goes back to repeating the last response, which is now
    // the fix's.
    EXPECT_EQ(server.All().back().text, server.SentOfType(kFixResponse).at(0).text);
    // END_SCAN closes a sequence of scans. A single fix ends with its response.
    EXPECT_TRUE(server.OfType(kEndScan).empty());
}

// Two managers alive at once, each with its own plug-ins: every completion reaches the manager
// whose host started the engine, not the one built last.
TEST_F(ScanManagerTest, EachManagerReceivesOnlyItsOwnEnginesCompletions)
{
    Make();
    FakeServer otherServer;
    RecordingLog otherLog;
    // Built second and with its own log and server. If completions went through one shared owner,
    // this manager would receive those of the first.
    auto other = std::make_unique<ScanManager>(TestPluginFolder(L"gap"), otherLog, otherServer);

    server.Deliver([&] { manager->HandleStartScan(StartScan(L"U1")); });
    // Both managers have a Net Boost engine, loaded from different folders, so the same name is in
    // use on both sides at once.
    otherServer.Deliver(
        [&] { other->HandleStartFix(StartFix(L"Net Boost", L"F2", L"[{\"Item\": \"1\"}]")); });
    ASSERT_TRUE(otherServer.WaitFor(kFixResponse, 1, 5s));
    ASSERT_TRUE(server.WaitFor(kEndScan, 1, 15s));
    // With the threads joined no completion is still on its way, so the checks that nothing
    // arrived on the wrong side are final.
    engines.JoinAll();

    const auto responses = server.OfType(kScanResponse);
    ASSERT_EQ(responses.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(Get(responses[i], L"ScanType"), ScanSequence[i]);
        EXPECT_EQ(Get(responses[i], L"ScanUuid"), L"U1");
    }
    EXPECT_TRUE(server.OfType(kFixResponse).empty());

    const auto fixes = otherServer.OfType(kFixResponse);
    ASSERT_EQ(fixes.size(), 1u);
    EXPECT_EQ(Get(fixes[0], L"FixType"), L"Net Boost");
    EXPECT_EQ(Get(fixes[0], L"FixUuid"), L"F2");
    EXPECT_TRUE(otherServer.OfType(kScanResponse).empty());
    EXPECT_TRUE(otherServer.OfType(kEndScan).empty());
    // Two messages for the one fix and none about the sequence that ran next to it.
    EXPECT_EQ(otherLog.Of('I'),
              (std::vector<std::wstring>{L"Fix Completed!\n", otherServer.All().back().text}));
}

TEST_F(ScanManagerTest, StopScanCancelsAPendingFixSoItIsNoLongerReportedPending)
{
    engines.Set(L"Ramtrim.dll", Completion::Never);
    Make();
    server.Deliver(
        [&] { manager->HandleStartFix(StartFix(L"Ram Trim", L"F1", L"[{\"ProcessId\": \"4\"}]")); });
    server.Deliver([&] { manager->HandleStopScan(Packet()); });
    EXPECT_EQ(ProbeRecorder::Instance().EventsOf(L"cancel").at(0).module, L"Ramtrim.dll");
    CheckScan();
    // A pending fix would be answered with a built packet. A raw send shows that the stop has
    // cleared it.
    EXPECT_TRUE(server.All().back().raw);
    EXPECT_EQ(log.Of('I').back(), L"Canceling Scan And Fix Request.\n");
}

TEST_F(ScanManagerTest, StopScanWhileIdleCancelsTheLastStepsEngineOnce)
{
    Make();
    server.Deliver([&] { manager->HandleStartScan(StartScan(L"U1")); });
    ASSERT_TRUE(server.WaitFor(kEndScan, 1, 15s));
    ASSERT_TRUE(WaitIdle(3s));
    server.Deliver([&] { manager->HandleStopScan(Packet()); });
    server.Deliver([&] { manager->HandleStopScan(Packet()); });
    const auto cancels = ProbeRecorder::Instance().EventsOf(L"cancel");
    // The finished sequence still remembers its last step, so the first stop cancels that engine.
    // The second stop finds nothing left to cancel.
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].module, L"Hivemend.dll");
}

TEST_F(ScanManagerTest, SecondStartScanIsAcknowledgedButRunsNothingOfItsOwn)
{
    Make();
    server.Deliver([&] { manager->HandleStartScan(StartScan(L"U1")); });
    // Waits for the first response so that the second request arrives while the sequence is under
    // way.
    ASSERT_TRUE(server.WaitFor(kScanResponse, 1, 5s));
    server.Deliver([&] { manager->HandleStartScan(StartScan(L"U2")); });
    ASSERT_TRUE(server.WaitFor(kEndScan, 1, 15s));
    ASSERT_TRUE(WaitIdle(3s));

    const auto acks = server.OfType(kStartScan);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(Get(acks[1], L"ScanUuid"), L"U2");
    const auto responses = server.OfType(kScanResponse);
    ASSERT_EQ(responses.size(), 5u);
    for (const Packet& p : responses) {
        EXPECT_EQ(Get(p, L"ScanUuid"), L"U1");
    }
    EXPECT_EQ(Get(server.OfType(kEndScan).at(0), L"ScanUuid"), L"U1");
    // Five starts in all: the second request was acknowledged, but it neither restarted the
    // sequence nor queued another.
    EXPECT_EQ(StartedModules(0).size(), 5u);
}

// A fix refused during a sequence sends nothing and leaves the running step's state alone.
TEST_F(ScanManagerTest, StartFixDuringSequenceIsRefusedAndChangesNothing)
{
    // Holds the sequence at its second step, so the manager is certain to be busy when the fixes
    // arrive.
    engines.Set(L"Bootlist.dll", Completion::Never);
    Make();
    server.Deliver([&] { manager->HandleStartScan(StartScan(L"U1")); });
    ASSERT_TRUE(server.WaitFor(kScanResponse, 1, 5s));
    // Wait for the second step to be under way.
    const auto deadline = Clock::now() + 5s;
    // The first response is sent before the next step starts, so its arrival alone doesn't prove
    // that the second engine is running.
    while (StartedModules(0).size() < 2 && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(StartedModules(0).size(), 2u);
    const std::size_t before = server.All().size();
    // Zero is the refusal. The fix is tried by a direct call and then as a request from the
    // server, and neither may send or start anything.
    EXPECT_EQ(manager->StartFix(L"Ram Trim", L"{\"ProcessId\": \"4\"}\n", L"F1"), 0);
    server.Deliver(
        [&] { manager->HandleStartFix(StartFix(L"Ram Trim", L"F2", L"[{\"ProcessId\": \"4\"}]")); });
    EXPECT_EQ(server.All().size(), before);
    EXPECT_TRUE(StartedModules(1).empty());
    CheckScan();
    EXPECT_TRUE(server.All().back().raw) << "a refused fix must not be reported pending";

    // The step still running completes under its own name.
    const auto starts = ProbeRecorder::Instance().EventsOf(L"start");
    Complete(starts[1]);
    const auto responses = server.OfType(kScanResponse);
    ASSERT_EQ(responses.size(), 2u);
    // Had a refused fix overwritten the current step, this response would carry "Ram Trim"
    // instead.
    EXPECT_EQ(Get(responses[1], L"ScanType"), L"Boot List");
}

TEST_F(ScanManagerTest, MissingEngineStallsTheSequenceUntilStopScan)
{
    Make(L"gap");  // only "Net Boost" exists
    server.Deliver([&] { manager->HandleStartScan(StartScan(L"U1")); });
    ASSERT_TRUE(server.WaitFor(kScanResponse, 1, 5s));
    std::this_thread::sleep_for(2500ms);
    // A single error after two and a half seconds shows that the missing step is neither tried
    // again nor skipped. The sequence just waits.
    EXPECT_EQ(log.Of('E'), (std::vector<std::wstring>{L"Failed to access scan and fix engine!"}));
    EXPECT_TRUE(manager->IsScanRunning());
    EXPECT_EQ(server.OfType(kScanResponse).size(), 1u);

    // The stop waits for the scan thread, so the sequence is over when the handler returns.
    server.Deliver([&] { manager->HandleStopScan(Packet()); });
    EXPECT_FALSE(manager->IsScanRunning());
    // A stopped sequence ends without END_SCAN.
    EXPECT_TRUE(server.OfType(kEndScan).empty());

    // A new sequence may start afterwards.
    server.Deliver([&] { manager->HandleStartScan(StartScan(L"U2")); });
    // The new sequence is left running, and TearDown stops it.
    EXPECT_TRUE(manager->IsScanRunning());
}

// One engine result and what the server should get for it. The name just labels the case, and
// expected lists the entries to check, not the complete packet.
struct ResponseCase {
    const wchar_t* name;
    std::wstring engineResult;
    std::int64_t type;
    std::vector<std::pair<std::wstring, std::wstring>> expected;
};

class ResponseTest : public ScanManagerTest, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(ResponseTest, ForwardsEngineEntriesWithOwnEntriesOnTop)
{
    Make(L"none");
    const ResponseCase& c = GetParam();
    // Called directly with a result text, so no engine is needed and the set without plug-ins will
    // do.
    manager->SendScanFixResponse(c.engineResult, L"Hive Mend", L"U9", false);
    const auto all = server.All();
    ASSERT_EQ(all.size(), 1u);
    Packet sent = Packet::Parse(all[0].text);
    EXPECT_EQ(sent.GetInt64(L"PacketType"), c.type);
    EXPECT_EQ(Get(sent, L"MachineName"), L"M1");
    // An entry that is missing from the packet reads as empty and so fails against an expected
    // value that isn't.
    for (const auto& kv : c.expected) {
        EXPECT_EQ(Get(sent, kv.first.c_str()), kv.second) << kv.first.c_str();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseTest,
    ::testing::Values(
        ResponseCase{L"scan",
                     L"{\"finished\": \"scan\", \"Path\": \"C:\\\\a\\\\b\", \"ScanType\": \"x\"}\n",
                     kScanResponse,
                     {{L"Path", L"C://a//b"}, {L"ScanType", L"Hive Mend"}, {L"ScanUuid", L"U9"}}},
        ResponseCase{L"no finished",
                     L"{\"Path\": \"C:\\\\a\"}\n",
                     kFixResponse,
                     {{L"FixType", L"Hive Mend"}, {L"FixUuid", L"U9"}, {L"Path", L"C://a"}}},
        ResponseCase{L"case",
                     L"{\"finished\": \"Scan\", \"PacketType\": \"3\", \"MachineName\": \"X\"}\n",
                     kFixResponse,
                     {{L"FixType", L"Hive Mend"}}},
        // An escaped quote is part of the text format: the value stays whole (the writer escapes
        // its quotes once more) and the entry after it survives.
        ResponseCase{L"escaped quote",
                     L"{\"finished\": \"scan\", \"Note\": \"say \\\"hi\\\" C:\\\\x\", \"After\": \"kept\"}\n",
                     kScanResponse,
                     {{L"Note", L"say \\\\\"hi\\\\\" C://x"}, {L"After", L"kept"}}}));

// Engines complete on their own threads while the server keeps sending CHECK_SCAN, STOP_SCAN,
// START_FIX and START_SCAN: nothing crashes or hangs, and every completion that got through is
// answered by exactly one response.
TEST_F(ScanManagerTest, StressCompletionsAgainstServerRequests)
{
    engines.SetRandomDelays(true);
    Make();
    std::mt19937 rng(777);
    const auto end = Clock::now() + 8s;
    int round = 0;
    while (Clock::now() < end) {
        // Of the six outcomes two check, one stops, one starts a fix and the last two start a
        // scan, so sequences are begun more often than they are stopped.
        switch (rng() % 6) {
            case 0:
            case 1:
                CheckScan();
                break;
            case 2:
                server.Deliver([&] { manager->HandleStopScan(Packet()); });
                break;
            case 3:
                server.Deliver([&] {
                    // Junk Sweep is also a step of the sequence and Ram Trim is not, so fixes are
                    // sent both for an engine that scans use and for one they don't.
                    manager->HandleStartFix(StartFix(rng() % 2 ? L"Ram Trim" : L"Junk Sweep",
                                                     L"F" + std::to_wstring(round), L"[{\"Item\": \"1\"}]"));
                });
                break;
            default:
                server.Deliver(
                    [&] { manager->HandleStartScan(StartScan((L"U" + std::to_wstring(round)).c_str())); });
                break;
        }
        ++round;
        // Pauses of up to 29 ms are in the range of the engines' delays, so requests land before,
        // during and after completions.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
    }
    server.Deliver([&] { manager->HandleStopScan(Packet()); });
    ASSERT_TRUE(WaitIdle(4s));
    // After the stop and the join no engine can deliver any more, so the two numbers compared
    // below no longer change.
    engines.JoinAll();

    // The raw repeats that CHECK_SCAN causes are left out by OfType. A completion answered twice
    // or lost would make the sum differ from the count.
    const std::size_t responses = server.OfType(kScanResponse).size() + server.OfType(kFixResponse).size();
    EXPECT_EQ(responses, static_cast<std::size_t>(engines.Delivered()));
    // Guards against a run in which each completion was cancelled, where the comparison above
    // would hold with zero on both sides.
    EXPECT_GT(engines.Delivered(), 0);
    for (const auto& s : server.All()) {
        if (!s.raw) {
            const std::int64_t type = Packet::Parse(s.text).GetInt64(L"PacketType");
            // The five types are the ones the manager may send. Raw texts are skipped, as they may
            // be empty before the first response.
            EXPECT_TRUE(type == kStartScan || type == kCheckScan || type == kScanResponse ||
                        type == kFixResponse || type == kEndScan)
                << s.text.c_str();
        }
    }
}

}  // namespace
