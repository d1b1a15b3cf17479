// The file operations on held objects against the real file system (under Wine in CI).
#include "HeldObjectFiles.h"
#include "TempFiles.h"
#include "win/UniqueResource.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace restore {
namespace {

using test::Exists;
using test::HoldWithoutSharing;
using test::MakeTempDir;
using test::ReadAll;
using test::WriteAll;

TEST(WinFiles, RenameNeverReplacesAndDeleteTreeRemovesWholeTrees)
{
    const std::wstring dir = MakeTempDir();
    WinStoreFileOps fs;
    const std::wstring sub = dir + L"\\KZT{00000000-0000-0000-0000-000000000001}";
    ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((sub + L"\\S").c_str(), nullptr));
    WriteAll(sub + L"\\inner.txt", "x");
    WriteAll(sub + L"\\S\\deep.txt", "y");
    ASSERT_TRUE(SetFileAttributesW((sub + L"\\S\\deep.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(fs.Exists(sub));
    FileIdentity moved;
    EXPECT_EQ(fs.Rename(sub, dir + L"\\d_KZT", &moved), 0u);
    EXPECT_TRUE(moved.Known);
    EXPECT_EQ(fs.Rename(sub, dir + L"\\again", nullptr), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    // A missing folder reads as a missing path, as the take-over of inner records expects.
    EXPECT_EQ(fs.Rename(dir + L"\\none\\KZT{2}", dir + L"\\none\\x", nullptr),
              static_cast<std::uint32_t>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(fs.Rename(dir + L"\\d_KZT", dir + L"\\d_KZT\\S\\x", nullptr),
              static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));  // only within one folder

    // A taken name is never replaced.
    const std::wstring held = dir + L"\\KZT{00000000-0000-0000-0000-000000000002}";
    WriteAll(held, "held");
    WriteAll(dir + L"\\taken.txt", "someone else's");
    EXPECT_EQ(fs.Rename(held, dir + L"\\taken.txt", nullptr), kErrorAlreadyExists);
    EXPECT_EQ(ReadAll(dir + L"\\taken.txt"), "someone else's");
    EXPECT_EQ(ReadAll(held), "held");

    EXPECT_EQ(fs.DeleteTree(CleanupEntry(dir + L"\\*")), DeleteOutcome::Failed);  // wildcards are refused
    EXPECT_TRUE(fs.Exists(dir + L"\\d_KZT\\inner.txt"));
    EXPECT_EQ(fs.DeleteTree(CleanupEntry(dir + L"\\d_KZT", L"", moved)), DeleteOutcome::Deleted);
    EXPECT_FALSE(fs.Exists(dir + L"\\d_KZT"));
    // Without the identity of what the service renamed, nothing is deleted.
    EXPECT_EQ(fs.DeleteTree(CleanupEntry(held)), DeleteOutcome::Refused);
    EXPECT_TRUE(fs.Exists(held));
    FileIdentity identity;
    std::wstring reason;
    ASSERT_EQ(fs.Identify(held, &identity, &reason), 0u);
    EXPECT_EQ(fs.DeleteTree(CleanupEntry(held, L"", identity)), DeleteOutcome::Deleted);
    EXPECT_FALSE(fs.Exists(held));
    DeleteFileW((dir + L"\\taken.txt").c_str());
    RemoveDirectoryW(dir.c_str());
}

TEST(WinFiles, AnotherObjectUnderTheQueuedNameIsLeftAloneWithAWarning)
{
    const std::wstring dir = MakeTempDir();
    std::vector<std::wstring> warnings;
    WinStoreFileOps fs([&](const std::wstring& line) { warnings.push_back(line); });
    const std::wstring held = dir + L"\\KZT{00000000-0000-0000-0000-000000000003}";
    const std::wstring released = dir + L"\\x.txt_KZT{00000000-0000-0000-0000-000000000003}";
    WriteAll(held, "held");
    FileIdentity moved;
    ASSERT_EQ(fs.Rename(held, released, &moved), 0u);
    // The user puts another file of his under the name before the pass comes.
    WriteAll(dir + L"\\other", "not the held copy");
    ASSERT_TRUE(DeleteFileW(released.c_str()));
    ASSERT_TRUE(MoveFileW((dir + L"\\other").c_str(), released.c_str()));

    EXPECT_EQ(fs.DeleteTree(CleanupEntry(released, L"", moved)), DeleteOutcome::Refused);
    EXPECT_EQ(ReadAll(released), "not the held copy");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], L"Held object left alone: " + released + L" (another object has taken its name)");
    DeleteFileW(released.c_str());
    RemoveDirectoryW(dir.c_str());
}

// A hard link at the held name is another name of some other file (one the user may not even
// own): it is neither renamed nor deleted, and the warning says why.
TEST(WinFiles, AnObjectWithMoreThanOneNameIsLeftInPlace)
{
    const std::wstring dir = MakeTempDir();
    std::vector<std::wstring> warnings;
    WinStoreFileOps fs([&](const std::wstring& line) { warnings.push_back(line); });
    const std::wstring target = dir + L"\\protected.txt";
    const std::wstring held = dir + L"\\KZT{00000000-0000-0000-0000-000000000004}";
    WriteAll(target, "someone's file");
    ASSERT_TRUE(CreateHardLinkW(held.c_str(), target.c_str(), nullptr));

    FileIdentity identity;
    std::wstring reason;
    EXPECT_EQ(fs.Identify(held, &identity, &reason), kErrorNotTheHeldObject);
    EXPECT_EQ(reason, L"it has more than one name");
    EXPECT_EQ(fs.Rename(held, dir + L"\\x_KZT", nullptr), kErrorNotTheHeldObject);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back(), L"Held object left alone: " + held + L" (it has more than one name)");

    // Even with an identity (read before the link was made), it is not deleted.
    kzwin::UniqueFile file(CreateFileW(held.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(file.get(), &info));
    file.reset();
    EXPECT_EQ(info.nNumberOfLinks, 2u);
    const FileIdentity linked{true, info.dwVolumeSerialNumber,
                              (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    EXPECT_EQ(fs.DeleteTree(CleanupEntry(held, L"", linked)), DeleteOutcome::Refused);
    EXPECT_EQ(ReadAll(held), "someone's file");
    EXPECT_EQ(ReadAll(target), "someone's file");
    EXPECT_EQ(fs.Locate(linked, held), L"") << "not found again under either name";
    DeleteFileW(held.c_str());
    DeleteFileW(target.c_str());
    RemoveDirectoryW(dir.c_str());
}

// Held open without delete sharing: the identity can still be read, the rename waits.
TEST(WinFiles, AHeldCopyOpenWithoutDeleteSharingIsIdentifiedButNotRenamed)
{
    const std::wstring dir = MakeTempDir();
    WinStoreFileOps fs;
    const std::wstring held = dir + L"\\KZT{00000000-0000-0000-0000-000000000005}";
    WriteAll(held, "in use");
    {
        kzwin::UniqueFile open(CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(open);
        FileIdentity identity;
        std::wstring reason;
        EXPECT_EQ(fs.Identify(held, &identity, &reason), 0u);
        EXPECT_TRUE(identity.Known);
        EXPECT_EQ(fs.Rename(held, dir + L"\\x_KZT", nullptr), kErrorSharingViolation);
    }
    EXPECT_EQ(fs.Rename(held, dir + L"\\x_KZT", nullptr), 0u);
    DeleteFileW((dir + L"\\x_KZT").c_str());
    RemoveDirectoryW(dir.c_str());
}

// A folder renamed behind the service's back: the object is found again by its file id and named
// from the open handle, wherever it went on the volume.
TEST(WinFiles, LocateFindsAnObjectByItsIdentityAfterItsFolderMoved)
{
    const std::wstring dir = MakeTempDir();
    WinStoreFileOps fs;
    ASSERT_TRUE(CreateDirectoryW((dir + L"\\Old").c_str(), nullptr));
    const std::wstring held = dir + L"\\Old\\KZT{00000000-0000-0000-0000-000000000006}";
    WriteAll(held, "held");
    FileIdentity identity;
    std::wstring reason;
    ASSERT_EQ(fs.Identify(held, &identity, &reason), 0u);
    ASSERT_TRUE(MoveFileW((dir + L"\\Old").c_str(), (dir + L"\\New").c_str()));

    const std::wstring moved = dir + L"\\New\\KZT{00000000-0000-0000-0000-000000000006}";
    EXPECT_TRUE(IsSameObjectPath(moved, fs.Locate(identity, held))) << fs.Locate(identity, held);
    EXPECT_EQ(fs.Locate(FileIdentity{}, held), L"");
    DeleteFileW(moved.c_str());
    EXPECT_EQ(fs.Locate(identity, held), L"") << "gone";
    RemoveDirectoryW((dir + L"\\New").c_str());
    RemoveDirectoryW(dir.c_str());
}

}  // namespace
}  // namespace restore
