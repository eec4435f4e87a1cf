// The broken-address report of one traversal worker: the blocks that a
// repair had to give up (or that a search found at the sought disk
// addresses), gathered per inode and sent to the traversal's manager, which
// prints them for the command.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class fsDiskAddr;

class BrokenAddrMsg {
 public:
  static constexpr int BUF_BYTES = 1008;

  BrokenAddrMsg(int capacity, int32_t destination, const uint8_t fsId[8]);
  ~BrokenAddrMsg();
  BrokenAddrMsg(const BrokenAddrMsg&) = delete;
  BrokenAddrMsg& operator=(const BrokenAddrMsg&) = delete;

  Errno addInode(int64_t inode, int snapId);
  Errno addDA(int64_t inode, int snapId, int64_t block, const fsDiskAddr& da);
  Errno addDA(int64_t inode, int snapId, int kind, int64_t block, const fsDiskAddr& da);
  Errno sendReport();

 private:
  Errno startList(int64_t inode, int snapId, int kind);
  void putHeaderCount();

  uint8_t* bufP = nullptr;
  int capacity;
  int pos = 0;
  int nLists = 0;
  int curList = -1;        // offset of the current list's header, -1 none
  int64_t curInode = -1;
  int curSnap = -1;
  int freeBytes;
  int32_t dest;
  uint8_t fsId[8];
};
