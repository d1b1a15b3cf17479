#include "ServerAddressRule.h"

#include "ServerName.h"

namespace kzsetup {

// The installer accepts exactly what the agent's connection accepts, so a value that installs
// is never refused by the agent later.
AddressKind ClassifyServerAddress(const std::wstring& text)
{
    switch (ParseServerName(text).kind) {
        case ServerNameKind::kDnsName:
            return AddressKind::HostName;
        case ServerNameKind::kIpv4:
            return AddressKind::IPv4;
        case ServerNameKind::kIpv6:
            return AddressKind::IPv6;
        case ServerNameKind::kInvalid:
            break;
    }
    return AddressKind::Invalid;
}

}  // namespace kzsetup
