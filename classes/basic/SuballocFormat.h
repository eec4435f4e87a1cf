// On-disk layout of the subblock suballocator's data, which lies inside an
// allocation segment's record and is read and changed in place.  All fields
// are big-endian.  A chunk's status has bit 31 for subblock 0 of the chunk
// and bit 0 for subblock 31; a one bit is free.
//
// List form (type != 0): 34 16-bit list heads (head L is the first chunk
// whose longest free run is L; head 33 is unused), then one 8-byte record
// per chunk: status, next and previous chunk of the same list.
// Tree form (type 0): nChunks, 0, the run-mask levels from the root down,
// then the chunk status words.  0xFFFF names no chunk.
#pragma once

#include "classes/basic/ByteOrder.h"

struct SuballocData;   // the raw bytes; see the two forms above

const int kSuballocListHeads = 34;
const int kSuballocHeadBytes = 2 * kSuballocListHeads;   // 68
const unsigned short kNoChunk = 0xFFFF;
const int kMaxSuballocChunks = 65535;
const int kMaxSuballocSubblocks = 32 * kMaxSuballocChunks;   // 0x1FFFE0
const int kMaxTreeLevels = 18;

struct SuballocChunkRec {
  BigEndUInt32 status;
  BigEndUInt16 next;
  BigEndUInt16 prev;
};
static_assert(sizeof(SuballocChunkRec) == 8);

// Both forms fit in the same size: 8 bytes per chunk and the list heads
// (the tree's header and its mask levels take at most as much).
inline int suballocDataSize(int nChunks)
{
  return 8 * nChunks + kSuballocHeadBytes;
}
