// Sleeps until it is killed: the idle Wine process that bench/agent_idle compares the agent with.
#include <windows.h>

int wmain()
{
    Sleep(INFINITE);
    return 0;
}
