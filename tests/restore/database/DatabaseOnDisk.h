// A temporary folder with the place of FileRestore.dat in it, emptied after each test; for the
// tests that load and save the file for real.
#pragma once

#include "Database.h"
#include "DatabaseFile.h"
#include "FakeStore.h"
#include "TempFiles.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace restore {
namespace test {

class DatabaseOnDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = MakeTempDir();
        path = dir + L"\\FileRestore.dat";
        temp = path + L".tmp";
    }
    void TearDown() override
    {
        DeleteFileW(path.c_str());
        DeleteFileW(temp.c_str());
        RemoveDirectoryW(dir.c_str());
    }
    HeldFileTable SampleTable(int n)
    {
        HeldFileTable table;
        for (int i = 0; i < n; ++i)
            test::Insert(table, test::MakeRecord(L"C:\\D", L"f" + std::to_wstring(i), i));
        return table;
    }

    std::wstring dir, path, temp;
    InProcessLock lock;
    std::vector<std::wstring> log;
    StoreLog logger = [this](const std::wstring& line) { log.push_back(line); };
};

}  // namespace test
}  // namespace restore
