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

// Paths past the classic length limit need the form that the system takes as it is.
std::wstring Win32Path(const std::wstring& path)
{
    constexpr std::size_t kClassicLimit = 240;
    if (path.size() >= kClassicLimit && path.size() > 2 && path[1] == L':') {
        return L"\\\\?\\" + path;
    }
    return path;
}

// An object opened as itself and checked.
struct Opened {
    UniqueFile Handle;
    DWORD Attributes = 0;
    DWORD ReparseTag = 0;
    DWORD Links = 1;
    FileIdentity Identity;

    bool IsDirectory() const { return (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
    // Only reparse points that stand for another name redirect a path (junctions, symbolic
    // links, mount points); placeholders of cloud files or deduplicated files are the object
    // itself. A tag that cannot be read counts as a link.
    bool IsLink() const
    {
        return (Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
               (ReparseTag == 0 || IsReparseTagNameSurrogate(ReparseTag));
    }
    // A file with another name elsewhere: whatever is done to it is done under that name too.
    bool HasOtherNames() const { return !IsDirectory() && Links > 1; }
};

// Reads attributes, reparse tag, link count and identity of an open object.
bool ReadInfo(Opened& out)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(out.Handle.get(), &info)) {
        return false;
    }
    out.Attributes = info.dwFileAttributes;
    out.Links = info.nNumberOfLinks;
    out.Identity.Known = true;
    out.Identity.VolumeSerial = info.dwVolumeSerialNumber;
    out.Identity.FileIndex = Join(info.nFileIndexHigh, info.nFileIndexLow);
    out.ReparseTag = 0;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (GetFileInformationByHandleEx(out.Handle.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
            out.ReparseTag = tag.ReparseTag;
        }
    }
    return true;
}

// The drive-letter path the system gives an open object, without "\\?\"; empty when it has
// none (a UNC path, a volume without a letter).
std::wstring DrivePathOf(HANDLE handle)
{
    std::wstring path = FinalPathOf(handle);
    if (path.compare(0, 4, L"\\\\?\\") == 0) {
        path.erase(0, 4);
    }
    if (path.size() < 3 || path[1] != L':' || path[2] != L'\\' || path.find(L"\\\\") != std::wstring::npos) {
        return {};
    }
    if (path.size() > 3 && path.back() == L'\\') {
        path.pop_back();
    }
    return path;
}

// Opens the object at `path` itself (a link as the link) and checks that the open object is
// at `path` and, when `expected` is known, is that object. Returns 0, the system error of the
// open, or kErrorNotTheHeldObject with `reason` set.
std::uint32_t OpenChecked(const std::wstring& path, DWORD access, DWORD share, const FileIdentity& expected,
                          Opened& out, std::wstring& reason)
{
    out.Handle.reset(CreateFileW(Win32Path(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!out.Handle) {
        return LastError();
    }
    if (!ReadInfo(out)) {
        return LastError();
    }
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

void WinStoreFileOps::Warn(const std::wstring& text)
{
    if (warn_) {
        warn_(text);
    }
}

std::uint32_t WinStoreFileOps::RenameObject(const std::wstring& from, const std::wstring& to,
                                            const FileIdentity& expected, FileIdentity* moved)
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
        if (error == 0 && object.HasOtherNames()) {
            reason = L"it has more than one name";
            error = kErrorNotTheHeldObject;
        } else if (error == 0 && expected.Known && expected != object.Identity) {
            reason = L"another object has taken its name";
            error = kErrorNotTheHeldObject;
        }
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

std::uint32_t WinStoreFileOps::Identify(const std::wstring& path, FileIdentity* identity,
                                        std::wstring* reason)
{
    std::wstring why;
    Opened folder;
    std::uint32_t error = OpenFolderOf(path, folder, why);
    Opened object;
    if (error == 0) {
        // Attributes only: this opens even while someone holds the object without delete sharing.
        error = OpenChecked(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, FileIdentity{}, object, why);
    }
    if (error == 0 && object.IsLink()) {
        why = L"it is a link";
        error = kErrorNotTheHeldObject;
    }
    if (error == 0 && object.HasOtherNames()) {
        why = L"it has more than one name";
        error = kErrorNotTheHeldObject;
    }
    if (error == 0) {
        *identity = object.Identity;
    } else if (reason != nullptr) {
        *reason = why;
    }
    return error;
}

std::wstring WinStoreFileOps::Locate(const FileIdentity& identity, const std::wstring& onVolumeOf)
{
    if (!identity.Known || onVolumeOf.size() < 3 || onVolumeOf[1] != L':' || onVolumeOf[2] != L'\\') {
        return {};
    }
    // Any handle on the volume serves as the hint; the outermost folder of the path that is on
    // the object's volume (the drive root, or the folder a volume is mounted in).
    Opened hint;
    std::size_t end = 3;
    for (;;) {
        const std::wstring folder = onVolumeOf.substr(0, end);
        hint.Handle.reset(CreateFileW(Win32Path(folder).c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                      nullptr));
        if (hint.Handle && ReadInfo(hint) && hint.Identity.VolumeSerial == identity.VolumeSerial) {
            break;
        }
        hint.Handle.reset();
        end = onVolumeOf.find(L'\\', end + 1);
        if (end == std::wstring::npos) {
            return {};
        }
    }
    FILE_ID_DESCRIPTOR id{};
    id.dwSize = sizeof id;
    id.Type = FileIdType;
    id.FileId.QuadPart = static_cast<LONGLONG>(identity.FileIndex);
    Opened object;
    object.Handle.reset(OpenFileById(hint.Handle.get(), &id, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                                     nullptr, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    if (!object.Handle || !ReadInfo(object) || object.Identity != identity || object.IsLink() ||
        object.HasOtherNames()) {
        return {};
    }
    return DrivePathOf(object.Handle.get());
}

bool WinStoreFileOps::Exists(const std::wstring& path)
{
    return GetFileAttributesW(Win32Path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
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
    if (error == 0 && out.HasOtherNames()) {
        reason = L"it has more than one name";
        return kErrorNotTheHeldObject;
    }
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
    if (!entry.Identity.Known) {
        WarnLeftAlone(path, L"the service never read which object it is");
        return DeleteOutcome::Refused;
    }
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
