// What the installer accepts as the agent's management server address: the agent's own rule (a DNS host name
// of at most 253 characters, or an IPv4 or IPv6 literal). Free of <windows.h> so it builds natively too.
#pragma once

#include <string>

namespace kzsetup {

enum class AddressKind { Invalid, HostName, IPv4, IPv6 };

AddressKind ClassifyServerAddress(const std::wstring& text);

inline bool IsValidServerAddress(const std::wstring& text)
{
    return ClassifyServerAddress(text) != AddressKind::Invalid;
}

}  // namespace kzsetup
