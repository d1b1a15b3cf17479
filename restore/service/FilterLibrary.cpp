/*
 * Forwards Filter Manager calls to exports looked up at run time. Load fills one function pointer
 * per export and has to run first; each other method tests its own pointer and returns kNotLoaded
 * while it is null, so callers get an ordinary failed HRESULT instead of a call through null.
 */
#include "FilterLibrary.h"

#include <string>

namespace restore {

namespace {

constexpr HRESULT kNotLoaded = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);

template <typename Fn>
void Resolve(HMODULE module, const char* name, Fn& fn)
{
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace

DWORD FilterLibrary::Load()
{
    wchar_t system[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0) {
        return ::GetLastError();
    }
    // On success the length excludes the terminator, so a path that fits gives at most 259; a
    // larger value is the buffer size needed, and system then holds no usable path.
    if (n >= MAX_PATH) {
        return ERROR_BUFFER_OVERFLOW;
    }
    std::wstring path = std::wstring(system, n) + L"\\fltlib.dll";
    // With a full path, this flag starts the search for the library's own dependencies in its
    // folder, not the program's.
    module_.reset(::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!module_) {
        return ::GetLastError();
    }
    HMODULE m = module_.get();
    // A missing export is not reported: its pointer becomes null, Load still succeeds, and only
    // the method using that pointer fails.
    Resolve(m, "FilterLoad", load_);
    Resolve(m, "FilterUnload", unload_);
    Resolve(m, "FilterAttach", attach_);
    Resolve(m, "FilterConnectCommunicationPort", connect_);
    Resolve(m, "FilterSendMessage", send_);
    Resolve(m, "FilterGetMessage", get_);
    Resolve(m, "FilterReplyMessage", reply_);
    Resolve(m, "FilterGetDosName", getDosName_);
    return ERROR_SUCCESS;
}

HRESULT FilterLibrary::FilterLoad(LPCWSTR filterName) const
{
    return load_ ? load_(filterName) : kNotLoaded;
}

HRESULT FilterLibrary::FilterUnload(LPCWSTR filterName) const
{
    return unload_ ? unload_(filterName) : kNotLoaded;
}

HRESULT FilterLibrary::FilterAttach(LPCWSTR filterName, LPCWSTR volumeName) const
{
    return attach_ ? attach_(filterName, volumeName, nullptr, 0, nullptr) : kNotLoaded;
}

HRESULT FilterLibrary::FilterConnectCommunicationPort(LPCWSTR portName, HANDLE* port) const
{
    return connect_ ? connect_(portName, 0, nullptr, 0, nullptr, port) : kNotLoaded;
}

HRESULT FilterLibrary::FilterSendMessage(HANDLE port, void* in, DWORD inSize) const
{
    DWORD returned = 0;
    return send_ ? send_(port, in, inSize, nullptr, 0, &returned) : kNotLoaded;
}

HRESULT FilterLibrary::FilterGetMessage(HANDLE port, void* buffer, DWORD size) const
{
    // Without an OVERLAPPED the call blocks until a message arrives or the receive fails.
    return get_ ? get_(port, buffer, size, nullptr) : kNotLoaded;
}

HRESULT FilterLibrary::FilterReplyMessage(HANDLE port, void* buffer, DWORD size) const
{
    return reply_ ? reply_(port, buffer, size) : kNotLoaded;
}

HRESULT FilterLibrary::FilterGetDosName(LPCWSTR volumeName, LPWSTR dosName, DWORD dosNameChars) const
{
    return getDosName_ ? getDosName_(volumeName, dosName, dosNameChars) : kNotLoaded;
}

}  // namespace restore
