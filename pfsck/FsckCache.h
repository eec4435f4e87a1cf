// The checker's one-block caches of the inode files and of indirect
// blocks, read straight from the disks apart from the file cache, written
// back only when changed and flushed; FsckCache is one scan thread's set.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "diskaddr/DiskAddr.h"

class Buffer;
class Fsck;
class LLOpenFile;
class StripeGroup;
class BlockCompare;

// Flags of getInode.
constexpr int GetInodeReadThrough = 1;   // a snapshot's holes from newer versions
constexpr int GetInodeReportFix = 2;     // 712 when a replica mended the inode

constexpr Errno E_NOT_IN_SNAPSHOT = 238;
constexpr Errno E_SNAPFILE_MISSING = 228;
constexpr Errno E_REPLICA_MENDED = 712;

class InodeCache {
 public:
  InodeCache(Fsck* fsckP, StripeGroup* sgP, LLOpenFile* llFileP, unsigned readOnly, Errno* errP);
  ~InodeCache();
  InodeCache(const InodeCache&) = delete;
  InodeCache& operator=(const InodeCache&) = delete;

  uint8_t* getInode(int iNum, int snapId, int flags, Errno* errP);
  Errno flushCache();
  int isDataAlloc(const uint8_t* inodeP) const;
  void forget();
  int snapshot() const { return snapId; }

  Buffer* bufferP = nullptr;
  uint8_t* dataP = nullptr;
  uint32_t readOnly;
  uint32_t modified = 0;
  StripeGroup* sgP;
  Fsck* fsckP;
  LLOpenFile* llFileP;
  int32_t inodesPerBlock;
  int32_t inodeSize;
  int32_t firstInode = -1;
  int32_t nInodesCached = 0;
  int32_t snapId = -1;
  Errno readErr = E_OK;
  uint32_t readMode = 0;

 private:
  Errno readInto(int iNum, int blockNum, int mode);
  Errno mendFromReplica(int iNum, int mode);
};

class IndirectCache {
 public:
  IndirectCache(StripeGroup* sgP, InodeCache* inodeCacheP, unsigned readOnly, Errno* errP);
  ~IndirectCache();
  IndirectCache(const IndirectCache&) = delete;
  IndirectCache& operator=(const IndirectCache&) = delete;

  // The indirect block (reqLevel, reqBlockNum) on the inode's path; 238
  // with the deepest block reached when the path ends early.
  uint8_t* getIndirect(int iNum, int snapId, uint8_t* iP, int reqLevel, long long reqBlockNum,
                       int* levelP, long long* blockNumP, Errno* errP);
  Errno flushCache(uint8_t* iP);
  void forget();
  // Slot i of the cached block's address array.
  uint8_t* slotP(int i) const;
  int valid() const { return level != -1 && blockNum != -1; }

  int32_t iNum = -1;
  int32_t snapId = -1;
  uint8_t* inodeP = nullptr;
  InodeCache* inodeCacheP;
  uint32_t readOnly;
  uint32_t modified = 0;
  StripeGroup* sgP;
  int32_t nSectors;
  Buffer* bufferP = nullptr;
  uint8_t* dataP = nullptr;
  RepDiskAddr blockDA;
  int32_t level = -1;
  int64_t blockNum = -1;
  uint32_t isInodeLevel = 0;
};

// The inode's maximum metadata or data replicas as the checker reads them.
int fsckMaxReplicas(const uint8_t* inodeP, bool meta);
// Pointers per container at a level of an inode's tree.
int getIndFanout(StripeGroup* sgP, const uint8_t* inodeP, int level);

struct FsckCache {
  FsckCache* next = nullptr;
  InodeCache* inodeCacheP = nullptr;
  IndirectCache* indCacheP = nullptr;
  IndirectCache* indCache2P = nullptr;
  BlockCompare* blockCompareP = nullptr;

  FsckCache() = default;
  FsckCache(Fsck* fsckP, StripeGroup* sgP, unsigned readOnly, unsigned withCompare, Errno* errP);
  ~FsckCache();
  FsckCache(const FsckCache&) = delete;
  FsckCache& operator=(const FsckCache&) = delete;
  void reinit();
};
