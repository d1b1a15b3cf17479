// Looks at a waitable object without waiting.
#pragma once

#include <windows.h>

namespace kzwin {

// True when the object (an event, a thread, ...) is signaled now. A null or invalid handle is
// not signaled.
inline bool IsSignaled(HANDLE object) noexcept
{
    return object != nullptr && ::WaitForSingleObject(object, 0) == WAIT_OBJECT_0;
}

}  // namespace kzwin
