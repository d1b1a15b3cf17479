// The PROXY protocol header a trusted balancer sends ahead of a connection: whatever the bytes,
// the reader stays inside them, and what it accepts is a header that fits in them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "console/ProxyHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    console::ProxyHeader header;
    const auto result = console::ParseProxyHeader(data, size, header);
    if (result == console::ProxyParse::kDone) {
        if (header.length < console::kProxyFixedBytes || header.length > size ||
            header.length > console::kProxyMaxBytes)
            std::abort();
        if (header.local != header.address.empty()) std::abort();
    }
    if (result == console::ProxyParse::kNeedMore && size >= console::kProxyFixedBytes &&
        header.length <= size)
        std::abort();
    return 0;
}
