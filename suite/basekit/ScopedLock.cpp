/*
 * Keeps held_ in step with one critical section, so each enter is matched by one leave and a
 * repeated Lock or Unlock does nothing.
 */
#include "Basekit.h"

CScopedLock::CScopedLock(CRITICAL_SECTION& section) : section_(&section), held_(true)
{
    EnterCriticalSection(section_);
}

CScopedLock::~CScopedLock()
{
    if (held_) {
        LeaveCriticalSection(section_);
    }
}

void CScopedLock::Unlock()
{
    if (held_) {
        held_ = false;
        LeaveCriticalSection(section_);
    }
}

void CScopedLock::Lock()
{
    if (!held_) {
        EnterCriticalSection(section_);
        held_ = true;
    }
}
