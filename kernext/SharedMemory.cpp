// Shared memory for the daemon: regions allocated by the module on the
// daemon's behalf through the portability layer and mapped into the calling
// process; up to 8 are recorded so that a later process can attach the shared
// segment without knowing where it lies and everything can be freed at once.
#include "kernext/SharedMemory.h"

#include "kernext/KTrace.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "kernext/ModuleLocks.h"

// Each call here checks the caller, copies a mapping descriptor in, lets the portability layer act
// on it and copies the updated descriptor back out. The table ties the calls together: a recorded
// allocation fills an entry, attach and detach check against it, and a free clears it. Entry 0 is
// kept for the shared segment and the other regions use the entries from 1 up. Allocation and free
// hold SharedMemoryLock from their look at the table until their change to it is complete.
cxiMemoryMapping_t kxMapping[MAX_MEMORY_MAPPINGS];
// One past the highest entry in use, not the number of regions. With entries 0 and 3 filled it is
// 4; freeing entry 3 makes it 3 even if 1 and 2 are empty, so a walk below it must expect free
// entries.
int kxMappingCount = 0;

namespace {

enum ShmCall { SHM_ALLOC = 83, SHM_FREE = 84, SHM_FREE_ALL = 85, SHM_ATTACH = 106,
               SHM_DETACH = 107 };

// The step tells apart exits that share an error code; rc passes through unchanged, so every exit
// can return through here.
int done(int call, int rc, int step)
{
  KTRACE(TRACE_SHARED, 0, TRC_SHARED_MEMORY, 3, call, rc, step);
  return rc;
}

// Returns -1 when no entry fits. The shared segment never falls back to another entry, and other
// regions never get entry 0. The answer holds only while the caller keeps SharedMemoryLock.
int firstFreeEntry(bool isSharedSegment)
{
  if (isSharedSegment)
    return IsMemoryMappingFree(&kxMapping[0]) ? 0 : -1;
  for (int i = 1; i < MAX_MEMORY_MAPPINGS; i++)
    if (IsMemoryMappingFree(&kxMapping[i]))
      return i;
  return -1;
}

// A named entry that attach and detach may use: 0 when it may, else 2.
int checkNamedEntry(const cxiMemoryMapping_t& d, bool isSharedSegment)
{
  // Index -1 marks a region that was never recorded, so there is no entry to compare with.
  if (d.index == -1)
    return 0;
  // The range tests come first because the index is the caller's and is used as a subscript right
  // after.
  if (d.index < 0 || d.index >= MAX_MEMORY_MAPPINGS ||
      IsMemoryMappingFree(&kxMapping[d.index]) || (d.index == 0 && !isSharedSegment))
    return E_NOENT;
  return 0;
}

}  // namespace

// Only marks the entries free and releases no memory: a region still recorded would be lost to
// kxFreeAllMappings.
void kxInitMappingTable()
{
  for (cxiMemoryMapping_t& m : kxMapping)
    InitMemoryMapping(&m);
  kxMappingCount = 0;
}

// A caller that breaks the table's conditions is refused with EINVAL and the
// table is left as it was (a kernel would assert on the daemon's mistake).
int kxAllocSharedMemory(long descP, long isSharedSegment, long record)
{
  if (!kxIsDaemonOrRoot())
    return done(SHM_ALLOC, E_PERM, 0);
  cxiMemoryMapping_t d;
  int rc = cxiCopyIn(reinterpret_cast<void*>(descP), &d, sizeof d);
  if (rc)
    return done(SHM_ALLOC, rc, 1);
  if (!record)
    d.index = -1;
  bool locked = record != 0;
  if (locked) {
    // Held across the allocation, so that two callers cannot choose the same free entry.
    cxiBlockingMutexAcquire(&SharedMemoryLock);
    int k = firstFreeEntry(isSharedSegment != 0);
    if (k < 0) {
      cxiBlockingMutexRelease(&SharedMemoryLock);
      return done(SHM_ALLOC, E_INVAL, 2);
    }
    d.index = int16_t(k);
  }
  rc = cxiAllocSharedMemory(&d, isSharedSegment != 0);
  int step = 3;
  if (rc == 0) {
    rc = cxiCopyOut(&d, reinterpret_cast<void*>(descP), sizeof d);
    step = 4;
    if (rc) {
      // The caller never received the descriptor and could not free the region later. The table is
      // still untouched, so the chosen entry stays free.
      cxiFreeSharedMemory(&d, isSharedSegment != 0);
    } else if (locked) {
      kxMapping[d.index] = d;
      if (kxMappingCount < d.index + 1)
        kxMappingCount = d.index + 1;
      step = 5;
    }
  }
  if (locked)
    cxiBlockingMutexRelease(&SharedMemoryLock);
  return done(SHM_ALLOC, rc, step);
}

int kxFreeSharedMemory(long descP, long isSharedSegment)
{
  if (!kxIsDaemonOrRoot())
    return done(SHM_FREE, E_PERM, 0);
  cxiMemoryMapping_t d;
  int rc = cxiCopyIn(reinterpret_cast<void*>(descP), &d, sizeof d);
  if (rc)
    return done(SHM_FREE, rc, 1);
  if (d.size == 0)
    return done(SHM_FREE, E_NOENT, 2);
  int k = d.index;
  bool locked = k != -1;
  if (locked) {
    if (k < 0 || k >= MAX_MEMORY_MAPPINGS || (k == 0 && !isSharedSegment))
      return done(SHM_FREE, E_INVAL, 3);
    cxiBlockingMutexAcquire(&SharedMemoryLock);
    if (IsMemoryMappingFree(&kxMapping[k])) {
      cxiBlockingMutexRelease(&SharedMemoryLock);
      return done(SHM_FREE, 114, 3);
    }
  }
  rc = cxiFreeSharedMemory(&d, isSharedSegment != 0);
  if (rc == 0) {
    if (locked) {
      // The table is updated before the copy out: the region is gone even if that copy fails.
      kxMapping[k] = d;
      if (k + 1 == kxMappingCount)
        kxMappingCount = k;
    }
    rc = cxiCopyOut(&d, reinterpret_cast<void*>(descP), sizeof d);
  }
  if (locked)
    cxiBlockingMutexRelease(&SharedMemoryLock);
  return done(SHM_FREE, rc, 4);
}

void kxFreeAllMappings()
{
  cxiBlockingMutexAcquire(&SharedMemoryLock);
  // Runs downward so that the count stays right at each step and the shared segment, entry 0, goes
  // last.
  for (int i = kxMappingCount - 1; i >= 0; i--) {
    if (!IsMemoryMappingFree(&kxMapping[i]))
      cxiFreeSharedMemory(&kxMapping[i], i == 0);
    InitMemoryMapping(&kxMapping[i]);
    kxMappingCount--;
  }
  cxiBlockingMutexRelease(&SharedMemoryLock);
}

int kxFreeAllSharedMemory()
{
  if (!kxIsDaemonOrRoot())
    return done(SHM_FREE_ALL, E_PERM, 0);
  kxFreeAllMappings();
  // The pool pieces are not in the mapping table: they go too.
  cxiFreeAllSharedMemory();
  return done(SHM_FREE_ALL, 0, 1);
}

int kxAttachSharedMemory(long descP, long isSharedSegment)
{
  if (!kxIsDaemonOrRoot())
    return done(SHM_ATTACH, E_PERM, 0);
  cxiMemoryMapping_t d;
  int rc = cxiCopyIn(reinterpret_cast<void*>(descP), &d, sizeof d);
  if (rc)
    return done(SHM_ATTACH, rc, 1);
  // Size 0 asks for the recorded shared segment by a process that does not know where it lies;
  // other regions must be described by the caller.
  if (d.size == 0) {
    if (!isSharedSegment || IsMemoryMappingFree(&kxMapping[0]))
      return done(SHM_ATTACH, E_NOENT, 2);
    d = kxMapping[0];
  }
  rc = checkNamedEntry(d, isSharedSegment != 0);
  if (rc)
    return done(SHM_ATTACH, rc, 3);
  rc = cxiAttachSharedMemory(&d, isSharedSegment != 0);
  if (rc)
    return done(SHM_ATTACH, rc, 4);
  rc = cxiCopyOut(&d, reinterpret_cast<void*>(descP), sizeof d);
  // Undoes the attach, since the caller was not told of it; the copy's error is still returned.
  if (rc)
    cxiDetachSharedMemory(&d, isSharedSegment != 0);
  return done(SHM_ATTACH, rc, 5);
}

int kxDetachSharedMemory(long descP, long isSharedSegment)
{
  if (!kxIsDaemonOrRoot())
    return done(SHM_DETACH, E_PERM, 0);
  cxiMemoryMapping_t d;
  int rc = cxiCopyIn(reinterpret_cast<void*>(descP), &d, sizeof d);
  if (rc)
    return done(SHM_DETACH, rc, 1);
  if (d.size == 0)
    return done(SHM_DETACH, E_NOENT, 2);
  rc = checkNamedEntry(d, isSharedSegment != 0);
  if (rc)
    return done(SHM_DETACH, rc, 3);
  rc = cxiDetachSharedMemory(&d, isSharedSegment != 0);
  // A failed detach leaves the caller's descriptor as it was.
  if (rc == 0)
    rc = cxiCopyOut(&d, reinterpret_cast<void*>(descP), sizeof d);
  return done(SHM_DETACH, rc, 4);
}

int kxXmemXfer(long buffer, long length, long offset, long xmemP, long toUser)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  // The transfer bypasses the mapping table: the handle read from the caller selects the memory.
  uint32_t handle;
  int rc = cxiCopyIn(reinterpret_cast<void*>(xmemP), &handle, sizeof handle);
  if (rc)
    return rc;
  return cxiXmemXfer(reinterpret_cast<void*>(buffer), int(length), int(offset), handle,
                     int(toUser));
}
