// The lock table's entries and their locking: directories (with the inode
// read and the snapshot copy of the directory), files locked exclusively
// or for reading, and files that the operation also opens; and the table
// that sorts, locks, relocks and releases them.
#include "fs/names/LockTab.h"

#include "fs/cache/FileCache.h"
#include "fs/cache/FileCacheCalls.h"
#include "fs/cache/GlobalFS.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {
// Lock flag that FileLTE and InstLTE add: no lx grant for an invalid object.
constexpr int LT_NOLX = LF_NOLX;
// The inode read of a directory entry: copy to the snapshot if due.
constexpr int LT_DIR_READ_FLAGS = GI_COPY_TO_SNAPSHOT;
// The SMB access mode of the opens that the table makes.
constexpr int LT_OPLOCK_ACCESS = 2;
// The largest signed 64-bit value, used as the end of a copy that takes in the whole directory.
constexpr int64_t LT_ALL_BLOCKS = 0x7FFFFFFFFFFFFFFF;

// Threads share the counter. A failed exchange loads the current value into old: if 5 was read but
// another thread made it 6, the next round tries 6 + delta.
void addFilesHeld(int delta)
{
  GlobalFS* g = gblFS();
  int32_t old = __atomic_load_n(&g->filesHeldByOps, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&g->filesHeldByOps, &old, old + delta, false,
                                      __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
  }
}
}  // namespace

// A null op is allowed; allocOp then makes one that the entry owns. The birthday INT_MAX marks an
// entry as permanent until add sets it.
LockTabEntry::LockTabEntry(const FileUID& fid, OperationLockMode o, int lm, FSOperation* op,
                           int flags)
    : birthday(INT_MAX), fileCounted(0), locked(0), fileId(fid), olm(o), lmNeed(lm),
      lockFlags(flags), opP(op), ownOp(0)
{
}

// Takes back the entry's count and deletes the context only if allocOp made it; a caller's context
// stays with the caller.
LockTabEntry::~LockTabEntry()
{
  if (fileCounted)
    addFilesHeld(-1);
  if (ownOp)
    delete opP;
  opP = nullptr;
  ownOp = 0;
}

Errno LockTabEntry::allocOp()
{
  if (opP != nullptr)
    return E_OK;
  opP = new (std::nothrow) FSOperation();
  if (opP == nullptr)
    return E_NOMEM;
  ownOp = 1;
  return E_OK;
}

// The entry stays in the table and stays counted, so it can be locked again later. Without a lock
// this does nothing.
void LockTabEntry::lrelease()
{
  if (!locked)
    return;
  ASSERT_TEXT(opP != nullptr, "opP != __null");
  opP->relAllLocks();
  locked = 0;
}

void LockTabEntry::brelease()
{
  if (locked)
    opP->relAllBuffers(0);
}

// An entry counts once however often it is relocked: three locks raise the total by 1, and the
// destructor lowers it by 1.
void LockTabEntry::countFile()
{
  locked = 1;
  if (!fileCounted) {
    addFilesHeld(1);
    fileCounted = 1;
  }
}

DirLTE::DirLTE(const FileUID& fid, OperationLockMode o, int lm, FSOperation* op,
               OpenFile** ofPP_, int flags)
    : LockTabEntry(fid, o, lm, op, flags), ofPP(ofPP_)
{
  if (ofPP != nullptr)
    *ofPP = nullptr;
}

// Locks and reads the directory; *copiedP when the lock was let go
// to copy the directory into the newest snapshot (lock again then).
Errno DirLTE::lockOnce(StripeGroup* sg, bool* copiedP)
{
  OpenFile* ofP = nullptr;
  Errno e = opP->createLockedFile(sg, fileId, olm, lmNeed, &ofP, nullptr, lockFlags);
  if (e != E_OK)
    return e;
  // Marked as locked before the inode is read, so that DirLTE::lock releases the file if the read
  // fails.
  countFile();
  if (ofPP != nullptr)
    *ofPP = ofP;
  e = ofP->metadata.getInode(fileId.gen, LT_DIR_READ_FLAGS, nullptr);
  // After one copy the snapshot ids are not compared again, so a directory that still looks older
  // cannot cause endless copying.
  if (e != E_OK || *copiedP)
    return e;
  // With newest snapshot 5, a directory copied for 5 is ready, while one copied for 4 is copied
  // first.
  if ((int32_t)ofP->metadata.inode.h.dataCopiedSnapId >= sg->getMaxSnapId())
    return E_OK;
  opP->relFileLock();
  locked = 0;
  *copiedP = true;
  return KVLCopyDataOnWrite(ofP, 0, 0, LT_ALL_BLOCKS);
}

// Takes at most two passes: the first may give up the lock to copy, and the second ends with the
// lock held or an error.
Errno DirLTE::lock(StripeGroup* sg)
{
  if (locked)
    return E_OK;
  Errno e = allocOp();
  bool copied = false;
  while (e == E_OK) {
    e = lockOnce(sg, &copied);
    if (e != E_OK || locked)
      break;
  }
  if (e == E_OK) {
    // The grant can be lx, stronger than the mode asked for; it is brought down to lmNeed.
    if (opP->lockmode != lmNeed) {
      ASSERT_TEXT(opP->lockmode == LkObj::lx, "opP->lockmode == LkObj::lx");
      opP->fsOfP->inodeLk.downgrade_lock_pelor(opP->fsOfP, opP->lockmode, lmNeed,
                                               &opP->lockmode);
    }
    return E_OK;
  }
  if (locked) {
    opP->relFileLock();
    locked = 0;
  }
  // lockOnce may have stored the file before it failed, so the caller's pointer is cleared again.
  if (ofPP != nullptr)
    *ofPP = nullptr;
  return e;
}

FileLTE::FileLTE(const FileUID& fid, FSOperation* op, OpenFile** ofPP_, int flags)
    : LockTabEntry(fid, olmWrite, LkObj::xw, op, flags), ofPP(ofPP_)
{
  if (ofPP != nullptr)
    *ofPP = nullptr;
}

// FileLTE and ReadLTE: the file locked in lmNeed, counted, no inode read.
Errno LockTabEntry::lockPlain(StripeGroup* sg, int flags, OpenFile** ofPP)
{
  OpenFile* ofP = nullptr;
  Errno e = opP->createLockedFile(sg, fileId, olm, lmNeed, &ofP, nullptr, flags);
  if (e == E_OK) {
    ASSERT_TEXT(ofP != nullptr, "ofP != NULL");
    countFile();
  } else {
    ofP = nullptr;
  }
  if (ofPP != nullptr)
    *ofPP = ofP;
  return e;
}

Errno FileLTE::lock(StripeGroup* sg)
{
  if (locked)
    return E_OK;
  Errno e = allocOp();
  if (e != E_OK)
    return e;
  // upgradeLock can change lmNeed, but an entry of this kind accepts no mode other than xw.
  ASSERT_TEXT(lmNeed == LkObj::xw, "lmNeed == LkObj::xw");
  return lockPlain(sg, lockFlags | LT_NOLX, ofPP);
}

ReadLTE::ReadLTE(const FileUID& fid, FSOperation* op, OpenFile** ofPP_, int flags)
    : LockTabEntry(fid, olmRead, LkObj::ro, op, flags), ofPP(ofPP_)
{
  if (ofPP != nullptr)
    *ofPP = nullptr;
}

Errno ReadLTE::lock(StripeGroup* sg)
{
  if (locked)
    return E_OK;
  Errno e = allocOp();
  if (e != E_OK)
    return e;
  // LT_NOLX is not added here, so a reader may be granted lx instead of ro.
  return lockPlain(sg, lockFlags, ofPP);
}

InstLTE::InstLTE(const FileUID& fid, FSOperation* op, int64_t cookie, OpenInstancePurpose p,
                 OpenInstance** oiPP_, uint32_t noCheck, int flags)
    : LockTabEntry(fid, olmWrite, LkObj::xw, op, flags)
{
  ILTECreate(cookie, p, oiPP_, noCheck);
}

void InstLTE::ILTECreate(int64_t cookie, OpenInstancePurpose p, OpenInstance** oiPP_,
                         uint32_t noCheck)
{
  // Unlike the optional ofPP of the other entries, this pointer is required: it is where the
  // instance is kept between locks.
  ASSERT_TEXT(oiPP_ != nullptr, "oiPP != __null");
  noOplockCheck = noCheck;
  allocCookie = cookie;
  purpose = p;
  oiPP = oiPP_;
  *oiPP = nullptr;
}

Errno InstLTE::lock(StripeGroup* sg)
{
  if (locked)
    return E_OK;
  Errno e = allocOp();
  if (e != E_OK)
    return e;
  ASSERT_TEXT(oiPP != nullptr, "oiPP != __null");
  ASSERT_TEXT(lmNeed == LkObj::xw, "lmNeed == LkObj::xw");
  int flags = lockFlags | LT_NOLX;
  // An instance made by an earlier lock survives lrelease. Relocking then takes only the file lock
  // and points the instance at the file, rather than opening a second one.
  if (*oiPP != nullptr) {
    OpenFile* ofP = nullptr;
    e = opP->createLockedFile(sg, fileId, olm, LkObj::xw, &ofP, nullptr, flags);
    if (e != E_OK)
      return e;
    (*oiPP)->ofP = ofP;
  } else {
    e = opP->createOpenInstance(oiPP, sg, fileId, olm, LkObj::xw, allocCookie, purpose, nullptr,
                                flags, 0, 0);
    if (e != E_OK) {
      *oiPP = nullptr;
      return e;
    }
  }
  ASSERT_TEXT(*oiPP != nullptr, "*oiPP != NULL");
  // Set directly instead of through countFile, so files of open instances are not included in
  // filesHeldByOps.
  locked = 1;
  OpenFile* ofP = opP->fsOfP;
  if (purpose != oipAcceptFree || noOplockCheck != 0 ||
      (ofP->metadata.inode.h.mode & S_TYPEMASK) != S_TYPEREG)
    return E_OK;
  ofP->mutex.acquire();
  Errno oc = oplockOpenNonBlockingM(*oiPP, LT_OPLOCK_ACCESS);
  ofP->mutex.release();
  if (oc == E_OK)
    return E_OK;
  // Only the lock goes; the instance stays in *oiPP because oplockbreak needs it for the wait.
  lrelease();
  return E_OPLOCK_BREAK;
}

Errno InstLTE::oplockbreak()
{
  OpenInstance* oiP = *oiPP;
  if (oiP == nullptr)
    return E_INVAL;
  OpenFile* ofP = oiP->ofP;
  ofP->mutex.acquire();
  Errno e = oplockOpenM(oiP, LT_OPLOCK_ACCESS);
  ofP->mutex.release();
  return e;
}

// Called by releaseAll once every entry has given up its locks. An instance already taken by
// extractOI is not touched.
void InstLTE::ldestroy()
{
  ASSERT(oiPP != nullptr);
  if (*oiPP == nullptr)
    return;
  (*oiPP)->deleteOpenInstance();
  *oiPP = nullptr;
}

// Ownership passes to the caller, and the cleared pointer keeps ldestroy from deleting the
// instance too.
OpenInstance* InstLTE::extractOI()
{
  ASSERT(oiPP != nullptr);
  OpenInstance* oiP = *oiPP;
  *oiPP = nullptr;
  return oiP;
}

LockTab::LockTab() : nextBirthday(0), nEntries(0), nDefer(0), anyCounted(0)
{
  for (LockTabEntry*& e : entries)
    e = nullptr;
  for (OpenInstance*& oi : deferredOI)
    oi = nullptr;
}

LockTab::~LockTab()
{
  for (int i = 0; i < nEntries; i++) {
    if (entries[i] != nullptr && entries[i]->fileCounted)
      anyCounted = 1;
    delete entries[i];
    entries[i] = nullptr;
  }
  GlobalFS* g = gblFS();
  // Checked after the entries are gone, since they no longer hold files then. anyCounted also
  // remembers entries that releaseAll deleted earlier.
  if (anyCounted && g->cachedFiles > g->getEffFileCacheLimit())
    StealOpenFile(stealAfterLockTab, 0);
}

// The table owns e from here on. A null e is accepted and makes lockAll answer E_NOMEM.
void LockTab::add(LockTabEntry* e, AddOption opt)
{
  if (nEntries == MAX_LOCKTAB) {
    // A full table drops its oldest transient entry: among birthdays INT_MAX, 1 and 2, the entry
    // with 1 goes. Permanent entries are never chosen, so a table full of them fails the
    // assertion.
    int minBirthday = INT_MAX, minIndex = -1;
    for (int i = 0; i < nEntries; i++)
      if (entries[i] != nullptr && entries[i]->birthday < minBirthday) {
        minBirthday = entries[i]->birthday;
        minIndex = i;
      }
    ASSERT_TEXT(minBirthday != INT_MAX, "minBirthday != INT_MAX");
    ASSERT_TEXT(minIndex != -1, "minIndex != -1");
    del(entries[minIndex]->fileId.inodeNum);
    ASSERT_TEXT(nEntries < MAX_LOCKTAB, "nEntries < MAX_LOCKTAB");
  }
  if (e != nullptr)
    e->birthday = opt != permanent ? nextBirthday : INT_MAX;
  nextBirthday++;
  entries[nEntries++] = e;
}

void LockTab::del(int inodeNum)
{
  int i = 0;
  while (i < nEntries && (entries[i] == nullptr || entries[i]->fileId.inodeNum != inodeNum))
    i++;
  if (i == nEntries)
    return;
  LockTabEntry* e = entries[i];
  e->lrelease();
  // Other entries may still hold locks, so the instance is put aside here and deleted later by
  // destruct.
  if (OpenInstance* oiP = e->extractOI()) {
    ASSERT_TEXT(nDefer < MAX_OIDEFER, "nDefer < MAX_OIDEFER");
    deferredOI[nDefer++] = oiP;
  }
  delete e;
  // Closing the gap by shifting keeps the remaining entries in their order.
  for (; i + 1 < nEntries; i++)
    entries[i] = entries[i + 1];
  entries[--nEntries] = nullptr;
}

LockTabEntry* LockTab::lookup(int inodeNum)
{
  for (int i = 0; i < nEntries; i++)
    if (entries[i] != nullptr && entries[i]->fileId.inodeNum == inodeNum)
      return entries[i];
  return nullptr;
}

// Only drops the lock and notes the new mode; the next lockAll takes it. What was read under the
// old lock may have changed by then.
Errno LockTab::upgradeLock(StripeGroup*, int inodeNum, int newMode)
{
  LockTabEntry* e = lookup(inodeNum);
  if (e == nullptr)
    return E_INVAL;
  e->lrelease();
  e->lmNeed = newMode;
  return E_OK;
}

void LockTab::releaseTransients()
{
  for (int i = 0; i < nEntries; i++)
    if (entries[i] != nullptr && entries[i]->birthday != INT_MAX)
      entries[i]->lrelease();
}

void LockTab::releaseAll()
{
  // A null entry (its allocation failed) has nothing to give back.
  for (int i = 0; i < nEntries; i++)
    if (entries[i] != nullptr)
      entries[i]->lrelease();
  // A separate pass, so that no instance is deleted while another entry still holds a lock.
  for (int i = 0; i < nEntries; i++)
    if (entries[i] != nullptr)
      entries[i]->ldestroy();
  for (int i = 0; i < nEntries; i++) {
    if (entries[i] != nullptr && entries[i]->fileCounted)
      anyCounted = 1;
    delete entries[i];
    entries[i] = nullptr;
  }
  nEntries = 0;
  destruct();
}

// Call with none of the table's locks held; releaseAll and prepareRelock release them all first.
void LockTab::destruct()
{
  for (int i = 0; i < nDefer; i++) {
    deferredOI[i]->deleteOpenInstance();
    deferredOI[i] = nullptr;
  }
  nDefer = 0;
}

// Bubble sort by inode number, each pass ending at the previous pass's last
// swap; the same inode twice is 22.
Errno LockTab::sortEntries()
{
  int limit = nEntries - 1;
  while (limit > 0) {
    // Everything past the last swap is in place. 40, 7, 19 becomes 7, 19, 40 in one pass with the
    // last swap at 1, and the second pass compares only 7 and 19.
    int lastSwap = 0;
    for (int i = 0; i < limit; i++) {
      int32_t a = entries[i]->fileId.inodeNum, b = entries[i + 1]->fileId.inodeNum;
      // Equal numbers always meet as neighbours before the sort ends: 19, 7, 19 becomes 7, 19, 19
      // and is refused.
      if (a == b)
        return E_INVAL;
      if (a > b) {
        LockTabEntry* t = entries[i];
        entries[i] = entries[i + 1];
        entries[i + 1] = t;
        lastSwap = i;
      }
    }
    limit = lastSwap;
  }
  return E_OK;
}

// The first entry that lockAll must lock; every entry above it is
// released, those below keep their file locks but drop their buffers.
int LockTab::prepareRelock()
{
  int k = 0;
  if (nDefer < MAX_OIDEFER) {
    // With 7, 19 and 40 in the table and 19 upgraded, k is 1: 40 is released so that locking stays
    // in ascending order, and 7 keeps its file lock.
    while (k < nEntries && entries[k]->locked)
      k++;
    for (int i = k + 1; i < nEntries; i++)
      entries[i]->lrelease();
  } else {
    // The deferred list is full. All locks are dropped so that its instances can be deleted, and
    // locking starts again at 0.
    for (int i = 0; i < nEntries; i++)
      entries[i]->lrelease();
    destruct();
  }
  for (int i = 0; i < k; i++)
    entries[i]->brelease();
  return k;
}

Errno LockTab::lockFrom(StripeGroup* sg, int k)
{
  int restarts = 0;
  for (int i = k; i < nEntries; i++) {
    Errno e = entries[i]->lock(sg);
    if (e == E_OK)
      continue;
    // On any other error the entries below i stay locked until the caller releases them.
    if (e != E_OPLOCK_BREAK)
      return e;
    // The wait for another client must not hold up users of these files. Entry i has released
    // itself, and those above it are not locked yet.
    for (int j = 0; j < i; j++)
      entries[j]->lrelease();
    // Another client may take the oplock back each time; give up at last
    // rather than loop for ever.
    if (++restarts > MAX_OPLOCK_RESTARTS)
      return E_AGAIN;
    e = entries[i]->oplockbreak();
    if (e != E_OK)
      return e;
    // The loop's increment makes this 0, not k, because the entries below k were released as well.
    i = -1;
  }
  return E_OK;
}

Errno LockTab::lockAll(StripeGroup* sg)
{
  // Comes before the sort, which reads the inode number of every entry.
  for (int i = 0; i < nEntries; i++)
    if (entries[i] == nullptr)
      return E_NOMEM;
  Errno e = sortEntries();
  if (e != E_OK)
    return e;
  int k = prepareRelock();
  // Everything is locked already, or the table is empty; only buffers were dropped.
  if (k == nEntries)
    return E_OK;
  return lockFrom(sg, k);
}
