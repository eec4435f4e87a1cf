// A node's client record of one inode-allocation segment: its free inodes
// as this node knows them, and whether this node holds the segment's token
// in the owning mode.  Changes go on the allocation manager's list of
// modified inode segments until the next report.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/MutexNames.h"
#include "tasking/ThMutex.h"

class AllocMgrServer;
class InodeAllocSegment;

class IAllocMgr {
 public:
  IAllocMgr() = default;
  IAllocMgr(const IAllocMgr&) = delete;
  IAllocMgr& operator=(const IAllocMgr&) = delete;

  Errno init(InodeAllocSegment* segP);
  void updateClient(unsigned allocated);
  void updateClientDelta(int delta);
  // Asks the segment for its free inodes; its error, and -1 unknown then.
  Errno initIAllocClient();
  void dump() const {}

  InodeAllocSegment* iasP = nullptr;
  AllocMgrServer** almSlotP = nullptr;
  InodeAllocSegment* segP = nullptr;
  HiResTime time;
  int32_t free_inodes = -1;
  int32_t owned = 0;
  ThMutex mutex{mtxInodeAllocationManager};

 private:
  void listModified(AllocMgrServer* sv);
};

// What the record asks of its inode-allocation segment: the segment's
// coordinates, where the mount keeps the manager object, the segment's
// token mode, and its number of free inodes.  Interim: (0, 0), none, nl,
// and 0 free.
void inodeSegCoords(InodeAllocSegment* segP, int* sP, int* rP);
AllocMgrServer** inodeSegAlmSlot(InodeAllocSegment* segP);
int inodeSegTokenMode(InodeAllocSegment* segP);
Errno inodeSegFreeInodes(InodeAllocSegment* segP, int* nP);
