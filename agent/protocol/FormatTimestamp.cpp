/*
 * Writes a UTC time as fixed-width English text into a caller's buffer, for example "Thu Jan 01
 * 00:00:00 1970" for time zero. FormatTimestamp passes the current time to FormatTimestampAt,
 * which formats into a local array and then copies as much as fits.
 */
#include "FormatTimestamp.h"

#include <cwchar>

namespace agent {

namespace {

const wchar_t* const kDays[7] = {L"Sun", L"Mon", L"Tue", L"Wed", L"Thu", L"Fri", L"Sat"};
const wchar_t* const kMonths[12] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                    L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};

bool BreakDownUtc(std::time_t when, std::tm& out)
{
#ifdef _WIN32
    return gmtime_s(&out, &when) == 0;
#else
    return gmtime_r(&when, &out) != nullptr;
#endif
}

}  // namespace

void FormatTimestampAt(std::time_t when, wchar_t* buffer, std::size_t capacity)
{
    // Zero capacity has to leave here, because capacity - 1 below would wrap to a huge value.
    if (buffer == nullptr || capacity == 0) {
        return;
    }
    // Set before anything can fail, so each later early return leaves an empty string.
    buffer[0] = L'\0';
    std::tm utc{};
    if (!BreakDownUtc(when, utc) || utc.tm_wday < 0 || utc.tm_wday > 6 || utc.tm_mon < 0 || utc.tm_mon > 11) {
        return;
    }
    // Names from fixed tables: the text must not depend on the machine's locale.
    wchar_t text[64];
    int n =
        std::swprintf(text, 64, L"%ls %ls %02d %02d:%02d:%02d %04d", kDays[utc.tm_wday], kMonths[utc.tm_mon],
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, utc.tm_year + 1900);
    if (n < 0) {
        return;
    }
    // With capacity 10, the 24-character text is cut to "Thu Jan 0" plus the terminator.
    std::size_t length =
        static_cast<std::size_t>(n) < capacity - 1 ? static_cast<std::size_t>(n) : capacity - 1;
    std::wmemcpy(buffer, text, length);
    buffer[length] = L'\0';
}

void FormatTimestamp(wchar_t* buffer, std::size_t capacity)
{
    FormatTimestampAt(std::time(nullptr), buffer, capacity);
}

}  // namespace agent
