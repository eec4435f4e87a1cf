// One-block caches of the allocation-map files that the map passes read,
// correct in place and write back: the block allocation map (a unit of
// segments, or one record while mounted) and the inode allocation map;
// and the one-record cache of the ACL data file.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class Buffer;
class FsckDiskInfo;
class LLOpenFile;
class StripeGroup;

class InodeSegmentCache {
 public:
  InodeSegmentCache(StripeGroup* sgP, LLOpenFile* inodeFileP, unsigned mustBeOpen,
                    unsigned readOnly, Errno* errP);
  ~InodeSegmentCache();
  InodeSegmentCache(const InodeSegmentCache&) = delete;
  InodeSegmentCache& operator=(const InodeSegmentCache&) = delete;

  uint8_t* getSegment(int segNum, Errno* errP);
  Errno flushCache();
  int getBytesInMap(int segNum) const;
  int isModified() const { return modified != 0; }
  void drop()
  {
    segNum = -1;
    modified = 0;
  }

  Buffer* bufferP = nullptr;
  uint8_t* dataP = nullptr;
  uint32_t readOnly;
  uint32_t modified = 0;
  StripeGroup* sgP;
  LLOpenFile* llFileP = nullptr;
  uint32_t ownsFile = 0;
  int32_t segNum = -1;
  int32_t inodesPerSegment;
};

class BlockSegmentCache {
 public:
  BlockSegmentCache(StripeGroup* sgP, FsckDiskInfo* diskInfoP, LLOpenFile* inodeFileP,
                    unsigned online, unsigned readOnly, Errno* errP);
  ~BlockSegmentCache();
  BlockSegmentCache(const BlockSegmentCache&) = delete;
  BlockSegmentCache& operator=(const BlockSegmentCache&) = delete;

  uint8_t* getSegment(int segNum, Errno* errP);
  Errno flushCache();
  int isModified() const { return modified != 0; }
  void drop()
  {
    firstSegment = -1;
    modified = 0;
  }

  Buffer* bufferP = nullptr;
  uint8_t* dataP = nullptr;
  uint32_t online;
  uint32_t readOnly;
  uint32_t modified = 0;
  uint32_t rebuildHeaders = 0;
  StripeGroup* sgP;
  int32_t firstSegment = -1;
  LLOpenFile* llFileP = nullptr;
  uint32_t ownsFile = 0;
  int32_t recordsPerBlock;
  int32_t segmentSize;
  int32_t recordSize;
  int32_t segmentsPerUnit;
  FsckDiskInfo* diskInfoP;

 private:
  void rebuildSegment(int seg, uint8_t* rec);
};

// The check of one ACL entry at byte off of a record of recSize bytes: 0
// when its header, length, extent and hash are sound, else 214.
Errno fsckAclEntryCheck(const uint8_t* rec, int recSize, int off);

class AclCache {
 public:
  AclCache(StripeGroup* sgP, LLOpenFile* inodeFileP, unsigned readOnly, Errno* errP);
  ~AclCache();
  AclCache(const AclCache&) = delete;
  AclCache& operator=(const AclCache&) = delete;

  // The data of the ACL with this index; 2 for index 0, 214 for an entry
  // that fails its check.
  uint8_t* getAcl(unsigned aclIndex, Errno* errP);

  Buffer* bufferP = nullptr;
  uint8_t* dataP = nullptr;
  uint32_t readOnly;
  uint32_t modified = 0;
  StripeGroup* sgP;
  LLOpenFile* llFileP = nullptr;
  uint32_t ownsFile = 0;
};
