// Share arithmetic and the bounded cache of the system-query library.
#include <gtest/gtest.h>

#include <string>

#include "BoundedCache.h"
#include "ProcessorShares.h"

using namespace sysprobe;

TEST(ProcessorShares, MachineSharesOverAWindow)
{
    struct Case {
        MachineTimes before, after;
        std::uint32_t user, kernel, total;
    };
    // kernel includes idle: 1000 units of kernel time of which 600 idle is 400 busy.
    const Case cases[] = {
        {{0, 0, 0}, {600, 1000, 1000}, 50, 20, 70},
        {{100, 200, 300}, {100, 200, 300}, 0, 0, 0},  // no time passed
        {{0, 0, 0}, {1000, 1000, 0}, 0, 0, 0},        // all idle
        {{0, 0, 0}, {0, 500, 500}, 50, 50, 100},      // all busy
        {{500, 500, 500}, {400, 900, 900}, 0, 0, 0},  // idle went backwards: no figures
        {{0, 0, 0}, {0, 0, 3}, 100, 0, 100},          // rounding stays within 100
    };
    for (const Case& c : cases) {
        MachineShares s = SharesBetween(c.before, c.after);
        EXPECT_EQ(s.user, c.user);
        EXPECT_EQ(s.kernel, c.kernel);
        EXPECT_EQ(s.total, c.total);
    }
}

TEST(ProcessorShares, PercentOfOneProcessorRoundsAndExceeds100WithSeveralThreads)
{
    EXPECT_EQ(PercentOfOneProcessor(0, 0), 0u);
    EXPECT_EQ(PercentOfOneProcessor(5, 0), 0u);
    EXPECT_EQ(PercentOfOneProcessor(2500000, 10000000), 25u);
    EXPECT_EQ(PercentOfOneProcessor(4999, 1000000), 0u);  // 0.4999 %
    EXPECT_EQ(PercentOfOneProcessor(5000, 1000000), 1u);  // 0.5 % rounds up
    EXPECT_EQ(PercentOfOneProcessor(20000000, 10000000), 200u);
}

TEST(BoundedCache, KeepsTheMostRecentlyUsedEntriesUpToItsCapacity)
{
    BoundedCache<std::wstring, int> cache(2);
    cache.Put(L"a", 1);
    cache.Put(L"b", 2);
    ASSERT_NE(cache.Find(L"a"), nullptr);  // a is now the most recently used
    cache.Put(L"c", 3);                    // so b goes
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_EQ(cache.Find(L"b"), nullptr);
    ASSERT_NE(cache.Find(L"a"), nullptr);
    EXPECT_EQ(*cache.Find(L"a"), 1);
    EXPECT_EQ(*cache.Find(L"c"), 3);

    cache.Put(L"a", 10);  // replacing does not grow it
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_EQ(*cache.Find(L"a"), 10);
    cache.Erase(L"a");
    EXPECT_EQ(cache.Find(L"a"), nullptr);
    EXPECT_EQ(cache.Size(), 1u);
}
