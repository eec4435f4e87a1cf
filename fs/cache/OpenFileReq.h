// The type-specific block of the kernel's inode fetch (a hash fetch of the
// file's inode lock): the file asked for and the directory whose inode
// prefetch the fetch completes.  The kernel fills it, the daemon reads it.
#pragma once

#include <cstddef>
#include <cstdint>

// How a lookup reached a file: the directory, the block the name was found
// in and the directory's inode prefetch instance; an inode fetch carries it.
struct LookupDetails {
  int32_t parentInode = -1;
  int32_t parentGen = -1;
  int32_t parentSnapId = 0;
  int32_t dirBlock = -1;
  int16_t prefetchIndex = -1;
};

struct OpenFileReq {
  int32_t inodeNum;
  uint32_t gen;             // disk byte order
  int32_t snapId;
  int32_t dirInode;         // -1: not a directory's inode prefetch
  uint32_t dirGen;
  int32_t dirSnapId;
  int32_t prefetchWord;     // the directory block, -1
  uint16_t prefetchIndex;   // 0xFFFF
  uint8_t unused[2];
};
static_assert(sizeof(OpenFileReq) == 32, "the kernel's request is 32 bytes");
// The kernel sends the file's identity followed by its lookup details.
static_assert(sizeof(LookupDetails) == 20 && offsetof(OpenFileReq, dirInode) == 12 &&
                  offsetof(OpenFileReq, prefetchWord) == 12 + offsetof(LookupDetails, dirBlock) &&
                  offsetof(OpenFileReq, prefetchIndex) == 12 + offsetof(LookupDetails, prefetchIndex),
              "the details follow the file's identity");
