// Process-wide objects of different files are built in slot order, after the shared context,
// whatever order the linker sees the files in (this file is linked before InitOrderPeer.cpp).
#include <gtest/gtest.h>

#include "AgentContext.h"
#include "InitOrderLog.h"

using namespace agent;

namespace {

struct Recorder {
    explicit Recorder(int id)
    {
        // Set by the context's constructor; still zero if it had not run yet.
        g_initOrder.contextReady[g_initOrder.count] = g_AgentContext.CollectionToggle;
        g_initOrder.ids[g_initOrder.count++] = id;
    }
};

KZ_AGENT_OBJECT(kSlotScanManager) Recorder g_lateObject(2);

TEST(AgentObjectSlots, AreBuiltInSlotOrderAfterTheContext)
{
    ASSERT_EQ(g_initOrder.count, 2);
    EXPECT_EQ(g_initOrder.ids[0], 1);  // kSlotDefragEngine, defined in the other file
    EXPECT_EQ(g_initOrder.ids[1], 2);  // kSlotScanManager
    EXPECT_TRUE(g_initOrder.contextReady[0]);
    EXPECT_TRUE(g_initOrder.contextReady[1]);
}

}  // namespace

void RecordInit(int id)
{
    Recorder record(id);
}
