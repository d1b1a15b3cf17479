// Throughput of the packet codec (Parse, ToText) beside RapidJSON parsing and writing
// the same UTF-16 text, for a 64 KB process list and a 40-key flat packet.
//   bench_packet [rounds]   (default 400 alternating rounds of about 1 ms per side)
#include "Packet.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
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

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1) g_rounds = std::max(1, std::atoi(argv[1]));
    std::printf("UTF-16 text, MB/s of text bytes; ratio = codec speed / RapidJSON speed\n");
    Compare("process list", ProcessListText(), 3);
    Compare("40-key flat", FlatText(), 40);
    return 0;
}
