// Reads the input as UTF-16 text and checks the server-name parser's invariants.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ServerName.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::wstring text;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        text.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    const ServerName name = ParseServerName(text);
    switch (name.kind) {
        case ServerNameKind::kDnsName:
            if (text.size() > kMaxDnsNameLength || !IsDnsHostName(text)) std::abort();
            break;
        case ServerNameKind::kIpv4:
        case ServerNameKind::kIpv6:
            // An address literal always matches its own bytes and is never taken for a host name.
            if (!AddressEntryMatches(name, name.address, name.AddressLength()) || IsDnsHostName(text))
                std::abort();
            break;
        default:
            for (std::uint8_t b : name.address)
                if (b != 0) std::abort();
            break;
    }
    return 0;
}
