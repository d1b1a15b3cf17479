// The process-wide query object.
#include "WmiManager.h"

WmiManager* WmiManager::Instance()
{
    static WmiManager instance;
    return &instance;
}
