/*
 * Builds one object in slot kSlotDefragEngine, whose constructor logs id 1.
 */
#include "AgentContext.h"
#include "InitOrderLog.h"

using namespace agent;

namespace {

struct EarlyObject {
    EarlyObject() { RecordInit(1); }
};

KZ_AGENT_OBJECT(kSlotDefragEngine) EarlyObject g_earlyObject;

}  // namespace
