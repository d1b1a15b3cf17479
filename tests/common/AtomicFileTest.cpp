// kzwin::WriteFileAtomically against the real file system (under Wine in CI).
#include <windows.h>

#include "win/AtomicFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string ReadAll(const std::wstring& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::wstring& path, const std::string& bytes)
{
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        dir = std::wstring(base) + L"kzatomic_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
              std::to_wstring(GetTickCount());
        ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
        path = dir + L"\\target.txt";
        temp = path + L".tmp";
    }
    void TearDown() override
    {
        DeleteFileW(path.c_str());
        DeleteFileW(temp.c_str());
        RemoveDirectoryW(path.c_str());
        RemoveDirectoryW(dir.c_str());
    }

    std::wstring dir, path, temp;
};

TEST_F(AtomicFile, ReplacesTheWholeFileAndLeavesNoTemporaryFile)
{
    WriteAll(path, "an older and much longer content than the new one");
    // A leftover of an interrupted write does not end up in the result.
    WriteAll(temp, "leftover");
    EXPECT_EQ(kzwin::WriteFileAtomically(path, std::string("new")), 0u);
    EXPECT_EQ(ReadAll(path), "new");
    EXPECT_FALSE(Exists(temp));

    const std::string big(3 * 1024 * 1024 + 17, 'b');
    EXPECT_EQ(kzwin::WriteFileAtomically(path, big.data(), big.size(), L".part"), 0u);
    EXPECT_EQ(ReadAll(path), big);
    EXPECT_FALSE(Exists(path + L".part"));

    EXPECT_EQ(kzwin::WriteFileAtomically(path, std::string()), 0u);
    EXPECT_EQ(ReadAll(path), "");
}

TEST_F(AtomicFile, AFailedStepReturnsItsCodeAndLeavesTheTargetAsItWas)
{
    // No folder: creating the temporary file fails.
    EXPECT_EQ(kzwin::WriteFileAtomically(dir + L"\\missing\\x.txt", std::string("x")),
              static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    // A folder where the file should be: the temporary file is written, the move over the
    // folder fails, and the temporary file goes again.
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
    EXPECT_EQ(kzwin::WriteFileAtomically(path, std::string("x")), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(Exists(temp));
    EXPECT_NE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    ASSERT_TRUE(RemoveDirectoryW(path.c_str()));

    // An access list that does not parse: nothing is written.
    EXPECT_EQ(kzwin::WriteFileAtomically(path, std::string("x"), L".tmp", L"not an access list"),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(temp));
}

}  // namespace
