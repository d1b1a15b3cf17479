#include "Database.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace restore {

namespace {

// Asks for every cache line of a text ahead of its use.
inline void Prefetch(const HeldText& text)
{
#if defined(__GNUC__) || defined(__clang__)
    const char* p =
        text.IsNarrow() ? text.Narrow().data() : reinterpret_cast<const char*>(text.Wide().data());
    const char* const end = p + (text.IsNarrow() ? text.size() : text.size() * sizeof(wchar_t));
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

// "00" to "99": two digits per division.
struct DigitPairs {
    char Text[200] = {};
    constexpr DigitPairs()
    {
        for (int i = 0; i < 100; ++i) {
            Text[2 * i] = static_cast<char>('0' + i / 10);
            Text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitPairs kDigitPairs;

// Number of decimal digits of a 32-bit value.
inline std::size_t DigitCount(std::uint32_t value)
{
    std::size_t n = 1;
    for (std::uint32_t bound = 10; n < 10 && value >= bound; bound *= 10) {
        ++n;
    }
    return n;
}

// Writes the `count` last decimal digits of the value in front of end.
inline void PutDigits(char* end, std::uint32_t value, std::size_t count)
{
    char* p = end;
    char* const stop = end - count;
    while (p - stop >= 2) {
        const std::uint32_t pair = value % 100;
        value /= 100;
        p -= 2;
        p[0] = kDigitPairs.Text[2 * pair];
        p[1] = kDigitPairs.Text[2 * pair + 1];
    }
    if (p != stop) {
        *--p = static_cast<char>('0' + value % 10);
    }
}

// High 64 bits of a 64 x 64-bit product, from 32-bit multiplications.
inline std::uint64_t MulHigh64(std::uint64_t a, std::uint64_t b)
{
    const std::uint64_t aLow = static_cast<std::uint32_t>(a);
    const std::uint64_t aHigh = a >> 32;
    const std::uint64_t bLow = static_cast<std::uint32_t>(b);
    const std::uint64_t bHigh = b >> 32;
    const std::uint64_t lowLow = aLow * bLow;
    const std::uint64_t lowHigh = aLow * bHigh;
    const std::uint64_t highLow = aHigh * bLow;
    const std::uint64_t middle =
        (lowLow >> 32) + static_cast<std::uint32_t>(lowHigh) + static_cast<std::uint32_t>(highLow);
    return aHigh * bHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32);
}

// value / 10^9 for any 64-bit value, by the reciprocal: a 64-bit division is a library call in
// 32-bit code and costs several times more.
inline std::uint64_t DivideByBillion(std::uint64_t value)
{
    return MulHigh64(value >> 9, 19342813113834067u) >> 11;
}

// Largest number line: sign, 20 digits, CR LF.
constexpr std::size_t kNumberLineRoom = 23;

// Writes a number line at p; returns the end. `p` has room for kNumberLineRoom bytes.
char* PutNumber(char* p, std::uint64_t magnitude, bool negative)
{
    if (negative) {
        *p++ = '-';
    }
    constexpr std::uint32_t kPart = 1000000000;
    if (magnitude < 10) {
        *p++ = static_cast<char>('0' + magnitude);
    } else if (magnitude <= UINT32_MAX) {
        const auto value = static_cast<std::uint32_t>(magnitude);
        const std::size_t n = DigitCount(value);
        PutDigits(p + n, value, n);
        p += n;
    } else {
        // Up to 20 digits: what is above the last nine (itself up to eleven digits: above 32 bits
        // it splits again), then the last nine.
        const std::uint64_t high = DivideByBillion(magnitude);
        const auto low = static_cast<std::uint32_t>(magnitude - high * kPart);
        if (high <= UINT32_MAX) {
            const std::size_t n = DigitCount(static_cast<std::uint32_t>(high));
            PutDigits(p + n, static_cast<std::uint32_t>(high), n);
            p += n;
        } else {
            const std::uint64_t top = DivideByBillion(high);  // below 19
            const auto middle = static_cast<std::uint32_t>(high - top * kPart);
            const std::size_t n = DigitCount(static_cast<std::uint32_t>(top));
            PutDigits(p + n, static_cast<std::uint32_t>(top), n);
            p += n;
            PutDigits(p + 9, middle, 9);
            p += 9;
        }
        PutDigits(p + 9, low, 9);
        p += 9;
    }
    p[0] = '\r';
    p[1] = '\n';
    return p + 2;
}

char* PutUnsigned(char* p, std::uint64_t value)
{
    return PutNumber(p, value, false);
}

char* PutSigned(char* p, std::int64_t value)
{
    // Two's complement negation also covers the smallest value.
    return PutNumber(p, value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value),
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
        const std::size_t lf = FindLineFeed(bytes_.data(), begin, bytes_.size());
        std::size_t end = lf;
        pos_ = lf == bytes_.size() ? lf : lf + 1;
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

// Inlined: loading calls it six times per record.
template <typename Char>
inline __attribute__((always_inline)) std::optional<std::uint64_t> ParseNumber(
    std::basic_string_view<Char> line)
{
    bool negative = false;
    if (!line.empty() && line[0] == Char('-')) {
        negative = true;
        line.remove_prefix(1);
    }
    if (line.empty()) {
        return std::nullopt;
    }
    if (line.size() <= 9) {
        // Nine digits always fit: 32-bit arithmetic, no overflow test.
        std::uint32_t small = 0;
        for (const Char c : line) {
            const std::uint32_t digit = static_cast<std::uint32_t>(c) - static_cast<std::uint32_t>('0');
            if (digit > 9) {
                return std::nullopt;
            }
            small = small * 10 + digit;
        }
        return negative ? 0 - static_cast<std::uint64_t>(small) : static_cast<std::uint64_t>(small);
    }
    // Longer lines. Leading zeros do not count; past 20 digits a number is 10^20 or more, too
    // large whatever its digits, so only lines of at most 20 need reading.
    std::size_t i = 0;
    if (line.size() > 20) {
        while (i < line.size() && line[i] == Char('0')) {
            ++i;
        }
        if (line.size() - i > 20) {
            return std::nullopt;
        }
        if (i == line.size()) {
            return std::uint64_t{0};  // all zeros, with or without "-"
        }
    }
    // Nine digits at a time in 32-bit arithmetic, checking each as it is read: 64-bit arithmetic
    // per digit is slow in 32-bit code.
    std::uint32_t invalid = 0;
    std::uint64_t value = 0;
    for (std::size_t chunk = (line.size() - i - 1) % 9 + 1; i < line.size(); i += chunk, chunk = 9) {
        std::uint32_t part = 0;
        for (std::size_t k = 0; k < chunk; ++k) {
            const std::uint32_t digit =
                static_cast<std::uint32_t>(line[i + k]) - static_cast<std::uint32_t>('0');
            invalid |= static_cast<std::uint32_t>(digit > 9);
            part = part * 10 + digit;
        }
        // value * 10^9 + part must fit: compared with constants, as a 64-bit division is a
        // library call in 32-bit code.
        constexpr std::uint64_t kBillion = 1000000000;
        constexpr std::uint64_t kMost = UINT64_MAX / kBillion;
        if (value > kMost || (value == kMost && part > UINT64_MAX % kBillion)) {
            return std::nullopt;
        }
        value = value * kBillion + part;
    }
    if (invalid != 0) {
        return std::nullopt;
    }
    return negative ? 0 - value : value;
}

std::wstring Describe(const HeldText& text)
{
    // Event-log lines stay short; the path is enough to find the record.
    return text.size() > 200 ? text.substr(0, 200) + L"..." : text.str();
}

}  // namespace

DatabaseText FormatDatabase(std::uint32_t holdMinutes, const HeldFileTable& table)
{
    DatabaseText out;
    const DatabaseFormatCounts counts = FormatDatabaseInto(out.Bytes, holdMinutes, table);
    out.Bytes.resize(counts.Length);
    out.Written = counts.Written;
    out.Omitted = counts.Omitted;
    return out;
}

namespace {

// The lines of the Held records from `first` to `last` (`count` of them at most); `record` gives
// the record an iterator stands at.
template <typename It, typename RecordAt>
DatabaseFormatCounts FormatRecords(std::string& bytes, std::uint32_t holdMinutes, It first, It last,
                                   std::size_t count, RecordAt record)
{
    DatabaseFormatCounts out;
    // One buffer, sized by a generous guess and grown when a record needs more; every line is
    // written straight into it.
    const std::size_t guess = kNumberLineRoom + count * 256;
    if (bytes.size() < guess) {
        bytes.resize(guess);
    }
    std::size_t used = 0;
    used = static_cast<std::size_t>(PutUnsigned(&bytes[0], holdMinutes) - &bytes[0]);
    // A table's nodes and texts are scattered over the heap, so the walk waits on memory
    // far more than it computes; fetching a few records ahead keeps those loads in flight.
    constexpr int kLookahead = 6;
    It ahead = first;
    for (int i = 0; i < kLookahead && ahead != last; ++i) {
        ++ahead;
    }
    for (It it = first; it != last; ++it) {
        if (ahead != last) {
            const HeldFileRecord& next = record(ahead);
            Prefetch(next.VolumeName);
            Prefetch(next.FormerPath);
            Prefetch(next.HeldPath);
            ++ahead;
        }
        const HeldFileRecord& r = record(it);
        if (r.State != RecordState::Held) {
            continue;
        }
        if (r.VolumeName.size() > kMaxDatabaseLine || r.FormerPath.size() > kMaxDatabaseLine ||
            r.HeldPath.size() > kMaxDatabaseLine) {
            // The load would skip it; left out here, like a record it could not store.
            ++out.Omitted;
            continue;
        }
        const std::size_t need =
            r.VolumeName.size() + r.FormerPath.size() + r.HeldPath.size() + 3 * 2 + 6 * kNumberLineRoom;
        if (bytes.size() - used < need) {
            bytes.resize(std::max(bytes.size() * 2, used + need));
        }
        char* p = &bytes[used];
        // A record with a text that cannot be stored is left out whole, so the lines of its
        // neighbours stay in step.
        if ((p = PutTextLine(p, r.VolumeName)) == nullptr || (p = PutTextLine(p, r.FormerPath)) == nullptr ||
            (p = PutTextLine(p, r.HeldPath)) == nullptr) {
            ++out.Omitted;
            continue;
        }
        p = PutSigned(p, r.ExpiryTime);
        p = PutSigned(p, r.Size);
        p = PutUnsigned(p, r.Info1);
        p = PutUnsigned(p, r.Info2);
        p = PutUnsigned(p, r.Info3);
        p = PutUnsigned(p, r.Info4);
        used = static_cast<std::size_t>(p - &bytes[0]);
        ++out.Written;
    }
    out.Length = used;
    return out;
}

}  // namespace

DatabaseFormatCounts FormatDatabaseInto(std::string& bytes, std::uint32_t holdMinutes,
                                        const HeldFileTable& table)
{
    return FormatRecords(
        bytes, holdMinutes, table.begin(), table.end(), table.size(),
        [](HeldFileTable::const_iterator it) -> const HeldFileRecord& { return it->second; });
}

DatabaseFormatCounts FormatDatabaseInto(std::string& bytes, std::uint32_t holdMinutes,
                                        const std::vector<HeldFileRecord>& records)
{
    return FormatRecords(
        bytes, holdMinutes, records.begin(), records.end(), records.size(),
        [](std::vector<HeldFileRecord>::const_iterator it) -> const HeldFileRecord& { return *it; });
}

void CopyHeldRecords(const HeldFileTable& table, std::vector<HeldFileRecord>& records)
{
    records.clear();
    records.reserve(table.size());
    for (const auto& [key, record] : table) {
        if (record.State == RecordState::Held) {
            records.push_back(record);
        }
    }
}

std::size_t MergeLoadedRecords(HeldFileTable& table, const HeldFileTable& loaded)
{
    std::size_t added = 0;
    for (const auto& [key, record] : loaded) {
        if (table.emplace(key, record).second) {
            ++added;
        }
    }
    return added;
}

std::optional<std::uint64_t> ParseDatabaseNumber(std::wstring_view line)
{
    return ParseNumber(line);
}

DatabaseLoadResult ParseDatabase(std::string_view bytes, HeldFileTable& table)
{
    TextBlock block = TextBlock::Allocate(bytes.size());
    if (!bytes.empty()) {
        std::memcpy(block.data(), bytes.data(), bytes.size());
    }
    return ParseDatabase(std::move(block), bytes.size(), table);
}

DatabaseLoadResult ParseDatabase(TextBlock block, std::size_t length, HeldFileTable& table)
{
    DatabaseLoadResult result;
    const std::string_view bytes(block.data(), length);
    LineReader reader(bytes);

    const auto damaged = [&result](std::wstring what) {
        if (result.Damage.empty()) {
            result.Damage = std::move(what);
        }
    };
    // A file of line 1 alone may lack its line end (written by hand); past line 1, a last line
    // without one was cut off.
    if (!bytes.empty() && bytes.back() != '\n' && bytes.find('\n') != std::string_view::npos) {
        damaged(L"its last line is cut off");
    }
    const Line first = reader.Next();
    if (!first.TooLong && !first.Text.empty() && first.Text[0] != '-') {
        const auto minutes = ParseNumber(first.Text);
        if (minutes && *minutes <= UINT32_MAX) {
            result.HoldMinutes = static_cast<std::uint32_t>(*minutes);
        }
    }
    if (!bytes.empty() && !result.HoldMinutes) {
        damaged(L"line 1 is not a number");
    }

    std::size_t line = 1;
    // Number fields carry over from the previous group when their line does not parse.
    std::array<std::uint64_t, 6> numbers{};
    while (!reader.AtEnd()) {
        const std::size_t groupLine = line + 1;
        std::array<Line, kLinesPerRecord> lines;
        bool tooLong = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (reader.AtEnd() && i != 0) {
                damaged(L"the record at line " + std::to_wstring(groupLine) + L" is not whole");
            }
            lines[i] = reader.Next();
            tooLong = tooLong || lines[i].TooLong;
        }
        line += kLinesPerRecord;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            if (const auto value = ParseNumber(lines[3 + i].Text)) {
                numbers[i] = *value;
            } else {
                damaged(L"line " + std::to_wstring(groupLine + 3 + i) + L" is not a number");
            }
        }
        if (tooLong) {
            result.Skipped.push_back(L"FileRestore.dat: record at line " + std::to_wstring(groupLine) +
                                     L" skipped: a line is longer than " + std::to_wstring(kMaxDatabaseLine) +
                                     L" characters");
            damaged(L"the record at line " + std::to_wstring(groupLine) + L" was skipped");
            continue;
        }
        if (lines[1].Text.empty()) {
            ++result.EmptyGroups;
            damaged(L"the record at line " + std::to_wstring(groupLine) + L" has no former path");
            continue;
        }
        // The record's texts and its key (volume name + held path without the drive) all
        // point into the block.
        std::array<TextBlock, 5> refs = block.Share<5>();
        HeldFileRecord record;
        record.VolumeName = HeldText(std::move(refs[0]), lines[0].Text);
        record.FormerPath = HeldText(std::move(refs[1]), lines[1].Text);
        record.HeldPath = HeldText(std::move(refs[2]), lines[2].Text);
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
            damaged(L"the record at line " + std::to_wstring(groupLine) + L" was skipped");
            continue;
        }
        // The shape check guarantees more than two characters.
        JoinedText key(HeldText(std::move(refs[3]), lines[0].Text),
                       HeldText(std::move(refs[4]), lines[2].Text.substr(2)));
        // The file is written in key order, so appending at the end is the usual case.
        const std::size_t before = table.size();
        table.emplace_hint(table.end(), std::move(key), std::move(record));
        if (table.size() != before) {
            ++result.Loaded;
        } else {
            ++result.Duplicates;
            damaged(L"the record at line " + std::to_wstring(groupLine) + L" repeats an earlier one");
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
