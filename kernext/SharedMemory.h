// The module's table of recorded shared regions (entry 0 the shared segment)
// and the daemon's calls that allocate, attach, detach and free them.
#pragma once

#include "kernext/MemoryMapping.h"

extern cxiMemoryMapping_t kxMapping[MAX_MEMORY_MAPPINGS];
extern int kxMappingCount;

void kxInitMappingTable();
// Frees every recorded region (phase 2, and code 85 for an allowed caller).
void kxFreeAllMappings();
