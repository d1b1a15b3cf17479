// Throughput of the packet codec (Parse, ToText) beside RapidJSON parsing and writing
// the same UTF-16 text, for a 64 KB process list and a 40-key flat packet; then the time to
// parse a packet of the largest receivable size whose keys all share one hash, against one of
// ordinary keys of the same size.
//   bench_packet [rounds] [collision runs]
//   rounds: alternating rounds of about 1 ms per side (default 400; 0 skips those rows)
//   collision runs: parses of each large packet, the fastest counts (default 10)
#include "ConnectionRules.h"
#include "Packet.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

using namespace agent;

namespace {

using Clock = std::chrono::steady_clock;
using Utf16 = rapidjson::UTF16<wchar_t>;
using Document = rapidjson::GenericDocument<Utf16>;
using Buffer = rapidjson::GenericStringBuffer<Utf16>;
using Writer = rapidjson::Writer<Buffer, Utf16, Utf16>;

volatile std::size_t g_sink;
int g_rounds = 400;
int g_collisionRuns = 10;

// Seconds per call of a and of b. The machine is shared, so the two are timed in short
// alternating rounds (about a millisecond each) and each keeps its fastest round: a
// round that was not preempted shows the real cost, and both sides see the same load.
template <typename A, typename B>
std::pair<double, double> SecondsPerCall(A&& a, B&& b)
{
    auto calibrate = [](auto& work) {
        std::size_t calls = 1;
        for (;;) {
            const auto start = Clock::now();
            for (std::size_t i = 0; i < calls; ++i) g_sink = g_sink + work();
            if (Clock::now() - start > std::chrono::microseconds(1000)) return calls;
            calls *= 2;
        }
    };
    auto round = [](auto& work, std::size_t calls) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < calls; ++i) g_sink = g_sink + work();
        return std::chrono::duration<double>(Clock::now() - start).count() / calls;
    };
    const std::size_t callsA = calibrate(a);
    const std::size_t callsB = calibrate(b);
    double bestA = 1e300, bestB = 1e300;
    for (int i = 0; i < g_rounds; ++i) {
        bestA = std::min(bestA, round(a, callsA));
        bestB = std::min(bestB, round(b, callsB));
    }
    return {bestA, bestB};
}

std::wstring ProcessListText()
{
    const wchar_t* names[] = {L"svchost.exe",       L"explorer.exe", L"SearchIndexer.exe", L"chrome.exe",
                              L"RuntimeBroker.exe", L"conhost.exe",  L"MsMpEng.exe",       L"spoolsv.exe"};
    const wchar_t* makers[] = {L"Microsoft Corporation", L"Google LLC", L"", L"Contoso Software Ltd."};
    std::wstring rows = L"[";
    for (int i = 0; rows.size() < 64 * 1024 - 200; ++i) {
        rows += L"{\"processName\": \"";
        rows += names[i % 8];
        rows += L"\", \"processorTime\": \"" + std::to_wstring((i * 7) % 101) + L"\", \"companyName\": \"";
        rows += makers[i % 4];
        rows += L"\"},";
    }
    rows.back() = L']';
    Packet packet;
    packet.SetInt64(L"PacketType", 5);
    packet.SetString(L"MachineName", L"MACHINE-0123456789AB");
    packet.SetString(L"ProcessList", rows);
    return packet.ToText();
}

std::wstring FlatText()
{
    Packet packet;
    packet.SetInt64(L"PacketType", 4);
    packet.SetString(L"MachineName", L"MACHINE-0123456789AB");
    packet.SetString(L"Timestamp", L"Wed Jan 02 02:03:55 1980");
    const wchar_t* fields[] = {
        L"ComputerName",   L"OsName",       L"OsVersion",    L"OsArchitecture", L"Processor",
        L"ProcessorCores", L"MemoryTotal",  L"MemoryFree",   L"DiskTotal",      L"DiskFree",
        L"Antivirus",      L"Firewall",     L"Domain",       L"UserName",       L"PublicIp",
        L"LocalIp",        L"BiosVendor",   L"BiosVersion",  L"Board",          L"Manufacturer",
        L"Model",          L"SerialNumber", L"TimeZone",     L"Locale",         L"LastBoot",
        L"InstallDate",    L"GpuName",      L"GpuDriver",    L"ScreenWidth",    L"ScreenHeight",
        L"AgentVersion",   L"UpdateStatus", L"RebootNeeded", L"CpuUsage",       L"MemoryUsage",
        L"Uptime",         L"NetworkName"};
    int i = 0;
    for (const wchar_t* field : fields) {
        packet.SetString(field, L"value of " + std::wstring(field) + L" #" + std::to_wstring(i++));
    }
    std::wstring text = packet.ToText();
    if (packet.Count() != 40) {
        std::fprintf(stderr, "flat packet has %u keys\n", static_cast<unsigned>(packet.Count()));
        std::exit(2);
    }
    return text;
}

void Compare(const char* name, const std::wstring& text, std::size_t entries)
{
    // Both sides must really read the text before their times mean anything.
    const Packet parsed = Packet::Parse(text);
    Document document;
    document.Parse(text.c_str());
    if (parsed.Count() != entries || document.HasParseError() || !document.IsObject() ||
        document.MemberCount() != entries || parsed.ToText() != text) {
        std::fprintf(stderr, "%s: codec or RapidJSON did not read the text as expected\n", name);
        std::exit(2);
    }

    auto codecParseWork = [&] { return Packet::Parse(text).Count(); };
    auto jsonParseWork = [&] {
        Document d;
        d.Parse(text.c_str());
        return static_cast<std::size_t>(d.MemberCount());
    };
    auto codecWriteWork = [&] { return parsed.ToText().size(); };
    auto jsonWriteWork = [&] {
        Buffer buffer;
        Writer writer(buffer);
        document.Accept(writer);
        return buffer.GetSize();
    };
    const auto [codecParse, jsonParse] = SecondsPerCall(codecParseWork, jsonParseWork);
    const auto [codecWrite, jsonWrite] = SecondsPerCall(codecWriteWork, jsonWriteWork);

    const double megabytes = text.size() * sizeof(wchar_t) / 1e6;
    std::printf("%-14s %7zu chars\n", name, text.size());
    std::printf("  parse   codec %8.1f MB/s  RapidJSON %8.1f MB/s  ratio %.2fx\n", megabytes / codecParse,
                megabytes / jsonParse, jsonParse / codecParse);
    std::printf("  write   codec %8.1f MB/s  RapidJSON %8.1f MB/s  ratio %.2fx\n", megabytes / codecWrite,
                megabytes / jsonWrite, jsonWrite / codecWrite);
}

// Keys of ten two-character blocks, each block one of "Ac", "BB", "C!": the three blocks have
// the same hash (65 * 33 + 99 = 66 * 33 + 66 = 67 * 33 + 33), so every such key has the same
// hash and all of them share one bin whatever the bin count.
std::wstring CollidingKey(std::uint32_t index)
{
    static const wchar_t* const blocks[] = {L"Ac", L"BB", L"C!"};
    std::wstring key;
    for (int i = 0; i < 10; ++i, index /= 3) {
        key += blocks[index % 3];
    }
    return key;
}

// Keys of the same length that spread over the bins.
std::wstring OrdinaryKey(std::uint32_t index)
{
    std::wstring digits = std::to_wstring(index);
    return L"Key" + std::wstring(17 - digits.size(), L'0') + digits;
}

// A packet of `count` entries whose text is just under the receive limit: every value is as long as
// fits, the first one takes the rest.
template <typename MakeKey>
Packet LargePacket(MakeKey&& makeKey, std::uint32_t count)
{
    // Each entry is written as "key": "value", (with a space after the comma): 8 characters
    // around key and value.
    const std::size_t keyLength = makeKey(0).size();
    const std::size_t room = kReceiveBufferLimit - 16;
    const std::size_t valueLength = room / count - keyLength - 8;
    const std::size_t firstExtra = room - count * (keyLength + 8 + valueLength);
    Packet packet;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::wstring value = std::to_wstring(i);
        value.resize(valueLength + (i == 0 ? firstExtra : 0), L'v');
        packet.SetString(makeKey(i), value);
    }
    return packet;
}

// Fastest of g_collisionRuns parses of a and of b, in seconds; the two take turns so that
// both see the same load on a shared machine.
std::pair<double, double> BestParseSeconds(const std::wstring& a, const std::wstring& b)
{
    auto seconds = [](const std::wstring& text) {
        const auto start = Clock::now();
        g_sink = g_sink + Packet::Parse(text).Count();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    double bestA = 1e300, bestB = 1e300;
    for (int i = 0; i < g_collisionRuns; ++i) {
        bestA = std::min(bestA, seconds(a));
        bestB = std::min(bestB, seconds(b));
    }
    return {bestA, bestB};
}

void CompareCollidingKeys()
{
    constexpr std::uint32_t kKeys = 32768;
    const Packet collidingPacket = LargePacket(CollidingKey, kKeys);
    const Packet ordinaryPacket = LargePacket(OrdinaryKey, kKeys);
    const std::wstring colliding = collidingPacket.ToText();
    const std::wstring ordinary = ordinaryPacket.ToText();

    // The row means something only if the keys really share one hash, both texts have the
    // same size within the limit, and both read back whole. (Reading puts the entries in in
    // write order, so within a bin their order is reversed: compare as sets.)
    const std::uint32_t hash = Packet::HashKey(CollidingKey(0));
    for (std::uint32_t i = 0; i < kKeys; ++i) {
        if (Packet::HashKey(CollidingKey(i)) != hash) {
            std::fprintf(stderr, "colliding key %u has another hash\n", static_cast<unsigned>(i));
            std::exit(2);
        }
    }
    if (colliding.size() != ordinary.size() || colliding.size() >= kReceiveBufferLimit) {
        std::fprintf(stderr, "large packets: %zu and %zu characters\n", colliding.size(), ordinary.size());
        std::exit(2);
    }
    auto sorted = [](const Packet& packet) {
        auto entries = packet.Entries();
        std::sort(entries.begin(), entries.end());
        return entries;
    };
    for (const Packet* packet : {&collidingPacket, &ordinaryPacket}) {
        const auto expected = sorted(*packet);
        if (expected.size() != kKeys || sorted(Packet::Parse(packet->ToText())) != expected) {
            std::fprintf(stderr, "large packet did not read back\n");
            std::exit(2);
        }
    }

    const auto [collidingSeconds, ordinarySeconds] = BestParseSeconds(colliding, ordinary);
    std::printf("%u keys, %zu chars (fastest of %d parses)\n", static_cast<unsigned>(kKeys), colliding.size(),
                g_collisionRuns);
    std::printf("  parse   one hash %9.4f s  ordinary %9.4f s  ratio %.2fx\n", collidingSeconds,
                ordinarySeconds, collidingSeconds / ordinarySeconds);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1) g_rounds = std::max(0, std::atoi(argv[1]));
    if (argc > 2) g_collisionRuns = std::max(1, std::atoi(argv[2]));
    if (g_rounds > 0) {
        std::printf("UTF-16 text, MB/s of text bytes; ratio = codec speed / RapidJSON speed\n");
        Compare("process list", ProcessListText(), 3);
        Compare("40-key flat", FlatText(), 40);
    }
    std::printf("Largest receivable packet, keys of one hash against ordinary keys; ratio = time / time\n");
    CompareCollidingKeys();
    return 0;
}
