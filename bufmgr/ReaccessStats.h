// Reaccess statistics of one interval: how often and how soon the stolen
// blocks of each size class came back, and the steal order learned from it.
#pragma once

#include <cstdint>

#include "bufmgr/Buffer.h"

struct ReaccessStats {
  int32_t interval;
  int32_t reaccesses[NumSizeClasses];
  int32_t totalDiff[NumSizeClasses];
  int32_t avgDiff[NumSizeClasses];
  double importance[NumSizeClasses];
  int32_t stealOrder[NumSizeClasses];   // entry 0 stolen from last, 8 first
};

// Moves index within order, kept in descending order of value; returns
// whether the forward pass moved anything.
int sortOneIndex(int n, int index, int* order, double* value);

class PageAllocator;
// Prints one statistics record through dprintf.
void dumpReaccessStats(PageAllocator* pa, ReaccessStats* s);
