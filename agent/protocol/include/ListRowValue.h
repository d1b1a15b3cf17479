// A value as it is put between the double quotes of a row of a list value ("[{...},{...}]").
// A list is written into the packet text as its producer built it, so the row builders escape
// their values here. Platform-free.
//
// How the reader meets a row: the list ends at the first closing square bracket outside double
// quotes, a row at the first closing brace outside double quotes, and a quoted value at the
// first double quote that has no backslash right before it; a double quote with a backslash
// right before it neither ends a value nor switches the inside-quotes state. The reader never
// removes a backslash, and it trims white space from what it stores.
//
// So, inside a value:
//  - a double quote gets a backslash in front of it (as in flat values): it can then not end
//    the value, the row or the list, and brackets, braces and colons behind it stay inside the
//    value;
//  - a value that ends in a backslash would make the row's closing quote an escaped one, and
//    no number of backslashes changes that; it gets one blank after it instead, which the
//    reader reads as part of the value and then trims away, so the value reads back ending in
//    its backslash.
// Every other value is copied as it is.
#pragma once

#include <string>
#include <string_view>

namespace agent {

inline std::wstring ListRowValue(std::wstring_view value)
{
    std::wstring out;
    out.reserve(value.size() + 2);
    for (const wchar_t c : value) {
        if (c == L'"') {
            out += L'\\';
        }
        out += c;
    }
    if (!out.empty() && out.back() == L'\\') {
        out += L' ';
    }
    return out;
}

}  // namespace agent
