#include <gtest/gtest.h>

#include "Sysprobe.h"

TEST(SysprobeUtilization, CpuAndMemoryComeFromTheSystem)
{
    WmiManager* wmi = WmiManager::Instance();
    for (int i = 0; i < 2; ++i) {
        uint32_t user = 999, kernel = 999, total = 999;
        wmi->GetCpuUsage(user, kernel, total);
        EXPECT_LE(total, 100u);
        EXPECT_LE(user, total);
        EXPECT_LE(kernel, total);
    }
    uint32_t available = 0, visible = 0;
    wmi->GetAvailableMemory(available);
    wmi->GetVisibleMemory(visible);
    EXPECT_GT(visible, 0u);
    EXPECT_GT(available, 0u);
    EXPECT_LE(available, visible);
}
