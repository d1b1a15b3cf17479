#include "SharedPage.h"

#include <gtest/gtest.h>

#include <string>

namespace restore {
namespace {

TEST(ServiceObjectOwner, OnlyLocalSystemAndTheAdministratorsGroupAreAccepted)
{
    const struct {
        const wchar_t* owner;
        bool accepted;
    } cases[] = {
        {L"S-1-5-18", true},                                       // local system
        {L"S-1-5-32-544", true},                                   // Administrators group
        {L"S-1-5-21-3623811015-3361044348-30300820-1013", false},  // an ordinary user
        {L"S-1-5-21-0-0-0-513", false},                            // a domain group
        {L"S-1-5-32-545", false},                                  // Users group
        {L"S-1-5-19", false},                                      // local service
        {L"S-1-5-18-1", false},                                    // longer, same start
        {L"S-1-5-32-5440", false},
        {L"S-1-5-1", false},  // shorter
        {L"", false},         // the owner could not be read
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsServiceObjectOwner(c.owner), c.accepted) << std::wstring(c.owner).c_str();
    }
}

TEST(HoldMinutes, AreBroughtIntoOneToThirty)
{
    static_assert(ClampHoldMinutes(0) == 1 && ClampHoldMinutes(0xFFFFFFFFu) == 30);
    for (std::uint32_t m = 1; m <= 30; ++m) {
        EXPECT_EQ(ClampHoldMinutes(m), m);
    }
    EXPECT_EQ(ClampHoldMinutes(31), 30u);
}

}  // namespace
}  // namespace restore
