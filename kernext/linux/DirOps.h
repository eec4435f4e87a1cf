// The module's directory listing (slot 32) and symbolic-link read (slot 33)
// over the daemon's cached directory and link blocks, and the readers they
// use: one directory block, the snapshot-link directory and the fill
// routine that writes fixed records into a caller's buffer.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class Direct;
class KernelOperation;
class StripeGroup;
struct FileUID;
struct cxiUio_t;
struct zeltNode_t;
struct zeltVfsData_t;

// The layer's fill routine: the entry's name (at most 255 bytes), the
// cookie that resumes the listing after it, its OS inode number and its
// file type as a directory entry's type (the mode's type nibble; 0 when the
// entry does not record it); negative refuses the entry (no room).
typedef int (*zeltFillDir_t)(void* arg, const char* name, int len, int64_t cookie, uint32_t ino,
                             unsigned type);

// Cookie 0 starts a listing; the end cookie ends it.
constexpr int64_t READDIR_START = 0, READDIR_END = 0x7FFFFFFF;
// Lock flags of a listing and of a link's read.
constexpr int LF_READDIR = 0x1000000;
// A directory walk that ends off an aligned position.
constexpr Errno E_DIR_WALK = Errno(102);

int zeltReaddir(zeltVfsData_t* vfs, zeltNode_t* dirNode, void* arg, zeltFillDir_t fill,
                int64_t* cookieP, int ctx);
int zeltReadlink(zeltVfsData_t* vfs, zeltNode_t* node, cxiUio_t* uio);

// myFillDir's buffer record, and the record it writes per entry: 32-bit 1,
// 16-bit length, 16-bit type (mode >> 12), 32-bit inode number, 32-bit
// generation word, the name and a zero, rounded up to 4 bytes.
struct FillDirBuffer {
  char* addr;
  int64_t size;
  int64_t used;
  int32_t entries;
};
constexpr int FILLDIR_HEADER = 16;
int myFillDir(FillDirBuffer* buf, const char* name, int len, int64_t cookie, uint32_t ino,
              unsigned mode, uint32_t gen);

// The snapshot-link directory's entries from start (-1 ".", 0 and 1 "..",
// 2 + i snapshot item i); 0 when all were delivered, -1 when one was
// refused, with *cookieP at it.
int readSnapLinkEntries(StripeGroup* sg, const FileUID& dir, const FileUID& parent, int minSnapId,
                        int64_t start, void* arg, zeltFillDir_t fill, int64_t* cookieP);
