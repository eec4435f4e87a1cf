// Values of the shared segment that are moved in and out under the
// atomic-variable lock (AVP): an inode time, and a signed 64-bit quantity
// such as a file size or the last data block.
#pragma once

#include "classes/basic/HiResTime.h"

// An inode time in the host's byte order, kept with a cached file.
struct AtomInodeTimeValue {
  unsigned int seconds;
  unsigned int nanoseconds;

  // Read under the lock when it exists (counting one access).
  operator HiResTime() const;
};

struct AtomInt64 {
  long long val;

  // Stores v; the caller holds the lock whenever one exists.
  void setval(long long v);
};
