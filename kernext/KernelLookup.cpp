// Name lookup in the module: the fast search of a cached directory block
// without locks, the locked search of the directory's hash tree, the
// attribute read under the child's inode lock, and the lookup entry that
// validates the result against the directory's change counter.
#include "kernext/KernelLookup.h"

#include <cstring>

#include "bufmgr/Buffer.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/InodePrefetch.h"
#include "fs/names/Direct.h"
#include "kernext/KernelAccess.h"
#include "kernext/KernelAttr.h"
#include "kernext/KernelBlocks.h"
#include "kernext/KernelErrorLog.h"
#include "kernext/KernelHashRequests.h"
#include "kernext/KernelOperation.h"
#include "kernext/MountRecord.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"
#include "stripe/SGSnapLookup.h"
#include "stripe/StripeGroup.h"

namespace {

// Lock-state bits that stop the fast search: an xw or lx holder, or the ro
// count at its guard bit.
constexpr uint64_t FAST_SEARCH_BLOCKERS = (1ull << 49) | (1ull << 61) | (1ull << 62);

StripeGroup* sgOf(zeltVfsData_t* mount) { return static_cast<StripeGroup*>(mount->sgPtr); }

ObjKey fileKey(StripeGroup* sg, const FileUID& fid)
{
  ObjKey k{};
  std::memcpy(&k.w[0], &sg->uid, 2 * sizeof(uint32_t));
  k.w[2] = (uint32_t)fid.inodeNum;
  k.w[3] = (uint32_t)fid.snapId;
  return k;
}

// The directory block's key, as the daemon's buffer table has it.
ObjKey blockKey(LocalFileId lfid, int64_t block)
{
  return ObjKey{{lfid.word0, lfid.word1, (uint32_t)((uint64_t)block >> 32), (uint32_t)block}};
}

LocalFileId dirFileId(const OpenFile* dirOfP)
{
  return makeLocalFileId(dirOfP->sgP->cacheKeyNumber(), (int)dirOfP->key.w[3], (int)dirOfP->key.w[2]);
}

FileUID uidOf(const OpenFile* of)
{
  return FileUID{(int32_t)of->key.w[2], of->metadata.inode.h.generation, (int32_t)of->key.w[3]};
}

// Search permission on a directory: the mode bits, or its ACL under the
// directory's lock (201 when the ACL changed meanwhile).
Errno searchPermission(KernelOperation* ko, zeltVfsData_t* mount, const FileUID& dir,
                       const InodeHeader& h, const ext_cred_t* cred)
{
  if (h.extendedAcl == 0)
    return IaccessNoAcl(h.mode, h.uid, h.gid, PERM_EXEC, cred);
  OpenFile* of = nullptr;
  WhatLocked wl;
  Errno rc = lockFile(ko, olmNone, dir, LockModes::ro, &of, &wl, LF_ACL_CHECK);
  if (rc != E_OK)
    return rc;
  if (of->metadata.inode.h.extendedAcl != h.extendedAcl)
    rc = E_SEARCH_LOCKED;
  else
    rc = IaccessAcl(ko, mount, h.mode, h.uid, h.gid, h.extendedAcl, 0, dir.inodeNum, PERM_EXEC, 1,
                    cred);
  unlockFile(of, wl);
  return rc;
}

// Whether the fast search may read the block and the directory as they are.
bool fastSearchMay(KernelOperation* ko, const BufferDesc* bd, const OpenFile* dirOfP,
                   const zeltNode_t* dirNode)
{
  if ((bd->lk.lock_state & FAST_SEARCH_BLOCKERS) != 0 || !bd->dataValid || bd->dataBufP == nullptr)
    return false;
  if (dirOfP->inodeLk.status != LkObj::valid)
    return false;
  if (!sameGeneration(dirOfP->metadata.inode.h.generation.value(), dirNode->fileId.gen.value()))
    return false;
  return TokenPermits[dirOfP->dmapiLk.eff_token_mode][dmOpLockMode(ko, olmRead)];
}

void releaseHold(CacheObj* c)
{
  if (c->mutex.kAcquire() == E_OK)
    c->cacheObjReleM();
}

}  // namespace

Errno lockInodeMG(KernelOperation* ko, OpenFile* ofP, LkObj::LockModeEnum mode, int lockFlags,
                  FileUID& fid, LookupDetails& ld)
{
  Errno rc = ofP->inodeLk.lock_vfs_m(ofP, mode, lockFlags);
  if (rc != E_NEEDS_FETCH)
    return rc;
  struct {
    FileUID fid;
    LookupDetails ld;
  } req{fid, ld};
  static_assert(sizeof req <= 32, "the fetch carries 32 bytes");
  ofP->mutex.release();
  rc = kShHashFetch(ko, ofP, otInode, (short)mode, lockFlags, &req, 32);
  if (rc == E_DAEMON_DEATH)
    return rc;
  if (ofP->mutex.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  return rc;
}

namespace {

// The record of a failed attribute read: all clear but the mount's ids, the
// link count and the inode number.
void clearFailedAttrs(zeltVfsData_t* mount, const FileUID& fid, cxiVattr_t* va)
{
  std::memset(va, 0, sizeof *va);
  std::memcpy(va->va_fsid, &mount->fsId, sizeof va->va_fsid);
  va->va_nlink = 1;
  va->va_serialno = makeExternalInodeNum(fid.inodeNum, fid.snapId);
}

// With approximate times a directory this node inserts into (its token
// held in wf) is read under ro: wf already keeps every other node from
// what rf would wait for (a split or growth needs wa, a link count or mode
// change xw), so only their times may lag, which approximate times allow.
// rf would take wf from every other inserter at each attribute read, and a
// mount's permission check reads the directory's attributes after each of
// this node's own creates.
bool insertersAttrsUnderRo(const OpenFile* ofP)
{
  const FileMetadata& m = ofP->metadata;
  return ofP->inodeLk.eff_token_mode == LockModes::wf && m.isInodeHeaderValid() &&
         (m.inode.h.mode & S_TYPEMASK) == S_TYPEDIR;
}

Errno attrsOfLocked(KernelOperation* ko, zeltVfsData_t* mount, FileUID& fid, int flags,
                    LookupDetails& ld, WhatLocked& wl, OpenFile* ofP, cxiVattr_t* va)
{
  StripeGroup* sg = sgOf(mount);
  LkObj::LockModeEnum mode = (flags & LG_EXCLUSIVE) ? LockModes::xw
                             : sg->mtimeApproximate ? LockModes::rf
                                                    : LockModes::rs;
  const bool approximate = mode == LockModes::rf;
  if (approximate && insertersAttrsUnderRo(ofP))
    mode = LockModes::ro;
  Errno rc = lockInodeMG(ko, ofP, mode, (flags & LG_RECENT_MTIME) ? LF_GETATTR_RECENT : LF_GETATTR,
                         fid, ld);
  if (rc != E_OK)
    return rc;
  wl.inodeLockMode = (uint8_t)mode;
  const InodeHeader& h = ofP->metadata.inode.h;
  ASSERT_TEXT(ofP->metadata.isInodeHeaderValid(), "ofIsInodeValid()");
  if (h.status() == 0 || !genMatches(fid.gen.value(), h.generation.value()))
    return E_NOENT;
  if (approximate && fid.snapId == 0) {
    rc = kKVLUpdateMtime(ko, ofP, flags & LG_RECENT_MTIME);
    if (rc != E_OK)
      return rc;
  }
  fileMetadataStat(&ofP->metadata, ofP, va);
  fid.gen = h.generation;
  std::memcpy(va->va_fsid, &mount->fsId, sizeof va->va_fsid);
  if (ld.prefetchIndex >= 0)
    InodePrefetchInstance::inodeUsed(ld);
  return E_OK;
}

}  // namespace

bool fileCachedInFull(zeltVfsData_t* mount, const FileUID& fid)
{
  SharedHashTab* ht = tableOfClass(ocFile);
  StripeGroup* sg = sgOf(mount);
  CacheObj* c = nullptr;
  Errno rc = ht->lookupAndHold(&c, fileKey(sg, fid), sg, LO_NOFETCH | LO_COMPACTOK);
  if (rc == E_NEEDS_FETCH)
    return false;
  if (rc != E_OK)
    return true;   // cannot tell: the daemon finds out
  if (c->isCompact()) {
    ht->htMutex.release();   // found under it, with no hold taken
    return false;
  }
  c->cacheObjReleM();
  return true;
}

Errno lockGetattr(KernelOperation* ko, zeltVfsData_t* mount, FileUID& fid, int flags,
                  LookupDetails& ld, WhatLocked& wl, OpenFile*& ofP, cxiVattr_t* vattrP)
{
  wl = WhatLocked{};
  ofP = nullptr;
  SharedHashTab* ht = tableOfClass(ocFile);
  ASSERT_TEXT(ht != nullptr, "fileHashTblP != __null");
  StripeGroup* sg = sgOf(mount);
  CacheObj* c = nullptr;
  // A compacted entry is expanded by the daemon: its own token check is not
  // made here, so the full object is always asked for.
  Errno rc = ht->lookupAndHold(&c, fileKey(sg, fid), sg, 0);
  if (rc != E_OK) {
    clearFailedAttrs(mount, fid, vattrP);
    return rc;
  }
  ofP = static_cast<OpenFile*>(c);
  wl.held = 1;
  rc = attrsOfLocked(ko, mount, fid, flags, ld, wl, ofP, vattrP);
  if (rc != E_OK) {
    if (rc != E_DAEMON_DEATH) {
      ofP->mutex.release();
      unlockFile(ofP, wl);
    }
    ofP = nullptr;
    clearFailedAttrs(mount, fid, vattrP);
  }
  return rc;
}

Errno LookupFileFast(KernelOperation* ko, zeltVfsData_t* mount, zeltNode_t* dirNode,
                     void* dirOsNodeP, const char* name, const ext_cred_t* cred, FileUID* fidP,
                     unsigned* typeP, LookupDetails* ldP, unsigned* dirSeqP,
                     OpenFile** heldDirPP)
{
  StripeGroup* sg = sgOf(mount);
  SharedHashTab* bufTab = tableOfClass(ocData);
  ASSERT_TEXT(bufTab != nullptr, "bufHashTblP != __null");
  uint32_t h = hashExternal(foldName(name));
  int64_t block = h & ((1u << dirNode->dirHashLevel) - 1);
  LocalFileId lfid = makeLocalFileId(sg->cacheKeyNumber(), dirNode->fileId.snapId, dirNode->fileId.inodeNum);
  CacheObj* bc = nullptr;
  Errno rc = bufTab->lookupAndHold(&bc, blockKey(lfid, block), sg, LO_NOFETCH);
  if (rc != E_OK)
    return rc == E_NOENT ? E_NOTDIR : rc;
  auto* bd = static_cast<BufferDesc*>(bc);
  bd->mutex.release();
  OpenFile* dirOfP = bd->ofP;
  if (dirOfP == nullptr || !fastSearchMay(ko, bd, dirOfP, dirNode)) {
    releaseHold(bd);
    return E_SEARCH_LOCKED;
  }
  // The block is searched without its lock: its data buffer may be stolen
  // or the block discarded meanwhile (another node's revoke), so the
  // buffer is read once and the block checked again after the search.
  Buffer* buf = __atomic_load_n(&bd->dataBufP, __ATOMIC_ACQUIRE);
  if (buf == nullptr) {
    releaseHold(bd);
    return E_SEARCH_LOCKED;
  }
  Direct dir;
  rc = dir.dinitContig(static_cast<DirLayout*>(dirOfP->metadata.dirLayoutP), sg,
                       FileUID{dirNode->fileId.inodeNum, GenNum(GenNum::any), dirNode->fileId.snapId},
                       block, buf->getDataAddr(), buf->getDataLen(), 0);
  // A header or chain that does not check is what a buffer refilled under
  // the search shows as well as damage: only the locked search can tell,
  // and only it reports damage, so these checks write no error record.
  if (rc != E_OK || dir.mappedLen < DIRBLOCK_HEADER_SIZE || dir.checkHeader() != 0)
    rc = E_SEARCH_LOCKED;
  long long overflow = -1;
  Errno found = E_NOENT;
  if (rc == E_OK && (h & ((1u << dir.getHashTreeLevel()) - 1)) != (uint32_t)block)
    rc = E_SEARCH_LOCKED;
  if (rc == E_OK)
    found = dir.dsearchUnreported(name, foldName(name), fidP, typeP, &overflow);
  if (found != E_OK && found != E_NOENT)
    rc = E_SEARCH_LOCKED;
  if (rc == E_OK && (__atomic_load_n(&bd->dataBufP, __ATOMIC_ACQUIRE) != buf ||
                     !fastSearchMay(ko, bd, dirOfP, dirNode)))
    rc = E_SEARCH_LOCKED;
  if (rc == E_OK && (overflow != -1 || (found == E_NOENT && dirOsNodeP != nullptr)))
    rc = E_SEARCH_LOCKED;
  InodeHeader dh = dirOfP->metadata.inode.h;
  *ldP = LookupDetails{dirNode->fileId.inodeNum, -1, dirNode->fileId.snapId, (int32_t)block,
                       (int16_t)dirOfP->metadata.ipState.inodePrefetchIndex};
  // The directory is held only when its mutex is free: the fast search
  // never waits.
  if (rc == E_OK && !dirOfP->mutex.tryAcquire())
    rc = E_SEARCH_LOCKED;
  if (rc == E_OK) {
    dirOfP->holdCount++;
    *dirSeqP = dirChangeCount(dirOfP);
    dirOfP->mutex.release();
  }
  releaseHold(bd);
  if (rc != E_OK)
    return rc;
  rc = searchPermission(ko, mount, dirNode->fileId, dh, cred);
  if (rc == E_OK)
    rc = found;
  if (rc == E_OK)
    *heldDirPP = dirOfP;
  else
    releaseHold(dirOfP);
  return rc;
}

namespace {

bool lastBlockIsFragment(const OpenFile* dirOfP)
{
  const FileMetadata& md = dirOfP->metadata;
  int last = md.inode.h.lastBlockSubblocks;
  return last != 0 && last != md.subblocksPerFileBlock;
}

int64_t lastBlockOf(const OpenFile* ofP)
{
  return __atomic_load_n(&ofP->metadata.lastDataBlock, __ATOMIC_RELAXED);
}

int64_t sizeOf(const OpenFile* ofP)
{
  return __atomic_load_n(&ofP->metadata.inode.h.fileSize, __ATOMIC_RELAXED);
}

// Whether the directory lock mode keeps other nodes from splitting or
// adding blocks (they need wa, which conflicts with these), so that this
// node's size and block addresses of the directory are current.
bool seesGrowth(LkObj::LockModeEnum mode)
{
  return mode == LockModes::rf || mode == LockModes::wa || mode == LockModes::xw;
}

// Raises a directory's inode lock to rf.
Errno raiseToRf(KernelOperation* ko, OpenFile* dirOfP, LkObj::LockModeEnum* modeP)
{
  if (seesGrowth(*modeP))
    return E_OK;
  Errno rc = E_WOULDBLOCK;
  if (*modeP != LockModes::nl) {
    if (dirOfP->mutex.kAcquire() != E_OK)
      return E_DAEMON_DEATH;
    rc = dirOfP->inodeLk.change_lock_vfs(dirOfP, *modeP, LockModes::rf,
                                         LO_NONBLOCK | LO_MUTEXHELD);
    if (rc != E_DAEMON_DEATH)
      dirOfP->mutex.release();
  }
  if (rc == E_WOULDBLOCK || rc == E_NEEDS_FETCH) {
    if (*modeP != LockModes::nl)
      dirOfP->inodeLk.unlock_vfs(dirOfP, *modeP);
    *modeP = LockModes::nl;
    rc = lockFileHeld(ko, dirOfP, uidOf(dirOfP), LockModes::rf, LF_DIR_SEARCH);
  }
  if (rc == E_OK)
    *modeP = LockModes::rf;
  return rc;
}

// Raises it to rf when the search must see its last block's fragment as
// the daemon has it.
Errno raiseForFragment(KernelOperation* ko, OpenFile* dirOfP, LkObj::LockModeEnum* modeP)
{
  if (*modeP != LockModes::nl && *modeP != LockModes::ro && *modeP != LockModes::wo)
    return E_OK;
  ASSERT_TEXT(dirOfP->metadata.isInodeHeaderValid(), "ofIsInodeValid()");
  if (sizeOf(dirOfP) != 0 && !lastBlockIsFragment(dirOfP))
    return E_OK;
  return raiseToRf(ko, dirOfP, modeP);
}

// The hash-tree level and block of h in a directory of last block `last`
// whose inode records `maxLevel`.
void startLevel(uint32_t h, int64_t last, int maxLevel, int* levelP, int64_t* blockP)
{
  int level = 0;
  for (uint32_t w = (uint32_t)last; w != 0; w >>= 1)
    level++;
  if (level > maxLevel)
    level = maxLevel;
  int64_t block = h & ((1u << level) - 1);
  if (block > last && level > 0) {
    level--;
    block = h & ((1u << level) - 1);
  }
  *levelP = level;
  *blockP = block;
}

struct SearchState {
  Dirblock db;
  Direct dir;
  int level = 0;
  int64_t block = 0;
  int retries = 0;
  int passes = 0;
  Errno previous = E_BLOCK_OUTSIDE;
  void* brHandle = nullptr;
  bool dirLocked = false;
  bool needsRf = false;   // search again under rf
  ByteRange dirRange{0, 0};
};

void dropDirRange(OpenFile* dirOfP, SearchState& st)
{
  if (st.dirLocked) {
    dirOfP->brl.brUnlock(st.dirRange, BRLock::ro, st.brHandle);
    st.dirLocked = false;
  }
}

// Locates the block of h that exists and whose own level covers it: 0 with
// the block mapped in st, 1 when the directory grew or when its levels keep
// moving while this node's view of it may lag (not `current`: st.needsRf,
// search again under rf), or an error.
Errno settleBlock(KernelOperation* ko, OpenFile* dirOfP, uint32_t h, int64_t last,
                  bool current, SearchState& st)
{
  LocalFileId lfid = dirFileId(dirOfP);
  for (;;) {
    Errno rc = st.db.daccess(ko, dirOfP, lfid, st.block, &st.dir);
    if (rc == E_OK && (h & ((1u << st.dir.getHashTreeLevel()) - 1)) == (uint32_t)st.block)
      return E_OK;
    if (rc != E_OK && rc != E_BLOCK_OUTSIDE)
      return rc;
    // Blocks whose levels send the search round in a circle give the same
    // result every pass: past the bound each pass counts, so that the
    // search locks the directory and then ends instead of looping.
    bool moving = rc != st.previous || ++st.passes > DIR_RETRIES_MAX;
    if (moving && st.retries + 1 > DIR_RETRIES_LOCK && !current) {
      // Under ro another node may be splitting the directory, and the
      // sizes and addresses this node holds may lag its splits (a block a
      // split made still reads as a hole here): search again under rf,
      // which waits for the split and brings them up to date.
      st.retries = st.passes = 0;
      st.previous = E_BLOCK_OUTSIDE;
      st.needsRf = true;
      return 1;
    }
    if (moving && ++st.retries > DIR_RETRIES_LOCK && !st.dirLocked) {
      // The levels keep moving: keep other nodes from changing the directory.
      st.dirRange = ByteRange{0, (uint64_t)sizeOf(dirOfP)};
      if (dirOfP->brl.brLock(st.dirRange, BRLock::ro, &st.brHandle, 0, 0, nullptr) == E_OK)
        st.dirLocked = true;
    }
    if (st.retries > DIR_RETRIES_MAX && st.dirLocked) {
      LOGSPECIFIC(0, FSERR_DIR_LEVELS, (unsigned)dirOfP->key.w[2],
                  "otherDirBlockErrors dir %d gen %d", (int)dirOfP->key.w[2],
                  (int)dirOfP->metadata.inode.h.generation.value());
      return E_VALIDATE;
    }
    st.previous = rc;
    if (rc == E_BLOCK_OUTSIDE) {
      if (st.block == 0)
        return E_VALIDATE;
      int64_t old = st.block;
      while (st.block == old) {
        ASSERT_TEXT(st.level > 0, "hashLevel > 0");
        st.level--;
        st.block = h & ((1u << st.level) - 1);
      }
      continue;
    }
    ASSERT_TEXT(st.dir.getHashTreeLevel() > st.level, "dir.getHashTreeLevel() > hashLevel");
    st.level = st.dir.getHashTreeLevel();
    st.block = h & ((1u << st.level) - 1);
    if (st.block > last)
      return 1;
  }
}

// Searches the settled block and its overflow chain: 0 found, 2 not, 1 when
// an overflow block lies past the end (search again), or an error.
Errno searchChain(KernelOperation* ko, OpenFile* dirOfP, const char* name, int64_t last,
                  SearchState& st, FileUID* fidP, unsigned* typeP)
{
  LocalFileId lfid = dirFileId(dirOfP);
  for (int64_t steps = 0;; steps++) {
    long long overflow = -1;
    Errno rc = st.dir.dsearch(name, foldName(name), fidP, typeP, &overflow);
    if (rc != E_NOENT || overflow == -1)
      return rc;
    if (steps > last)
      return E_VALIDATE;
    if (overflow > last)
      return 1;
    rc = st.db.daccess(ko, dirOfP, lfid, overflow, &st.dir);
    if (rc == E_BLOCK_OUTSIDE)
      return E_VALIDATE;
    if (rc != E_OK)
      return rc;
  }
}

}  // namespace

Errno DirSearch(KernelOperation* ko, OpenFile* dirOfP, LkObj::LockModeEnum* modeP,
                zeltNode_t* dirNode, void* dirOsNodeP, const char* name, FileUID* fidP,
                unsigned* typeP, LookupDetails* ldP, unsigned* dirSeqP)
{
  uint32_t h = hashExternal(foldName(name));
  ASSERT_TEXT(dirOfP->metadata.dirLayoutP != nullptr, "ofP->getDirLayoutP() != __null");
  SearchState st;
  Errno rc;
  for (;;) {
    rc = st.needsRf ? raiseToRf(ko, dirOfP, modeP) : raiseForFragment(ko, dirOfP, modeP);
    if (rc != E_OK)
      break;
    int64_t last = lastBlockOf(dirOfP);
    startLevel(h, last, dirOfP->metadata.inode.h.dirMaxHashLevel(), &st.level, &st.block);
    rc = settleBlock(ko, dirOfP, h, last, seesGrowth(*modeP), st);
    if (rc == E_OK) {
      dirNode->dirHashLevel = st.level;
      ldP->dirBlock = (int32_t)st.block;
      rc = searchChain(ko, dirOfP, name, last, st, fidP, typeP);
    }
    if (rc != 1)
      break;
    // The directory grew, or its view here lags: from the start.  A grown
    // directory is searched again under the mode held, whose view of the
    // size usually catches up with this node's own changes; only levels
    // that keep moving take rf, which stops every other node's inserts.
    dropDirRange(dirOfP, st);
    st.db.drelease();
  }
  if (rc == E_OK)
    *dirSeqP = dirChangeCount(dirOfP);
  else if (rc == E_NOENT && dirOsNodeP != nullptr)
    cxiAddOSNode(dirOsNodeP, nullptr);
  st.db.drelease();
  dropDirRange(dirOfP, st);
  ASSERT_TEXT(st.db.bdP == nullptr, "bdP == __null");
  return rc;
}

Errno LookupFile(KernelOperation* ko, zeltVfsData_t* mount, zeltNode_t* dirNode,
                 void* dirOsNodeP, const char* name, const ext_cred_t* cred, FileUID* fidP,
                 unsigned* typeP, LookupDetails* ldP, unsigned*, unsigned* dirSeqP,
                 OpenFile** heldDirPP)
{
  OpenFile* dirOfP = nullptr;
  WhatLocked wl;
  Errno rc = lockFile(ko, olmNone, dirNode->fileId, LockModes::nl, &dirOfP, &wl, LF_DIR_SEARCH);
  if (rc != E_OK)
    return rc == E_NOENT ? E_NOTDIR : rc;
  bool fullLast = sizeOf(dirOfP) != 0 &&
                  dirOfP->metadata.fragmentSubblocks == dirOfP->metadata.subblocksPerFileBlock;
  LkObj::LockModeEnum mode =
      dirOfP->inodeLk.status != LkObj::valid || fullLast ? LockModes::ro : LockModes::rf;
  rc = lockFileHeld(ko, dirOfP, dirNode->fileId, mode, LF_DIR_SEARCH);
  if (rc != E_OK) {
    unlockFile(dirOfP, wl);
    return rc == E_NOENT ? E_NOTDIR : rc;
  }
  *ldP = LookupDetails{dirNode->fileId.inodeNum, -1, dirNode->fileId.snapId, -1,
                       (int16_t)dirOfP->metadata.ipState.inodePrefetchIndex};
  ASSERT_TEXT(dirOfP->inodeLk.status == LkObj::valid, "inodeLk.obj_status == LkObj::valid");
  const InodeHeader& dh = dirOfP->metadata.inode.h;
  rc = searchPermission(ko, mount, dirNode->fileId, dh, cred);
  if (rc == E_OK && (dh.mode & S_TYPEMASK) != S_TYPEDIR)
    rc = E_NOTDIR;
  // A directory removed (here or on another node) whose object is still
  // cached is gone, as one whose object vanished is: its blocks may be
  // freed already, and a missing block 0 is no damage there.
  if (rc == E_OK && dh.nlink == 0)
    rc = E_NOTDIR;
  if (rc == E_OK)
    rc = DirSearch(ko, dirOfP, &mode, dirNode, dirOsNodeP, name, fidP, typeP, ldP, dirSeqP);
  if (rc == E_OK && dirOfP->mutex.kAcquire() == E_OK) {
    dirOfP->holdCount++;
    dirOfP->mutex.release();
    *heldDirPP = dirOfP;
  }
  if (mode != LockModes::nl)
    dirOfP->inodeLk.unlock_vfs(dirOfP, mode);
  unlockFile(dirOfP, wl);
  return rc;
}

namespace {

bool sameEntry(const FileUID& a, const FileUID& b)
{
  return a.inodeNum == b.inodeNum && a.snapId == b.snapId &&
         sameGeneration(a.gen.value(), b.gen.value());
}

// The name leads to the snapshot-link directory: the snapshot directory name
// where it is visible, or ".." in a snapshot's root directory.
bool namesSnapLink(StripeGroup* sg, const zeltNode_t* dirNode, const char* name)
{
  const FileUID& d = dirNode->fileId;
  if (d.snapId != 0)
    return d.inodeNum == ROOT_INODE && std::strcmp(name, "..") == 0;
  const StripeGroupDesc& s = sg->sgDesc;
  return s.snaplinkEnabled && s.snaplinkNameP != nullptr && std::strcmp(name, s.snaplinkNameP) == 0 &&
         (s.snaplinkAllDirs || d.inodeNum == ROOT_INODE);
}

Errno bindSnapLink(KernelOperation* ko, zeltVfsData_t* mount, zeltNode_t* dirNode,
                   void* dirOsNodeP, void** osNodePP, zeltNode_t** nodePP, unsigned* typeP)
{
  const FileUID& d = dirNode->fileId;
  FileUID fid{d.inodeNum, GenNum::of(SNAPLINK_GEN), SNAPID_SNAPLINK};
  cxiVattr_t va;
  snapLinkGetattr(sgOf(mount), fid, &va);
  std::memcpy(va.va_fsid, &mount->fsId, sizeof va.va_fsid);
  Errno rc = zeltNode_t::findOrCreateLinux(ko, mount, fid, nullptr, &va, osNodePP, nodePP);
  if (rc != E_OK)
    return rc;
  cxiAddOSNode(dirOsNodeP, *osNodePP);
  (*nodePP)->lookupDetails = LookupDetails{d.inodeNum, (int32_t)d.gen.value(), d.snapId, 0, -1};
  // Its names change with every snapshot made or deleted.
  (*nodePP)->volatileFlags |= VOLATILE_DIR;
  if (typeP != nullptr)
    *typeP = S_TYPEDIR;
  return E_OK;
}

// The latest-snapshot entry of the active root directory: the newest
// snapshot's view of the root; false when the name is not that entry or
// there is no snapshot.
bool namesLatestSnapshot(StripeGroup* sg, const zeltNode_t* dirNode, const char* name,
                         FileUID* fidP)
{
  const FileUID& d = dirNode->fileId;
  const StripeGroupDesc& s = sg->sgDesc;
  if (d.snapId != 0 || d.inodeNum != ROOT_INODE || s.snapDirLatestP == nullptr ||
      s.snapDirLatestP[0] == '\0' || std::strcmp(name, s.snapDirLatestP) != 0)
    return false;
  const SGSnapData* latest = getLatestSnapItem(s, 0);
  if (latest == nullptr)
    return false;
  *fidP = FileUID{d.inodeNum, d.gen, latest->snapId};
  return true;
}

}  // namespace

Errno zeltNode_t::lookup(KernelOperation* ko, zeltVfsData_t* mount, zeltNode_t* dirNode,
                         void* dirOsNodeP, const char* name, const ext_cred_t* cred,
                         void** osNodePP, zeltNode_t** nodePP, unsigned* typeP)
{
  *osNodePP = nullptr;
  *nodePP = nullptr;
  FileUID previous{0, GenNum(), 0};
  for (;;) {
    FileUID fid{};
    unsigned type = 0;
    LookupDetails ld;
    unsigned seq = 0;
    OpenFile* heldDir = nullptr;
    unsigned latest = 0;
    Errno rc;
    if (dirNode->isSnaplinkDir()) {
      StripeGroup* sg = sgOf(mount);
      const LookupDetails& up = dirNode->lookupDetails;
      FileUID parent{up.parentInode, GenNum::of((uint32_t)up.parentGen), up.parentSnapId};
      rc = lookupSnapLinkEntry(sg->sgDesc, snapLookupState(sg), name, 0, dirNode->fileId, parent,
                               &fid, &type, &latest);
      if (rc == E_NOENT)
        cxiAddOSNode(dirOsNodeP, nullptr);
      if (rc != E_OK)
        return rc;
      ld = LookupDetails{dirNode->fileId.inodeNum, (int32_t)dirNode->fileId.gen.value(),
                         SNAPID_SNAPLINK, 0, -1};
    } else {
      rc = LookupFileFast(ko, mount, dirNode, dirOsNodeP, name, cred, &fid, &type, &ld, &seq,
                          &heldDir);
      if (rc == E_SEARCH_LOCKED)
        rc = LookupFile(ko, mount, dirNode, dirOsNodeP, name, cred, &fid, &type, &ld, nullptr,
                        &seq, &heldDir);
      if (rc == E_NOENT && namesSnapLink(sgOf(mount), dirNode, name)) {
        if (heldDir != nullptr)
          releaseHold(heldDir);
        return bindSnapLink(ko, mount, dirNode, dirOsNodeP, osNodePP, nodePP, typeP);
      }
      if (rc == E_NOENT && namesLatestSnapshot(sgOf(mount), dirNode, name, &fid)) {
        if (heldDir != nullptr)
          releaseHold(heldDir);
        heldDir = nullptr;
        type = S_TYPEDIR;
        latest = 1;
        ld = LookupDetails{dirNode->fileId.inodeNum, (int32_t)dirNode->fileId.gen.value(), 0, 0, -1};
        rc = E_OK;
      }
      if (rc != E_OK)
        return rc;
    }
    cxiVattr_t va;
    WhatLocked wl;
    OpenFile* child = nullptr;
    rc = lockGetattr(ko, mount, fid, 0, ld, wl, child, &va);
    if (rc == E_OK && child->metadata.inode.h.nlink == 0) {
      child->inodeLk.unlock_vfs_m(child, wl.inodeLockMode);
      child->cacheObjReleM();
      child = nullptr;
      rc = E_NOENT;
    }
    if (rc != E_OK) {
      if (heldDir != nullptr)
        releaseHold(heldDir);
      if (rc != E_NOENT || dirNode->isSnaplinkDir())
        return rc;
      // The entry names a file that is gone: once more, unless the same
      // entry comes back.
      if (sameEntry(fid, previous))
        return E_VALIDATE;
      previous = fid;
      continue;
    }
    if (latest)
      va.va_xinfo[0] |= VA_LATEST_SNAPSHOT;
    child->mutex.release();
    if (heldDir != nullptr) {
      unsigned now = dirChangeCount(heldDir);
      releaseHold(heldDir);
      if (now != seq) {
        unlockFile(child, wl);
        continue;
      }
    }
    rc = findOrCreateLinux(ko, mount, fid, child, &va, osNodePP, nodePP);
    if (rc == E_OK)
      cxiAddOSNode(dirOsNodeP, *osNodePP);
    if (child->mutex.kAcquire() == E_OK) {
      child->inodeLk.unlock_vfs_m(child, wl.inodeLockMode);
      child->cacheObjReleM();
    }
    if (rc == E_OK) {
      (*nodePP)->lookupDetails = ld;
      if (typeP != nullptr)
        *typeP = type;
    }
    return rc;
  }
}

Errno kKVLGetattr(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, unsigned a,
                  unsigned b, cxiVattr_t* va)
{
  if (node->isSnaplinkDir()) {
    snapLinkGetattr(sgOf(vfs), node->fileId, va);
    std::memcpy(va->va_fsid, &vfs->fsId, sizeof va->va_fsid);
    cxiSetOSNode(vfs->osVfsP, node, va);
    return E_OK;
  }
  int flags = LG_COMPACT_OK | (a ? LG_EXCLUSIVE : 0) | (b ? LG_RECENT_MTIME : 0);
  FileUID fid = node->fileId;
  WhatLocked wl;
  OpenFile* of = nullptr;
  Errno rc = lockGetattr(kop, vfs, fid, flags, node->lookupDetails, wl, of, va);
  va->va_xinfo[1] = 0;
  cxiSetOSNode(vfs->osVfsP, node, va);
  if (rc != E_OK)
    return rc;
  __atomic_or_fetch(&of->cacheObjFlags, cofVfsReference, __ATOMIC_SEQ_CST);
  if (wl.inodeLockMode != LockModes::nl)
    of->inodeLk.unlock_vfs_m(of, wl.inodeLockMode);
  of->cacheObjReleM();
  return E_OK;
}

Errno zeltNode_t::findOrCreateWithAttrs(KernelOperation* ko, zeltVfsData_t* mount, FileUID fid,
                                        void** osNodePP, zeltNode_t** nodePP, LookupDetails* ldP)
{
  LookupDetails ld = ldP != nullptr ? *ldP : LookupDetails{};
  cxiVattr_t va;
  WhatLocked wl;
  OpenFile* of = nullptr;
  Errno rc = lockGetattr(ko, mount, fid, 0, ld, wl, of, &va);
  if (rc != E_OK)
    return rc;
  ASSERT_TEXT(!of->isCompact(), "!ofP->isCompact()");
  rc = findOrCreateLinux(ko, mount, fid, of, &va, osNodePP, nodePP);
  of->inodeLk.unlock_vfs_m(of, wl.inodeLockMode);
  of->cacheObjReleM();
  return rc;
}
