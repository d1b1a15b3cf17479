/*
 * Runs InetUtils::PublicIp against a small web server on loopback and checks which answers it
 * accepts as an address. Each case starts the server, writes its port into the URL in Basekit.ini
 * and then makes the call; the order is fixed because the port is not known until the server is
 * bound. At the end of the test the objects go in reverse: the ini file is deleted first, then the
 * server thread is ended.
 */
#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "Basekit.h"
#include "win/UniqueSocket.h"

namespace {

// Serves one HTTP request on 127.0.0.1 with a fixed body; enough for one PublicIp call.
class OneShotHttpServer {
public:
    explicit OneShotHttpServer(std::string body) : body_(std::move(body))
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 from address{}, so the system picks a free one; getsockname reads it
        // back.
        bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        int length = sizeof address;
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        listen(listener_.get(), 1);
        // The thread gets the socket itself: the owner changes when the destructor closes it.
        thread_ = std::thread([this, listener = listener_.get()] { Serve(listener); });
    }
    // The thread uses Winsock and body_ until it is joined, so the join stands between closing the
    // listener and WSACleanup.
    ~OneShotHttpServer()
    {
        listener_.reset();  // ends an accept still waiting
        thread_.join();
        WSACleanup();
    }
    int Port() const { return port_; }

private:
    void Serve(SOCKET listener)
    {
        const kzwin::UniqueSocket client(accept(listener, nullptr, nullptr));
        if (!client) {
            return;
        }
        std::string request;
        char buffer[1024];
        // The headers may come in several pieces, so this reads up to the blank line that ends
        // them. The request is not looked at: any path gets the same answer.
        while (request.find("\r\n\r\n") == std::string::npos) {
            int n = recv(client.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            request.append(buffer, n);
        }
        std::string response =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body_.size()) +
            "\r\nConnection: close\r\n\r\n" + body_;
        send(client.get(), response.data(), static_cast<int>(response.size()), 0);
        shutdown(client.get(), SD_SEND);
    }

    std::string body_;
    kzwin::UniqueSocket listener_;
    int port_ = 0;
    std::thread thread_;
};

// Basekit.ini beside Basekit.dll (the test copies the DLL beside itself) while the test runs.
class ConfiguredUrl {
public:
    explicit ConfiguredUrl(const std::wstring& url)
    {
        wchar_t exe[MAX_PATH];
        DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
        path_.assign(exe, n);
        // The + 1 keeps the backslash: C:\t\suite.exe gives C:\t\Basekit.ini.
        path_ = path_.substr(0, path_.find_last_of(L'\\') + 1) + L"Basekit.ini";
        WritePrivateProfileStringW(L"InetUtils", L"PublicIpUrl", url.c_str(), path_.c_str());
    }
    ~ConfiguredUrl() { DeleteFileW(path_.c_str()); }

private:
    std::wstring path_;
};

struct AnswerCase {
    const char* body;
    bool ok;
    const char* address;
};

class PublicIpTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(PublicIpTest, PassesOnOnlyAnAddress)
{
    OneShotHttpServer server(GetParam().body);
    ConfiguredUrl config(L"http://127.0.0.1:" + std::to_wstring(server.Port()) + L"/ip");
    char buffer[32];
    // With the buffer full of x, a refused answer passes only if PublicIp itself wrote the empty
    // string.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(InetUtils::PublicIp(buffer, 32), GetParam().ok);
    EXPECT_STREQ(buffer, GetParam().address);
}

// Blanks and line ends around an address are dropped, but an address inside markup is not searched
// for. The last body has 39 characters, too many for the 32 bytes offered.
INSTANTIATE_TEST_SUITE_P(Answers, PublicIpTest,
                         ::testing::Values(AnswerCase{"203.0.113.7\n", true, "203.0.113.7"},
                                           AnswerCase{"  2001:db8::1  ", true, "2001:db8::1"},
                                           AnswerCase{"<html>203.0.113.7</html>", false, ""},
                                           AnswerCase{"", false, ""},
                                           // Longer than the caller's buffer: nothing, not a cut address.
                                           AnswerCase{"1111:2222:3333:4444:5555:6666:7777:8888", false, ""}));

}  // namespace
