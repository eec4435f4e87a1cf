// What the low-level tests answer for the layers above the metadata files:
// the file-system manager's node, the per-mount object's reserved files and
// its block allocation map.  The tests set the fields; LLTestFs_test.cpp
// gives them to the code under test in place of the stand-ins.
#pragma once

#include <cstdint>

class LLOpenFile;
class BaseAllocMap;

struct LLTestFs {
  int32_t mgrNode = -1;
  LLOpenFile* reserved[3] = {};   // by reserved inode number 0-2
  BaseAllocMap* blockMapP = nullptr;
};
extern LLTestFs llTestFs;
