// Replica comparison for the checker: every copy of one block of a file is
// read and validated; the first good copy becomes the reference and each
// further copy is compared with it.  On repair a differing copy is written
// over with the reference.  One comparer belongs to each thread's caches.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "diskaddr/DiskAddr.h"

class Buffer;
class StripeGroup;

// Magic and version of a block-allocation-map segment record.
constexpr uint32_t BlockAllocSegMagic = 0x04535474;
constexpr uint32_t BlockAllocSegVersion = 1;

class BlockCompare {
 public:
  BlockCompare(StripeGroup* sgP, int allocRecordSize, Errno* errP);
  ~BlockCompare();
  BlockCompare(const BlockCompare&) = delete;
  BlockCompare& operator=(const BlockCompare&) = delete;

  void newInode(int iNum, int snapId, const uint8_t* inodeP);
  void newBlock();
  // 1 when the copy at da became the reference or equals it; 0 when it is
  // unreadable, invalid or different (*errP the read or validation error).
  int compare(DiskAddr48 da, int nSubblocks, int daLevel, long long blockNum, int replicaIndex,
              Errno* errP);
  Errno setToReference(DiskAddr48 da, int nSubblocks, int daLevel, long long blockNum,
                       int replicaIndex);

  // The current file.
  int32_t iNum = -1;
  int32_t snapId = 0;
  int64_t fileSize = 0;
  uint32_t generation = 0;
  int32_t blockSize = 0;
  int32_t blockSizeCode = 0;
  uint32_t isDir = 0;
  int32_t referenceIndex = -1;
  uint32_t mismatch = 0;
  int32_t bytesPerSubblock;
  int32_t sectorsPerSubblock;
  int32_t nSegmentsPerBlock = -1;
  int32_t allocRecordSize;   // the record's place in the map file: whole sectors
  int32_t nAllocSegments;
  StripeGroup* sgP;
  Buffer* refBufP = nullptr;
  char* refDataP = nullptr;
  Buffer* cmpBufP = nullptr;
  char* cmpDataP = nullptr;

  // How much of a block is compared, and for the block map file how many
  // of its segments (-1 for other files).
  int compareLength(int daLevel, long long blockNum, int* nSegmentsP) const;
  Errno validate(char* data, int daLevel, long long blockNum, int nSegments) const;
  int same(int daLevel, int length, int nSegments) const;
  int bufferBytes() const;
};

// The generation test of an indirect block: all 32 bits, or the low 16
// when either value has its high half zero.
bool indGenerationMatches(uint32_t stored, uint32_t expected);
