// The daemon's request to flush the mapped pages of a byte range of one
// file on its node (control-device code 68), as the daemon fills it and
// the module copies it in.
#pragma once

#include <cstdint>

#include "classes/basic/GenNum.h"

struct MmapFlushRequest {
  uint64_t fsUid;      // the file system's unique id
  uint32_t inode;
  GenNum generation;
  uint32_t snapId;
  void* nodeP;         // the node the daemon recorded for the file's mmap open, or null
  int64_t first;
  int64_t last;        // -1: to the end of the file
  uint32_t option;     // how the range is flushed (MmflushOption)
};

// The option of a token revoke's flush: write back, then drop the pages.
constexpr uint32_t MMFLUSH_REVOKE = 3;
// As MMFLUSH_REVOKE, refused with 41 while a page-in of the node runs.
constexpr uint32_t MMFLUSH_REVOKE_UNLESS_PAGING = 4;
