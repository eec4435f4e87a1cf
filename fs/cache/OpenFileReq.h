// The type-specific block of the kernel's inode fetch (a hash fetch of the
// file's inode lock): the file asked for and the directory whose inode
// prefetch the fetch completes.  The kernel fills it, the daemon reads it.
#pragma once

#include <cstdint>

struct OpenFileReq {
  int32_t inodeNum;
  uint32_t gen;             // disk byte order
  int32_t snapId;
  int32_t dirInode;         // -1: not a directory's inode prefetch
  uint32_t dirGen;
  int32_t dirSnapId;
  int32_t prefetchWord;     // -1
  uint16_t prefetchIndex;   // 0xFFFF
  uint8_t unused[2];
};
static_assert(sizeof(OpenFileReq) == 32, "the kernel's request is 32 bytes");
