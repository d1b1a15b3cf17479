// The console API's reading of caller input: the first byte picks the query-string reader, the
// JSON body reader with its field reads, or the path and number readers. Only ApiError may come
// out of them, and what they accept must keep their promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console/ApiInput.h"

using console::ApiError;

namespace {

// Dispatches on the first byte modulo 3 and passes the remaining bytes to one of three checkers,
// which share no state. A broken promise ends the process through std::abort, which the fuzzer
// records as a crash. Refusal of a single field is swallowed on the spot so the later reads still
// run, while refusal of the whole input travels up to the entry point.
void Query(std::string_view text)
{
    auto query = console::QueryParams::Parse(text);
    if (query.Items().size() > console::kMaxQueryParams) std::abort();
    for (const auto& [key, value] : query.Items()) {
        if (!console::IsPlainText(key) || !console::IsPlainText(value)) std::abort();
        // Compares addresses, not text: were a=1 stored twice, Find could return only one of the
        // two values, and the other would abort here.
        if (query.Find(key) != &value) std::abort();  // keys are unique
    }
    for (const char* key : {"limit", "offset", "q", "online"}) {
        try {
            if (auto n = query.Int(key, 1, 1000); n && (*n < 1 || *n > 1000)) std::abort();
        } catch (const ApiError&) {
        }
        try {
            query.Bool(key);
        } catch (const ApiError&) {
        }
        try {
            if (auto t = query.Text(key, 16); t && t->size() > 16) std::abort();
        } catch (const ApiError&) {
        }
    }
}

void Body(std::string_view text)
{
    const nlohmann::json body = console::ParseJsonObject(text);
    if (!body.is_object()) std::abort();
    // Output of anything read is valid JSON again.
    if (nlohmann::json::parse(console::DumpJson(body), nullptr, false).is_discarded()) std::abort();
    // Every member goes through all four readers whatever its JSON type, so mismatched types are
    // tried as well.
    for (const auto& item : body.items()) {
        const char* key = item.key().c_str();
        try {
            if (auto t = console::JsonText(body, key, false, 64);
                t && (t->size() > 64 || !console::IsPlainText(*t)))
                std::abort();
        } catch (const ApiError&) {
        }
        try {
            if (auto n = console::JsonInt(body, key, false, -5, 5); n && (*n < -5 || *n > 5)) std::abort();
        } catch (const ApiError&) {
        }
        try {
            console::JsonNumber(body, key, false, 0, 100);
        } catch (const ApiError&) {
        }
        try {
            if (auto ids = console::JsonIds(body, key, false, 50)) {
                if (ids->size() > 50) std::abort();
                for (auto id : *ids)
                    if (id <= 0) std::abort();
            }
        } catch (const ApiError&) {
        }
    }
    try {
        console::OnlyKeys(body, {"name", "password", "role"});
    } catch (const ApiError&) {
    }
}

void PathAndNumbers(std::string_view text)
{
    const auto [path, query] = console::SplitTarget(text);
    const bool hasMark = text.find('?') != std::string_view::npos;
    // For "/a?b=1" the sum is 2 + 3 + 1 = 6, the whole text; the mark belongs to neither part.
    if (path.size() + query.size() + (hasMark ? 1 : 0) != text.size() || path != text.substr(0, path.size()))
        std::abort();
    // An escape turns three characters into one byte, so decoding can shorten the path but never
    // lengthen it.
    if (auto decoded = console::PercentDecode(path, false); decoded && decoded->size() > path.size())
        std::abort();
    if (auto n = console::ParseInt(text, -1000000, 1000000)) {
        if (*n < -1000000 || *n > 1000000) std::abort();
        // Only plain decimal is accepted, and the number reads back from its own text.
        if (text.find_first_not_of("-0123456789") != std::string_view::npos) std::abort();
        // Compares numbers, not spelling, so leading zeros would not matter; a refused second read
        // is an empty optional and aborts too.
        if (console::ParseInt(std::to_string(*n), -1000000, 1000000) != n) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Must come first: an empty input has no selector byte, and size - 1 would wrap around.
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        switch (data[0] % 3) {
            case 0:
                Query(text);
                break;
            case 1:
                Body(text);
                break;
            default:
                PathAndNumbers(text);
                break;
        }
    } catch (const ApiError& e) {
        // Other exception types are not caught here, so they also end the run as a crash.
        if (e.status() != 400) std::abort();
    }
    return 0;
}
