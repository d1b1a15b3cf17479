#include "Database.h"

#include <array>

namespace restore {

namespace {

bool Storable(const std::wstring& text)
{
    for (const wchar_t c : text) {
        if (static_cast<std::uint32_t>(c) > 0xFF || c == L'\0' || c == L'\r' || c == L'\n') {
            return false;
        }
    }
    return true;
}

void AppendText(std::string& out, const std::wstring& text)
{
    const std::size_t at = out.size();
    out.resize(at + text.size());
    char* p = &out[at];
    for (const wchar_t c : text) {
        *p++ = static_cast<char>(static_cast<unsigned char>(c));
    }
    out += "\r\n";
}

void AppendUnsigned(std::string& out, std::uint64_t value)
{
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        out += digits[--n];
    }
    out += "\r\n";
}

void AppendSigned(std::string& out, std::int64_t value)
{
    if (value < 0) {
        out += '-';
        // Two's complement negation also covers the smallest value.
        AppendUnsigned(out, 0 - static_cast<std::uint64_t>(value));
    } else {
        AppendUnsigned(out, static_cast<std::uint64_t>(value));
    }
}

// Splits the content into lines; a final line without a line end still counts.
class LineReader {
public:
    explicit LineReader(std::string_view bytes) : bytes_(bytes) {}

    bool AtEnd() const { return pos_ >= bytes_.size(); }

    // The next line without its CR LF or LF; an empty string once the content has ended.
    // `tooLong` is set when the line is longer than kMaxDatabaseLine characters.
    std::wstring Next(bool* tooLong)
    {
        *tooLong = false;
        if (AtEnd()) {
            return std::wstring();
        }
        const std::size_t begin = pos_;
        const std::size_t lf = bytes_.find('\n', begin);
        std::size_t end = lf == std::string_view::npos ? bytes_.size() : lf;
        pos_ = lf == std::string_view::npos ? bytes_.size() : lf + 1;
        if (end > begin && bytes_[end - 1] == '\r') {
            --end;
        }
        if (end - begin > kMaxDatabaseLine) {
            *tooLong = true;
            return std::wstring();
        }
        std::wstring line(end - begin, L'\0');
        for (std::size_t i = begin; i < end; ++i) {
            line[i - begin] = static_cast<wchar_t>(static_cast<unsigned char>(bytes_[i]));
        }
        return line;
    }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

std::wstring Describe(const std::wstring& text)
{
    // Event-log lines stay short; the path is enough to find the record.
    return text.size() > 200 ? text.substr(0, 200) + L"..." : text;
}

}  // namespace

DatabaseText FormatDatabase(std::uint32_t holdMinutes, const HeldFileTable& table)
{
    DatabaseText out;
    out.Bytes.reserve(16 + table.size() * 200);
    AppendUnsigned(out.Bytes, holdMinutes);
    for (const auto& [key, r] : table) {
        if (r.State != RecordState::Held) {
            continue;
        }
        if (!Storable(r.VolumeName) || !Storable(r.FormerPath) || !Storable(r.HeldPath)) {
            ++out.Omitted;
            continue;
        }
        AppendText(out.Bytes, r.VolumeName);
        AppendText(out.Bytes, r.FormerPath);
        AppendText(out.Bytes, r.HeldPath);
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
    bool negative = false;
    if (!line.empty() && line[0] == L'-') {
        negative = true;
        line.remove_prefix(1);
    }
    if (line.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const wchar_t c : line) {
        if (c < L'0' || c > L'9') {
            return std::nullopt;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(c - L'0');
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return negative ? 0 - value : value;
}

DatabaseLoadResult ParseDatabase(std::string_view bytes, HeldFileTable& table)
{
    DatabaseLoadResult result;
    LineReader reader(bytes);

    bool tooLong = false;
    const std::wstring first = reader.Next(&tooLong);
    if (!tooLong && !first.empty() && first[0] != L'-') {
        const auto minutes = ParseDatabaseNumber(first);
        if (minutes && *minutes <= UINT32_MAX) {
            result.HoldMinutes = static_cast<std::uint32_t>(*minutes);
        }
    }

    std::size_t line = 1;
    // Number fields carry over from the previous group when their line does not parse.
    std::array<std::uint64_t, 6> numbers{};
    while (!reader.AtEnd()) {
        const std::size_t groupLine = line + 1;
        std::array<std::wstring, kLinesPerRecord> lines;
        bool damaged = false;
        for (std::size_t i = 0; i < kLinesPerRecord; ++i) {
            bool longLine = false;
            lines[i] = reader.Next(&longLine);
            ++line;
            damaged = damaged || longLine;
        }
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            if (const auto value = ParseDatabaseNumber(lines[3 + i])) {
                numbers[i] = *value;
            }
        }
        if (damaged) {
            result.Skipped.push_back(L"FileRestore.dat: record at line " + std::to_wstring(groupLine) +
                                     L" skipped: a line is longer than 2047 characters");
            continue;
        }
        if (lines[1].empty()) {
            ++result.EmptyGroups;
            continue;
        }
        HeldFileRecord record;
        record.VolumeName = std::move(lines[0]);
        record.FormerPath = std::move(lines[1]);
        record.HeldPath = std::move(lines[2]);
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
        if (table.emplace(HeldKey(record), std::move(record)).second) {
            ++result.Loaded;
        } else {
            ++result.Duplicates;
        }
    }
    return result;
}

std::wstring DatabasePathFor(const std::wstring& programPath)
{
    return DirectoryPart(programPath) + kDatabaseFileName;
}

}  // namespace restore
