// The Filter Manager user-mode library, loaded at run time from the system folder only (there
// is no import library for it, and a copy beside the program must never be picked up).
#pragma once

#include <windows.h>

#include "win/UniqueResource.h"

namespace restore {

class FilterLibrary {
public:
    using LoadFn = HRESULT(WINAPI*)(LPCWSTR filterName);
    using UnloadFn = HRESULT(WINAPI*)(LPCWSTR filterName);
    using AttachFn = HRESULT(WINAPI*)(LPCWSTR filterName, LPCWSTR volumeName, LPCWSTR instanceName,
                                      DWORD createdInstanceNameLength, LPWSTR createdInstanceName);
    using ConnectFn = HRESULT(WINAPI*)(LPCWSTR portName, DWORD options, LPCVOID context, WORD contextSize,
                                       LPSECURITY_ATTRIBUTES security, HANDLE* port);
    using SendFn = HRESULT(WINAPI*)(HANDLE port, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                    LPDWORD bytesReturned);
    using GetFn = HRESULT(WINAPI*)(HANDLE port, void* messageBuffer, DWORD messageBufferSize,
                                   LPOVERLAPPED overlapped);
    using ReplyFn = HRESULT(WINAPI*)(HANDLE port, void* replyBuffer, DWORD replyBufferSize);
    using GetDosNameFn = HRESULT(WINAPI*)(LPCWSTR volumeName, LPWSTR dosName, DWORD dosNameBufferSize);

    // Loads "fltlib.dll" from the system folder: 0, or the system error code (every call then
    // fails).
    [[nodiscard]] DWORD Load();

    [[nodiscard]] HRESULT FilterLoad(LPCWSTR filterName) const;
    [[nodiscard]] HRESULT FilterUnload(LPCWSTR filterName) const;
    [[nodiscard]] HRESULT FilterAttach(LPCWSTR filterName, LPCWSTR volumeName) const;
    [[nodiscard]] HRESULT FilterConnectCommunicationPort(LPCWSTR portName, HANDLE* port) const;
    [[nodiscard]] HRESULT FilterSendMessage(HANDLE port, void* in, DWORD inSize) const;
    [[nodiscard]] HRESULT FilterGetMessage(HANDLE port, void* buffer, DWORD size) const;
    [[nodiscard]] HRESULT FilterReplyMessage(HANDLE port, void* buffer, DWORD size) const;
    [[nodiscard]] HRESULT FilterGetDosName(LPCWSTR volumeName, LPWSTR dosName, DWORD dosNameChars) const;

private:
    kzwin::UniqueModule module_;
    LoadFn load_ = nullptr;
    UnloadFn unload_ = nullptr;
    AttachFn attach_ = nullptr;
    ConnectFn connect_ = nullptr;
    SendFn send_ = nullptr;
    GetFn get_ = nullptr;
    ReplyFn reply_ = nullptr;
    GetDosNameFn getDosName_ = nullptr;
};

}  // namespace restore
