// The format of a new file system: the allocation-map layout, the reserved
// metadata files and one recovery log per log slot, written with a
// format-time allocator, then both allocation maps; and the invalidation of
// every disk of a file system, after a failed creation and on deletion.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

#include "fs/alloc/SGAllocMap.h"

class Buffer;
class FileSystem;
class LLAllocMap;
class LLOpenFile;
class StripeGroup;
class StripeGroupDesc;

// Leaves the new file system open without a log; the caller closes it and
// writes the descriptor.  sock is the create command's call-back socket.
Errno KVLFormat(StripeGroup* sg, int sock);
// Inodes 0 to 5 + nLogs, in that order.
Errno CreateReservedFiles(StripeGroup* sg, StripeGroupDesc* desc, int nInodeFileBlocks,
                          LLAllocMap* allocator, int nLogs, int sock);
// Formats and writes both allocation maps of the open file system.
Errno KVLBuildAllocMaps(FileSystem* fs, StripeGroup* sg, LLAllocMap* allocator, int sock);
// Overwrites the descriptor sectors of every disk; 12 without the buffer,
// else the first disk error (0 with ignoreErrors).
Errno KVLInvalidate(StripeGroup* sg, int sock, unsigned ignoreErrors);

// The advice printed when the metadata cannot be placed.
void eprtInodeFileFail(int sock, Errno e);
void eprtAllocMapFail(int sock, Errno e);
void eprtSpecialFileFail(int inodeNumber, int sock, Errno e);
void eprtLogFileFail(int sock, Errno e);

// The number of log slots for F metadata failure groups, M default metadata
// replicas and nNodes nodes.
int formatLogSlots(int metadataFailureGroups, int metadataReplicas, int nNodes);
// The extended-attribute file's block size in subblocks.
int xattrFileBlockSubblocks(int subblockSize);
// One invalidation sector of len bytes: the letter i, and from 128 bytes on
// the invalidation text with the time (ctime form) and a zero byte first.
void fillInvalidationSector(char* p, int len, int64_t when);
// A full block of free inodes: status 0, size 0, generation 1, every disk
// address invalid, the no-checksum mark.
void fillFreeInodeTemplate(uint8_t* p, const StripeGroupDesc* desc);

// The open file system's block map; while the open makes none, a map bound
// here to the map file (inode 1), without a log.
class BlockMapUse {
 public:
  BlockMapUse(FileSystem* fs, StripeGroup* sg);
  ~BlockMapUse();
  BlockMapUse(const BlockMapUse&) = delete;
  BlockMapUse& operator=(const BlockMapUse&) = delete;

  Errno err = E_OK;
  SGAllocMap* map = nullptr;
  bool bound() const { return map == &own; }

 private:
  SGAllocMap own;
  LLOpenFile* fileP = nullptr;
};
