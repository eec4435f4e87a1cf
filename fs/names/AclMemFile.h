// An ACL data file in memory for tests: its blocks, its lock and the
// writes made, given to the ACL data file in place of the block cache's
// (AclMemFile_test.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "classes/basic/Errno.h"

struct AclMemFile {
  int32_t dataBytes = 4096;
  std::vector<std::vector<uint8_t>> blocks;   // block 0 formatted by reset()
  int writes = 0;
  int lockedMode = 0;                         // the mode held, 0 none
  Errno writeError = 0;
  int gcRequests = 0;
  int keptOpen = 0;                           // aclKeepFileOpen calls
  // An empty file: block 0 with its header and one free run.
  void reset(int32_t d = 4096);
};
extern AclMemFile aclMemFile;
