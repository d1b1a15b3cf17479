// kzevtmsg: shows what an event viewer would show for one event of an Application log source:
// reads the source's registration, loads its EventMessageFile(s) as data and formats the event
// id with one inserted string.
//   kzevtmsg <source> <event id> <inserted text>
// Prints "FILE <expanded path>", "TYPES <TypesSupported>" and "TEXT <formatted text>" (UTF-8).
// Exit code 0 when the text was formatted, 2 when the source is not registered, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "win/UniqueResource.h"

namespace {

void PrintUtf8(const char* key, const std::wstring& text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 1, '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    }
    std::printf("%s %s\n", key, out.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 4) {
        std::printf("usage: kzevtmsg <source> <event id> <inserted text>\n");
        return 1;
    }
    std::wstring keyPath =
        std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + argv[1];
    kzwin::UniqueKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
        std::printf("MISSING\n");
        return 2;
    }
    std::vector<wchar_t> raw(4096);
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(raw.size() * sizeof(wchar_t) - sizeof(wchar_t));
    LONG rc = RegQueryValueExW(key.get(), L"EventMessageFile", nullptr, &type,
                               reinterpret_cast<BYTE*>(raw.data()), &size);
    DWORD types = 0;
    DWORD typesSize = sizeof types;
    DWORD typesType = 0;
    if (RegQueryValueExW(key.get(), L"TypesSupported", nullptr, &typesType, reinterpret_cast<BYTE*>(&types),
                         &typesSize) == ERROR_SUCCESS) {
        std::printf("TYPES %lu\n", types);
    }
    key.reset();
    if (rc != ERROR_SUCCESS || (type != REG_EXPAND_SZ && type != REG_SZ)) {
        std::printf("ERROR no EventMessageFile (%ld, type %lu)\n", rc, type);
        return 1;
    }
    std::printf("KIND %s\n", type == REG_EXPAND_SZ ? "REG_EXPAND_SZ" : "REG_SZ");
    std::vector<wchar_t> expanded(8192);
    if (ExpandEnvironmentStringsW(raw.data(), expanded.data(), static_cast<DWORD>(expanded.size())) == 0) {
        std::printf("ERROR expand %lu\n", GetLastError());
        return 1;
    }
    const DWORD id = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 0));
    // Several files may be named, separated by semicolons; the first that knows the id counts.
    std::wstring files(expanded.data());
    size_t start = 0;
    while (start <= files.size()) {
        size_t end = files.find(L';', start);
        std::wstring file = files.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        start = end == std::wstring::npos ? files.size() + 1 : end + 1;
        if (file.empty()) {
            continue;
        }
        PrintUtf8("FILE", file);
        const kzwin::UniqueModule module(
            LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
        if (!module) {
            std::printf("ERROR load %lu\n", GetLastError());
            continue;
        }
        DWORD_PTR args[1] = {reinterpret_cast<DWORD_PTR>(argv[3])};
        kzwin::UniqueLocalMemory buffer;
        DWORD n = FormatMessageW(
            FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
            module.get(), id, 0, reinterpret_cast<wchar_t*>(buffer.put()), 0,
            reinterpret_cast<va_list*>(args));
        DWORD error = GetLastError();
        const wchar_t* text = static_cast<const wchar_t*>(buffer.get());
        if (n == 0 || text == nullptr) {
            std::printf("ERROR format %lu\n", error);
            continue;
        }
        PrintUtf8("TEXT", std::wstring(text, n));
        return 0;
    }
    return 1;
}
