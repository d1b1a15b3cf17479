#pragma once
// Where a connect attempt goes: the host named by ".\Network.ini" (or the build's default) and
// its socket address.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "ServerName.h"

namespace agent {

class ServerAddress {
public:
    // The host of this attempt: "ServerAddress" of ".\Network.ini" when the file exists (read
    // whole), else what an earlier attempt read, else the build's default. cut tells that the
    // value did not fit the read buffer (and is therefore no valid name).
    std::wstring ChooseHost(bool& cut);

private:
    std::wstring lastRead_;  // as read from ".\Network.ini", whole
};

// The first IPv4 address of host in dotted form ("" when it does not resolve); its socket
// address in *address when given.
std::string FirstIpv4(const std::string& host, sockaddr_in* address);

// A configured name that is neither a DNS host name nor an IP address literal is never resolved
// or connected to: a name the resolver reads differently from the certificate check (or a cut
// one) would reach a host other than the one checked. Logs the refusal.
void RefuseServerAddress(const std::wstring& host, bool cut);

// Socket address of this attempt: an address literal as it is, a DNS name by the resolver (its
// first IPv4 address). Zero length when the name does not resolve.
int ServerSocketAddress(const std::wstring& host, const ServerName& form, sockaddr_storage& address);

}  // namespace agent
