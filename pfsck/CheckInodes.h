// The inode scan job (one step per inode-file block, on the checker's
// threads) and what the walk of one inode's block tree found.
#pragma once

#include <cstdint>

#include "pfsck/fsck.h"
#include "tasking/MultiThreadWork.h"

// Pairs a plain tally for one inode with a multi-threaded job over an inode range, which init sets
// up from its arguments and the base class drives step by step through the overridden methods.
struct CheckInodeStatus {
  int32_t illReplicated = 0;
  int32_t exposed = 0;
  uint32_t lastBlockSubblocks = 0;
  int64_t nFullBlocks = 0;
  int64_t fileSize = 0;
  int64_t dataAddrs = 0;
  int64_t validDataAddrs = 0;
  int64_t suspendedAddrs = 0;
  int64_t indAddrs = 0;
  int64_t validIndAddrs = 0;
  int64_t deletedAddrs = 0;
  int64_t invalidatedAddrs = 0;
  // Starts at -1 because 0 is a valid block number.
  int64_t lastBlock = -1;
  uint32_t lastBlockValidAddrs = 0;
  int64_t hyperAllocAddrs = 0;
};

class CheckInodesWork : public MultiThreadWork {
 public:
  CheckInodesWork(StripeGroup* sgP) : MultiThreadWork(sgP, -1) {}
  ~CheckInodesWork() override;

  void init(Fsck* fsckP, int nThreads, int firstInode, int lastInode, int snapId, CheckPhase phase,
            int inodesPerBlock);
  Errno start(int nThreads);
  Errno doOneStep(int step) override;
  // The default of -1 matches no step number from 0 up, so no rendezvous takes place until
  // nextRendezvous is set.
  int doIsRendezvous(int step) override { return step == nextRendezvous; }
  Errno doRendezvous(int step) override;

  Fsck* fsckP = nullptr;
  CheckPhase phase = Inodes;
  int nThreads = 1;
  int nSteps = 0;
  int snapId = -1;
  // Ranges include both ends and start empty, with last below first.
  int firstInode = 0, lastInode = -1;
  int alignedFirst = 0, alignedLast = -1;
  int inodesPerBlock = 1;
  int nextRendezvous = -1;
  int rendezvousInterval = -1;
  int firstInodeLocked = -1, lastInodeLocked = -1;

 private:
  Errno lockWindow(bool lock);
};
