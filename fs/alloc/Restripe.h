// The restripe data of a stripe method: how far each disk's use lies from
// its fair share, as the fraction of its blocks that should move away (above
// its target) or the share of moved blocks it should receive (below it).
// Made on the first reselection of a restripe, dropped when the allocator
// returns to ordinary use.
#pragma once

#include <cstdint>

struct RestripeDiskInfo {
  int alloc = 0;            // used subblocks
  int capacity = 0;         // the disk's subblocks
  float diskProb = 0;       // > 0 move away, < 0 minus the share to receive
  float seqProb = 0;        // round robin: the same for a run starting here
};

struct RestripeData {
  int64_t totAlloc = 0;
  int64_t totCap = 0;
  int64_t toMov = 0;
  int maxSeq = 0;           // eligible disks
  int curSeq = 0;           // seqLen of the last first-replica decision
  RestripeDiskInfo* diskP = nullptr;
  int nDisks = 0;
};
