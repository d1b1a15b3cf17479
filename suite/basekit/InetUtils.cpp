/*
 * Finds the machine's public address by asking a web service whose URL comes from an ini file.
 * PublicIp reads the setting, fetches a short body, filters it down to one address-like word and
 * copies that to the caller. Each stage reports failure as an empty string or false, which
 * PublicIp turns into false with an empty buffer. No URL is built in, so nothing is sent until one
 * is configured. The request is synchronous and blocks the caller.
 */
#include <windows.h>
#include <winhttp.h>

#include <string>

#include "Basekit.h"
#include "win/ModulePath.h"
#include "win/UniqueWinHttp.h"

namespace {

// Folder of this DLL, where its optional Basekit.ini lives.
std::wstring LibraryFolder()
{
    // Looking up the module by the address of a function compiled into it finds this DLL, not the
    // program that loaded it.
    HMODULE self = kzwin::ModuleOfAddress(reinterpret_cast<const void*>(&LibraryFolder));
    if (self == nullptr) {
        return L"";
    }
    return kzwin::ModuleFolder(self);
}

std::wstring ConfiguredUrl()
{
    const std::wstring folder = LibraryFolder();
    // Given a bare file name, GetPrivateProfileStringW looks in the Windows directory.
    std::wstring ini = folder.empty() ? std::wstring(L"Basekit.ini") : folder + L"\\Basekit.ini";
    wchar_t url[1024] = L"";
    // A missing file, section or key yields the empty default, which PublicIp takes as "not
    // configured". A value longer than 1023 characters is cut to fit.
    GetPrivateProfileStringW(L"InetUtils", L"PublicIpUrl", L"", url, 1024, ini.c_str());
    return url;
}

// The body of a GET on url, at most 64 bytes (an address is far shorter).
bool FetchShortBody(const std::wstring& url, std::string& body)
{
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    wchar_t host[256];
    wchar_t path[1024];
    // Passing buffers with their lengths makes WinHttpCrackUrl copy out terminated strings, which
    // WinHttpConnect and WinHttpOpenRequest need. A component that does not fit fails the call.
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 1024;
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) {
        return false;
    }
    const kzwin::UniqueWinHttp session(WinHttpOpen(L"Basekit", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        return false;
    }
    // The limits apply separately to resolving, connecting, sending and receiving, so a slow
    // server can hold the caller for longer than 5 seconds in total.
    WinHttpSetTimeouts(session.get(), 5000, 5000, 5000, 5000);
    const kzwin::UniqueWinHttp connection(WinHttpConnect(session.get(), host, parts.nPort, 0));
    if (!connection) {
        return false;
    }
    // The port alone does not turn on TLS; without this flag an https URL would be requested in
    // plain text.
    DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    const kzwin::UniqueWinHttp request(WinHttpOpenRequest(
        connection.get(), L"GET", path, nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request ||
        !WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            0) ||
        !WinHttpReceiveResponse(request.get(), nullptr)) {
        return false;
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    // WINHTTP_QUERY_FLAG_NUMBER delivers the status as a DWORD instead of text. Requiring 200
    // keeps the body of an error page from being searched for an address.
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) ||
        status != 200) {
        return false;
    }
    char chunk[64];
    // Each read asks only for what is left: after 40 bytes the next may bring at most 24. At 64
    // the loop ends, and a longer body is cut, not rejected. The limit counts what body already
    // holds, so it must be empty on entry.
    while (body.size() < sizeof chunk) {
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), chunk, static_cast<DWORD>(sizeof chunk - body.size()), &read)) {
            return false;
        }
        if (read == 0) {
            break;
        }
        body.append(chunk, read);
    }
    return true;
}

// Only text that looks like an IPv4 or IPv6 address is passed on: the answer comes from the network.
std::string AddressFrom(const std::string& body)
{
    size_t begin = body.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return "";
    }
    size_t end = body.find_first_of(" \t\r\n", begin);
    std::string text = body.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // Only the first word of the body is tested. A page starting with "<html>" fails at its first
    // character.
    if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) {
        return "";
    }
    return text;
}

}  // namespace

bool InetUtils::PublicIp(char* buffer, int capacity)
{
    if (buffer == nullptr || capacity <= 0) {
        return false;
    }
    // Cleared before the first step that can fail, so a caller that ignores the result reads an
    // empty string.
    buffer[0] = '\0';
    try {
        std::wstring url = ConfiguredUrl();
        if (url.empty()) {
            return false;
        }
        std::string body;
        if (!FetchShortBody(url, body)) {
            return false;
        }
        std::string address = AddressFrom(body);
        // The terminator needs room too: a 15-character address requires a capacity of 16. One
        // that does not fit is refused, never shortened.
        if (address.empty() || address.size() >= static_cast<size_t>(capacity)) {
            return false;
        }
        memcpy(buffer, address.c_str(), address.size() + 1);
        return true;
    } catch (...) {
        buffer[0] = '\0';
        return false;
    }
}
