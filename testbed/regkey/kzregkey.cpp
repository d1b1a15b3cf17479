// kzregkey: sets up and reports conditions of one HKLM key for the tests, independently
// of the tool under test.
//   kzregkey state   PATH            prints "absent", "link" or "standard DisplayName=<text>"
//   kzregkey clear   PATH            removes a link or a standard key (with its subkeys)
//   kzregkey standard PATH [NAME]    creates an ordinary key, optionally with DisplayName
//   kzregkey link    PATH            creates a link key with no target
//   kzregkey subkey  PATH NAME       creates a subkey below PATH
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "win/UniqueResource.h"

namespace {

using ZwDeleteKeyFn = LONG(NTAPI*)(HANDLE);

bool DeleteLink(const char* path)
{
    kzwin::UniqueKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, REG_OPTION_OPEN_LINK, KEY_ALL_ACCESS, key.put()) != 0) {
        return false;
    }
    auto zwDeleteKey = reinterpret_cast<ZwDeleteKeyFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "ZwDeleteKey")));
    return zwDeleteKey(key.get()) == 0;
}

int State(const char* path)
{
    kzwin::UniqueKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key.put()) == 0) {
        char value[256] = {};
        DWORD size = sizeof value - 1;
        DWORD type = 0;
        if (RegQueryValueExA(key.get(), "DisplayName", nullptr, &type, reinterpret_cast<BYTE*>(value),
                             &size) == 0 &&
            type == REG_SZ) {
            std::printf("standard DisplayName=%s\n", value);
        } else {
            std::printf("standard\n");
        }
        return 0;
    }
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, REG_OPTION_OPEN_LINK, KEY_READ, key.put()) == 0) {
        key.reset();
        std::printf("link\n");
        return 0;
    }
    std::printf("absent\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: kzregkey state|clear|standard|link|subkey PATH [NAME]\n");
        return 2;
    }
    const std::string verb = argv[1];
    const char* path = argv[2];
    if (verb == "state") {
        return State(path);
    }
    if (verb == "clear") {
        if (!DeleteLink(path)) {
            RegDeleteTreeA(HKEY_LOCAL_MACHINE, path);
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
        }
        return State(path);
    }
    if (verb == "standard" || verb == "link") {
        kzwin::UniqueKey key;
        const DWORD options = verb == "link" ? REG_OPTION_CREATE_LINK : REG_OPTION_NON_VOLATILE;
        const LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, options,
                                        KEY_ALL_ACCESS | KEY_CREATE_LINK, nullptr, key.put(), nullptr);
        if (rc != 0) {
            std::fprintf(stderr, "create failed: %ld\n", rc);
            return 1;
        }
        if (argc > 3) {
            RegSetValueExA(key.get(), "DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(argv[3]),
                           static_cast<DWORD>(std::strlen(argv[3]) + 1));
        }
        key.reset();  // closed before it is looked at again
        return State(path);
    }
    if (verb == "subkey" && argc > 3) {
        const std::string sub = std::string(path) + "\\" + argv[3];
        kzwin::UniqueKey key;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            key.put(), nullptr) != 0) {
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "unknown verb\n");
    return 2;
}
