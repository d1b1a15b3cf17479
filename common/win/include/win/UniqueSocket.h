// Owner of a Windows Sockets socket (empty value INVALID_SOCKET). Kept apart from the other
// owners because winsock2.h must be included before windows.h.
#pragma once

#include <winsock2.h>

#include "win/UniqueResource.h"

namespace kzwin {

struct SocketTraits {
    using Handle = SOCKET;
    static Handle Empty() noexcept { return INVALID_SOCKET; }
    static bool Close(Handle s) noexcept { return ::closesocket(s) == 0; }
};

using UniqueSocket = UniqueResource<SocketTraits>;

}  // namespace kzwin
