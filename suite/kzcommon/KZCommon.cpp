#include "KZCommon.h"

namespace KZ {

int LoadStringW(HINSTANCE module, UINT id, wchar_t* buffer, int bufferChars)
{
    if (buffer == nullptr || bufferChars <= 0) {
        return 0;
    }
    buffer[0] = L'\0';
    // The system loader truncates to the capacity and terminates; it leaves the buffer alone
    // when the resource is missing, hence the empty string set above.
    return ::LoadStringW(module, id, buffer, bufferChars);
}

}  // namespace KZ
