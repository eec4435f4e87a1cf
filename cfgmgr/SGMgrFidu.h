// The search lists of a file-identification run, kept in the file-system
// manager state: for each disk of the file system, the sector ranges sought
// (a list with the newest range first; ranges may overlap).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

struct FiduRange {
  int32_t first, last;   // inclusive sectors
  FiduRange* next;
};

class RangeTree {
 public:
  RangeTree() = default;
  ~RangeTree();
  RangeTree(const RangeTree&) = delete;
  RangeTree& operator=(const RangeTree&) = delete;

  Errno addRange(int first, int last);
  // 17 when some range holds x, or meets [first, last]; else 0.
  Errno findInRange(int x) const;
  Errno findInRange(int first, int last) const;
  FiduRange* headP = nullptr;
  int32_t nRanges = 0;
};

struct FIDUDiskAddr {
  int32_t disk;          // -1 once destroyed
  RangeTree* treeP;      // owned
  void dumpFIDUDiskAddrList() const;
};

// The lists' array: slot d - 1 for disk d.
struct FIDUDiskAddrList {
  FIDUDiskAddr** slotsP;
  int32_t nSlots;
};
