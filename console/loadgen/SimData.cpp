/*
 * Turns a machine's seed into the texts and packets that a simulated agent sends. A MachineProfile
 * is built first and holds indexes into the tables below; the reply functions read it and draw
 * further fixed facts from a generator of their own, seeded with the profile's seed XORed with a
 * constant. What may change between calls comes from the caller's generator, live. List texts are
 * joined row by row through RowValue, while scan and fix results are packets whose values pass
 * through SafeValue. Scan findings are gathered in a ScanReport, and FixResultText later takes one
 * such finding back as its input.
 */
#include "SimData.h"

#include <algorithm>
#include <cwchar>

namespace loadgen {

// The position in this array is the step number that ScanResultText switches on, so the order here
// and the cases there must change together: step 0 is Net Boost with the network settings, step 4
// is Hive Mend with the application paths.
const wchar_t* const kScanSequence[kScanSteps] = {L"Net Boost", L"Boot List", L"Link Mend", L"Junk Sweep",
                                                  L"Hive Mend"};

namespace {

// The names IsEngineName accepts: the five of the scan sequence plus Ram Trim, which has no scan
// step but does have a branch in FixResultText.
const wchar_t* const kEngines[] = {L"Net Boost",  L"Boot List", L"Link Mend",
                                   L"Junk Sweep", L"Hive Mend", L"Ram Trim"};

struct Cpu {
    const wchar_t* name;
    int mhz;
    int cores;
};
// The number and order of rows are part of what a seed means. Adding or moving a row here, or in
// the maker, system and product tables, can give an existing seed a different machine.
const Cpu kCpus[] = {
    {L"Arcton Vela 5 7400 @ 2.80GHz", 2808, 4},         {L"Arcton Vela 7 9700 @ 3.20GHz", 3192, 8},
    {L"Arcton Vela 3 5100 @ 3.60GHz", 3600, 2},         {L"Korrin Q6 1650U Mobile", 2100, 6},
    {L"Korrin Q8 3800X Eight-Core Processor", 3900, 8}, {L"Arcton Vela 5 1135G7 @ 2.40GHz", 2419, 4},
    {L"Korrin Q4 2200G with Graphics", 3500, 4},        {L"Arcton Serin W-2235 @ 3.80GHz", 3792, 6},
};

struct Make {
    const wchar_t* make;
    const wchar_t* model;
};
const Make kMakes[] = {
    {L"Norvik Systems", L"OptiLine 7080"},
    {L"Norvik Systems", L"Latis 5420"},
    {L"Altemar", L"ThinkBook T14 Gen 2"},
    {L"Altemar", L"ProDesk 400 G7"},
    {L"Kestrel Computing", L"K-Series Mini PC"},
    {L"Brünner Rechner GmbH", L"BR-Office 3"},
    {L"To Be Filled By O.E.M.", L"To Be Filled By O.E.M."},
};

struct Os {
    const wchar_t* name;
    const wchar_t* build;
};
// SystemInfoPacket tests for row 5, the Windows 7 entry, by its position to choose the version
// prefix. A row put before it needs that test changed too.
const Os kSystems[] = {
    {L"Windows 10 Pro", L"19045"},  {L"Windows 10 Enterprise", L"19044"},
    {L"Windows 11 Pro", L"22631"},  {L"Windows 11 Enterprise", L"22621"},
    {L"Windows 10 Home", L"19045"}, {L"Windows 7 Professional", L"7601"},
};

struct Product {
    const wchar_t* name;
    const wchar_t* state;
};
// Antivirus may be any of the five rows, but the profile draws a firewall from the first three
// only, so the order decides which products can appear as one.
const Product kProducts[] = {
    {L"Aegis Endpoint", L"Enabled"},
    {L"Northwall Security", L"Enabled"},
    {L"Northwall Security", L"Enabled (out of date)"},
    {L"Sentrix Antivirus", L"Snoozed"},
    {L"Aegis Endpoint; Sentrix Antivirus", L"Enabled; Disabled"},
};

struct Proc {
    const wchar_t* name;
    const wchar_t* company;
};
// Processes every machine runs, then a pool that machines pick from.
const Proc kSystemProcs[] = {
    {L"System", L""},
    {L"Registry", L""},
    {L"smss.exe", L"Microsoft Corporation"},
    {L"csrss.exe", L"Microsoft Corporation"},
    {L"wininit.exe", L"Microsoft Corporation"},
    {L"services.exe", L"Microsoft Corporation"},
    {L"lsass.exe", L"Microsoft Corporation"},
    {L"winlogon.exe", L"Microsoft Corporation"},
    {L"explorer.exe", L"Microsoft Corporation"},
    {L"dwm.exe", L"Microsoft Corporation"},
    {L"spoolsv.exe", L"Microsoft Corporation"},
    {L"taskhostw.exe", L"Microsoft Corporation"},
    {L"HalvexCloudAgent.exe", L"Halvex"},
};
// Rows are picked with repetition, so one machine can list the same process several times. The
// last name contains double quotes and several companies have non-ASCII letters, which takes the
// escaping and encoding paths through real rows.
const Proc kPoolProcs[] = {
    {L"svchost.exe", L"Microsoft Corporation"},
    {L"RuntimeBroker.exe", L"Microsoft Corporation"},
    {L"conhost.exe", L"Microsoft Corporation"},
    {L"SearchIndexer.exe", L"Microsoft Corporation"},
    {L"ctfmon.exe", L"Microsoft Corporation"},
    {L"fontdrvhost.exe", L"Microsoft Corporation"},
    {L"audiodg.exe", L"Microsoft Corporation"},
    {L"quillpad.exe", L"Quill & Page Software"},
    {L"lumenbrowser.exe", L"Lumen Labs"},
    {L"lumenbrowser_helper.exe", L"Lumen Labs"},
    {L"tallymail.exe", L"Tally Communications"},
    {L"ledgerly.exe", L"Ledgerly AB"},
    {L"kartograf.exe", L"Bäckström Datentechnik AB"},
    {L"aegis_svc.exe", L"Aegis Security"},
    {L"aegis_tray.exe", L"Aegis Security"},
    {L"nwsec.exe", L"Northwall Security"},
    {L"syncbox.exe", L"SyncBox Inc."},
    {L"printdesk.exe", L"Société Imprimerie Numérique"},
    {L"vpnlink.exe", L"Corvid Networks"},
    {L"teamtalk.exe", L"TeamTalk Ltd."},
    {L"pdfview.exe", L"Papyr Software"},
    {L"backupd.exe", L"Ørsted Backup ApS"},
    {L"updater.exe", L""},
    {L"java.exe", L"Oak Runtime Foundation"},
    {L"node.exe", L"Node Runtime Project"},
    {L"python.exe", L"Python Runtime"},
    {L"sql_agent.exe", L"DataForge Corp."},
    {L"scanhub.exe", L"Óptica Digital S.A."},
    {L"inventory \"lite\".exe", L"Tiny Tools"},
};

struct Startup {
    const wchar_t* name;
    const wchar_t* description;
    const wchar_t* company;
};
// The name has no extension here; StartupListText appends ".exe". An empty description or company
// is sent as an empty value, not left out.
const Startup kStartups[] = {
    {L"SecurityHealth", L"Windows Security notification icon", L"Microsoft Corporation"},
    {L"SyncBox", L"SyncBox desktop client", L"SyncBox Inc."},
    {L"AegisTray", L"Aegis Endpoint tray", L"Aegis Security"},
    {L"TeamTalk", L"TeamTalk – meetings and chat", L"TeamTalk Ltd."},
    {L"Kartograf", L"Kartograf Kartenansicht für Büros", L"Bäckström Datentechnik AB"},
    {L"LumenUpdate", L"Lumen Browser updater", L"Lumen Labs"},
    {L"VpnLink", L"Corvid VPN link", L"Corvid Networks"},
    {L"PrintDesk", L"Gestionnaire d'impression", L"Société Imprimerie Numérique"},
    {L"BackupD", L"Ørsted backup agent", L"Ørsted Backup ApS"},
    {L"Updater", L"", L""},
};

const wchar_t* const kUsers[] = {L"anna.berg", L"j.okafor", L"mlopez",   L"s.nakamura",
                                 L"p.müller",  L"admin",    L"chen.wei", L"r.dubois"};

std::wstring Number(std::int64_t v)
{
    return std::to_wstring(v);
}

// What the engines do to their values: no double quote, no trailing backslash.
std::wstring SafeValue(std::wstring text)
{
    // The quote is replaced before the end is trimmed, and the order shows when a quote follows a
    // backslash: "C:\Tools\" in double quotes becomes 'C:\Tools\' in single ones, and its last
    // backslash stays because it is no longer the final character.
    std::replace(text.begin(), text.end(), L'"', L'\'');
    while (!text.empty() && text.back() == L'\\') text.pop_back();
    return text;
}

// An engine's scan result: its summary, "ProblemCount", "Problems" (at most 200 listed) and
// "finished" = "scan".
class ScanReport {
public:
    // Adds one finding to the joined list. Problems past the limit are still counted, so with 350
    // findings "ProblemCount" says 350 while "Problems" holds the first 200.
    void AddProblem(const agent::Packet& problem)
    {
        ++found_;
        if (listed_ == 200) return;
        // Line ends at the end of the packet's text are removed, so that the entries can stand
        // side by side with only a comma and a blank between them.
        std::wstring text = problem.ToText();
        while (!text.empty() && text.back() == L'\n') text.pop_back();
        list_ += (listed_ == 0 ? L"" : L", ") + text;
        ++listed_;
    }
    void Set(const std::wstring& key, const std::wstring& value)
    {
        // Summary values are made fit here, so callers pass them raw. Values inside a problem
        // packet don't come this way and need SafeValue at the place where they are set.
        summary_.SetString(key, SafeValue(value));
    }
    std::wstring ToText() const
    {
        // Works on a copy, so the closing entries never get into summary_ and the report can be
        // written more than once.
        agent::Packet result = summary_;
        result.SetString(L"ProblemCount", Number(static_cast<std::int64_t>(found_)));
        // The list is set directly and not through Set, because SafeValue would turn any double
        // quote in the listed packets into a single one.
        result.SetString(L"Problems", L"[" + list_ + L"]");
        result.SetString(L"finished", L"scan");
        return result.ToText();
    }

private:
    agent::Packet summary_;
    std::wstring list_;
    // Counts every problem added, whereas listed_ stops at 200 and also tells whether a separator
    // is needed.
    std::size_t found_ = 0;
    std::size_t listed_ = 0;
};

// The folder depends on the seed alone, so the paths in all scans of one machine name the same
// user.
std::wstring UserFolder(const MachineProfile& m)
{
    // The constant gives this function its own sequence of draws. Each function that needs fixed
    // facts uses a different one, so an extra draw in one of them doesn't shift what the others
    // produce.
    Random r(m.seed ^ 0x5555);
    return std::wstring(L"C:\\Users\\") + r.Pick(kUsers);
}

std::wstring UtcText(std::time_t when)
{
    std::tm t{};
    gmtime_r(&when, &t);
    wchar_t text[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions: time 0 gives "1970-01-01
    // 00:00:00".
    std::swprintf(text, 32, L"%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

}  // namespace

bool IsEngineName(const std::wstring& name)
{
    // Compares the text, not the pointers, and must match exactly, including case and the blank
    // between the words.
    return std::any_of(std::begin(kEngines), std::end(kEngines), [&](const wchar_t* e) { return name == e; });
}

// Draws all facts from one generator in a fixed order. A draw added, removed or moved changes what
// the later fields get from the same seed; one added at the end leaves the earlier fields as they
// were.
MachineProfile::MachineProfile(std::uint64_t s) : seed(s)
{
    Random r(s);
    cpu = static_cast<int>(r.Between(0, std::size(kCpus) - 1));
    make = static_cast<int>(r.Between(0, std::size(kMakes) - 1));
    os = static_cast<int>(r.Between(0, std::size(kSystems) - 1));
    wide = !r.Chance(0.05);
    static const int kRam[] = {4, 8, 8, 16, 16, 16, 32, 64};
    // A 32-bit system has 4 GiB and takes no draw for it. Repeated values in kRam are weights: 16
    // stands three times among eight. The visible size below is in KiB, so 16 GiB is 16777216 less
    // 80000 to 400000, which is 16377216 to 16697216.
    ramGiB = wide ? r.Pick(kRam) : 4;
    // What the system sees is a little less than what is fitted.
    visibleKiB = static_cast<std::uint32_t>(ramGiB * 1048576 - r.Between(80000, 400000));
    static const wchar_t kAlphabet[] = L"ABCDEFGHJKLMNPQRSTUVWXYZ0123456789";
    computerName = L"WS-";
    // The array's size includes the terminating null, so one is taken off: the index runs from 0
    // to 33 and a null never gets into the name. The result has ten characters.
    for (int i = 0; i < 7; ++i) computerName += kAlphabet[r.Next() % (std::size(kAlphabet) - 1)];
    // About 3 machines in 100 have no antivirus. The -1 must be checked before it is used as an
    // index, as SystemInfoPacket does.
    antivirus = r.Chance(0.03) ? -1 : static_cast<int>(r.Between(0, std::size(kProducts) - 1));
    firewall = r.Chance(0.6) ? -1 : static_cast<int>(r.Between(0, 2));
    volumeCount = static_cast<int>(r.Between(1, 3));
}

// Keeps the value's content by escaping, where SafeValue replaces. Only double quotes get a
// backslash; backslashes already inside the value are not doubled. For example, inventory
// "lite".exe becomes inventory \"lite\".exe.
std::wstring RowValue(std::wstring_view value)
{
    std::wstring out;
    // Two extra characters cover the usual case of few or no quotes; with more of them the string
    // simply grows.
    out.reserve(value.size() + 2);
    for (const wchar_t c : value) {
        if (c == L'"') out += L'\\';
        out += c;
    }
    // A trailing backslash would escape the row's closing quote; a blank after it is trimmed away
    // by the reader.
    if (!out.empty() && out.back() == L'\\') out += L' ';
    return out;
}

std::wstring FormatTimestamp(std::time_t when)
{
    // The names are kept here instead of taken from the locale, so the layout stays English on
    // every system. The order follows tm_wday, where 0 is Sunday, and tm_mon, where 0 is January.
    static const wchar_t* const kDays[7] = {L"Sun", L"Mon", L"Tue", L"Wed", L"Thu", L"Fri", L"Sat"};
    static const wchar_t* const kMonths[12] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                               L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
    std::tm t{};
    // A time whose year doesn't fit the calendar structure yields an empty text.
    if (gmtime_r(&when, &t) == nullptr) return {};
    wchar_t text[64];
    std::swprintf(text, 64, L"%ls %ls %02d %02d:%02d:%02d %04d", kDays[t.tm_wday], kMonths[t.tm_mon],
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
    return text;
}

// Apart from the time and the machineName passed in, everything follows from the profile, so
// repeated calls give the same values. No number is drawn from live, so a call doesn't disturb the
// sequence that other replies use.
agent::Packet SystemInfoPacket(const MachineProfile& m, const std::wstring& machineName, std::time_t now,
                               Random& live)
{
    (void)live;
    Random r(m.seed ^ 0x1111);
    agent::Packet p;
    p.SetInt64(L"PacketType", 4);
    p.SetString(L"Timestamp", FormatTimestamp(now));
    p.SetString(L"MachineName", machineName);
    // The prefix is a block reserved for documentation. Only the last part comes from the seed, so
    // with more than 254 machines some share an address.
    p.SetString(L"IpAddress", L"203.0.113." + Number(r.Between(1, 254)));
    // Maps the index -1 to an empty text, so an absent product leaves only the blank that joins
    // name and state in the two values below.
    const auto product = [](int i, bool name) -> std::wstring {
        if (i < 0) return L"";
        return name ? kProducts[i].name : kProducts[i].state;
    };
    p.SetString(L"AntiVirus", product(m.antivirus, true) + L" " + product(m.antivirus, false));
    p.SetString(L"Firewall", product(m.firewall, true) + L" " + product(m.firewall, false));
    p.SetString(L"Processor", kCpus[m.cpu].name);
    p.SetInt64(L"ClockSpeed", kCpus[m.cpu].mhz);
    p.SetInt64(L"CoreCount", kCpus[m.cpu].cores);
    p.SetString(L"ComputerMake", kMakes[m.make].make);
    p.SetString(L"ComputerModel", kMakes[m.make].model);
    const Os& os = kSystems[m.os];
    p.SetString(L"OsName", os.name);
    p.SetString(L"OsBuild", os.build);
    p.SetString(L"OsArchitecture", m.wide ? L"64-bit" : L"32-bit");
    // Row 5 gives "6.1.7601"; every other row is a Windows 10 or 11 and gives, for example,
    // "10.0.19045".
    p.SetString(L"OsVersion", std::wstring(m.os == 5 ? L"6.1." : L"10.0.") + os.build);
    p.SetString(L"ComputerName", m.computerName);
    p.SetString(L"AgentVersion", L"1.3.0.0");
    return p;
}

// Which processes run, and in what order, comes from the seed; only the percentages come from
// live. Two calls therefore list the same rows with different loads.
std::wstring ProcessListText(const MachineProfile& m, Random& live)
{
    Random r(m.seed ^ 0x2222);
    std::wstring rows;
    // Each row ends with a comma, also the last one, which the closing bracket then overwrites.
    const auto row = [&](const Proc& p, int percent) {
        rows += L"{\"processName\": \"" + RowValue(p.name) + L"\", \"processorTime\": \"" + Number(percent) +
                L"\", \"companyName\": \"" + RowValue(p.company) + L"\"},";
    };
    // Shares of one moment: most processes idle, a few busy.
    const auto share = [&]() -> int { return live.Chance(0.8) ? 0 : static_cast<int>(live.Between(1, 35)); };
    for (const Proc& p : kSystemProcs) row(p, share());
    const int extra = static_cast<int>(r.Between(25, 100));
    // The two arguments may be evaluated in either order. That does no harm because they draw from
    // different generators. With 13 fixed rows and 25 to 100 extra ones, a list has 38 to 113
    // rows.
    for (int i = 0; i < extra; ++i) row(r.Pick(kPoolProcs), share());
    // Overwrites the last comma. rows can't be empty here because the fixed processes are always
    // written, so no check is needed as in the other lists.
    rows.back() = L']';
    return L"[" + rows;
}

std::wstring StartupListText(const MachineProfile& m)
{
    Random r(m.seed ^ 0x3333);
    std::wstring rows;
    // Zero is a possible count, so some machines report an empty list. The same entry may also be
    // picked twice.
    const int count = static_cast<int>(r.Between(0, 7));
    for (int i = 0; i < count; ++i) {
        const Startup& s = r.Pick(kStartups);
        rows += L"{\"ProcessName\": \"" + RowValue(std::wstring(s.name) + L".exe") +
                L"\", \"ProcessDescription\": \"" + RowValue(s.description) + L"\", \"CompanyName\": \"" +
                RowValue(s.company) + L"\"},";
    }
    // back() on an empty string is undefined, so the empty list is answered before the last comma
    // is replaced.
    if (rows.empty()) return L"[]";
    rows.back() = L']';
    return L"[" + rows;
}

// Capacity and the basic free share come from the seed. The drift is added to that fixed base on
// each call and isn't stored, so free space moves around one level and never wanders off over many
// calls.
std::vector<Volume> Volumes(const MachineProfile& m, Random& live)
{
    Random r(m.seed ^ 0x4444);
    static const std::int64_t kSizesGiB[] = {119, 237, 476, 931, 1863};
    std::vector<Volume> volumes;
    for (int i = 0; i < m.volumeCount; ++i) {
        // Gibibytes become bytes in 64-bit arithmetic, since the table's element type is 64 bits
        // wide. The addition is a multiple of 4096 and at most 4 GiB, so the capacity stays a
        // multiple of 4096: the size 119 starts at 127775277056 bytes.
        const std::int64_t capacity = r.Pick(kSizesGiB) * 1073741824 + r.Between(0, 1 << 20) * 4096;
        // For a Unit of 0.5 the share is 0.48; the 0.03 keeps a volume from being completely full
        // before the drift is added.
        const double freeShare = 0.03 + 0.9 * r.Unit();
        // A few hundred megabytes come and go between two lists.
        const std::int64_t drift = live.Between(-(300 << 20), 300 << 20);
        // The clamp holds free between 0 and the capacity whatever the drift, so the percentage in
        // DriveListText stays within 0 to 100.
        const std::int64_t free =
            std::clamp<std::int64_t>(static_cast<std::int64_t>(capacity * freeShare) + drift, 0, capacity);
        volumes.push_back({static_cast<wchar_t>(L'C' + i), capacity, free});
    }
    return volumes;
}

std::wstring DriveListText(const std::vector<Volume>& volumes, const std::vector<int>& fragmentation)
{
    std::wstring rows;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const Volume& v = volumes[i];
        // Multiplies before dividing, because the plain quotient of two integers would be 0 for
        // nearly all volumes. The result is rounded down: 60 of 119 GiB gives 50. A capacity of 0
        // is divided by 1 instead.
        const int percentFree = static_cast<int>(v.free * 100 / std::max<std::int64_t>(v.capacity, 1));
        // A list shorter than the volumes counts as not analysed for the rest. A value of 0 is a
        // real figure and is written as such.
        const int f = i < fragmentation.size() ? fragmentation[i] : -1;
        rows += L"{\"VolumeName\": \"" + std::wstring(1, v.letter) + L":\", \"Capacity\": \"" +
                Number(v.capacity) + L"\", \"Free\": \"" + Number(v.free) + L"\", \"PercentFree\": \"" +
                Number(percentFree) + L"\", \"Fragmentation\": \"" + (f >= 0 ? Number(f) : L"Analyzing...") +
                L"\"},";
    }
    if (rows.empty()) return L"[]";
    rows.back() = L']';
    return L"[" + rows;
}

// The findings are drawn afresh from live on each call, so two scans of one machine differ; only
// the user's folder stays the same.
std::wstring ScanResultText(int step, const MachineProfile& m, Random& live)
{
    ScanReport report;
    const std::wstring user = UserFolder(m);
    // Most machines are mostly clean; some have a lot to report.
    const auto count = [&](int usual, int many) {
        // One time in five the larger range is used, but it too starts at 0, so even then the
        // result may be small or empty.
        return static_cast<int>(live.Chance(0.2) ? live.Between(0, many) : live.Between(0, usual));
    };
    switch (step) {
        case 0: {  // network settings out of range
            struct Setting {
                const wchar_t* name;
                const wchar_t* range;
                // 0 marks a value that isn't a number; other figures are sent as they are and lie
                // outside the range beside them.
                int bad;
            };
            static const Setting kSettings[] = {{L"DefaultTTL", L"1-255", 0},
                                                {L"TcpTimedWaitDelay", L"30-300", 20},
                                                {L"MaxUserPort", L"5000-65534", 1024}};
            report.Set(L"Checked", L"DefaultTTL, TcpTimedWaitDelay, MaxUserPort");
            for (const Setting& s : kSettings) {
                // Each setting is judged on its own, so a report has 0 to 3 problems, and none in
                // about 61 percent of scans (0.85 cubed).
                if (!live.Chance(0.15)) continue;
                agent::Packet problem;
                problem.SetString(L"Setting", s.name);
                problem.SetString(L"Value", s.bad == 0 ? L"not a number" : Number(s.bad));
                problem.SetString(L"Range", s.range);
                report.AddProblem(problem);
            }
            break;
        }
        case 1: {  // Run entries whose program is gone
            static const wchar_t* const kNames[] = {L"OldUpdater", L"ToolbarHelper", L"PrinterTray",
                                                    L"SyncBoxLegacy"};
            const int n = count(2, 6);
            // The number checked is built from the number of findings, so it can't be lower: with
            // 2 findings it lies between 4 and 14.
            report.Set(L"Checked", Number(n + live.Between(2, 12)));
            for (int i = 0; i < n; ++i) {
                // One draw decides both the registry root and the folder, so an HKLM entry points
                // into Program Files and an HKCU entry into the user's own folder.
                const bool machine = live.Chance(0.4);
                const std::wstring name = kNames[live.Next() % std::size(kNames)];
                const std::wstring program =
                    (machine ? L"C:\\Program Files\\" : user + L"\\AppData\\Local\\") + name + L"\\" + name +
                    L".exe";
                agent::Packet problem;
                problem.SetString(L"Location", machine ? L"HKLM" : L"HKCU");
                // Later entries get their index as a suffix, such as "PrinterTray2", so no two
                // entries of one report have the same name.
                problem.SetString(L"Name", SafeValue(name + (i ? Number(i) : L"")));
                // SafeValue turns the quotes around the program into single ones, so the command
                // reads 'C:\Program Files\...' /background.
                problem.SetString(L"Command", SafeValue(L"\"" + program + L"\" /background"));
                problem.SetString(L"Program", SafeValue(program));
                report.AddProblem(problem);
            }
            break;
        }
        case 2: {  // shortcuts whose target is gone
            static const wchar_t* const kLinks[] = {L"Kartograf", L"Old Ledger", L"Quill & Page",
                                                    L"Tally Mail 2019"};
            const int n = count(3, 12);
            report.Set(L"Checked", Number(n + live.Between(10, 80)));
            for (int i = 0; i < n; ++i) {
                const std::wstring name = kLinks[live.Next() % std::size(kLinks)];
                agent::Packet problem;
                problem.SetString(L"Shortcut", SafeValue(user + L"\\Desktop\\" + name +
                                                         (i ? L" (" + Number(i) + L")" : L"") + L".lnk"));
                problem.SetString(L"Target", SafeValue(L"C:\\Program Files (x86)\\" + name + L"\\app.exe"));
                report.AddProblem(problem);
            }
            break;
        }
        case 3: {  // old temporary files
            const std::wstring folder = user + L"\\AppData\\Local\\Temp";
            report.Set(L"Folder", folder);
            // Can exceed the 200 problems a report lists. TotalSize still adds up all files,
            // including those counted but not listed.
            const int n = count(30, 400);
            std::int64_t total = 0;
            const std::time_t now = std::time(nullptr);
            for (int i = 0; i < n; ++i) {
                const std::int64_t size = live.Between(0, 8 << 20);
                total += size;
                agent::Packet problem;
                // The number is written in decimal, so names run from tmp4096.tmp to tmp65535.tmp.
                problem.SetString(
                    L"Path", SafeValue(folder + L"\\tmp" + Number(live.Between(0x1000, 0xFFFF)) + L".tmp"));
                problem.SetString(L"Size", Number(size));
                // Between 1 and 400 days before now, so no file looks newer than a day.
                problem.SetString(L"Modified", UtcText(now - live.Between(86400, 86400 * 400)));
                report.AddProblem(problem);
            }
            report.Set(L"TotalSize", Number(total));
            break;
        }
        // Step 4, and any other number without a case of its own, ends up here.
        default: {  // application paths whose file is gone
            static const wchar_t* const kApps[] = {L"ledgerly.exe", L"quillpad.exe", L"scanhub.exe",
                                                   L"tallymail.exe"};
            const int n = count(3, 15);
            report.Set(L"Checked", Number(n + live.Between(20, 120)));
            for (int i = 0; i < n; ++i) {
                const std::wstring app = kApps[live.Next() % std::size(kApps)];
                agent::Packet problem;
                problem.SetString(L"Location", live.Chance(0.7) ? L"HKLM" : L"HKCU");
                problem.SetString(L"Name", app);
                // Dropping the last four characters turns ledgerly.exe into the folder ledgerly,
                // which relies on each name in kApps ending in ".exe".
                problem.SetString(
                    L"Path", SafeValue(L"C:\\Program Files\\" + app.substr(0, app.size() - 4) + L"\\" + app));
                report.AddProblem(problem);
            }
            break;
        }
    }
    return report.ToText();
}

// Returns the problem's own entries followed by the outcome, so the reader can tell which finding
// the answer belongs to.
std::wstring FixResultText(const std::wstring& engine, const agent::Packet& problem, Random& live)
{
    struct Outcome {
        const wchar_t* result;
        const wchar_t* detail;
    };
    // This outcome stands for an engine name that none of the branches knows.
    Outcome outcome{L"fixed", L"done"};
    if (engine == L"Net Boost") {
        outcome = {L"fixed", L"reset to the default; takes effect after a restart"};
    } else if (engine == L"Boot List") {
        outcome = {L"fixed", L"Run entry removed"};
    } else if (engine == L"Link Mend") {
        outcome = {L"fixed", L"shortcut deleted"};
    } else if (engine == L"Junk Sweep") {
        outcome = {L"fixed", L"deleted"};
    } else if (engine == L"Hive Mend") {
        outcome = {L"fixed", L"App Paths entry removed"};
    } else if (engine == L"Ram Trim") {
        outcome = {L"fixed", L"working set trimmed"};
    }
    // Now and then the problem went away by itself between the scan and the fix.
    if (live.Chance(0.1)) outcome = {L"already gone", L"the entry no longer exists"};
    agent::Packet result;
    // Values that already went through SafeValue come out unchanged, so treating them again here
    // does no harm to findings from a scan.
    for (const auto& entry : problem.Entries()) result.SetString(entry.first, SafeValue(entry.second));
    result.SetString(L"Result", outcome.result);
    result.SetString(L"Detail", outcome.detail);
    result.SetString(L"finished", L"fix");
    return result.ToText();
}

}  // namespace loadgen
