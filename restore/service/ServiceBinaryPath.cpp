#include "ServiceBinaryPath.h"

#include "win/NoCase.h"

namespace restore {

namespace {

std::wstring Normalised(const std::wstring& path)
{
    std::wstring p = path;
    if (p.rfind(L"\\??\\", 0) == 0 || p.rfind(L"\\\\?\\", 0) == 0) {
        p.erase(0, 4);
    }
    for (wchar_t& c : p) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return p;
}

}  // namespace

std::wstring ExecutableOfBinaryPath(const std::wstring& binaryPath)
{
    std::size_t start = binaryPath.find_first_not_of(L" \t");
    if (start == std::wstring::npos) {
        return {};
    }
    if (binaryPath[start] == L'"') {
        std::size_t end = binaryPath.find(L'"', start + 1);
        return binaryPath.substr(start + 1, end == std::wstring::npos ? std::wstring::npos : end - start - 1);
    }
    const std::wstring upper = kzwin::UpperCase(binaryPath);
    // An unquoted path may hold blanks, so the end is the first .exe followed by a blank or the
    // end of the text. In C:\a.exes\svc.exe -k the first hit is followed by 's' and skipped.
    // Positions carry over to binaryPath because the upper-cased copy is expected to keep its
    // length.
    for (std::size_t at = upper.find(L".EXE", start); at != std::wstring::npos;
         at = upper.find(L".EXE", at + 1)) {
        std::size_t after = at + 4;
        if (after == binaryPath.size() || binaryPath[after] == L' ' || binaryPath[after] == L'\t') {
            return binaryPath.substr(start, after - start);
        }
    }
    std::size_t end = binaryPath.find_first_of(L" \t", start);
    return binaryPath.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

bool SameFilePath(const std::wstring& a, const std::wstring& b)
{
    return !a.empty() && kzwin::EqualsNoCase(Normalised(a), Normalised(b));
}

}  // namespace restore
