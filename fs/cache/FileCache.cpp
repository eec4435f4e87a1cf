// The open-file cache: the file table's own operations, removal of one
// file, eviction in LRU order, the "Clean file" threads, the change of the
// cache size that the token manager orders, and the console's eviction.
#include "fs/cache/FileCache.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "classes/basic/Atomvar.h"
#include "fs/cache/FileCacheCalls.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/cache/FileTestCalls.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/FileTestCalls.h"
#include "fs/cache/InodePrefetch.h"
#include "fs/cache/OpenFileReq.h"
#include "karvd/ConfigSettings.h"
#include "lockmgr/CompactOpenFile.h"
#include "lockmgr/ObjRegistry.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Mailbox.h"
#include "tasking/Thread.h"
#include "tasking/linux/KernelCalls.h"
#include "tm/TmRecovery.h"
#include "tm/TokenClass.h"

Errno kernelInvalidateOSNode(StripeGroup* sg, const FileUID& uid, int flags)
{
  // Any result other than E_BUSY becomes E_OK, so a caller learns one thing: whether the kernel
  // refused to let the node go.
  int rc = kxInvalidateOSNode((long)sg, (long)&uid, flags);
  return rc == E_BUSY ? E_BUSY : E_OK;
}

// The kernel copies what changed out of the shared file; nothing waits on
// its answer.
void kernelUpdateOSNode(OpenFile* ofP, int flags)
{
  (void)kxUpdateOSNode((long)(intptr_t)ofP, (long)flags);
}

namespace {

constexpr uint8_t FREED_FILL = 0xFA;
constexpr int FREE_FILES_KEPT = 100;
constexpr int CLEANER_TARGET_DIVISOR = 16;
constexpr int WR_STEAL_LOOP = 8247;
// Pass numbers at which StealOpenFile's wait grows: passes 1 to 100 wait 0.05 each, 101 to 500
// wait 1.0, and later ones 20.0.
constexpr int SHORT_WAIT_PASSES = 100;
constexpr int LONG_WAIT_PASSES = 500;
constexpr int MIN_PCT = 10, MAX_PCT = 100;
// The kernel's invalidation of an OS node: its flags, and the console's.
constexpr int INVALIDATE_OS_NODE = 0x30003;
constexpr int INVALIDATE_FOR_TEST = 0x80000;
constexpr int SMB_SHARE_MODE_BIT = 0x40;

// Where a compacted file keeps the generation (header byte 64).
constexpr int COMPACT_GEN_BYTE = 104;

// Lists in the order eviction visits them: inode and data flushed first.
constexpr int STEAL_ORDER[] = {2, 1, 0};

// The memory is zeroed before the constructor runs in it. A failed shared allocation comes back as
// null, with nothing to undo. The table argument is not used, which lets newSpareOpenFile pass
// null.
CacheObj* newFileEntry(SharedHashTab*)
{
  void* p = shAlloc((int)sizeof(OpenFile), 3, muFsOpenFile, nullptr, "OpenFile");
  if (p == nullptr)
    return nullptr;
  std::memset(p, 0, sizeof(OpenFile));
  return new (p) OpenFile();
}

void deleteFileEntry(SharedHashTab*, CacheObj* cP)
{
  if (cP == nullptr)
    return;
  ((OpenFile*)cP)->~OpenFile();
  // The fill has to sit between the destructor, which still needs the members, and shFree, after
  // which the memory belongs to the pool again.
  std::memset((void*)cP, FREED_FILL, sizeof(OpenFile));
  shFree(cP, muFsOpenFile);
}

BaseCacheObj* newCompactEntry(SharedHashTab*)
{
  void* p = shAlloc((int)sizeof(CompactOpenFile), 3, muFsCompactOpenFile, nullptr,
                    "CompactOpenFile");
  if (p == nullptr)
    return nullptr;
  auto* c = new (p) CompactOpenFile();
  c->initBase();
  c->initCompact();
  return c;
}

// Shrinks a full entry into a compact one: the packed inode header, the kernel-reference flag and
// the tokens move over. The full entry itself is not freed here.
void compactFile(SharedHashTab*, CacheObj* cP, BaseCacheObj* to)
{
  OpenFile* of = (OpenFile*)cP;
  auto* c = (CompactOpenFile*)to;
  CachedInodeHeader& h = of->metadata.inode;
  if (h.hdrComplete == KEPT_CHUNKS) {
    // The chunks are the file's: the compact form keeps only the header.
    of->metadata.invalidateInodePtrs();
    // Cleared after invalidateInodePtrs and before the pack below, so the compact header carries
    // zeros here and no pointers to chunks that stay with the full entry.
    std::memset(h.ptrArea, 0, sizeof h.ptrArea);
  }
  {
    AVLock av;
    compactHeaderPack((const uint8_t*)&h, c->compactBytes());
  }
  // The flag must travel with the file: invalidateVFS also accepts compact entries and asks the
  // kernel nothing when the flag is missing. An unlinked file that the kernel still references
  // must not get this far; checkRemovable turns it away with E_BUSY while its inode lock is valid.
  if (of->cacheObjFlags & cofVfsReference) {
    c->cacheObjFlags |= cofVfsReference;
    ASSERT_TEXT(of->metadata.inode.h.nlink > 0, "cfP->inodeHdr.nlink > 0");
  }
  compactFileTokens(cP, c);
}

Errno expandFile(SharedHashTab*, BaseCacheObj* from, CacheObj* cP)
{
  OpenFile* of = (OpenFile*)cP;
  return expandCompactFile((CompactOpenFile*)from, cP, (uint8_t*)&of->metadata.inode);
}

// Asks the kernel to drop its node for a full or a compact entry. The result is E_OK or E_BUSY; on
// E_BUSY the flag stays set, so a later attempt asks again. An entry without the flag succeeds at
// once.
Errno invalidateVFS(SharedHashTab*, BaseCacheObj* p, int flags)
{
  ASSERT(p->getObjClass() == ocFile);
  if (!(p->cacheObjFlags & cofVfsReference))
    return E_OK;
  FileUID u;
  // Key words 2 and 3 hold the inode number and the snapshot id in both forms of the entry; the
  // generation is not taken from the key and has to come from the header.
  u.inodeNum = (int32_t)p->key.w[2];
  u.snapId = (int32_t)p->key.w[3];
  if (p->isCompact()) {
    uint32_t g;
    std::memcpy(&g, ((CompactOpenFile*)p)->compactBytes() + COMPACT_GEN_BYTE, sizeof g);
    u.gen.raw = g;
  } else {
    u.gen = ((OpenFile*)p)->metadata.inode.h.generation;
  }
  // With no file system attached there is nobody to ask; that counts as success and the flag is
  // cleared below.
  Errno e = p->sgP != nullptr ? kernelInvalidateOSNode(p->sgP, u, flags | INVALIDATE_OS_NODE) : E_OK;
  if (e == E_BUSY)
    return e;
  p->cacheObjFlags &= (uint8_t)~cofVfsReference;
  return E_OK;
}

Errno fetchFile(SharedHashTab* htP, CacheObj* cP, unsigned short otype, int mode, int flags,
                void* args, int argLen);

// The initializers are positional, so their order must match the members of SharedHashTabOps.
const SharedHashTabOps fileOps = {fetchFile,       compactFile,    newFileEntry,
                                  deleteFileEntry, newCompactEntry, expandFile,
                                  invalidateVFS};

GlobalFS* G() { return gblFS(); }

// Twice the files and stat entries; at least one bucket when a pool too
// small for any file gives limits of 0.
int bucketsFor(int maxFiles, int statCache)
{
  // For example, 1000 files and 4000 stat entries give 10000 buckets.
  int n = 2 * (maxFiles + statCache);
  return n > 0 ? n : 1;
}
// For counters that other threads change atomically without holding the table mutex; the value may
// be stale as soon as it is read.
int32_t loadI(const int32_t& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }

}  // namespace

FileHashTab::FileHashTab(int maxFiles, int statCache)
    : SharedHashTab(&fileOps, ocFile, 1, bucketsFor(maxFiles, statCache), FREE_FILES_KEPT,
                    statCache)
{
  nFileCleaners = 0;
  setCleanerLimits(maxFiles);
}

// Derives the cleaners' targets from the file limit. A limit of 1600 gives t = 100, and each
// target is the smaller of 100 and its configured value. A limit below 16 gives t = 0, hence
// targets of 0 and maxFileCleaners 0, and becomeFileCleaner then returns at its first test. Called
// again whenever changeMaxFilesToCache sets a new limit.
void FileHashTab::setCleanerLimits(int fileLimit)
{
  int t = fileLimit / CLEANER_TARGET_DIVISOR;
  flushedDataTarget = t < FlushedDataTarget ? t : FlushedDataTarget;
  flushedInodeTarget = t < FlushedInodeTarget ? t : FlushedInodeTarget;
  // The number of cleaners is the smallest of four values: half the worker threads,
  // MaxFileCleaners and the two targets.
  int m = MaxWorkerThreads / 2;
  for (int v : {MaxFileCleaners, flushedDataTarget, flushedInodeTarget})
    if (v < m)
      m = v;
  maxFileCleaners = m;
}

// Null as long as the global file system object does not exist.
FileHashTab* fileHashTab()
{
  GlobalFS* g = G();
  return g != nullptr ? (FileHashTab*)g->OpenFileHTP : nullptr;
}

namespace {

// Fills the entry's inode after fetchFile has obtained the inode lock; mode is the mode asked for,
// which may be weaker than the one held. An entry not yet cached is initialized with its identity
// first. On an error fetchFile gives the lock back.
Errno fetchInode(OpenFile* of, int mode, const OpenFileReq* r)
{
  ASSERT_TEXT(r->inodeNum != -1, "reqP->fileId.inodeNum != INVALID_INODE_NUMBER");
  ASSERT(mode != LkObj::nl);
  FileUID u;
  u.inodeNum = r->inodeNum;
  u.gen.raw = r->gen;
  u.snapId = r->snapId;
  if (!of->cached) {
    Errno e = of->InitOpenFile(u, of->sgP);
    if (e != E_OK)
      return e;
  }
  // A free inode is acceptable only while the file has open instances; without any, GI_ACCEPT_FREE
  // is left out.
  int opts = of->openInstCount == 0 ? GI_ACCEPT_UNLINKED | GI_NO_STATS
                                    : GI_ACCEPT_UNLINKED | GI_ACCEPT_FREE | GI_NO_STATS;
  // A mode that allows inode changes is refused for a file in a snapshot. For the live file it
  // adds the copy to the snapshot to the read.
  if (lmAllowsInodeChange(mode)) {
    if (u.snapId != SNAPID_ROOT)
      return E_SNAPSHOT_FILE;
    opts |= GI_COPY_TO_SNAPSHOT;
  }
  return of->metadata.getInode(u.gen, opts, nullptr);
}

// The table's fetch routine: takes the lock of the given object type with its token, then loads
// what the lock protects. On E_OK the lock is held in mode; on an error no lock from this call is
// kept.
Errno fetchFile(SharedHashTab*, CacheObj* cP, unsigned short otype, int mode, int flags,
                void* args, int argLen)
{
  OpenFile* of = (OpenFile*)cP;
  StripeGroup* sg = of->sgP;
  if (sg->getFsP() == nullptr || sg->isPanicked())
    return E_NOT_MOUNTED;
  const OpenFileReq* r = (const OpenFileReq*)args;
  // A snapshot being deleted has had its files let go on every node; none
  // comes back until its inode file goes.
  if (otype == otInode && r != nullptr && r->snapId != SNAPID_ROOT &&
      (sg->getSnapStatus(r->snapId) == SnapBeingDeleted || sg->getSnapshotFileP(r->snapId) == nullptr))
    return E_NOT_MOUNTED;
  // A lookup that names its directory reports the fetch to the inode prefetch; a dirInode of -1
  // means there is no directory to report.
  if (otype == otInode && r != nullptr && r->dirInode != -1 && getInodePrefetchDepth() >= 1) {
    LookupDetails ld{r->dirInode, (int32_t)r->dirGen, r->dirSnapId, r->prefetchWord,
                     (int16_t)r->prefetchIndex};
    inodePrefetchFetchDone(sg, ld);
  }
  int Tflags = intentTokenFlags(flags, !sg->dmapiEnabled);
  LkObj* lk = cP->lkObjP(otype);
  int got = LkObj::nl;
  if (mode & SMB_SHARE_MODE_BIT) {
    // A share reservation for the kernel: the token and the count of the
    // mode; the kernel counts it in its open.  708 is a conflict.
    ASSERT(otype == otSMBOpen);
    // Without at least four bytes of arguments the word passed on is 0. This branch returns by
    // itself: the inode load and the downgrade below do not apply to share modes.
    int word = args != nullptr && argLen >= 4 ? *(const int32_t*)args : 0;
    Errno e = of->smbOpenLk.SMBchange_lock_pelor(cP, LkObj::nl, mode, &got, word, Tflags, nullptr);
    if (e == E_OK)
      lk->status = LkObj::valid;
    return e;
  }
  // lock_pelor_m is called with the object's mutex held, unlike lock_pelor and unlock_pelor, which
  // are called without it.
  cP->mutex.acquire();
  Errno e = lk->lock_pelor_m(cP, mode, &got, flags & LOCK_FLAGS_MASK, Tflags);
  cP->mutex.release();
  if (e != E_OK)
    return e;
  if (otype == otInode) {
    // fetchInode reads the request without a null test, so the length is checked before the call.
    ASSERT_TEXT(argLen == (int)sizeof(OpenFileReq), "len == sizeof(OpenFileReq)");
    e = fetchInode(of, mode, r);
  } else if (otype == otDMAPI || otype == otSMBOpen) {
    lk->status = LkObj::valid;
  } else {
    ASSERT_FAIL("unexpected object type in FileHashTab::fetch");
  }
  if (e != E_OK) {
    // Releases the mode that was granted, which can be stronger than the one asked for.
    lk->unlock_pelor(cP, got);
    return e;
  }
  // The lock layer may grant lx where less was asked. With ro asked and lx granted, the inode is
  // read under lx and the lock is lowered to ro afterwards, so the caller finds exactly the mode
  // it requested.
  if (got != mode) {
    ASSERT(got == LkObj::lx);
    lk->downgrade_lock_pelor(cP, got, mode, nullptr);
  }
  return E_OK;
}

}  // namespace

namespace {
Errno checkRemovable(OpenFile* of, int* flagsP);
}

// Takes the DMAPI lock, the inode lock and, through PrepareForMnodeRelinquish, the mnode lock,
// then hands them to Remove. A steal does not wait for the first two and may fail with the file
// left in place. FINAL_CHANCE waits and, apart from the two cases excluded below, removes the file
// even after an error. The caller must pin the entry, as stealOne does.
Errno RemoveOpenFile(OpenFile* of, int flags)
{
  ASSERT(!((flags & FINAL_CHANCE) && (flags & IS_STEAL)));
  StripeGroup* sg = of->sgP;
  int lockFlags = (flags & IS_STEAL) ? LF_NONBLOCK : 0;
  bool finalChance = (flags & FINAL_CHANCE) != 0;
  int dm = LkObj::nl, ino = LkObj::nl, mn = LkObj::nl;
  Errno e = E_OK;
  if (sg->dmapiEnabled) {
    e = of->dmapiLk.change_lock_pelor(of, LkObj::nl, LkObj::xw, &dm, lockFlags | LF_NOTOKEN, 0);
    if (e == E_WOULDBLOCK && !finalChance)
      return e;
    ASSERT(e == E_OK || e == E_WOULDBLOCK);
  }
  // An active map makes the file busy even for FINAL_CHANCE: the forced removal below is skipped
  // and the locks are released.
  bool mevActive = of->mevState.state == inMevrolaActiveMapState && sg->mevrolaEnabled;
  if (mevActive)
    e = E_BUSY;
  if (e == E_OK) {
    e = of->inodeLk.change_lock_pelor(of, LkObj::nl, LkObj::lx, &ino, lockFlags, 0);
    if (e == E_WOULDBLOCK && !finalChance)
      goto release;
  }
  // Takes a pointer to flags because the check can add TO_STAT_CACHE, which the preparation and
  // Remove must then see.
  if (e == E_OK)
    e = checkRemovable(of, &flags);
  // Steals for a new file are counted here, before the preparation that can still fail, so the
  // counters include attempts that did not remove anything. becomeFileCleaner compares dirtySteals
  // with its last recorded value to decide whether cleaning is worthwhile.
  if (e == E_OK && (flags & IS_STEAL) && (flags & XFER_CACHE_COUNT)) {
    GlobalFS* g = G();
    __atomic_add_fetch(&g->steals, 1, __ATOMIC_ACQ_REL);
    if (of->metadata.fileDirtyMoreExact()) {
      __atomic_add_fetch(&g->dirtySteals, 1, __ATOMIC_ACQ_REL);
      of->metadata.fileDirtyDetails(g->dirtyStealDetails);
    }
  }
  if (e == E_OK) {
    // On success the mnode lock is held in lx. Remove gets the held modes and takes care of the
    // locks, so this path must not reach the release label.
    e = of->PrepareForMnodeRelinquish(flags);
    if (e == E_OK) {
      of->Remove(LkObj::lx, flags, dm);
      return E_OK;
    }
  }
  // The last resort: the file system is panicked unless the error already is E_PANIC, the missing
  // locks are taken without LF_NONBLOCK, and the file is removed regardless. The error is still
  // returned, so a failure code here does not mean that the file is still cached.
  if (finalChance && !mevActive && e != E_CACHE_NOT_CACHED) {
    if (e != E_PANIC)
      sg->SGPanic(__FILE__, __LINE__, e, 0, 0);
    if (mn == LkObj::nl)
      (void)of->mnodeLk.change_lock_pelor(of, LkObj::nl, LkObj::lx, &mn, 0, 0);
    (void)fileHashTab()->invalidateVFS(of, 0);
    if (ino == LkObj::nl)
      (void)of->inodeLk.change_lock_pelor(of, LkObj::nl, LkObj::lx, &ino, 0, 0);
    of->Remove(mn, flags, dm);
    return e;
  }
release:
  // Releases in the reverse order of acquisition, skipping each lock whose mode is still nl.
  if (mn != LkObj::nl)
    of->mnodeLk.unlock_pelor(of, mn);
  if (ino != LkObj::nl)
    of->inodeLk.unlock_pelor(of, ino);
  if (dm != LkObj::nl)
    of->dmapiLk.unlock_pelor(of, dm);
  return e;
}

namespace {

// Decides under the inode lock whether the file may go. An open file is refused unless this is the
// final chance; a file to be destroyed on last close is refused in both cases.
Errno checkRemovable(OpenFile* of, int* flagsP)
{
  int flags = *flagsP;
  if (!of->cached)
    return E_CACHE_NOT_CACHED;
  if (!(flags & FINAL_CHANCE) && of->openInstCount != 0)
    return E_BUSY;
  if (of->destroyOnLastClose)
    return E_BUSY;
  // An unlinked file that the kernel still references has to stay until that reference goes; this
  // also upholds the nlink assertion in compactFile.
  if (of->inodeLk.status == LkObj::valid && of->metadata.inode.h.nlink == 0 &&
      (of->cacheObjFlags & cofVfsReference))
    return E_BUSY;
  SharedHashTab* ht = fileHashTab();
  // A file bound for the stat cache keeps its kernel reference, because the compact entry carries
  // the flag on, so the kernel is not asked.
  if ((flags & TO_STAT_CACHE) && ht->maxCompact > 0)
    return E_OK;
  Errno e = ht->invalidateVFS(of, 0);
  if (e == E_BUSY && ht->maxCompact == 0)
    return E_BUSY;
  // Refused with compact entries allowed: the file goes to the stat cache.
  if (e == E_BUSY)
    *flagsP |= TO_STAT_CACHE;
  return E_OK;
}

}  // namespace

namespace {

// The wait after pass number pass of StealOpenFile.
HiResTime stealPassDelay(int pass)
{
  if (pass <= SHORT_WAIT_PASSES)
    return HiResTime(0.05);
  if (pass <= LONG_WAIT_PASSES)
    return HiResTime(1.0);
  return HiResTime(20.0);
}

// stealForNewFile is the one option with XFER_CACHE_COUNT: the victim's count is left for
// takeOverCount to pass on. stealToResize and stealForTokenTransfer do not ask for the stat cache,
// so the kernel is first asked to drop its node.
int removalFlags(StealOption_t option)
{
  switch (option) {
    case stealToResize: return IS_STEAL;
    case stealAfterLockTab:
    case stealByCleaner: return IS_STEAL | TO_STAT_CACHE;
    case stealForNewFile: return IS_STEAL | XFER_CACHE_COUNT | TO_STAT_CACHE;
    case stealForTokenTransfer: return IS_STEAL | MINIMIZE_CACHE;
  }
  ASSERT_FAIL("StealOption_t");
  return 0;
}

// The cleaner aims lower than the others, leaving room for coming files: with a limit of 1000 and
// a data target of 50 it goes on until 950 files are cached, while a resize stops at 1000.
bool belowGoal(StealOption_t option)
{
  GlobalFS* g = G();
  int cached = loadI(g->cachedFiles);
  int limit = g->getEffFileCacheLimit();
  if (option == stealByCleaner)
    return cached <= limit - g->flushedDataTarget;
  return cached <= limit;
}

// Option 3 after a successful removal: the victim's count passes to the new
// file, with the difference of the two charges.  False when the memory is
// then over its limit and the new file's count was taken back.
bool takeOverCount(int victimCharge, int charge)
{
  GlobalFS* g = G();
  if (victimCharge == charge)
    return true;
  // Replacing a charge of 3000 by one of 5000 adds 2000. The test uses the value before the
  // addition, so a sum that started below the limit may end above it. On refusal the whole new
  // charge is taken back, since the victim's part had already become the new file's.
  int before = __atomic_fetch_add(&g->fileCacheMemUsed, charge - victimCharge, __ATOMIC_ACQ_REL);
  if (before < g->getEffFileCacheMemLimit())
    return true;
  DecrementCacheUse(charge);
  return false;
}

// The result also tells who holds the table mutex: after visitSkipped it is still held, after
// visitRemoved and visitFailed it has been released and the caller must take it again before
// touching the lists.
enum VisitResult { visitSkipped, visitRemoved, visitFailed };

// One victim: pinned by a hold, both mutexes released around the removal.
VisitResult stealOne(FileHashTab* ht, OpenFile* of, StealOption_t option, Errno* rcP)
{
  if (of->openInstCount != 0 || !of->cached || of->destroyOnLastClose)
    return visitSkipped;
  of->mutex.acquire();
  if (of->holdCount == 0) {
    of->mutex.release();
    return visitSkipped;
  }
  // A token transfer takes clean files only, so a dirty one is passed over before any lock is
  // tried.
  if (option == stealForTokenTransfer && of->metadata.fileDirty()) {
    of->mutex.release();
    return visitSkipped;
  }
  // The hold is taken before either mutex is dropped; without it the entry could disappear while
  // RemoveOpenFile works on it.
  of->cacheObjHoldM();
  of->mutex.release();
  ht->htMutex.release();
  *rcP = RemoveOpenFile(of, removalFlags(option));
  of->mutex.acquire();
  of->cacheObjReleM();
  return *rcP == E_OK ? visitRemoved : visitFailed;
}

}  // namespace

// Walks the LRU lists until the option's goal is met. For stealForNewFile, E_OK means that the
// charge is already counted for the new file, so the caller must not add it again. For the other
// options E_OK does not promise that the goal was reached. E_NOMEM means that the lists were empty
// at the start. The table mutex is not held on return.
Errno StealOpenFile(StealOption_t option, int charge)
{
  FileHashTab* ht = fileHashTab();
  ht->htMutex.acquire();
  if (ht->lruCount[0] + ht->lruCount[1] + ht->lruCount[2] == 0) {
    ht->htMutex.release();
    return E_NOMEM;
  }
  for (int pass = 1;; pass++) {
    bool tableFull = false;
    int removed = 0;
    for (int list : STEAL_ORDER) {
      // The count is taken once at the start, so a pass ends even though visited entries go back
      // on the same list.
      for (int n = ht->lruCount[list]; n > 0; n--) {
        BaseCacheObj* head = &ht->lruListHead[list];
        OpenFile* of = (OpenFile*)head->lruNextP;
        if ((BaseCacheObj*)of == head)
          break;
        // The victim moves to the tail before it is examined, so the next turn finds another head
        // even when this one is skipped or fails.
        ht->removeLRU(of);
        ht->appendLRU(of, list);
        // Read now because the entry may no longer exist after its removal.
        int victimCharge = of->charge();
        Errno rc = E_OK;
        VisitResult v = stealOne(ht, of, option, &rc);
        if (v == visitSkipped)
          continue;
        bool stop;
        // After a removal the new file inherits the victim's count. After a failed one the victim
        // keeps its count, so the new file has to find room within the limits by itself.
        if (option == stealForNewFile)
          stop = v == visitRemoved ? takeOverCount(victimCharge, charge)
                                   : CheckLimitsAndIncrementCacheUse(charge);
        else
          stop = option != stealForTokenTransfer && belowGoal(option);
        // Returns without unlocking: stealOne has already released the table mutex for every
        // result other than visitSkipped.
        if (stop)
          return E_OK;
        if (v == visitRemoved)
          removed++;
        ht->htMutex.acquire();
        // Only remembered here; the remaining files of the pass still get their turn, and one of
        // them may yet meet the goal.
        if (rc == E_FILE_TABLE_FULL)
          tableFull = true;
      }
    }
    if (tableFull) {
      ht->htMutex.release();
      return E_FILE_TABLE_FULL;
    }
    if (option == stealAfterLockTab || option == stealForTokenTransfer)
      break;
    // A goal that no eviction can reach (every file open, busy or held by
    // operations) ends the eviction instead of waiting for ever: the
    // cleaner and the token manager's resize must not hang on it.
    if ((option == stealToResize || option == stealByCleaner) && removed == 0)
      break;
    // The wait must run without the table mutex, or nobody could close, release or add files
    // meanwhile. Afterwards the goal is tested first, since others may have made room.
    ht->htMutex.release();
    Thread::delayFor(stealPassDelay(pass), WR_STEAL_LOOP, "StealOpenFile loop wrapping");
    ht->htMutex.acquire();
    if (option == stealForNewFile ? CheckLimitsAndIncrementCacheUse(charge) : belowGoal(option))
      break;
  }
  ht->htMutex.release();
  return E_OK;
}

namespace {

// The move counters of a cleaner sweep: clean or dirty, to clean1 or clean2.
constexpr int MOVE_CLEAN_TO_1 = 0, MOVE_DIRTY_TO_1 = 1, MOVE_CLEAN_TO_2 = 2, MOVE_DIRTY_TO_2 = 3;
constexpr int CLEAN_DATA_FLAGS = 0x405, CLEAN_INODE_FLAGS = 0x805, CLEAN_FLUSH_EXTRA = 8;
constexpr int CLEAN_LOCK_FLAGS = 26;
enum CleanCounter { ccExamined = 0, ccCleaned = 1, ccSkipped = 2 };

// Reads the list counts, so the table mutex must be held. With a cache limit of 1000 and both
// targets at 50, nothing is cleaned up to 900 cached files. Beyond that, a list must be short of
// its target while the list feeding it has files.
bool cleaningNeeded(FileHashTab* ht)
{
  GlobalFS* g = G();
  int over = g->cacheLimit - ht->flushedDataTarget - ht->flushedInodeTarget;
  if (loadI(g->cachedFiles) <= over)
    return false;
  return (ht->lruCount[1] < ht->flushedDataTarget && ht->lruCount[0] > 0) ||
         (ht->lruCount[2] < ht->flushedInodeTarget && ht->lruCount[1] > 0);
}

// Entered and left with the table mutex held, though cleanList drops it around each flush. Files
// move from list 0 to 1 and from 1 to 2, so the first step supplies the second.
void cleaningPass(FileHashTab* ht)
{
  G()->totalFileCleaners++;
  int32_t counters[3] = {0, 0, 0};
  while (cleaningNeeded(ht)) {
    int before = counters[ccCleaned];
    ht->cleanList(0, 1, ht->flushedDataTarget, CLEAN_DATA_FLAGS, counters);
    ht->cleanList(1, 2, ht->flushedInodeTarget, CLEAN_INODE_FLAGS, counters);
    // A round that cleaned nothing ends the pass; otherwise lists full of open or busy files would
    // keep it spinning.
    if (counters[ccCleaned] == before)
      break;
  }
}

}  // namespace

// Moves files from one LRU list to the next and flushes them. The table mutex is held on entry and
// on return but not during a flush, so the lists can change between turns; that is why the head
// and the target list's count are read anew each time.
void FileHashTab::cleanList(int from, int to, int target, int flushFlags, int32_t* counters)
{
  GlobalFS* g = G();
  for (int n = lruCount[from]; n > 0 && lruCount[to] < target; n--) {
    BaseCacheObj* head = &lruListHead[from];
    OpenFile* of = (OpenFile*)head->lruNextP;
    if ((BaseCacheObj*)of == head)
      break;
    counters[ccExamined]++;
    removeLRU(of);
    if (of->openInstCount != 0 || !of->cached) {
      // Back to the tail of its own list, so that the next turn meets a different file.
      appendLRU(of, from);
      continue;
    }
    of->mutex.acquire();
    if (of->holdCount == 0) {
      of->mutex.release();
      appendLRU(of, from);
      continue;
    }
    of->cacheObjHoldM();
    int got = LkObj::nl;
    Errno e = of->inodeLk.lock_pelor_m(of, LkObj::ro, &got, CLEAN_LOCK_FLAGS, 0);
    if (e == E_OK)
      e = of->AcquireFlushFlag(1, 1);
    // The state is tested again once the lock and the flush flag are held. The undo gives back
    // just what was obtained: the flush flag if there was no error, the inode lock if a mode was
    // granted.
    if (e != E_OK || !of->cached || of->openInstCount != 0) {
      if (e == E_OK)
        of->ReleaseFlushFlag(1);
      if (got != LkObj::nl)
        of->inodeLk.unlock_pelor_m(of, got);
      of->cacheObjReleM();
      appendLRU(of, from);
      counters[ccSkipped]++;
      continue;
    }
    of->mutex.release();
    // The file joins the target list before its flush, while the table mutex is still held, so
    // other cleaners count it towards the target at once.
    appendLRU(of, to);
    htMutex.release();
    counters[ccCleaned]++;
    // Sampled before the flush, which would otherwise make dirty files count as clean moves.
    bool dirty = of->metadata.fileDirty();
    int move = to == 1 ? (dirty ? MOVE_DIRTY_TO_1 : MOVE_CLEAN_TO_1)
                       : (dirty ? MOVE_DIRTY_TO_2 : MOVE_CLEAN_TO_2);
    __atomic_add_fetch(&g->cleanerMoves[move], 1, __ATOMIC_ACQ_REL);
    (void)of->metadata.flushFile(flushFlags | CLEAN_FLUSH_EXTRA, 0, FLUSH_TO_END);
    // The argument is 0 here, where the object's mutex is not held, and 1 in the undo above, where
    // it is.
    of->ReleaseFlushFlag(0);
    of->inodeLk.unlock_pelor(of, got);
    of->mutex.acquire();
    // The hold goes last and before the table mutex is taken again; the file must not be used
    // after this.
    of->cacheObjReleM();
    htMutex.acquire();
  }
}

// Lets a thread that serves a kernel request turn into a cleaner after answering it. A return
// before the reply leaves the request for the caller to answer. These first tests run without the
// table mutex and are estimates.
void FileHashTab::becomeFileCleaner(KernelMailbox* mbP)
{
  GlobalFS* g = G();
  if (loadI(nFileCleaners) >= maxFileCleaners)
    return;
  // At or above the limit cleaning starts without further tests. Below it, three things are
  // needed: a dirty steal since the last recorded value, enough cached files, and a flushed list
  // short of its target. Running cleaners lower that target: with 50 wanted and 2 at work, 48
  // files suffice.
  if (loadI(g->cachedFiles) < g->getEffFileCacheLimit()) {
    if (loadI(g->dirtySteals) == g->lastDirtySteals)
      return;
    if (loadI(g->cachedFiles) <= g->cacheLimit - flushedDataTarget - flushedInodeTarget)
      return;
    if (lruCount[1] >= flushedDataTarget - nFileCleaners &&
        lruCount[2] >= flushedInodeTarget - nFileCleaners)
      return;
  }
  ASSERT_TEXT(mbP != nullptr, "mbP != __null");
  if (Mailbox::sendMsgReply(mbP) != E_OK)
    return;
  // The reply has gone out, so the thread is marked as answered; even the early return below must
  // not lead to a second reply.
  markThreadAnswered();
  Thread::changeThName(Thread::currentThP(), thnCleanFile);
  htMutex.acquire();
  // Tested again under the mutex, because several threads can pass the first test together.
  if (nFileCleaners >= maxFileCleaners) {
    htMutex.release();
    return;
  }
  nFileCleaners++;
  ASSERT_TEXT(nFileCleaners <= maxFileCleaners, "nFileCleaners <= maxFileCleaners");
  cleaningPass(this);
  g->lastDirtySteals = loadI(g->dirtySteals);
  if (loadI(g->cachedFiles) >= g->getEffFileCacheLimit()) {
    // StealOpenFile takes the table mutex itself. It evicts from the flushed lists first, so a
    // second cleaning pass refills them.
    htMutex.release();
    (void)StealOpenFile(stealByCleaner, 0);
    htMutex.acquire();
    cleaningPass(this);
  }
  nFileCleaners--;
  htMutex.release();
}

// The stat cache counts with its derived size, so that the setting's
// default (-1) keeps the whole cache at 100 %.
FileCacheShare fileCacheShare(int P, int maxFiles, int statCache)
{
  int T = maxFiles + statCache;
  // R is the part of the total to give up, taken from the stat cache first. With 1000 files and
  // 4000 stat entries, P = 90 gives R = 500 and a share of 3500 compact and 1000 full entries. P =
  // 10 gives R = 4500, which uses up the stat cache and leaves 500 full entries.
  int R = T - T * P / 100;
  if (R < statCache)
    return {statCache - R, maxFiles};
  return {0, maxFiles - (R - statCache)};
}

// Outside the table, a spare is on no list of it.
CacheObj* newSpareOpenFile()
{
  CacheObj* cP = newFileEntry(nullptr);
  if (cP != nullptr)
    cP->setClassByte(ocFile, lruNoList);
  return cP;
}
void deleteSpareOpenFile(CacheObj* cP) { deleteFileEntry(nullptr, cP); }

// Clears the byte-range and fcntl lock state before the file object itself, so that the spare can
// be used again.
void cleanSpareOpenFile(CacheObj* cP)
{
  OpenFile* of = static_cast<OpenFile*>(cP);
  of->brLk.crtCleanup(cP);
  of->fcntlLk.crtCleanup(cP);
  of->CleanOpenFile(1);
}

namespace {
// Only closed files without dirty state go; an empty cache (12) is no fault.
void shrinkForTokenTransfer() { (void)StealOpenFile(stealForTokenTransfer, 0); }
}  // namespace

void fileTokenTransferInit()
{
  // Static, so that the address handed to the token manager stays valid after this function
  // returns.
  static const TmTransferSpareOps ops = {newSpareOpenFile, cleanSpareOpenFile, deleteSpareOpenFile};
  tmSetTransferSpare(&ops);
  tmSetTransferShrink(shrinkForTokenTransfer);
}

// Stores the percentage for one file system and resizes the cache to the lowest one in force. The
// reply needs room for three words; word 0 is not written here. Every return after a successful
// useStripeGroup gives the pin back.
Errno changeMaxFilesToCache(int percent, const DiskUID& fsId, int32_t* reply)
{
  StripeGroup* sg = nullptr;
  // Only a pin: the object keeps its local id, which keys its cached blocks.
  Errno e = StripeGroupCfg::useStripeGroup(&sg, nullptr, &fsId, 0, 0, -1);
  if (e != E_OK)
    return e;
  if (sg->stcP == nullptr) {
    sg->EndUse();
    return E_NOENT;
  }
  // A value out of range changes nothing and is answered with the nearest bound: 5 is reported as
  // 10. A valid value is answered with the lowest percentage, which may be smaller than the one
  // just stored.
  int reported = percent < MIN_PCT ? MIN_PCT : percent > MAX_PCT ? MAX_PCT : percent;
  if (percent >= MIN_PCT && percent <= MAX_PCT) {
    sg->stcP->tcPctMaxFilesToCache = percent;
    int P = StripeGroupCfg::getLowestMaxFilesToCache(fsFilesToCachePct);
    reported = P;
    GlobalFS* g = G();
    FileHashTab* ht = fileHashTab();
    FileCacheShare s = fileCacheShare(P, g->maxFiles, g->statCacheMax);
    ht->setMaxCompact(s.maxCompact);
    int old = g->cacheLimit;
    // The new limit is kept between minFiles and maxFiles, and the cleaner targets are then
    // derived from the result.
    g->cacheLimit = s.newCount > g->maxFiles ? g->maxFiles
                                            : (s.newCount > g->minFiles ? s.newCount : g->minFiles);
    ht->setCleanerLimits(g->cacheLimit);
    // Eviction runs after the new limit is in place, because its goal is computed from it, and
    // only when the cache shrinks and holds too many files.
    if (s.newCount < old && loadI(g->cachedFiles) > g->getEffFileCacheLimit())
      (void)StealOpenFile(stealToResize, 0);
  }
  // The counter is reset once it is read, so each reply covers the time since the previous one.
  reply[1] = sg->filesStolenForNewFiles;
  sg->filesStolenForNewFiles = 0;
  reply[2] = reported;
  sg->EndUse();
  return E_OK;
}

// Evicts one named file through the same steps as a steal: locks, preparation, the kernel's node,
// then Remove. An open file gives E_BUSY. Where Remove is called it receives the held modes and
// nothing is unlocked here; the other paths fall through to the unlocks at the end.
Errno StealOpenFileForTest(StripeGroup* sg, const FileUID& fileId, unsigned toStatCache)
{
  OpenFile* of = nullptr;
  int got = LkObj::nl, dm = LkObj::nl;
  Errno e = LockFile(&of, sg, fileId, olmWrite, LkObj::lx, &got, &dm, LF_NOTOKEN);
  if (e != E_OK)
    return e;
  if (of->openInstCount != 0) {
    e = E_BUSY;
  } else {
    e = of->PrepareForMnodeRelinquish(IS_STEAL);
    if (e == E_OK) {
      FileHashTab* ht = fileHashTab();
      if (toStatCache && ht->maxCompact > 0) {
        of->Remove(LkObj::lx, TO_STAT_CACHE, dm);
        return E_OK;
      }
      e = ht->invalidateVFS(of, INVALIDATE_FOR_TEST);
      if (e == E_OK) {
        of->Remove(LkObj::lx, 0, dm);
        return E_OK;
      }
      // The preparation had left the mnode lock in lx; when the kernel keeps its node, that lock
      // goes first, followed by the inode and DMAPI locks.
      of->mnodeLk.unlock_pelor(of, LkObj::lx);
    }
  }
  of->inodeLk.unlock_pelor(of, got);
  if (dm != LkObj::nl)
    of->dmapiLk.unlock_pelor(of, dm);
  return e;
}
