/*
 * Checks that GetMacIDW writes a name=value text, named MAC or MachineGuid, and keeps to the
 * length it is given.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "Machinetag.h"

namespace {

TEST(GetMacIDW, FillsNameEqualsValue)
{
    wchar_t buffer[256];
    wmemset(buffer, L'#', 256);
    ASSERT_NE(GetMacIDW(buffer, 256), 0);
    std::wstring text = buffer;
    size_t equals = text.find(L'=');
    ASSERT_NE(equals, std::wstring::npos) << text;
    EXPECT_GT(equals, 0u);
    EXPECT_LT(equals + 1, text.size()) << "no value: " << text;
    EXPECT_TRUE(text.rfind(L"MAC=", 0) == 0 || text.rfind(L"MachineGuid=", 0) == 0) << text;
}

TEST(GetMacIDW, StaysInsideASmallBuffer)
{
    wchar_t buffer[8];
    wmemset(buffer, L'#', 8);
    GetMacIDW(buffer, 5);
    // Length 5 means four characters and the terminator in buffer[4]; buffer[5] must keep its
    // fill.
    EXPECT_EQ(std::wcslen(buffer), 4u);
    EXPECT_EQ(buffer[5], L'#');
}

}  // namespace
