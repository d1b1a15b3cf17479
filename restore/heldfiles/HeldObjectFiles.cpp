#include "HeldObjectFiles.h"

#include "win/UniqueResource.h"

#include <windows.h>

#include <shlobj.h>
#include <winternl.h>

#include <cstring>
#include <utility>
#include <vector>

namespace restore {

namespace {

using kzwin::UniqueFile;

// Trees deeper than this are left for the next attempt rather than recursed into.
constexpr int kDeepestTree = 1000;
constexpr ULONG kFileRenameInformation = 10;

// Share modes: an object the operation works inside (a folder) cannot be renamed or deleted
// by anyone else while it is open; the object acted on stays open to others.
constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::uint32_t LastError()
{
    const DWORD error = GetLastError();
    return error != 0 ? error : ERROR_GEN_FAILURE;
}

std::uint64_t Join(DWORD high, DWORD low)
{
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

std::wstring FinalPathOf(HANDLE handle)
{
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (int tries = 0; tries < 3; ++tries) {
        const DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) {
            return {};
        }
        if (n < buffer.size()) {
            return std::wstring(buffer.data(), n);
        }
        buffer.resize(n + 1);
    }
    return {};
}

// An object opened as itself and checked.
struct Opened {
    UniqueFile Handle;
    DWORD Attributes = 0;
    FileIdentity Identity;

    bool IsDirectory() const { return (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
    bool IsLink() const { return (Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
};

// Opens the object at `path` itself (a link as the link) and checks that the open object is
// at `path` and, when `expected` is known, is that object. Returns 0, the system error of the
// open, or kErrorNotTheHeldObject with `reason` set.
std::uint32_t OpenChecked(const std::wstring& path, DWORD access, DWORD share, const FileIdentity& expected,
                          Opened& out, std::wstring& reason)
{
    out.Handle.reset(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!out.Handle) {
        return LastError();
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(out.Handle.get(), &info)) {
        return LastError();
    }
    out.Attributes = info.dwFileAttributes;
    out.Identity.Known = true;
    out.Identity.VolumeSerial = info.dwVolumeSerialNumber;
    out.Identity.FileIndex = Join(info.nFileIndexHigh, info.nFileIndexLow);
    const std::wstring finalPath = FinalPathOf(out.Handle.get());
    if (finalPath.empty()) {
        reason = L"its final path cannot be read";
        return kErrorNotTheHeldObject;
    }
    if (!IsSameObjectPath(path, finalPath)) {
        reason = L"it leads to " + finalPath;
        return kErrorNotTheHeldObject;
    }
    if (expected.Known && expected != out.Identity) {
        reason = L"another object has taken its name";
        return kErrorNotTheHeldObject;
    }
    return 0;
}

// The folder of a path ("C:\A\b" -> "C:\A", "C:\b" -> "C:\").
std::wstring FolderOf(const std::wstring& path)
{
    std::wstring folder = DirectoryPart(path);
    if (folder.size() > 3 && folder.back() == L'\\') {
        folder.pop_back();
    }
    return folder;
}

// Opens the folder that holds `path` for the length of an operation: checked like the object,
// a real folder (not a link), and not to be renamed or deleted by anyone until closed.
std::uint32_t OpenFolderOf(const std::wstring& path, Opened& folder, std::wstring& reason)
{
    const std::uint32_t error =
        OpenChecked(FolderOf(path), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareNoDelete,
                    FileIdentity{}, folder, reason);
    if (error == ERROR_FILE_NOT_FOUND) {
        return ERROR_PATH_NOT_FOUND;  // as a path-based call reports a missing folder
    }
    if (error == kErrorNotTheHeldObject) {
        reason = L"its folder: " + reason;
    }
    if (error == 0 && (!folder.IsDirectory() || folder.IsLink())) {
        reason = L"its folder is a link";
        return kErrorNotTheHeldObject;
    }
    return error;
}

using NtSetInformationFileFn = LONG(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, ULONG);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(LONG);

// Renames the open object to `name` inside the open `folder`, never replacing. The name is
// resolved against the folder handle, not a path, so nothing swapped on the way can redirect it.
std::uint32_t RenameInFolder(HANDLE object, HANDLE folder, const std::wstring& name)
{
    static const auto setInformation = reinterpret_cast<NtSetInformationFileFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSetInformationFile")));
    static const auto toDosError = reinterpret_cast<RtlNtStatusToDosErrorFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlNtStatusToDosError")));
    if (setInformation == nullptr || toDosError == nullptr) {
        return ERROR_PROC_NOT_FOUND;
    }
    const std::size_t nameBytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = folder;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->FileName, name.data(), nameBytes);
    IO_STATUS_BLOCK io{};
    const LONG status =
        setInformation(object, &io, buffer.data(), static_cast<ULONG>(buffer.size()), kFileRenameInformation);
    if (status >= 0) {
        return 0;
    }
    const std::uint32_t error = toDosError(status);
    return error == ERROR_FILE_EXISTS ? kErrorAlreadyExists : (error != 0 ? error : ERROR_GEN_FAILURE);
}

bool MarkForDeletion(const Opened& object)
{
    if ((object.Attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        // A read-only file refuses deletion; zero times leave the times unchanged.
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = (object.Attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
        if (object.IsDirectory()) {
            basic.FileAttributes &= ~FILE_ATTRIBUTE_NORMAL;
        }
        (void)SetFileInformationByHandle(object.Handle.get(), FileBasicInfo, &basic, sizeof(basic));
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(object.Handle.get(), FileDispositionInfo, &disposition,
                                      sizeof(disposition)) != FALSE;
}

// Names of the entries of an open directory ("." and ".." left out), read through the handle.
bool ListEntries(HANDLE directory, std::vector<std::wstring>& names)
{
    std::vector<unsigned char> buffer(64 * 1024);
    FILE_INFO_BY_HANDLE_CLASS infoClass = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(directory, infoClass, buffer.data(),
                                          static_cast<DWORD>(buffer.size()))) {
            return GetLastError() == ERROR_NO_MORE_FILES;
        }
        infoClass = FileIdBothDirectoryInfo;
        std::size_t offset = 0;
        for (;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
            std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                names.push_back(std::move(name));
            }
            if (entry->NextEntryOffset == 0) {
                break;
            }
            offset += entry->NextEntryOffset;
        }
    }
}

}  // namespace

void WinStoreFileOps::WarnLeftAlone(const std::wstring& path, const std::wstring& reason) const
{
    if (warn_) {
        warn_(L"Held object left alone: " + path + L" (" + reason + L")");
    }
}

std::uint32_t WinStoreFileOps::Rename(const std::wstring& from, const std::wstring& to, FileIdentity* moved)
{
    if (!IsInSameFolder(from, to)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::wstring reason;
    Opened folder;
    std::uint32_t error = OpenFolderOf(from, folder, reason);
    if (error == 0) {
        Opened object;
        error = OpenChecked(from, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, FileIdentity{},
                            object, reason);
        if (error == 0) {
            error = RenameInFolder(object.Handle.get(), folder.Handle.get(), LastComponent(to));
        }
        if (error == 0 && moved != nullptr) {
            *moved = object.Identity;
        }
    }
    if (error == kErrorNotTheHeldObject) {
        WarnLeftAlone(from, reason);
    }
    return error;
}

bool WinStoreFileOps::Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void WinStoreFileOps::NotifyUpdated(const std::wstring& path)
{
    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW, path.c_str(), nullptr);
}

namespace {

// Opens the object at `path` for deletion and checks it like OpenChecked. A directory (not a
// link) is opened again, as the same object, for its listing and without delete sharing, so that
// it cannot be renamed or deleted by anyone else while its content goes.
std::uint32_t OpenForDeletion(const std::wstring& path, const FileIdentity& expected, Opened& out,
                              std::wstring& reason)
{
    std::uint32_t error =
        OpenChecked(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                    expected, out, reason);
    if (error == 0 && out.IsDirectory() && !out.IsLink()) {
        const FileIdentity first = out.Identity;
        out = Opened{};
        error = OpenChecked(
            path, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
            kShareNoDelete, first, out, reason);
    }
    return error;
}

// Deletes the content of the open, checked directory at `path`, then marks the directory
// itself. A link inside goes as a link: it is never descended into.
DeleteOutcome DeleteOpened(const WinStoreFileOps& files, const std::wstring& path, Opened& object, int depth)
{
    DeleteOutcome outcome = DeleteOutcome::Deleted;
    if (object.IsDirectory() && !object.IsLink()) {
        std::vector<std::wstring> names;
        if (depth >= kDeepestTree || !ListEntries(object.Handle.get(), names)) {
            return DeleteOutcome::Failed;
        }
        for (const std::wstring& name : names) {
            const std::wstring childPath = path + L"\\" + name;
            Opened child;
            std::wstring reason;
            const std::uint32_t error = OpenForDeletion(childPath, FileIdentity{}, child, reason);
            if (error == kErrorNotTheHeldObject) {
                files.WarnLeftAlone(childPath, reason);
                outcome = DeleteOutcome::Refused;
                continue;
            }
            if (error == ERROR_FILE_NOT_FOUND) {
                continue;  // gone meanwhile
            }
            const DeleteOutcome inner =
                error != 0 ? DeleteOutcome::Failed : DeleteOpened(files, childPath, child, depth + 1);
            if (inner != DeleteOutcome::Deleted && outcome == DeleteOutcome::Deleted) {
                outcome = inner;
            }
        }
        if (outcome != DeleteOutcome::Deleted) {
            return outcome;  // not empty: the directory stays
        }
    }
    if (!MarkForDeletion(object)) {
        return DeleteOutcome::Failed;
    }
    // The deletion happens as the handle closes; a directory's parent may be next.
    object.Handle.reset();
    return DeleteOutcome::Deleted;
}

}  // namespace

DeleteOutcome WinStoreFileOps::DeleteTree(const CleanupEntry& entry)
{
    const std::wstring& path = entry.Path;
    if (path.size() < 4 || path.find_first_of(L"*?") != std::wstring::npos || DirectoryPart(path).empty()) {
        return DeleteOutcome::Failed;
    }
    std::wstring reason;
    Opened folder;
    std::uint32_t error = OpenFolderOf(path, folder, reason);
    Opened object;
    if (error == 0) {
        error = OpenForDeletion(path, entry.Identity, object, reason);
    }
    if (error == kErrorNotTheHeldObject) {
        WarnLeftAlone(path, reason);
        return DeleteOutcome::Refused;
    }
    if (error != 0) {
        return DeleteOutcome::Failed;
    }
    return DeleteOpened(*this, path, object, 0);
}

}  // namespace restore
