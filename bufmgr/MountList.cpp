// Prefetch shares of the mounted file systems: the copy-on-write mount list
// and the division of the pool's prefetch pages among the file systems, in
// proportion to their wishes when these exceed the share.
#include "bufmgr/MountList.h"

#include <cstdlib>
#include <cstring>

#include "bufmgr/PageAllocator.h"
#include "logger/Assert.h"
#include "tasking/Trace.h"

namespace {

// Until the file-system layer installs its operations no file system is
// found, so every share is 0 and no file system is told anything.
FileSystem* noMountedFS(DiskUID, int* found, void** useP)
{
  *found = 0;
  *useP = nullptr;
  // With *found at 0, useEntryFS returns before it reads the pointer or calls endUse, so the null
  // use handle goes no further.
  return nullptr;
}
void noEndUse(void*) {}
int noDesired(FileSystem*) { return 0; }
void noSetBuffs(FileSystem*, int) {}
int noBlockSize(FileSystem*) { return PoolPageSize; }
DiskUID noUID(FileSystem*) { return DiskUID{{0, 0}}; }

}  // namespace

PrefetchFsOps PrefetchFs = {noMountedFS, noEndUse, noDesired, noSetBuffs, noBlockSize, noUID};

// A full source grows by 10, so 10 of 10 used gives 20 slots, while 7 of 10 stays at 10. Copied
// elements keep their wantBufs and prefetchBufs, so the shares survive a mount or unmount until
// the next reassignment.
MountList::MountList(MountList* from)
  : arraySize(10), arrayInUse(0), useCount(0), obsolete(0), elementsP(nullptr)
{
  if (from != nullptr)
    arraySize = from->arraySize + (from->arrayInUse == from->arraySize ? 10 : 0);
  elementsP = static_cast<Element*>(std::malloc(sizeof(Element) * arraySize));
  ASSERT(elementsP != NULL);
  if (from != nullptr) {
    std::memcpy(elementsP, from->elementsP, sizeof(Element) * from->arrayInUse);
    arrayInUse = from->arrayInUse;
  }
}

MountList::~MountList() { std::free(elementsP); }

// Appends in place only when nobody walks the list and a slot is free; otherwise the entry goes
// into a copy and this list is marked obsolete. The caller must store the returned pointer and
// settle who frees the old list.
MountList* MountList::add(FileSystem* fsP, DiskUID uid, int allocIndex, int bufs)
{
  MountList* mlP = this;
  if (useCount != 0 || arrayInUse == arraySize) {
    mlP = new MountList(this);
    obsolete = 1;
  }
  ASSERT(mlP->arrayInUse < mlP->arraySize);
  mlP->elementsP[mlP->arrayInUse++] = Element{uid, fsP, allocIndex, bufs, bufs};
  return mlP;
}

MountList* MountList::remove(FileSystem* fsP)
{
  MountList* mlP = this;
  if (useCount != 0) {
    mlP = new MountList(this);
    obsolete = 1;
  }
  int kept = 0;
  // Compacts in place and keeps the order. kept never runs ahead of i, so no entry is overwritten
  // before it has been read.
  for (int i = 0; i < mlP->arrayInUse; i++)
    if (mlP->elementsP[i].fsP != fsP)
      mlP->elementsP[kept++] = mlP->elementsP[i];
  mlP->arrayInUse = kept;
  return mlP;
}

MountList::Element* MountList::findFs(FileSystem* fsP)
{
  for (int i = 0; i < arrayInUse; i++)
    if (elementsP[i].fsP == fsP)
      return &elementsP[i];
  return nullptr;
}

// Swaps in the changed list under the pool mutex. Removing a file system that is not listed
// changes nothing, though reassign still takes effect.
void PageAllocator::updateMountList(FileSystem* fsP, unsigned int add, unsigned int reassign)
{
  ASSERT(fsP != nullptr);
  mutex.acquire();
  MountList* oldP = mountListP;
  MountList* newP = oldP;
  if (add) {
    int bytes = PrefetchFs.blockSize(fsP), allocIndex = 0;
    AllocSizeToIndex(&bytes, &allocIndex);
    newP = oldP->add(fsP, PrefetchFs.sgUID(fsP), allocIndex, 0);
    mountCount[allocIndex]++;
  } else if (MountList::Element* e = oldP->findFs(fsP)) {
    // Read before remove, which may compact this same array and leave e pointing at another file
    // system's entry.
    int allocIndex = e->allocIndex;
    newP = oldP->remove(fsP);
    mountCount[allocIndex]--;
  }
  if (newP != oldP) {
    mountListP = newP;
    // With walkers still on the old list it must stay allocated; the last of them deletes it at
    // the end of assignPrefetchPerMount.
    if (oldP->useCount == 0 && oldP->obsolete)
      delete oldP;
  }
  TRACE_X(TRACE_PGALLOC, 4, 0x30712401, "updateMountList: fs 0x%lX add %u list 0x%lX\n",
          (unsigned long)fsP, add, (unsigned long)mountListP);
  if (reassign)
    assignPrefetchPerMount(1);
  mutex.release();
}

namespace {

// The entry's file system while it is still the one mounted under its id;
// a file system unmounted, or unmounted and mounted again as a new object
// since the list was copied, is skipped.
FileSystem* useEntryFS(const MountList::Element& e, void** useP)
{
  int found = 0;
  FileSystem* fsP = PrefetchFs.useMountedFS(e.sgUID, &found, useP);
  if (!found)
    return nullptr;
  if (fsP != e.fsP) {
    PrefetchFs.endUse(*useP);
    return nullptr;
  }
  return fsP;
}

}  // namespace

// Works in three passes: collect wishes, compute shares, hand them out. The first and last call
// the file-system layer without the pool mutex. Even with haveLock set the mutex is let go in
// between, so a caller must not rely on pool state read before the call; it holds the mutex again
// on return.
void PageAllocator::assignPrefetchPerMount(unsigned int haveLock)
{
  if (!haveLock)
    mutex.acquire();
  MountList* mlP = mountListP;
  if (mlP->arrayInUse == 0) {
    if (!haveLock)
      mutex.release();
    return;
  }
  // The raised count makes add and remove work on a copy, so the entries and arrayInUse stay put
  // while the mutex is free.
  mlP->useCount++;
  mutex.release();

  long long desiredPages = 0;
  for (int i = 0; i < mlP->arrayInUse; i++) {
    MountList::Element& e = mlP->elementsP[i];
    void* use = nullptr;
    FileSystem* fsP = useEntryFS(e, &use);
    e.wantBufs = 0;
    if (fsP != nullptr) {
      e.wantBufs = PrefetchFs.getDesiredBuffersForPrefetch(fsP);
      desiredPages += (long long)e.wantBufs * IndexToAllocSize(e.allocIndex) / PoolPageSize;
      PrefetchFs.endUse(use);
    }
  }

  mutex.acquire();
  // With 100 pages to give and wishes of 75 and 125 one-page buffers, the ratio is 0.5 and the
  // shares round down to 37 and 62. Rounding down keeps the sum within the limit.
  double ratio = desiredPages > maxPrefetchPages ? double(maxPrefetchPages) / double(desiredPages)
                                                 : 1.0;
  long long assignedPages = 0;
  for (int i = 0; i < mlP->arrayInUse; i++) {
    MountList::Element& e = mlP->elementsP[i];
    e.prefetchBufs = int(e.wantBufs * ratio);
    assignedPages += (long long)e.prefetchBufs * IndexToAllocSize(e.allocIndex) / PoolPageSize;
  }
  ASSERT(assignedPages <= desiredPages);
  ASSERT(assignedPages <= maxPrefetchPages);
  // Hands the pages lost to rounding out one buffer at a time, round robin, to entries still below
  // their wish. In the example above the one page left makes the shares 38 and 62. The loop ends
  // after a round in which nobody could take more.
  for (bool gave = true; gave;) {
    gave = false;
    for (int i = 0; i < mlP->arrayInUse; i++) {
      MountList::Element& e = mlP->elementsP[i];
      int pages = IndexToAllocSize(e.allocIndex) / PoolPageSize;
      if (maxPrefetchPages - assignedPages >= pages && e.prefetchBufs < e.wantBufs) {
        e.prefetchBufs++;
        assignedPages += pages;
        gave = true;
      }
    }
  }
  mutex.release();

  // Each file system is looked up again, since it may have been unmounted since the first pass.
  for (int i = 0; i < mlP->arrayInUse; i++) {
    void* use = nullptr;
    FileSystem* fsP = useEntryFS(mlP->elementsP[i], &use);
    if (fsP != nullptr) {
      PrefetchFs.setBuffsForPrefetch(fsP, mlP->elementsP[i].prefetchBufs);
      PrefetchFs.endUse(use);
    }
  }

  mutex.acquire();
  // The last walker frees a list that was replaced during the walk; the current list is not
  // obsolete and stays.
  if (--mlP->useCount == 0 && mlP->obsolete) {
    ASSERT(mountListP != nullptr && mountListP != mlP);
    delete mlP;
  }
  if (!haveLock)
    mutex.release();
}
