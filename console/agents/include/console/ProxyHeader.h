// The PROXY protocol, version 2, as a balancer in TCP mode sends it ahead of the client's bytes:
// who the client is. It is read only on connections from configured trusted proxies; from
// anyone else it is not looked for, so it cannot be believed (it simply breaks their TLS).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace console {

struct ProxyHeader {
    std::size_t length = 0;  // bytes of the header, addresses and extensions included
    bool local = false;      // the proxy's own connection (a health check): no client address
    std::string address;     // the client's address, when not local
    std::uint16_t port = 0;
};

enum class ProxyParse { kNeedMore, kBad, kDone };

// The fixed part: signature, version and command, family, length.
constexpr std::size_t kProxyFixedBytes = 16;
// Longest header taken (addresses and extensions); a longer one is refused.
constexpr std::size_t kProxyMaxBytes = kProxyFixedBytes + 512;

// Reads a header from the first size bytes of data. kNeedMore: more bytes are needed, at least
// header.length in all when that is known (after the fixed part). Pure and bounds-checked.
ProxyParse ParseProxyHeader(const unsigned char* data, std::size_t size, ProxyHeader& header);

// Whether peer is one of the comma-separated addresses of the trusted_proxies setting.
bool IsTrustedProxy(const std::string& trusted, const boost::asio::ip::address& peer);

// Reads exactly one header from stream (a socket, before TLS starts) and calls done with it, or
// with nullptr when the bytes are no header or the stream failed. Timeouts are the caller's.
template <typename Stream>
void ReadProxyHeader(Stream& stream, std::function<void(const ProxyHeader*)> done)
{
    auto buffer = std::make_shared<std::vector<unsigned char>>(kProxyFixedBytes);
    boost::asio::async_read(
        stream, boost::asio::buffer(*buffer),
        [&stream, buffer, done = std::move(done)](const boost::system::error_code& ec, std::size_t) mutable {
            ProxyHeader header;
            const ProxyParse parse =
                ec ? ProxyParse::kBad : ParseProxyHeader(buffer->data(), buffer->size(), header);
            if (parse == ProxyParse::kDone) return done(&header);
            if (parse == ProxyParse::kBad) return done(nullptr);
            buffer->resize(header.length);
            boost::asio::async_read(
                stream,
                boost::asio::buffer(buffer->data() + kProxyFixedBytes, header.length - kProxyFixedBytes),
                [buffer, done = std::move(done)](const boost::system::error_code& ec2, std::size_t) {
                    ProxyHeader full;
                    if (ec2 || ParseProxyHeader(buffer->data(), buffer->size(), full) != ProxyParse::kDone)
                        return done(nullptr);
                    done(&full);
                });
        });
}

}  // namespace console
