#include "Database.h"

#include <array>

namespace restore {

namespace {

// Asks for every cache line of a text ahead of its use.
inline void Prefetch(const std::wstring& text)
{
#if defined(__GNUC__) || defined(__clang__)
    const char* p = reinterpret_cast<const char*>(text.data());
    const char* const end = p + text.size() * sizeof(wchar_t);
    for (; p < end; p += 64) {
#if defined(__i386__) && !defined(__SSE__)
        // The 32-bit build targets plain i686, where the builtin emits nothing; every processor
        // the service runs on (Windows 8 and later need SSE2) has the instruction.
        __asm__ volatile("prefetcht0 %0" : : "m"(*p));
#else
        __builtin_prefetch(p);
#endif
    }
#else
    (void)text;
#endif
}

// Writes the text one byte per character and its line end. False (nothing kept) when a
// character cannot be stored that way: above U+00FF, or a control character (NUL, CR and LF
// would break the line; the others are refused again when the file is loaded).
bool AppendText(std::string& out, const std::wstring& text)
{
    const std::size_t n = text.size();
    const std::size_t at = out.size();
    out.resize(at + n + 2);
    // Copy and check in one branch-free pass (this runs for every path of every record on
    // each save); a text that cannot be stored is cut off again.
    char* __restrict const p = &out[at];
    const wchar_t* __restrict const src = text.data();
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t c = static_cast<std::uint32_t>(src[i]);
        bad |= static_cast<std::uint32_t>(c - 0x20u > 0xDFu);  // outside U+0020..U+00FF
        p[i] = static_cast<char>(c);
    }
    if (bad != 0) {
        out.resize(at);
        return false;
    }
    p[n] = '\r';
    p[n + 1] = '\n';
    return true;
}

// Writes the decimal digits of a value below 10^9 in front of p; with `pad`, exactly nine.
char* PutDigits(char* p, std::uint32_t value, bool pad)
{
    char* const stop = p - 9;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (pad && p != stop) {
        *--p = '0';
    }
    return p;
}

void AppendNumber(std::string& out, std::uint64_t magnitude, bool negative)
{
    char digits[24];
    char* end = digits + sizeof(digits);
    char* p = end;
    *--p = '\n';
    *--p = '\r';
    // 64-bit division is a library call in 32-bit code: split into 9-digit parts once and
    // write each part with 32-bit arithmetic.
    constexpr std::uint32_t kPart = 1000000000;
    while (magnitude >= kPart) {
        const std::uint64_t high = magnitude / kPart;
        p = PutDigits(p, static_cast<std::uint32_t>(magnitude - high * kPart), true);
        magnitude = high;
    }
    p = PutDigits(p, static_cast<std::uint32_t>(magnitude), false);
    if (negative) {
        *--p = '-';
    }
    out.append(p, static_cast<std::size_t>(end - p));
}

void AppendUnsigned(std::string& out, std::uint64_t value)
{
    AppendNumber(out, value, false);
}

void AppendSigned(std::string& out, std::int64_t value)
{
    // Two's complement negation also covers the smallest value.
    AppendNumber(out, value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value),
                 value < 0);
}

// One line of the file without its CR LF or LF.
struct Line {
    std::string_view Text;
    bool TooLong = false;
};

// Splits the content into lines; a final line without a line end still counts.
class LineReader {
public:
    explicit LineReader(std::string_view bytes) : bytes_(bytes) {}

    bool AtEnd() const { return pos_ >= bytes_.size(); }

    // The next line; an empty one once the content has ended.
    Line Next()
    {
        Line line;
        if (AtEnd()) {
            return line;
        }
        const std::size_t begin = pos_;
        const std::size_t lf = bytes_.find('\n', begin);
        std::size_t end = lf == std::string_view::npos ? bytes_.size() : lf;
        pos_ = lf == std::string_view::npos ? bytes_.size() : lf + 1;
        if (end > begin && bytes_[end - 1] == '\r') {
            --end;
        }
        line.Text = bytes_.substr(begin, end - begin);
        line.TooLong = line.Text.size() > kMaxDatabaseLine;
        return line;
    }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// One byte per character.
std::wstring Widen(std::string_view bytes)
{
    const auto* first = reinterpret_cast<const unsigned char*>(bytes.data());
    return std::wstring(first, first + bytes.size());
}

template <typename Char>
std::optional<std::uint64_t> ParseNumber(std::basic_string_view<Char> line)
{
    bool negative = false;
    if (!line.empty() && line[0] == Char('-')) {
        negative = true;
        line.remove_prefix(1);
    }
    if (line.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const Char c : line) {
        if (c < Char('0') || c > Char('9')) {
            return std::nullopt;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(c - Char('0'));
        // value * 10 + digit must fit: compared with constants, as a 64-bit division per
        // digit is a library call in 32-bit code.
        constexpr std::uint64_t kTenth = UINT64_MAX / 10;
        if (value > kTenth || (value == kTenth && digit > UINT64_MAX % 10)) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return negative ? 0 - value : value;
}

std::wstring Describe(const std::wstring& text)
{
    // Event-log lines stay short; the path is enough to find the record.
    return text.size() > 200 ? text.substr(0, 200) + L"..." : text;
}

}  // namespace

DatabaseText FormatDatabase(std::uint32_t holdMinutes, const HeldFileTable& table)
{
    DatabaseText out;
    // A generous guess instead of a sizing walk over the table: pages the content never
    // reaches are not touched, and a longer content just grows the buffer.
    out.Bytes.reserve(64 + table.size() * 256);
    AppendUnsigned(out.Bytes, holdMinutes);
    // The table's nodes and texts are scattered over the heap, so the walk waits on memory
    // far more than it computes; fetching a few records ahead keeps those loads in flight.
    constexpr int kLookahead = 6;
    auto ahead = table.begin();
    for (int i = 0; i < kLookahead && ahead != table.end(); ++i) {
        ++ahead;
    }
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (ahead != table.end()) {
            const HeldFileRecord& next = ahead->second;
            Prefetch(next.VolumeName);
            Prefetch(next.FormerPath);
            Prefetch(next.HeldPath);
            ++ahead;
        }
        const HeldFileRecord& r = it->second;
        if (r.State != RecordState::Held) {
            continue;
        }
        const std::size_t start = out.Bytes.size();
        if (!AppendText(out.Bytes, r.VolumeName) || !AppendText(out.Bytes, r.FormerPath) ||
            !AppendText(out.Bytes, r.HeldPath)) {
            // Left out whole so the lines of its neighbours stay in step.
            out.Bytes.resize(start);
            ++out.Omitted;
            continue;
        }
        AppendSigned(out.Bytes, r.ExpiryTime);
        AppendSigned(out.Bytes, r.Size);
        AppendUnsigned(out.Bytes, r.Info1);
        AppendUnsigned(out.Bytes, r.Info2);
        AppendUnsigned(out.Bytes, r.Info3);
        AppendUnsigned(out.Bytes, r.Info4);
        ++out.Written;
    }
    return out;
}

std::optional<std::uint64_t> ParseDatabaseNumber(std::wstring_view line)
{
    return ParseNumber(line);
}

DatabaseLoadResult ParseDatabase(std::string_view bytes, HeldFileTable& table)
{
    DatabaseLoadResult result;
    LineReader reader(bytes);

    const Line first = reader.Next();
    if (!first.TooLong && !first.Text.empty() && first.Text[0] != '-') {
        const auto minutes = ParseNumber(first.Text);
        if (minutes && *minutes <= UINT32_MAX) {
            result.HoldMinutes = static_cast<std::uint32_t>(*minutes);
        }
    }

    std::size_t line = 1;
    // Number fields carry over from the previous group when their line does not parse.
    std::array<std::uint64_t, 6> numbers{};
    while (!reader.AtEnd()) {
        const std::size_t groupLine = line + 1;
        std::array<Line, kLinesPerRecord> lines;
        bool damaged = false;
        for (Line& l : lines) {
            l = reader.Next();
            damaged = damaged || l.TooLong;
        }
        line += kLinesPerRecord;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            if (const auto value = ParseNumber(lines[3 + i].Text)) {
                numbers[i] = *value;
            }
        }
        if (damaged) {
            result.Skipped.push_back(L"FileRestore.dat: record at line " + std::to_wstring(groupLine) +
                                     L" skipped: a line is longer than 2047 characters");
            continue;
        }
        if (lines[1].Text.empty()) {
            ++result.EmptyGroups;
            continue;
        }
        HeldFileRecord record;
        record.VolumeName = Widen(lines[0].Text);
        record.FormerPath = Widen(lines[1].Text);
        record.HeldPath = Widen(lines[2].Text);
        record.ExpiryTime = static_cast<std::int64_t>(numbers[0]);
        record.Size = static_cast<std::int64_t>(numbers[1]);
        record.Info1 = numbers[2];
        record.Info2 = numbers[3];
        record.Info3 = numbers[4];
        record.Info4 = numbers[5];
        record.State = RecordState::Held;
        if (!HasHeldPathShape(record)) {
            result.Skipped.push_back(L"FileRestore.dat: record at line " + std::to_wstring(groupLine) +
                                     L" skipped: held path is not a hold name beside " +
                                     Describe(record.FormerPath));
            continue;
        }
        // The file is written in key order, so appending at the end is the usual case.
        const std::size_t before = table.size();
        std::wstring key = HeldKey(record);
        table.emplace_hint(table.end(), std::move(key), std::move(record));
        if (table.size() != before) {
            ++result.Loaded;
        } else {
            ++result.Duplicates;
        }
    }
    return result;
}

bool DatabaseSaveNeeded(const DatabaseSaveMark& mark, std::uint64_t changeCount, std::uint32_t holdMinutes,
                        const DatabaseFileIdentity& file)
{
    return !mark.Valid || !file.Exists || mark.ChangeCount != changeCount ||
           mark.HoldMinutes != holdMinutes || mark.File != file;
}

std::wstring DatabasePathFor(const std::wstring& programPath)
{
    return DirectoryPart(programPath) + kDatabaseFileName;
}

}  // namespace restore
