// The name in /dev of a block device, found by its device number.
#pragma once

#include "classes/basic/Errno.h"

class MajorMinor {
 public:
  // 0 with the name in buf (abbreviated in the middle with "..." when it
  // does not fit); 2 when no block device has that number; 12 when buf is
  // too small even for an abbreviation.
  static Errno toName(char* buf, int bufLen, unsigned long long dev);
  // The same search in another directory.
  static Errno toNameIn(const char* dir, char* buf, int bufLen, unsigned long long dev);
};
