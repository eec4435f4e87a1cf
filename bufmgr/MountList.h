// The mounted file systems of the page pool with their prefetch shares: a
// copy-on-write list, so that a reassignment can walk it without the pool
// mutex while mounts and unmounts go to a newer copy.
#pragma once

#include <cstdint>

#include "classes/basic/DiskUID.h"

class FileSystem;

class MountList {
 public:
  struct Element {
    DiskUID sgUID;
    FileSystem* fsP;
    int32_t allocIndex;
    int32_t wantBufs;
    int32_t prefetchBufs;
  };

  int32_t arraySize;
  int32_t arrayInUse;
  int32_t useCount;     // walkers without the pool mutex
  int32_t obsolete;     // 1 once a newer copy replaced this list
  Element* elementsP;

  // An empty list of 10 slots, or a copy of from (10 more when it is full).
  explicit MountList(MountList* from);
  ~MountList();

  // Both return the list now current (this one or a new copy).
  MountList* add(FileSystem* fsP, DiskUID uid, int allocIndex, int bufs);
  MountList* remove(FileSystem* fsP);
  Element* findFs(FileSystem* fsP);
};

// What the pool needs of the file-system layer, installed by that layer at
// its start.  Until it is, no file system is found and every share is 0.
struct PrefetchFsOps {
  // The mounted file system of the file system with that unique id, held
  // until endUse; *found is 0 when there is no such file system.
  FileSystem* (*useMountedFS)(DiskUID uid, int* found, void** useP);
  void (*endUse)(void* use);
  int (*getDesiredBuffersForPrefetch)(FileSystem* fsP);
  void (*setBuffsForPrefetch)(FileSystem* fsP, int bufs);
  // Block size and unique id of the file system's stripe group.
  int (*blockSize)(FileSystem* fsP);
  DiskUID (*sgUID)(FileSystem* fsP);
};
extern PrefetchFsOps PrefetchFs;
