// The file operations on held objects against the real file system (under Wine in CI).
#include "HeldObjectFiles.h"
#include "TempFiles.h"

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
    EXPECT_EQ(fs.DeleteTree(CleanupEntry(held)), DeleteOutcome::Deleted);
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

}  // namespace
}  // namespace restore
