// The inodes that log replay found in need of fixing once it is over:
// inodes whose block lost a replica write (flagged as missing an update)
// and replicated inodes to be rewritten to all their copies.  Filled by the
// redo routines and the write-back of replay, processed once afterwards.
#pragma once

#include "classes/basic/Errno.h"
#include "diskaddr/DiskAddr.h"

class StripeGroup;

// Flag bits of the on-disk inode's flag byte.
constexpr int INODE_FLAGS_OFFSET = 10;
constexpr unsigned char INODE_META_UPDATE_MISS = 1;
constexpr unsigned char INODE_DATA_UPDATE_MISS = 2;

class InodeRecoveryList {
 public:
  enum FlagsToSet { noFlags = 0, dataReplicaMissed = 1, metaReplicaMissed = 2 };
  struct Entry {
    int inodeNum;
    int snapId;
    RepDiskAddr inodeDA;
    bool dataMissed;
    bool metaMissed;
  };
  static constexpr int GROW_BY = 64;

  InodeRecoveryList() = default;
  ~InodeRecoveryList() { delete[] entries; }
  InodeRecoveryList(const InodeRecoveryList&) = delete;
  InodeRecoveryList& operator=(const InodeRecoveryList&) = delete;

  // 0; 214 when the inode is listed with another address; 12.
  Errno addInode(int inodeNum, int snapId, const RepDiskAddr& inodeDA, FlagsToSet flags);
  // Rewrites every listed inode with its flags and a fresh checksum.
  Errno processInodes(StripeGroup* sgP);

  int count = 0;
  int capacity = 0;
  Entry* entries = nullptr;
};

// What processInodes asks of the low-level metadata files (defined in
// fs/ll/LLLogHooks.cpp): whether the inode file is open, and the manager's set
// lock over the inode records that the replay rewrites.
bool llInodeFileOpen(StripeGroup* sgP);
Errno llLockInodeRecords(StripeGroup* sgP, const int* inodeNums, int n);
Errno llUnlockInodeRecords(StripeGroup* sgP, const int* inodeNums, int n, bool changed);
