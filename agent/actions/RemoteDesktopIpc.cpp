// The receiver of the viewer helper's signals, built at program start in its slot.
#include "AgentContext.h"
#include "Basekit.h"
#include "RemoteDesktop.h"

namespace agent {

KZ_AGENT_OBJECT(kSlotIpc) IpcUtil Ipc(&OnRemoteDesktopSignal);

}  // namespace agent
