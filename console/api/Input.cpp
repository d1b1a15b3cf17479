/*
 * Turns the text of a request into checked values: the target is split and percent-decoded, the
 * query becomes a list of unique names, and the body becomes a JSON object. The small parsers
 * report bad input as nullopt. The getters above them use nullopt for an optional value that is
 * absent and throw an ApiError with status 400 for a wrong one, so the two stay apart. Query text
 * is checked after decoding, so an escape cannot carry a control character past the test.
 */
#include <cmath>
#include <limits>
#include <unordered_set>

#include "console/ApiInput.h"
#include "console/Json.h"

namespace console {
namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Deepest nesting of arrays and objects outside strings; stops counting past the limit.
std::size_t NestingDepth(std::string_view text)
{
    std::size_t depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        // Brackets inside a string are text: {"a":"[["} has depth 1. An escaped quote does not end
        // the string, hence the second flag.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            if (deepest > kMaxJsonDepth) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Guarded by depth > 0, because a stray closing bracket would wrap the unsigned count.
            --depth;
        }
    }
    return deepest;
}

// An explicit null counts as absent. The pointer leads into object, so it is good only while that
// stays alive and unchanged.
const nlohmann::json* Field(const nlohmann::json& object, const char* key, bool required)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        if (required) throw ApiError(400, std::string("missing field: ") + key);
        return nullptr;
    }
    return &*it;
}

}  // namespace

// Line breaks and tabs are refused with the other control characters. Bytes from 0x80 up pass the
// loop and are judged by the UTF-8 check.
bool IsPlainText(std::string_view text)
{
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
    }
    return IsValidUtf8(text);
}

// Both parts are views into target. Only the first '?' splits: "/a?b=c?d" gives "/a" and "b=c?d".
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target)
{
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return {target, {}};
    return {target.substr(0, mark), target.substr(mark + 1)};
}

// The result can hold any byte, a zero or broken UTF-8 included, so a caller has to check it after
// decoding.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must be present: "%41" passes because 2 < 3, while "%4" is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// The whole text must be digits after an optional minus: "+5" and " 5" fail, "007" gives 7. The
// limit of 20 characters fits the int64 minimum with its sign.
std::optional<std::int64_t> ParseInt(std::string_view text, std::int64_t min, std::int64_t max)
{
    if (text.empty() || text.size() > 20) return std::nullopt;
    bool negative = false;
    std::size_t i = 0;
    if (text[0] == '-') {
        negative = true;
        i = 1;
        if (text.size() == 1) return std::nullopt;
    }
    // Accumulate as a negative number so that the minimum of int64 fits.
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Stops before the next line would overflow. At -922337203685477580 the digit 8 gives that
        // same number as the bound and passes, reaching the minimum exactly; the digit 9 gives
        // -922337203685477579 and fails.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // 9223372036854775808 without a sign arrives here as the minimum, which has no positive
        // counterpart in int64.
        if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        value = -value;
    }
    if (value < min || value > max) return std::nullopt;
    return value;
}

QueryParams QueryParams::Parse(std::string_view query)
{
    QueryParams params;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        // Split first and decoded afterwards, so %26 and %3D stay part of the data. A name without
        // '=' gets an empty value.
        auto key = PercentDecode(pair.substr(0, eq), true);
        auto value =
            PercentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
        if (!key || !value) throw ApiError(400, "malformed query string");
        if (!IsPlainText(*key) || !IsPlainText(*value)) throw ApiError(400, "query text must be plain UTF-8");
        // Decoded names are compared, so a=1&%61=2 is a repeat. Refusing it leaves no question of
        // which value counts.
        if (params.Find(*key)) throw ApiError(400, "query parameter given twice: " + *key);
        // Tested before adding, so exactly kMaxQueryParams are allowed. This also bounds the
        // linear search in Find.
        if (params.items_.size() >= kMaxQueryParams) throw ApiError(400, "too many query parameters");
        params.items_.emplace_back(std::move(*key), std::move(*value));
    }
    return params;
}

const std::string* QueryParams::Find(std::string_view key) const
{
    for (const auto& item : items_)
        if (item.first == key) return &item.second;
    return nullptr;
}

std::optional<std::string> QueryParams::Text(std::string_view key, std::size_t maxBytes) const
{
    const std::string* value = Find(key);
    if (!value) return std::nullopt;
    if (value->size() > maxBytes) throw ApiError(400, "query parameter too long: " + std::string(key));
    return *value;
}

std::optional<std::int64_t> QueryParams::Int(std::string_view key, std::int64_t min, std::int64_t max) const
{
    const std::string* value = Find(key);
    if (!value) return std::nullopt;
    auto number = ParseInt(*value, min, max);
    if (!number)
        throw ApiError(400, "query parameter " + std::string(key) + " must be an integer from " +
                                std::to_string(min) + " to " + std::to_string(max));
    return number;
}

std::optional<bool> QueryParams::Bool(std::string_view key) const
{
    const std::string* value = Find(key);
    if (!value) return std::nullopt;
    if (*value == "true" || *value == "1") return true;
    if (*value == "false" || *value == "0") return false;
    throw ApiError(400, "query parameter " + std::string(key) + " must be true or false");
}

nlohmann::json ParseJsonObject(std::string_view body)
{
    // Depth is measured on the raw text, before the parser builds anything from it.
    if (NestingDepth(body) > kMaxJsonDepth) throw ApiError(400, "JSON nested too deeply");
    nlohmann::json value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded()) throw ApiError(400, "the body is not valid JSON");
    if (!value.is_object()) throw ApiError(400, "the body must be a JSON object");
    return value;
}

// An optional field that is absent or null gives nullopt, while an empty string comes back as
// empty text. maxBytes counts UTF-8 bytes, not characters.
std::optional<std::string> JsonText(const nlohmann::json& object, const char* key, bool required,
                                    std::size_t maxBytes)
{
    const auto* field = Field(object, key, required);
    if (!field) return std::nullopt;
    if (!field->is_string()) throw ApiError(400, std::string("field must be text: ") + key);
    const auto& text = field->get_ref<const std::string&>();
    if (text.size() > maxBytes) throw ApiError(400, std::string("field too long: ") + key);
    if (!IsPlainText(text)) throw ApiError(400, std::string("field must be plain text: ") + key);
    return text;
}

std::optional<std::int64_t> JsonInt(const nlohmann::json& object, const char* key, bool required,
                                    std::int64_t min, std::int64_t max)
{
    const auto* field = Field(object, key, required);
    if (!field) return std::nullopt;
    std::int64_t value = 0;
    // is_number_integer is true for unsigned values as well, so they are taken first:
    // 9223372036854775808 read as signed would turn negative. The library holds 5.0 as a float,
    // which is refused.
    if (field->is_number_unsigned()) {
        const auto u = field->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw ApiError(400, std::string("field out of range: ") + key);
        value = static_cast<std::int64_t>(u);
    } else if (field->is_number_integer()) {
        value = field->get<std::int64_t>();
    } else {
        throw ApiError(400, std::string("field must be an integer: ") + key);
    }
    if (value < min || value > max)
        throw ApiError(400, std::string("field ") + key + " must be from " + std::to_string(min) + " to " +
                                std::to_string(max));
    return value;
}

std::optional<double> JsonNumber(const nlohmann::json& object, const char* key, bool required, double min,
                                 double max)
{
    const auto* field = Field(object, key, required);
    if (!field) return std::nullopt;
    if (!field->is_number()) throw ApiError(400, std::string("field must be a number: ") + key);
    const double value = field->get<double>();
    // NaN needs its own test: it compares false with both bounds and would pass them.
    if (!std::isfinite(value) || value < min || value > max)
        throw ApiError(400, std::string("field out of range: ") + key);
    return value;
}

// Stricter than QueryParams::Bool: the number 1 and the text "true" are refused.
std::optional<bool> JsonBool(const nlohmann::json& object, const char* key, bool required)
{
    const auto* field = Field(object, key, required);
    if (!field) return std::nullopt;
    if (!field->is_boolean()) throw ApiError(400, std::string("field must be true or false: ") + key);
    return field->get<bool>();
}

std::optional<std::vector<std::int64_t>> JsonIds(const nlohmann::json& object, const char* key, bool required,
                                                 std::size_t maxCount)
{
    const auto* field = Field(object, key, required);
    if (!field) return std::nullopt;
    if (!field->is_array()) throw ApiError(400, std::string("field must be a list of ids: ") + key);
    // Entries are counted before repeats are dropped, so [5,3,5] needs a maxCount of 3.
    if (field->size() > maxCount) throw ApiError(400, std::string("too many ids in ") + key);
    std::vector<std::int64_t> ids;
    std::unordered_set<std::int64_t> seen;
    for (const auto& item : *field) {
        if (!item.is_number_integer())
            throw ApiError(400, std::string("field must be a list of ids: ") + key);
        if (item.is_number_unsigned() &&
            item.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw ApiError(400, std::string("id out of range in ") + key);
        const auto id = item.get<std::int64_t>();
        if (id <= 0) throw ApiError(400, std::string("ids must be positive in ") + key);
        // Repeats are dropped without an error and the order of first appearance stays: [5,3,5]
        // gives 5, 3.
        if (seen.insert(id).second) ids.push_back(id);
    }
    return ids;
}

// Reports a misspelt field name, which the getters would pass over when the field is optional.
void OnlyKeys(const nlohmann::json& object, std::initializer_list<const char*> keys)
{
    for (const auto& item : object.items()) {
        bool known = false;
        for (const char* key : keys) known = known || item.key() == key;
        if (!known) {
            const std::string& name = item.key();
            // The name comes from the client, so it is repeated only when it is plain text of at
            // most 64 bytes.
            throw ApiError(400, "unknown field: " + (IsPlainText(name) && name.size() <= 64 ? name : "?"));
        }
    }
}

// Writes compact JSON. Invalid UTF-8 in a string is replaced instead of throwing, so one bad value
// cannot stop a whole answer.
std::string DumpJson(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace console
