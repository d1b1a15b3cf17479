// kztlsprobe [--identity user|machine <container>] <host> <port> [text]: handshake with the
// server, optionally send text and print the reply up to its first closing brace. With --identity
// the probe first makes sure the identity exists in that key set (a certificate naming "KZPROBE")
// and presents it as its client certificate; it prints "IDENTITY <fingerprint>" and, when the
// certificate could not be offered, "CLIENT CERTIFICATE NOT OFFERED: <reason>".
// kztlsprobe --show-identity user|machine <container>: "IDENTITY <fingerprint> <common name>", or
// "NO IDENTITY: <reason>" with exit code 3; nothing is created.
// kztlsprobe --remove-identity user|machine <container>: "REMOVED", or "REMOVE FAILED: <reason>". Prints
// "HANDSHAKE OK" or "HANDSHAKE FAILED: <reason>", then "SESSION <protocol, cipher suite>" and "OFFERED
// <protocols>". The host may be a DNS name or an IPv4 or IPv6 address literal. Exit code: 0 ok, 2 handshake
// failed, 1 anything else.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>

#include "ClientIdentity.h"
#include "TlsChannel.h"
#include "win/UniqueSocket.h"

namespace {
std::string Narrow(const wchar_t* w)
{
    const int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_ACP, 0, w, -1, &s[0], n, nullptr, nullptr);
    return s;
}
}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 4 &&
        (std::wcscmp(argv[1], L"--show-identity") == 0 || std::wcscmp(argv[1], L"--remove-identity") == 0)) {
        ClientIdentity found(argv[3], std::wcscmp(argv[2], L"machine") == 0
                                          ? ClientIdentity::KeySet::Machine
                                          : ClientIdentity::KeySet::CurrentUser);
        if (std::wcscmp(argv[1], L"--remove-identity") == 0) {
            const bool removed = found.Remove();
            std::printf(removed ? "REMOVED\n" : "REMOVE FAILED: %s\n", found.LastError());
            return removed ? 0 : 1;
        }
        if (!found.Load()) {
            std::printf("NO IDENTITY: %s\n", found.LastError());
            return 3;
        }
        wchar_t name[128] = {};
        CertGetNameStringW(found.Certificate(), CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME),
                           name, 128);
        std::printf("IDENTITY %s %s\n", found.Fingerprint(), Narrow(name).c_str());
        return 0;
    }
    std::unique_ptr<ClientIdentity> identity;
    if (argc >= 4 && std::wcscmp(argv[1], L"--identity") == 0) {
        const bool machine = std::wcscmp(argv[2], L"machine") == 0;
        identity = std::make_unique<ClientIdentity>(
            argv[3], machine ? ClientIdentity::KeySet::Machine : ClientIdentity::KeySet::CurrentUser);
        if (identity->Ensure(L"KZPROBE") == ClientIdentity::Outcome::Failed) {
            std::printf("IDENTITY FAILED: %s\n", identity->LastError());
            return 1;
        }
        std::printf("IDENTITY %s\n", identity->Fingerprint());
        argv += 3;
        argc -= 3;
    }
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: kztlsprobe [--identity user|machine <container>] <host> <port> [text]\n");
        return 1;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    const std::string host = Narrow(argv[1]);
    const std::string port = Narrow(argv[2]);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        std::printf("RESOLVE FAILED\n");
        return 1;
    }
    kzwin::UniqueSocket s(socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP));
    const int rc = connect(s.get(), found->ai_addr, static_cast<int>(found->ai_addrlen));
    freeaddrinfo(found);
    if (rc != 0) {
        std::printf("CONNECT FAILED %d\n", WSAGetLastError());
        return 1;
    }
    u_long nonBlocking = 1;
    ioctlsocket(s.get(), FIONBIO, &nonBlocking);

    TlsChannel channel;
    if (identity) channel.SetClientCertificate(identity->Certificate());
    SOCKET connected = s.get();  // the channel takes the socket by reference
    if (!channel.SslConnect(connected, argv[1])) {
        std::printf("HANDSHAKE FAILED: %s\n", channel.LastError());
        std::printf("OFFERED %s\n", channel.OfferedProtocols());
        s.reset();  // before the channel goes, as after a session
        return 2;
    }
    std::printf("HANDSHAKE OK\n");
    if (*channel.ClientCertificateError())
        std::printf("CLIENT CERTIFICATE NOT OFFERED: %s\n", channel.ClientCertificateError());
    std::printf("SESSION %s\n", channel.SessionDescription());
    std::printf("OFFERED %s\n", channel.OfferedProtocols());
    int status = 0;
    if (argc > 3) {
        const std::string text = Narrow(argv[3]);
        if (channel.SslWrite(text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) {
            std::printf("WRITE FAILED\n");
            status = 1;
        } else {
            std::string reply;
            const DWORD deadline = GetTickCount() + 5000;
            while (static_cast<LONG>(deadline - GetTickCount()) > 0 && reply.find('}') == std::string::npos) {
                char c;
                const int n = channel.SslRead(&c, 1);
                if (n == 1)
                    reply += c;
                else if (n < 0) {
                    std::printf("READ FAILED: %s\n", channel.LastError());
                    break;
                } else
                    Sleep(10);
            }
            std::printf("REPLY %s\n", reply.c_str());
        }
    }
    s.reset();
    WSACleanup();
    std::fflush(stdout);
    return status;
}
