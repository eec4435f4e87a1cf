// The repair scan of a whole file system: the summary of its results by
// kind, the repair of one block of inodes that a traversal worker hands
// over, and the scan itself, which the disk and restripe commands run on
// the file system's manager.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/cache/FsOpen.h"

class Buffer;
class BrokenAddrMsg;
class StripeGroup;

// The results of a scan, counted by kind; nine 32-bit words in this order
// (the traversal's messages carry them).
struct ErrorDetails {
  uint32_t nUnavailable = 0;
  uint32_t nLost = 0;
  uint32_t nNoFailureGroups = 0;
  uint32_t nNoSpace = 0;
  uint32_t nNotBalanced = 0;
  uint32_t nOtherErrors = 0;
  uint32_t nOk = 0;
  uint32_t nFiles = 0;
  Errno worstErr = 0;

  static constexpr int WORDS = 9;
  // Counts e; true when e is fatal.
  bool update(Errno e);
  // Adds the other's counts; true when its worst result is fatal.
  bool merge(const ErrorDetails* otherP);
  void print(int fd, StripeGroup* sgP, unsigned attention) const;
  void toWords(uint32_t w[WORDS]) const;
  void fromWords(const uint32_t w[WORDS]);
};

// The count prefix of a summary line ("%5d file:  ").
void PrintFileCount(int fd, int count);

// One block of inodes of snapshot snapId's inode file (0 the active file
// system), from firstInode, inodesPerBlock of them, into bufP.
Errno RepairInodeRange(StripeGroup* sgP, int firstInode, int snapId, int inodesPerBlock,
                       Buffer* bufP, int whatToFix, ErrorDetails* detailsP, BrokenAddrMsg* msgP);

// The scan; fd is the command's connection, nodes the nodes that join the
// user-file phase.
Errno KVLRepairFS(StripeGroup* sgP, int whatToFix, int fd, const int32_t* nodes, int nNodes);
// The first step of a whole-file-system scan: the file system opened for
// the purpose (fs/cache/FsOpen.h) and its recovery finished; a failure of
// the wait is printed on fd.
Errno openForScan(StripeGroup* sgP, OpenFSForWhat purpose, int fd);
// The inode file that a scan walks for index: -1 the active file system's,
// else the snapshot's of that index (none, with *skipP set, when the index
// names no snapshot).
class LLOpenFile;
LLOpenFile* inodeFileOfIndex(StripeGroup* sgP, int index, bool* skipP);
