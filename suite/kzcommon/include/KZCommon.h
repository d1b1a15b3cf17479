// KZCommon.dll: helpers shared by the suite's programs.
#pragma once

#include <windows.h>

#ifdef KZCOMMON_BUILD
#define KZCOMMON_API __declspec(dllexport)
#else
#define KZCOMMON_API __declspec(dllimport)
#endif

namespace KZ {

// Copies string resource `id` of `module` into `buffer` (capacity `bufferChars` characters),
// always terminated when the capacity is at least 1. Returns the number of characters copied,
// 0 when the resource does not exist (the buffer then holds an empty string).
KZCOMMON_API int LoadStringW(HINSTANCE module, UINT id, wchar_t* buffer, int bufferChars);

}  // namespace KZ
