/*
 * Decides which host a connection attempt goes to and turns it into a socket address. ChooseHost
 * supplies the name and remembers it in lastRead_ for attempts made while the file is absent.
 * ServerSocketAddress then copies an address literal directly or has FirstIpv4 resolve a name.
 * RefuseServerAddress reports a rejected name to the event log and stderr.
 */
#include "ServerAddress.h"

#include <cstdio>
#include <cstring>

#include "AgentBuildConfig.h"
#include "AnsiCodePage.h"
#include "Basekit.h"
#include "ConnectionRules.h"

namespace agent {

namespace {

constexpr wchar_t kConfigFile[] = L".\\Network.ini";

// Longest "ServerAddress" value read; anything near it is far beyond a valid name already.
constexpr DWORD kServerAddressReadChars = 1024;

}  // namespace

std::wstring ServerAddress::ChooseHost(bool& cut)
{
    cut = false;
    // Tested separately because the read below returns the default for a missing file too, which
    // would overwrite the remembered name.
    if (GetFileAttributesW(kConfigFile) != INVALID_FILE_ATTRIBUTES) {
        std::wstring value(kServerAddressReadChars, L'\0');
        const DWORD n = GetPrivateProfileStringW(L"CONFIG", L"ServerAddress", kDefaultServerHost, &value[0],
                                                 kServerAddressReadChars, kConfigFile);
        // A value that doesn't fit comes back as 1023 characters, so one of exactly 1023 also
        // counts as cut.
        cut = n >= kServerAddressReadChars - 1;
        value.resize(n);
        lastRead_ = value;
    }
    return lastRead_.empty() ? std::wstring(kDefaultServerHost) : lastRead_;
}

std::string FirstIpv4(const std::string& host, sockaddr_in* address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
    // Copied out because ai_addr points into the list freed next; the AF_INET hint makes the cast
    // valid.
    sockaddr_in in = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    freeaddrinfo(found);
    if (address) *address = in;
    char text[INET_ADDRSTRLEN] = {};
    InetNtopA(AF_INET, &in.sin_addr, text, sizeof text);
    return text;
}

void RefuseServerAddress(const std::wstring& host, bool cut)
{
    const std::wstring text =
        L"Server address is not a host name of at most 253 characters or an IP address: \"" + host +
        (cut ? L"..." : L"") + L"\"\n";
    EventLogger::WriteWarningLogEvent(text.c_str());
    std::fputs(AnsiFromWide(text).c_str(), stderr);
    std::fflush(stderr);
}

int ServerSocketAddress(const std::wstring& host, const ServerName& form, sockaddr_storage& address)
{
    address = sockaddr_storage{};
    if (form.kind == ServerNameKind::kIpv4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        // The bytes are copied unchanged, so form.address must already be in network order; only
        // the port is converted.
        std::memcpy(&in->sin_addr, form.address, 4);
        in->sin_port = htons(kServerPort);
        return sizeof(sockaddr_in);
    }
    if (form.kind == ServerNameKind::kIpv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, form.address, 16);
        in6->sin6_port = htons(kServerPort);
        return sizeof(sockaddr_in6);
    }
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    // The lookup names no service, so the port is set afterwards. On failure the address stays
    // zeroed and the length is 0.
    if (FirstIpv4(AnsiFromWide(host), in).empty()) return 0;
    in->sin_port = htons(kServerPort);
    return sizeof(sockaddr_in);
}

}  // namespace agent
