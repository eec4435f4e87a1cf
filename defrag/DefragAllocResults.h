// The record of one allocation attempt in a hole of a block, filled by the
// suballocator's allocHere for the defragmenter.
#pragma once

#include <cstdint>

enum DefragAllocResult : int32_t {
  INVALID_ALLOC_RESULT = -1,
  NOT_IN_USE = 0,
  CHANGED_AND_ALLOCATED = 1,   // allocated, but later in the block than asked
  CHANGED_NOT_ALLOCATED = 2,   // no room from the asked position on
  ALLOCATED_OK = 3,            // allocated exactly where asked
};

struct defragAllocResults {
  int32_t result;      // a DefragAllocResult
  uint32_t mask;       // the block's free mask (its real mask after an attempt)
  int32_t index;       // the allocated subblock: block * 32 + position
  int32_t position;    // position within the block, -1 when none

  void clear(uint32_t m)
  {
    result = NOT_IN_USE;
    mask = m;
    index = 0;
    position = -1;
  }
};
