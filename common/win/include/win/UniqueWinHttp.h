// Owner of a WinHTTP handle (session, connection or request; empty value null). Kept apart from
// the other owners so that only code linking winhttp includes <winhttp.h>.
#pragma once

#include <windows.h>

#include <winhttp.h>

#include "win/UniqueResource.h"

namespace kzwin {

struct WinHttpTraits {
    using Handle = HINTERNET;
    static Handle Empty() noexcept { return nullptr; }
    static bool Close(Handle h) noexcept { return ::WinHttpCloseHandle(h) != FALSE; }
};

using UniqueWinHttp = UniqueResource<WinHttpTraits>;

}  // namespace kzwin
