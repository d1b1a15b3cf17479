#pragma once
// The current UTC time as text for "Timestamp" entries, e.g. "Wed Jan 02 02:03:55 1980"
// (24 characters, English names, no line feed).
#include <cstddef>
#include <ctime>

namespace agent {

void FormatTimestamp(wchar_t* buffer, std::size_t capacity);

// The same for a given time; the text is cut to capacity - 1 characters and always terminated.
void FormatTimestampAt(std::time_t when, wchar_t* buffer, std::size_t capacity);

}  // namespace agent
