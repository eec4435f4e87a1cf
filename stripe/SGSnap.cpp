// The snapshot items of a file system's descriptor: adding, removing and
// changing items, the lookups by id, name and position, the older and newer
// neighbours of a snapshot, each snapshot's inode file opened on demand, and
// the names of the latest-snapshot link and the snapshot-link directory.
#include <cstring>
#include <ctime>

#include "cfgmgr/Quiesce.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Bitmap.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/WaitReasons.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/ll/LLOpenFile.h"
#include "logger/Assert.h"
#include "stripe/SGDescReplica.h"
#include "stripe/SGSnapLookup.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"
#include "tasking/Trace.h"
#include "tasking/linux/KernelCalls.h"

namespace {

constexpr unsigned HookSnap = 0x36110001;
constexpr long InvalidateSnapDir = 0x200000;
constexpr long InvalidateSnaplink = 0x400000;
// Includes the bit of InvalidateSnaplink, so it can replace that value rather than be added to it.
constexpr long InvalidateSnaplinkName = 0xC00000;
constexpr long InvalidateSnaplinkDirs = 0x1000000;
constexpr long InvalidateSnaplinkAllDirs = 0x2000000;
constexpr int SnaplinkNameChanged = 1;
constexpr int SnaplinkAllDirsChanged = 2;
// Neither of the bits that invalidateSnaplinkDir tests, so a removal gives the plain
// InvalidateSnaplink.
constexpr int SnaplinkItemRemoved = 4;

int32_t nowSeconds() { return (int32_t)std::time(nullptr); }

// A snapshot being emptied still counts as a neighbour; neighbour tells its caller about that
// state through deletingP.
bool isExisting(const SGSnapData& s)
{
  return snapUsable(s) || s.snapStatus == SnapBeingEmptied;
}

// Wipes the name pointer without freeing it: in delSnapItem the name has by then been freed or
// moved to the slot before. The ids become -1, since zeroes could pass for real values.
void clearSlot(SGSnapData* s)
{
  std::memset(static_cast<void*>(s), 0, sizeof(*s));
  s->snapStatus = SnapNotInUse;
  s->snapId = -1;
  s->snapMountId = -1;
  s->snapInodeDA = RepDiskAddr();
  s->snapXAttrFileInode = s->snapUserQFInode = s->snapGroupQFInode = -1;
}

// The first older (step -1) or newer (step 1) existing item from index i on.
int neighbour(const StripeGroupDesc& d, int i, int step, unsigned int* deletingP)
{
  for (; i >= 0 && i < d.nSGSnapItems; i += step) {
    const SGSnapData& s = d.snapDataP[i];
    if (isExisting(s)) {
      if (deletingP != nullptr)
        *deletingP = s.snapStatus == SnapBeingEmptied;
      return s.snapId;
    }
  }
  return -1;
}

// The id of a new item: the next one above the highest valid id whose
// local id is neither 0 nor an item's.  The items' mount ids are cleared in
// freeMountIds on the way; 17 when an item has the name.
Errno chooseSnapId(const StripeGroupDesc& d, const char* name, Bitmap& freeMountIds, int* idP)
{
  int id = d.maxSGSnapId;
  Bit old;
  for (bool again = true; again;) {
    again = false;
    if (++id % LOCAL_SNAP_ID_MODULUS == 0)
      id++;
    for (int i = 0; i < d.nSGSnapItems && !again; i++) {
      const SGSnapData& s = d.snapDataP[i];
      // The bitmap has bits 0 to maxSGSnapItems, so a mount id outside that range must not reach
      // it.
      if (s.snapMountId > 0 && s.snapMountId <= d.maxSGSnapItems)
        freeMountIds.setToZero(s.snapMountId, &old);
      if (strcmpn(s.snapDirNameP, name) == 0)
        return E_EXIST;
      again = s.snapId % LOCAL_SNAP_ID_MODULUS == id % LOCAL_SNAP_ID_MODULUS;
    }
  }
  *idP = id;
  return E_OK;
}

}  // namespace

// Takes no lock: the caller holds sgMutex. The pointer is good until the mutex is let go, since
// delSnapItem shifts the items and setMaxSnapItems replaces the array.
SGSnapData* StripeGroup::findSnapItem(int snapId) const
{
  for (int i = 0; i < sgDesc.nSGSnapItems; i++)
    if (sgDesc.snapDataP[i].snapId == snapId)
      return &sgDesc.snapDataP[i];
  return nullptr;
}

// SnapInvalid also stands for an id that has no item.
SGSnapStatus StripeGroup::getSnapStatus(int snapId)
{
  sgMutex.acquire();
  SGSnapData* s = findSnapItem(snapId);
  SGSnapStatus status = s != nullptr ? s->snapStatus : SnapInvalid;
  sgMutex.release();
  return status;
}

// Appends an item in state SnapBeingAdded and writes the descriptor. The id is above maxSGSnapId,
// which setSnapItem raises when the snapshot becomes valid; until then the item itself keeps its
// id from being chosen again. *snapIdP stays -1 if no item was added.
Errno StripeGroup::addSnapItem(const char* name, int* snapIdP)
{
  *snapIdP = -1;
  int max = sgDesc.maxSGSnapItems;
  Bitmap freeMountIds(max + 1, OneBit);
  if (!freeMountIds.isValid())
    return E_NOMEM;
  Bit old;
  // Mount ids start at 1, so bit 0 must never be found free.
  freeMountIds.setToZero(0, &old);
  sgMutex.acquire();
  int id = -1;
  Errno rc = sgDesc.nSGSnapItems >= sgDesc.maxSGSnapItems
                 ? Errno(E_RANGE)
                 : chooseSnapId(sgDesc, name, freeMountIds, &id);
  char* nameCopy = nullptr;
  if (rc == E_OK) {
    int localId = id % LOCAL_SNAP_ID_MODULUS;
    ASSERT(localId >= 1 && localId <= LOCAL_SNAP_ID_MODULUS - 1);
    // With fewer items than the maximum, at least one of the mount ids 1 to max is free.
    ASSERT(freeMountIds.countOnes() >= 1 && freeMountIds.countOnes() <= max);
    // Copied before the slot is touched, so that running out of memory leaves the table as it was.
    if ((nameCopy = StripeGroupDesc::allocSnapName(name, 0)) == nullptr)
      rc = E_NOMEM;
  }
  if (rc == E_OK) {
    SGSnapData& s = sgDesc.snapDataP[sgDesc.nSGSnapItems];
    s.snapId = id;
    s.snapStatus = SnapBeingAdded;
    s.snapInodeDA = RepDiskAddr();
    s.snapInode0FileOpen = 0;
    s.snapInode0FileP = nullptr;
    putBE64(s.snapTime, (uint64_t)nowSeconds());
    s.snapXAttrFileInode = s.snapUserQFInode = s.snapGroupQFInode = -1;
    s.snapExec = 0;
    s.snapDirNameP = nameCopy;
    // The search starts after the mount id last given out or freed, which puts off the reuse of a
    // recent one. With max 8 and mount id 8 just used, nextMountId is 9, out of range, and the
    // search starts from 0.
    int from = nextMountId >= 1 && nextMountId <= max ? nextMountId : 0;
    int mountId = freeMountIds.findNextOneBit(from);
    ASSERT(mountId >= 1 && mountId <= max);
    s.snapMountId = mountId;
    nextMountId = mountId + 1;
    *snapIdP = id;
    // Counted after the slot is filled; the next free slot is the one at index nSGSnapItems.
    sgDesc.nSGSnapItems++;
    sgDesc.snaplinkEnabled = 1;
    sgDesc.snaplinkMTime = nowSeconds();
    invalidateSnaplinkDir(SnaplinkNameChanged);
    sgDesc.snapDataVersion++;
    rc = sgWriteSGDescAndBcast(this, 0);
  }
  TRACE_X(TRACE_FS, 2, HookSnap, "addSnapItem: name %s items %d id %d localId %d err %d\n",
          name != nullptr ? name : "", sgDesc.nSGSnapItems, id, id % LOCAL_SNAP_ID_MODULUS, rc);
  sgMutex.release();
  return rc;
}

// Removes the item and closes the gap, which keeps the order by age that the neighbour lookups
// rely on. Pointers to later items then refer to other snapshots.
Errno StripeGroup::delSnapItem(int snapId)
{
  sgMutex.acquire();
  SGSnapData* s = findSnapItem(snapId);
  if (s == nullptr) {
    sgMutex.release();
    return E_NOENT;
  }
  nextMountId = s->snapMountId + 1;
  StripeGroupDesc::freeSnapName(s->snapDirNameP);
  // The inode file must be gone first; deleteSnapshotFile leaves both fields in this state.
  ASSERT(s->snapInode0FileP == nullptr && s->snapInode0FileOpen == 0);
  // Of 5 items with index 1 deleted, last - s is 3: items 2 to 4 move down by one and slot 4 is
  // cleared. For the last item nothing is moved.
  SGSnapData* last = &sgDesc.snapDataP[sgDesc.nSGSnapItems - 1];
  std::memmove(static_cast<void*>(s), s + 1, size_t(last - s) * sizeof(SGSnapData));
  clearSlot(last);
  sgDesc.nSGSnapItems--;
  sgDesc.snaplinkMTime = nowSeconds();
  invalidateSnaplinkDir(SnaplinkItemRemoved);
  sgDesc.snapDataVersion++;
  Errno rc = sgWriteSGDescAndBcast(this, 0);
  sgMutex.release();
  return rc;
}

// Changes just what the arguments ask for: a null name, status SnapInvalid, an address that is not
// OK and valSnapId -1 each leave their part alone. All changes go out in one descriptor write, so
// a status change here and the one of valSnapId appear together.
Errno StripeGroup::setSnapItem(int snapId, SGSnapStatus status, const RepDiskAddr& da,
                               const char* name, int valSnapId)
{
  TRACE_X(TRACE_FS, 2, HookSnap,
          "setSnapItem snapId %d status %s inodeDA %s name %s valSnapId %d\n", snapId,
          snapStatusName(status), llAddrClassName(da), name != nullptr ? name : "(null)",
          valSnapId);
  sgMutex.acquire();
  SGSnapData* s = findSnapItem(snapId);
  if (s == nullptr) {
    sgMutex.release();
    return E_NOENT;
  }
  Errno rc = E_OK;
  bool changed = false;
  if (name != nullptr && strcmpn(name, s->snapDirNameP) != 0) {
    // The new copy is made before the old name is freed, so a failure leaves the item with its
    // name.
    char* copy = StripeGroupDesc::allocSnapName(name, 0);
    if (copy == nullptr) {
      sgMutex.release();
      return E_NOMEM;
    }
    StripeGroupDesc::freeSnapName(s->snapDirNameP);
    s->snapDirNameP = copy;
    changed = true;
  }
  if (status != SnapInvalid && status != s->snapStatus) {
    // The one transition that stamps the snapshot: its time, its restore identity and the special
    // inodes are taken from the active file system at the moment it becomes valid.
    if (s->snapStatus == SnapBeingAdded && status == SnapValid) {
      // With this flag the descriptor's own identity and time are inherited; otherwise the
      // snapshot gets its own id, this file system's uid and the current time.
      if (sgDesc.resIdFlags & StripeGroupDesc::ResIdClean) {
        std::memcpy(s->resIdSnapId, sgDesc.resIdSnapId, sizeof(s->resIdSnapId));
        s->resIdStripeId = sgDesc.resIdStripeId;
        std::memcpy(s->snapTime, sgDesc.resIdTime, sizeof(s->snapTime));
      } else {
        putBE64(s->resIdSnapId, (uint64_t)(int64_t)snapId);
        s->resIdStripeId = uid;
        putBE64(s->snapTime, (uint64_t)nowSeconds());
      }
      s->snapXAttrFileInode = sgDesc.xAttrFileInode;
      s->snapUserQFInode = sgDesc.userQFInode;
      s->snapGroupQFInode = sgDesc.groupQFInode;
      // Raised here and not lowered on deletion, so the id of a snapshot that was once valid is
      // not given out again by chooseSnapId.
      if (snapId > sgDesc.maxSGSnapId)
        sgDesc.maxSGSnapId = snapId;
      latestSnapId = snapId;
      latestSnapMountId = s->snapMountId;
    } else if (latestSnapId == snapId && status != SnapValid && status != SnapRestoring) {
      latestSnapId = latestSnapMountId = -1;
    }
    s->snapStatus = status;
    changed = true;
  }
  if (da.isOK() && !(da == s->snapInodeDA)) {
    s->snapInodeDA = da;
    changed = true;
  }
  if (valSnapId != -1) {
    SGSnapData* v = findSnapItem(valSnapId);
    // The second snapshot must exist; unlike snapId, a missing one is not reported but asserted.
    ASSERT(v != nullptr);
    TRACE_X(TRACE_FS, 2, HookSnap,
            "setSnapItem: valSnapId %d (%d) status %s dir %s being set to VALID\n", valSnapId,
            v->snapMountId, snapStatusName(v->snapStatus), v->snapDirNameP ? v->snapDirNameP : "");
    v->snapStatus = SnapValid;
    changed = true;
  }
  // A call that changes nothing costs no descriptor write and no new version.
  if (changed) {
    sgDesc.snapDataVersion++;
    rc = sgWriteSGDescAndBcast(this, 0);
  }
  TRACE_X(TRACE_FS, 2, HookSnap, "setSnapItem: Id %d (%d) status %s dir %s da %d:%ld, err %d\n",
          snapId, s->snapMountId, snapStatusName(s->snapStatus),
          s->snapDirNameP ? s->snapDirNameP : "",
          s->snapInodeDA.nValidDiskAddrs > 0 ? s->snapInodeDA.extract(0).getDiskNum() : -1,
          s->snapInodeDA.nValidDiskAddrs > 0 ? (long)s->snapInodeDA.extract(0).getSector() : 0L,
          rc);
  sgMutex.release();
  return rc;
}

Errno StripeGroup::getSnapItemViaName(const char* name, int* snapIdP, SGSnapStatus* statusP,
                                      RepDiskAddr* daP)
{
  sgMutex.acquire();
  Errno rc = E_NOENT;
  for (int i = 0; i < sgDesc.nSGSnapItems; i++) {
    const SGSnapData& s = sgDesc.snapDataP[i];
    // Items without a name are passed over. On E_NOENT the output arguments are left unset.
    if (s.snapDirNameP != nullptr && std::strcmp(s.snapDirNameP, name) == 0) {
      *snapIdP = s.snapId;
      *statusP = s.snapStatus;
      *daP = s.snapInodeDA;
      rc = E_OK;
      break;
    }
  }
  sgMutex.release();
  return rc;
}

// Positions shift when an item is deleted, so an index is no lasting handle. *nameP is the
// descriptor's own string, not a copy; renaming or deleting the snapshot frees it.
Errno StripeGroup::getSnapItemViaIndex(int index, int* snapIdP, SGSnapStatus* statusP,
                                       RepDiskAddr* daP, const char** nameP, long long* timeP,
                                       unsigned int* execP, int* userQFInodeP, int* groupQFInodeP)
{
  sgMutex.acquire();
  Errno rc = E_NOENT;
  if (index >= 0 && index < sgDesc.nSGSnapItems) {
    const SGSnapData& s = sgDesc.snapDataP[index];
    *snapIdP = s.snapId;
    *statusP = s.snapStatus;
    *daP = s.snapInodeDA;
    *nameP = s.snapDirNameP;
    *timeP = (long long)getBE64(s.snapTime);
    *execP = (unsigned)s.snapExec;
    *userQFInodeP = s.snapUserQFInode;
    *groupQFInodeP = s.snapGroupQFInode;
    rc = E_OK;
  }
  sgMutex.release();
  return rc;
}

// E_NOENT covers both a position outside the table and an item without an inode file address, so
// by itself it doesn't mark the end of the table.
Errno StripeGroup::getSnapIdViaIndex(int index, int* snapIdP, RepDiskAddr* daP)
{
  sgMutex.acquire();
  Errno rc = E_NOENT;
  if (index >= 0 && index < sgDesc.nSGSnapItems) {
    const SGSnapData& s = sgDesc.snapDataP[index];
    if (s.snapStatus != SnapInvalid && !s.snapInodeDA.isNULL()) {
      *snapIdP = s.snapId;
      if (daP != nullptr)
        *daP = s.snapInodeDA;
      rc = E_OK;
    }
  }
  sgMutex.release();
  return rc;
}

Errno StripeGroup::getSnapInodesViaId(int snapId, int* xattrP, int* userQFP, int* groupQFP)
{
  sgMutex.acquire();
  const SGSnapData* s = findSnapItem(snapId);
  *xattrP = s != nullptr ? s->snapXAttrFileInode : -1;
  *userQFP = s != nullptr ? s->snapUserQFInode : -1;
  *groupQFP = s != nullptr ? s->snapGroupQFInode : -1;
  sgMutex.release();
  // The pointer is just compared with null here; the item is not read after the mutex is released.
  return s != nullptr ? E_OK : E_NOENT;
}

int StripeGroup::getSnapXAttrFileInode(int snapId)
{
  ASSERT(snapId != ACTIVE_SNAP_ID);
  sgMutex.acquire();
  const SGSnapData* s = findSnapItem(snapId);
  int inode = s != nullptr ? s->snapXAttrFileInode : -1;
  sgMutex.release();
  return inode;
}

// Sets the value in memory without writing the descriptor or raising its version; an unknown id is
// ignored.
void StripeGroup::setSnapXAttrFileInode(int inode, int snapId)
{
  ASSERT(snapId != ACTIVE_SNAP_ID);
  sgMutex.acquire();
  if (SGSnapData* s = findSnapItem(snapId))
    s->snapXAttrFileInode = inode;
  sgMutex.release();
}

// Reports the first item found in state SnapRestoring, or -1 and false.
bool StripeGroup::isBeingRestored(int* snapIdP)
{
  sgMutex.acquire();
  *snapIdP = -1;
  for (int i = 0; i < sgDesc.nSGSnapItems && *snapIdP == -1; i++)
    if (sgDesc.snapDataP[i].snapStatus == SnapRestoring)
      *snapIdP = sgDesc.snapDataP[i].snapId;
  sgMutex.release();
  return *snapIdP != -1;
}

bool StripeGroup::isSnapshotDeleting(int snapId)
{
  if (snapId == ACTIVE_SNAP_ID)
    return false;
  return getSnapStatus(snapId) == SnapBeingEmptied;
}

// For the active file system the search starts at the newest item, otherwise just before the given
// one. With snapshots 3, 5 and 8, all existing, 8 gives 5 and 3 gives -1. *deletingP is 1 if the
// one found is being emptied.
int StripeGroup::getPrevSnapshotId(int snapId, unsigned int* deletingP)
{
  if (deletingP != nullptr)
    *deletingP = 0;
  sgMutex.acquire();
  int result = -1;
  if (snapId == ACTIVE_SNAP_ID) {
    result = neighbour(sgDesc, sgDesc.nSGSnapItems - 1, -1, deletingP);
  } else if (const SGSnapData* s = findSnapItem(snapId)) {
    result = neighbour(sgDesc, int(s - sgDesc.snapDataP) - 1, -1, deletingP);
  } else {
    TRACE_X(TRACE_FS, 3, HookSnap, "getPrevSnapshotId: no snapshot %d\n", snapId);
  }
  sgMutex.release();
  return result;
}

// The active file system is newer than all snapshots: with 3, 5 and 8 the next after 8 is
// ACTIVE_SNAP_ID, and the active one itself has none. An unknown id also gives -1.
int StripeGroup::getNextSnapshotId(int snapId, unsigned int* deletingP)
{
  if (deletingP != nullptr)
    *deletingP = 0;
  if (snapId == ACTIVE_SNAP_ID)
    return -1;
  sgMutex.acquire();
  int result = -1;
  if (const SGSnapData* s = findSnapItem(snapId)) {
    result = neighbour(sgDesc, int(s - sgDesc.snapDataP) + 1, 1, deletingP);
    if (result == -1)
      result = ACTIVE_SNAP_ID;
  } else {
    TRACE_X(TRACE_FS, 3, HookSnap, "getNextSnapshotId: no snapshot %d\n", snapId);
  }
  sgMutex.release();
  return result;
}

unsigned int StripeGroup::getSnapExec(int snapId)
{
  sgMutex.acquire();
  const SGSnapData* s = findSnapItem(snapId);
  unsigned v = s != nullptr ? (unsigned)s->snapExec : 0;
  sgMutex.release();
  return v;
}

// Like setSnapXAttrFileInode, this changes the item in memory and writes no descriptor.
void StripeGroup::setSnapExec(int snapId, unsigned int value)
{
  sgMutex.acquire();
  if (SGSnapData* s = findSnapItem(snapId))
    s->snapExec = (int32_t)value;
  sgMutex.release();
}

// ---- the snapshots' inode files

Errno StripeGroup::openSnapshotFile(SGSnapData*& snapP)
{
  FileSystem* fs = getFsP();
  // E_OK here doesn't promise an open file: while the file system's own inode file or allocation
  // map is absent nothing is opened, so callers still test the pointer.
  if (snapP->snapInode0FileP != nullptr || fs == nullptr ||
      fsReservedFile(fs, INODENUM_INODE_FILE) == nullptr || fsBlockAllocMapP(fs) == nullptr)
    return E_OK;
  if (snapP->snapInodeDA.isNULL())
    return E_SNAPFILE_UNAVAIL;
  // Another thread is opening this file. The wait gives up the mutex and the items may move
  // meanwhile, so the old pointer is dropped.
  if (snapP->snapInode0FileOpen) {
    openSnapFileCond.wait(wrWaitToOpenSnapInode0File, "wait to open snapInode0 file");
    snapP = nullptr;
    return E_AGAIN;
  }
  // Set with a null file pointer it means an open in progress and keeps others from starting a
  // second one; it stays set while the file is open.
  snapP->snapInode0FileOpen = 1;
  // Id and address are copied because the item must not be touched once the mutex is released.
  int id = snapP->snapId;
  RepDiskAddr da = snapP->snapInodeDA;
  sgMutex.release();

  // The inode file is read without the descriptor mutex.
  Errno rc = E_OK;
  LLOpenFile* f = new LLOpenFile(this, nullptr, &rc);
  if (f == nullptr)
    rc = E_NOMEM;
  if (rc == E_OK)
    rc = f->open(INODENUM_INODE_FILE, id, sgDesc.inodeSize, da);
  if (rc == E_OK)
    rc = f->useAllocator(fsBlockAllocMapP(fs));
  sgMutex.acquire();

  snapP = findSnapItem(id);
  if (snapP != nullptr) {
    ASSERT(snapP->snapInode0FileOpen == 1 && snapP->snapInode0FileP == nullptr &&
           snapP->snapInodeDA == da);
    if (rc != E_OK) {
      // Cleared so that a later call can try the open again.
      snapP->snapInode0FileOpen = 0;
      delete f;
    } else {
      snapP->snapInode0FileP = f;
    }
  } else {
    if (rc == E_OK)
      rc = E_NOENT;
    // The item vanished during the open, so nothing would own the file.
    delete f;
  }
  // Sent after success and failure alike, as waiters otherwise would sleep on; each of them looks
  // up the item again.
  openSnapFileCond.broadcast(E_OK);
  TRACE_X(TRACE_FS, 3, HookSnap, "openSnapshotFile: id %d file 0x%lX err %d\n", id,
          (unsigned long)(snapP != nullptr ? snapP->snapInode0FileP : nullptr), rc);
  return rc;
}

// Opens the inode files of all snapshots that have an address and stops at the first error.
Errno StripeGroup::openSnapshotFiles()
{
  sgMutex.acquire();
  Errno rc = E_OK;
  for (int i = 0; i < sgDesc.nSGSnapItems && rc == E_OK; i++) {
    SGSnapData* s = &sgDesc.snapDataP[i];
    if (s->snapInode0FileP != nullptr || !s->snapInodeDA.isOK())
      continue;
    rc = openSnapshotFile(s);
    if (rc == E_AGAIN) {
      rc = E_OK;
      // The table may have changed during the wait, so the scan starts over; the loop's i++ makes
      // this 0. Files already open are skipped.
      i = -1;
    }
  }
  sgMutex.release();
  return rc;
}

// Opens the file on demand. The result is null for an unknown snapshot, a failed open or a file
// system not yet ready for it. The item keeps owning the file, which deleteSnapshotFile deletes.
LLOpenFile* StripeGroup::getSnapshotFileP(int snapId)
{
  if (snapId == ACTIVE_SNAP_ID)
    return fsP != nullptr ? fsReservedFile(fsP, INODENUM_INODE_FILE) : nullptr;
  sgMutex.acquire();
  LLOpenFile* f = nullptr;
  for (;;) {
    SGSnapData* s = findSnapItem(snapId);
    if (s == nullptr) {
      TRACE_X(TRACE_FS, 3, HookSnap, "getSnapshotFileP: no snapshot %d\n", snapId);
      break;
    }
    if (s->snapInode0FileP != nullptr || openSnapshotFile(s) != E_AGAIN) {
      // The open may have reset s to null, so it is tested again.
      f = s != nullptr ? s->snapInode0FileP : nullptr;
      break;
    }
  }
  sgMutex.release();
  return f;
}

// Destroying needs an open file, so one that is closed is opened first. It must run before
// delSnapItem, which asserts that no file is left.
Errno StripeGroup::deleteSnapshotFile(int snapId)
{
  sgMutex.acquire();
  Errno rc = E_AGAIN;
  SGSnapData* s = nullptr;
  while (rc == E_AGAIN) {
    if ((s = findSnapItem(snapId)) == nullptr) {
      sgMutex.release();
      return E_NOENT;
    }
    rc = s->snapInode0FileP != nullptr ? E_OK : openSnapshotFile(s);
  }
  if (rc != E_OK) {
    sgMutex.release();
    return rc;
  }
  // Detached under the mutex and destroyed without it, so the item no longer points to the file
  // while the slow part runs.
  LLOpenFile* f = s->snapInode0FileP;
  s->snapInode0FileP = nullptr;
  s->snapInode0FileOpen = 0;
  sgMutex.release();
  if (f == nullptr)
    return E_OK;
  rc = f->destroy();
  delete f;
  return rc;
}

// ---- the latest-snapshot link and the snapshot-link directory

Errno StripeGroup::setSnapDirLatestName(const char* name)
{
  // The nodes that did quiesce are resumed when another did not.
  Errno rc = quiesceOperationsEverywhere(this, 0, QUIESCE_SNAP_LATEST);
  if (rc != E_OK) {
    (void)resumeOperationsEverywhere(this, 0, 0);
    return rc;
  }
  sgMutex.acquire();
  char* copy = nullptr;
  // A null or empty name leaves copy null, which removes the link name. If the allocation fails,
  // the old name stays.
  if (name != nullptr && name[0] != '\0' &&
      (copy = StripeGroupDesc::allocSnapName(name, 0)) == nullptr) {
    rc = E_NOMEM;
  } else {
    StripeGroupDesc::freeSnapName(sgDesc.snapDirLatestP);
    sgDesc.snapDirLatestP = copy;
    sgDesc.snapDataVersion++;
    rc = sgWriteSGDescAndBcast(this, 0);
  }
  sgMutex.release();
  // Operations are resumed whether or not the change worked; the first error is the one returned.
  Errno resumed = resumeOperationsEverywhere(this, 0, 0);
  return rc != E_OK ? rc : resumed;
}

void StripeGroup::getSnapDirLatestName(char* buf)
{
  sgMutex.acquire();
  std::strcpy(buf, sgDesc.snapDirLatestP != nullptr ? sgDesc.snapDirLatestP : "");
  sgMutex.release();
}

// The kernel knows snapshots by mount id, so the id is translated under the mutex and the call
// made after releasing it. An id that has no mount id is ignored.
void StripeGroup::invalidateSnapMount(int snapId)
{
  sgMutex.acquire();
  int mountId = getMountSnapId(sgDesc, snapId);
  sgMutex.release();
  if (mountId != -1)
    (void)kxInvalidateSnapshot((long)this, mountId);
}

void StripeGroup::invalidateSnapDirLatest()
{
  latestSnapId = latestSnapMountId = -1;
  kxInvalidateVolatileOSNodes((long)this, InvalidateSnapDir);
}

// Sets the name of the snapshot-link directory and whether it appears in all directories. The name
// is copied before the quiesce, so running out of memory doesn't stop operations anywhere. A null
// or empty name stands for the default.
Errno StripeGroup::setSnaplinkName(const char* name, unsigned int allDirs)
{
  bool isDefault = name == nullptr || name[0] == '\0';
  char* copy =
      StripeGroupDesc::allocSnapName(isDefault ? StripeGroupDesc::DefaultSnaplinkName : name, 0);
  if (copy == nullptr)
    return E_NOMEM;
  Errno rc = quiesceOperationsEverywhere(this, 0, 0);
  if (rc != E_OK) {
    (void)resumeOperationsEverywhere(this, 0, 0);
    StripeGroupDesc::freeSnapName(copy);
    return rc;
  }
  sgMutex.acquire();
  int changes = 0;
  if (strcmpn(sgDesc.snaplinkNameP, copy) == 0) {
    StripeGroupDesc::freeSnapName(copy);
  } else {
    StripeGroupDesc::freeSnapName(sgDesc.snaplinkNameP);
    sgDesc.snaplinkNameP = copy;
    changes |= SnaplinkNameChanged;
  }
  if (sgDesc.snaplinkAllDirs != (int32_t)allDirs) {
    sgDesc.snaplinkAllDirs = (int32_t)allDirs;
    changes |= SnaplinkAllDirsChanged;
  }
  // Going back to the default name with no snapshots left turns the directory off; addSnapItem
  // turns it on again.
  if (sgDesc.snaplinkEnabled && isDefault && sgDesc.nSGSnapItems == 0) {
    sgDesc.snaplinkEnabled = 0;
    changes |= SnaplinkNameChanged;
  }
  if (changes != 0) {
    sgDesc.snapDataVersion++;
    rc = sgWriteSGDescAndBcast(this, 0);
    // Called after the fields are set, because it reads the new snaplinkAllDirs.
    invalidateSnaplinkDir(changes);
  }
  sgMutex.release();
  Errno resumed = resumeOperationsEverywhere(this, 0, 0);
  return rc != E_OK ? rc : resumed;
}

// Turns change bits into kernel invalidation flags. A removed item gives 0x400000. A changed name
// gives 0x1C00000, or 0x3C00000 with snaplinkAllDirs set. Turning all-directories on gives
// 0x3400000, turning it off 0xC00000.
void StripeGroup::invalidateSnaplinkDir(int changes)
{
  bool nameChanged = (changes & SnaplinkNameChanged) != 0;
  bool dirsChanged = (changes & SnaplinkAllDirsChanged) != 0;
  long flags = InvalidateSnaplink;
  if (nameChanged || (dirsChanged && !sgDesc.snaplinkAllDirs))
    flags = InvalidateSnaplinkName;
  if (nameChanged || (dirsChanged && sgDesc.snaplinkAllDirs)) {
    flags |= InvalidateSnaplinkDirs;
    if (sgDesc.snaplinkAllDirs)
      flags |= InvalidateSnaplinkAllDirs;
  }
  kxInvalidateVolatileOSNodes((long)this, flags);
}

// The table may shrink, but not below the items in use. Item pointers taken earlier are stale
// afterwards. The version is raised here, while writing the descriptor is left to the caller.
Errno StripeGroup::setMaxSnapItems(int n)
{
  if (n == sgDesc.maxSGSnapItems)
    return E_OK;
  if (n < sgDesc.nSGSnapItems)
    return E_NFILE;
  SGSnapData* items = StripeGroupDesc::allocSnapData(n);
  if (items == nullptr)
    return E_NOMEM;
  for (int i = 0; i < sgDesc.nSGSnapItems; i++)
    items[i] = sgDesc.snapDataP[i];
  StripeGroupDesc::freeSnapData(sgDesc.snapDataP);
  sgDesc.snapDataP = items;
  sgDesc.snapDataVersion++;
  sgDesc.maxSGSnapItems = n;
  return E_OK;
}

void StripeGroup::dumpSnapshotFiles(unsigned int withFiles) const
{
  for (int i = 0; i < sgDesc.nSGSnapItems; i++) {
    const SGSnapData& s = sgDesc.snapDataP[i];
    dprintf("\nSnapshot %d inode da %s", s.snapId, llAddrClassName(s.snapInodeDA));
    for (int k = 0; k < s.snapInodeDA.nValidDiskAddrs; k++)
      dprintf(" %d:%ld", s.snapInodeDA.extract(k).getDiskNum(),
              (long)s.snapInodeDA.extract(k).getSector());
    dprintf(" stat %s name %s\n", snapStatusName(s.snapStatus),
            s.snapDirNameP != nullptr ? s.snapDirNameP : "");
    time_t created = (time_t)getBE64(s.snapTime);
    char when[32];
    // ctime_r ends its text with a newline, which is why the format below has none; its 26 bytes
    // fit into when.
    ctime_r(&created, when);
    dprintf("         localId %d mountId %d llfileP 0x%lX (0x%lX) open %d exec %d created %s",
            s.snapId % LOCAL_SNAP_ID_MODULUS, s.snapMountId, (unsigned long)s.snapInode0FileP,
            (unsigned long)&s.snapInode0FileP, s.snapInode0FileOpen, s.snapExec, when);
    dprintf("         xattrInode %d userQuotaInode %d groupQuotaInode %d\n",
            s.snapXAttrFileInode, s.snapUserQFInode, s.snapGroupQFInode);
    // The contents of the inode files are dumped on request, and just for those already open; none
    // is opened for a dump.
    if (withFiles && s.snapInode0FileP != nullptr)
      s.snapInode0FileP->dump(INODENUM_INODE_FILE);
  }
}
