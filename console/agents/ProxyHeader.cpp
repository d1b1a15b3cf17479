/*
 * Decodes the PROXY protocol header that precedes a client's bytes, and checks a peer address
 * against a comma-separated list. ParseProxyHeader keeps no state between calls: on kNeedMore the
 * caller reads on and passes the whole buffer again from its first byte. Neither function does any
 * I/O.
 */
#include "console/ProxyHeader.h"

#include <cstring>

namespace console {
namespace {

const unsigned char kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// Network byte order: 0x01 0xBB gives 1 * 256 + 187 = 443.
std::uint16_t Big16(const unsigned char* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

ProxyParse ParseProxyHeader(const unsigned char* data, std::size_t size, ProxyHeader& header)
{
    header = {};
    if (data == nullptr) return ProxyParse::kBad;
    // Every byte seen so far must agree with the signature.
    const std::size_t seen = size < sizeof kSignature ? size : sizeof kSignature;
    if (std::memcmp(data, kSignature, seen) != 0) return ProxyParse::kBad;
    if (size < kProxyFixedBytes) return ProxyParse::kNeedMore;
    const unsigned versionCommand = data[12];
    if ((versionCommand >> 4) != 2) return ProxyParse::kBad;
    const unsigned command = versionCommand & 0x0F;
    if (command > 1) return ProxyParse::kBad;  // 0: LOCAL, 1: PROXY
    const unsigned family = data[13] >> 4, transport = data[13] & 0x0F;
    const std::size_t rest = Big16(data + 14);
    // Set before the size check, because ReadProxyHeader resizes its buffer to this length on
    // kNeedMore. With rest = 12 it is 28.
    header.length = kProxyFixedBytes + rest;
    if (header.length > kProxyMaxBytes) return ProxyParse::kBad;
    if (size < header.length) return ProxyParse::kNeedMore;
    header.local = command == 0;
    // LOCAL ends before family and transport are looked at, so address stays empty and port 0.
    if (header.local) return ProxyParse::kDone;
    const unsigned char* body = data + kProxyFixedBytes;
    if (transport != 1) return ProxyParse::kBad;  // only TCP is proxied here
    if (family == 1) {                            // IPv4: source, destination, source port, destination port
        // 4 + 4 + 2 + 2 bytes, which puts the source port at offset 8. Bytes after these 12 count
        // in length but are not read.
        if (rest < 12) return ProxyParse::kBad;
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), body, 4);
        header.address = boost::asio::ip::address_v4(b).to_string();
        header.port = Big16(body + 8);
        return ProxyParse::kDone;
    }
    if (family == 2) {  // IPv6
        // 16 + 16 + 2 + 2 bytes, so the source port is at offset 32.
        if (rest < 36) return ProxyParse::kBad;
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), body, 16);
        header.address = boost::asio::ip::address_v6(b).to_string();
        header.port = Big16(body + 32);
        return ProxyParse::kDone;
    }
    return ProxyParse::kBad;
}

bool IsTrustedProxy(const std::string& trusted, const boost::asio::ip::address& peer)
{
    // An IPv4 client of a dual-stack socket shows as ::ffff:a.b.c.d.
    const auto plain = peer.is_v6() && peer.to_v6().is_v4_mapped()
                           ? boost::asio::ip::address(
                                 boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6()))
                           : peer;
    std::size_t at = 0;
    // An empty list runs once with an empty item, which does not parse. After the last item at is
    // size + 1, which ends the loop.
    while (at <= trusted.size()) {
        std::size_t end = trusted.find(',', at);
        if (end == std::string::npos) end = trusted.size();
        std::string item = trusted.substr(at, end - at);
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        // With ec a malformed entry is skipped instead of throwing, and the entries after it still
        // count.
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(item, ec);
        if (!ec && address == plain) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace console
