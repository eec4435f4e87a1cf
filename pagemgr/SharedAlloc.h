// Allocation of shared objects from the mapped segment's unpinned pool, for
// code that does not name a pool (trigger points, counter tables, small
// shared records).  A program without storage pools may define its own.
#pragma once

#include "classes/basic/Errno.h"

// Null with 12 in *errP when no segment is mapped or the pool is full.
void* shAlloc(int minBytes, int duration, int use, Errno* errP, const char* name);
void shFree(void* p, int use);

// Gives tasking, which lies below the pool, these two calls for its own
// allocations from the segment (segPoolHooks, tasking/SharedSeg.h).  Laying out a pool
// (StoragePool::initPool) registers them.
void registerSegPoolHooks();
