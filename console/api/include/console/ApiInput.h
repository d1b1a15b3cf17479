// Reading what a caller sends to the HTTP API: the request target's path and query, JSON bodies
// and their fields. Everything here is outside input; every failure is an ApiError with the
// status to answer (400 for malformed input), never another exception.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace console {

class ApiError : public std::runtime_error {
public:
    ApiError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

constexpr std::size_t kMaxJsonDepth = 32;
constexpr std::size_t kMaxQueryParams = 32;

class QueryParams {
public:
    // The query string after '?', percent-decoded; a key given twice, a bad escape or text that
    // is not UTF-8 is an error.
    static QueryParams Parse(std::string_view query);

    const std::string* Find(std::string_view key) const;
    const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

    // Typed reads; a value of the wrong form is an error naming the parameter.
    std::optional<std::string> Text(std::string_view key, std::size_t maxBytes = 256) const;
    std::optional<std::int64_t> Int(std::string_view key, std::int64_t min, std::int64_t max) const;
    std::optional<bool> Bool(std::string_view key) const;

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// Splits an origin-form target ("/path?query") into its path and query.
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target);
// Percent-decoding; '+' is a space in a query. nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace);
// Parses a decimal integer with nothing around it, within [min, max].
std::optional<std::int64_t> ParseInt(std::string_view text, std::int64_t min, std::int64_t max);

// A request body that must be one JSON object, nested no deeper than kMaxJsonDepth.
nlohmann::json ParseJsonObject(std::string_view body);

// Field reads from a JSON object; a missing required field or one of the wrong type is an error.
// Text must be valid UTF-8 without control characters and no longer than maxBytes.
std::optional<std::string> JsonText(const nlohmann::json& object, const char* key, bool required,
                                    std::size_t maxBytes = 256);
std::optional<std::int64_t> JsonInt(const nlohmann::json& object, const char* key, bool required,
                                    std::int64_t min, std::int64_t max);
std::optional<double> JsonNumber(const nlohmann::json& object, const char* key, bool required, double min,
                                 double max);
std::optional<bool> JsonBool(const nlohmann::json& object, const char* key, bool required);
// An array of positive ids, at most maxCount of them, duplicates removed in order.
std::optional<std::vector<std::int64_t>> JsonIds(const nlohmann::json& object, const char* key, bool required,
                                                 std::size_t maxCount);
// Fails when the object has a key not in the list (a typo must not be silently ignored).
void OnlyKeys(const nlohmann::json& object, std::initializer_list<const char*> keys);

// Valid UTF-8 with no control characters.
bool IsPlainText(std::string_view text);

// JSON out: invalid UTF-8 that came from an agent is replaced, never an exception.
std::string DumpJson(const nlohmann::json& value);

}  // namespace console
