// Replacing a file whole: the new content goes into a sibling temporary file, is flushed, and
// that file is moved over the target in one step, so a reader (or a crash) meets either the old
// content or the new, never a part of it.
#pragma once

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "win/UniqueResource.h"

namespace kzwin {

// Writes `size` bytes to `path` + `tempSuffix`, flushes them and moves that file over `path`.
// A temporary file left from before (an interrupted write, or one planted there) is deleted
// first and the new one is created fresh, so it gets `sddl` as its access list (an existing
// file would keep its own); the move keeps that list. A null `sddl` gives the default one.
// Returns 0, or the Win32 error code of the first step that failed; the temporary file is then
// deleted and `path` is left as it was.
[[nodiscard]] inline DWORD WriteFileAtomically(const std::wstring& path, const void* bytes, std::size_t size,
                                               const wchar_t* tempSuffix = L".tmp",
                                               const wchar_t* sddl = nullptr)
{
    const std::wstring temp = path + tempSuffix;

    UniqueSecurityDescriptor descriptor;
    SECURITY_ATTRIBUTES security{};
    security.nLength = sizeof security;
    if (sddl != nullptr) {
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor.put(),
                                                                    nullptr)) {
            return ::GetLastError();
        }
        security.lpSecurityDescriptor = descriptor.get();
    }

    ::DeleteFileW(temp.c_str());
    UniqueFile file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, sddl != nullptr ? &security : nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return ::GetLastError();
    }
    DWORD error = ERROR_SUCCESS;
    const auto step = [&error](bool done) {
        if (!done && error == ERROR_SUCCESS) {
            error = ::GetLastError();
            if (error == ERROR_SUCCESS) {
                error = ERROR_WRITE_FAULT;  // a short write sets no error of its own
            }
        }
    };
    const char* const data = static_cast<const char*>(bytes);
    std::size_t done = 0;
    while (error == ERROR_SUCCESS && done < size) {
        // One call writes at most 4 GiB; smaller pieces keep each call's buffer reasonable.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, std::size_t{1} << 24));
        DWORD written = 0;
        ::SetLastError(ERROR_SUCCESS);
        step(::WriteFile(file.get(), data + done, chunk, &written, nullptr) != FALSE && written == chunk);
        done += written;
    }
    if (error == ERROR_SUCCESS) {
        step(::FlushFileBuffers(file.get()) != FALSE);
    }
    step(file.close());
    if (error == ERROR_SUCCESS) {
        step(::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
             FALSE);
    }
    if (error != ERROR_SUCCESS) {
        ::DeleteFileW(temp.c_str());
    }
    return error;
}

[[nodiscard]] inline DWORD WriteFileAtomically(const std::wstring& path, std::string_view bytes,
                                               const wchar_t* tempSuffix = L".tmp",
                                               const wchar_t* sddl = nullptr)
{
    return WriteFileAtomically(path, bytes.data(), bytes.size(), tempSuffix, sddl);
}

}  // namespace kzwin
