/*
 * Walks the arguments once, left to right, filling the options and stopping with a reason at the
 * first bad one; the required user is checked last.
 */
#include "ViewhostArgs.h"

#include <cwchar>

bool ParseViewhostArgs(const std::vector<std::wstring>& args, ViewhostArgs& out, std::wstring& error)
{
    out = ViewhostArgs{};
    bool haveUser = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring& a = args[i];
        // A flag without a value, or another /u after a nonempty name, falls through to the
        // unexpected-argument error.
        if ((a == L"/u" || a == L"/U") && i + 1 < args.size() && !haveUser) {
            out.user = args[++i];
            haveUser = !out.user.empty();
        } else if ((a == L"/t" || a == L"/T") && i + 1 < args.size()) {
            const std::wstring& v = args[++i];
            wchar_t* end = nullptr;
            unsigned long n = wcstoul(v.c_str(), &end, 10);
            // Zero is refused because the options use it for no limit; at 86400 the caller's
            // milliseconds, 86400000, still fit a DWORD.
            if (v.empty() || *end != L'\0' || v[0] == L'-' || n == 0 || n > 86400) {
                error = L"invalid lifetime: " + v;
                return false;
            }
            out.lifetimeSeconds = n;
        } else {
            error = L"unexpected argument: " + a;
            return false;
        }
    }
    if (!haveUser) {
        error = L"usage: Viewhost.exe /u NAME [/t SECONDS]";
        return false;
    }
    return true;
}
