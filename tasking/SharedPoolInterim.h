// Allocation from the shared segment's unpinned pool, declared here until
// the storage pools arrive.
#pragma once

#include "classes/basic/Errno.h"

// Interim (weak): no pool yet, returns null with 12.
void* shAlloc(int minBytes, int duration, int use, Errno* errP, const char* name);
// Interim (weak): nothing to free.
void shFree(void* p, int use);
