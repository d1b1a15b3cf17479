// Text rules of deletion capture: which processes are captured, which paths are
// never held, which renames are ignored. Pure functions on wide text, free of
// <windows.h>, so they build and test natively.
#pragma once

#include <string>
#include <string_view>

namespace restore {

// True when the device-form image path contains "explorer.exe", "cmd.exe" or
// "dllhost.exe" with exactly this letter case, anywhere in it.
bool IsCapturedProcess(std::wstring_view imageName);

// `upperPath` is the notification's path already upper-cased with the system's
// case mapping. True for the recycle-bin folders, the shredder's folder and the
// backup folder.
bool IsExcludedPath(std::wstring_view upperPath);

// A RenameNotice is ignored when the shredder's folder name is in either path, or
// when the object left the recycle bin. Exact case, on the paths as received.
bool IsIgnoredRename(std::wstring_view firstPath, std::wstring_view secondPath);

// `upperPathOnVolume` is the new path without its drive letter, upper-cased.
bool IsRecycleBinPath(std::wstring_view upperPathOnVolume);

// The path cut before its last "\" (empty when there is none).
std::wstring_view CutBeforeLastSlash(std::wstring_view path);

bool BeginsWith(std::wstring_view text, std::wstring_view prefix);

// The text without its first `count` characters; empty when it is shorter.
std::wstring_view DropFront(std::wstring_view text, std::size_t count);

}  // namespace restore
