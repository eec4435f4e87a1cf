// The agent map of a file in data shipping, in the shared segment so that
// the kernel module reads it too: the byte at file offset o is served by the
// agent of slot (o / dsPartitionSize) mod nDSMapSlots.
#pragma once

#include <cstdint>

#include "classes/basic/NodeAddr.h"

struct DataShipMapping {
  int32_t dsPartitionSize;   // bytes per partition
  int32_t nDSMapSlots;
  NodeAddr* dsAgentListP;    // nDSMapSlots entries

  // The agent of data block b of a file of blockSize bytes per block.
  NodeAddr agentOfBlock(int64_t b, int blockSize) const
  {
    int64_t blocksPerPartition = dsPartitionSize / blockSize;
    if (blocksPerPartition < 1)
      blocksPerPartition = 1;
    return dsAgentListP[(b / blocksPerPartition) % nDSMapSlots];
  }
};
