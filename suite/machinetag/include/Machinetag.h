#pragma once
// Machinetag.dll: the machine identifier.

#ifdef MACHINETAG_BUILD
#define MACHINETAG_API __declspec(dllexport)
#else
#define MACHINETAG_API __declspec(dllimport)
#endif

extern "C" {
// Fills buffer (capacity in characters, terminator included) with "name=value", zero-terminated.
// The value is the first network adapter's hardware address ("MAC=00-1A-2B-3C-4D-5E"); on a
// machine without one it is the installation's machine GUID ("MachineGuid={...}"). Returns
// nonzero when an identifier was found; otherwise the buffer holds "MAC=" and 0 is returned.
MACHINETAG_API int GetMacIDW(wchar_t* buffer, int capacity);
}
