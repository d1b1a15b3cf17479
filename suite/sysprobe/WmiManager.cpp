// The process-wide query object.
#include "Sysprobe.h"

WmiManager* WmiManager::Instance()
{
    static WmiManager instance;
    return &instance;
}
