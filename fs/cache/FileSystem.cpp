// The per-mount file-system object: its life, its file list and the
// iterators over it, the waits on the whole list, the owner realm of an ACL,
// an open instance's buffering and marshalled inode.  Opening and closing
// the file system (FsOpen.cpp) build and take down what it holds.
#include "fs/cache/FileSystem.h"

#include <cstring>

#include "classes/basic/MutexNames.h"
#include "classes/basic/CondvarNames.h"
#include "fs/names/AclAccess.h"
#include "fs/names/AclDataFile.h"
#include "fs/cache/FileCacheCalls.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/cache/GlobalFS.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/names/FSOperation.h"
#include "lockmgr/MNodeToken.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "tm/TokenClass.h"

namespace {
// The three reserved files every opened file system keeps held: the inode
// file and the two allocation map files.
constexpr int FS_RESERVED_FILES = 3;
constexpr int FS_STORAGE_DURATION = 3;
}  // namespace

RepairInfo::RepairInfo() : mutex(mtxRepairSG), cond(&mutex, cvRepairSG), count(0) {}

// Because this is noexcept, a null return makes the new expression skip the constructor and yield
// null. The block is cleared before the constructor runs.
void* FileSystem::operator new(size_t size) noexcept
{
  void* p = shAlloc((int)size, FS_STORAGE_DURATION, muGeneral, nullptr, "FileSystem");
  if (p != nullptr)
    std::memset(p, 0, size);
  return p;
}

void FileSystem::operator delete(void* p) { shFree(p, muGeneral); }

// Null when shared memory runs out. Otherwise the new object has already hung itself on sg, whose
// fsP must have been null.
FileSystem* FileSystem::newFileSystem(StripeGroup* sg) { return new FileSystem(sg); }

FileSystem::FileSystem(StripeGroup* sg)
    : mutex(mtxFileSystem), syncNextTicket(0), AvailTicket(0), syncWaitCond(&mutex, cvSyncFS),
      sgP(sg), allocMgrP(nullptr), blockAllocMapP(nullptr), inodeAllocMapP(nullptr),
      inodeFileP(nullptr), openFileHeadP(nullptr), openFileTailP(nullptr),
      iteratorListP(nullptr), aclDataFileP(nullptr), dataBytesPerAclBlock(0),
      prefetchBufsDesired(-1), prefetchBufsMax(0), nActiveInstances(0),
      targetMaxVersionNumber(0), baseTargetMaxBufsPerInstance(0), extraBufsPerInstance(0),
      totalBuffersInUse(0), ineligibleInstList{}, aboveTargetInstList{}, belowTargetInstList{},
      nextStealTime(HiResTime::now()), lastSyncLSN(0)
{
  ASSERT_TEXT(sg->getFsP() == nullptr, "sgP->getFsP() == NULL");
  // The destructor takes the same number off again. The counter is shared by the file systems of
  // this daemon and no mutex is held here, hence the atomic add.
  if (GlobalFS* g = gblFS())
    __atomic_add_fetch(&g->filesHeldByOps, FS_RESERVED_FILES, __ATOMIC_ACQ_REL);
  sg->fsP = this;
}

// The open files must have left the list before this runs. What the object holds then goes in a
// fixed order, and the stripe group's pointer to it is cleared last, so the object can still be
// reached through the group during the teardown.
FileSystem::~FileSystem()
{
  ASSERT_TEXT(openFileHeadP == nullptr, "openFileHeadP == NULL");
  if (!sgP->beingFormatted)
    ASSERT_TEXT(sgP->getUseCount() == 0, "sgP->getUseCount() == 0");
  aclDataFileDelete(aclDataFileP);
  aclDataFileP = nullptr;
  dataBytesPerAclBlock = 0;
  sgInodeMapDelete(inodeAllocMapP);
  inodeAllocMapP = nullptr;
  // The map's segments leave the allocation manager's lists as they go, so
  // the manager goes after them.
  sgAllocMapDelete(blockAllocMapP);
  blockAllocMapP = nullptr;
  allocMgrDestroy(allocMgrP);
  allocMgrP = nullptr;
  // The snapshot items belong to the stripe group's descriptor, which outlives this object, so the
  // pointer and the open mark are reset along with the delete.
  for (int i = 0; i < sgP->sgDesc.nSGSnapItems; i++) {
    SGSnapData& s = sgP->sgDesc.snapDataP[i];
    delete s.snapInode0FileP;
    s.snapInode0FileP = nullptr;
    s.snapInode0FileOpen = 0;
  }
  delete inodeFileP;
  inodeFileP = nullptr;
  if (GlobalFS* g = gblFS())
    __atomic_sub_fetch(&g->filesHeldByOps, FS_RESERVED_FILES, __ATOMIC_ACQ_REL);
  sgP->fsP = nullptr;
}

// ---- the file list and its iterators

void FileSystem::addOpenFile(OpenFile* ofP)
{
  // New files go to the tail. An iterator notes the tail when it is built, so a file appended
  // during a walk lies behind its lastP and is not returned by that walk.
  mutex.acquire();
  ofP->fsNextP = nullptr;
  ofP->fsPrevP = openFileTailP;
  if (openFileTailP != nullptr)
    openFileTailP->fsNextP = ofP;
  else
    openFileHeadP = ofP;
  openFileTailP = ofP;
  mutex.release();
}

void FileSystem::removeOpenFile(OpenFile* ofP)
{
  mutex.acquire();
  // This must come before the unlinking: it reads the leaving file's neighbours, which are set to
  // null below.
  fixFileListIterator(ofP);
  if (ofP->fsPrevP != nullptr)
    ofP->fsPrevP->fsNextP = ofP->fsNextP;
  else
    openFileHeadP = ofP->fsNextP;
  if (ofP->fsNextP != nullptr)
    ofP->fsNextP->fsPrevP = ofP->fsPrevP;
  else
    openFileTailP = ofP->fsPrevP;
  ofP->fsNextP = ofP->fsPrevP = nullptr;
  mutex.release();
}

// Keeps running walks valid when a file leaves the list. With A, B, C and a walk about to return
// B: if B leaves, nextP becomes C; if C leaves, lastP becomes B and the walk ends there. If the
// walk was about to return C when C leaves, both pointers become null and the walk is over.
void FileSystem::fixFileListIterator(OpenFile* leaving)
{
  ASSERT(mutex.isLockedBySelfOrEnded());
  for (FileListIterator* it = iteratorListP; it != nullptr; it = it->nextIterP) {
    bool wasLast = it->lastP == leaving;
    if (it->nextP == leaving)
      it->nextP = wasLast ? nullptr : leaving->fsNextP;
    if (wasLast)
      it->lastP = leaving->fsPrevP;
    // With the last file gone before it was reached, the walk ends at its
    // predecessor; once that too was passed nothing is left to return.
    if (wasLast && it->nextP == nullptr)
      it->lastP = nullptr;
  }
}

// Head and tail are noted and the iterator is registered under one hold of the mutex, so no
// removal can slip in between and leave it with a stale pointer. It must be destroyed before the
// file system is.
FileListIterator::FileListIterator(FileSystem* fs) : fsP(fs)
{
  fs->mutex.acquire();
  nextIterP = fs->iteratorListP;
  fs->iteratorListP = this;
  nextP = fs->openFileHeadP;
  lastP = fs->openFileTailP;
  fs->mutex.release();
}

FileListIterator::~FileListIterator()
{
  fsP->mutex.acquire();
  // pp points at the link that leads to an iterator, be it the list head or a predecessor's
  // nextIterP, so iterators may end in any order and the first one needs no special case.
  FileListIterator** pp = &fsP->iteratorListP;
  while (*pp != this)
    pp = &(*pp)->nextIterP;
  *pp = nextIterP;
  fsP->mutex.release();
}

// The position moves on before the file is returned. With A and B in the list, the calls give A,
// then B (nextP is null from then on, since B is lastP), then null.
OpenFile* FileListIterator::getNextM()
{
  ASSERT(fsP->mutex.isLockedBySelfOrEnded());
  OpenFile* f = nextP;
  if (f != nullptr)
    nextP = f == lastP ? nullptr : f->fsNextP;
  return f;
}

// The list mutex keeps the file from leaving the list until the hold is taken; the file's own
// mutex nests inside it. If that mutex cannot be had, the file is still returned, with *heldP
// false, so that null keeps meaning the end of the walk.
OpenFile* FileListIterator::getNextAndHold(bool* heldP)
{
  fsP->mutex.acquire();
  OpenFile* f = getNextM();
  bool held = false;
  if (f != nullptr && f->mutex.kAcquire() == E_OK) {
    f->cacheObjHoldM();
    f->mutex.release();
    held = true;
  }
  fsP->mutex.release();
  if (heldP != nullptr)
    *heldP = held;
  return f;
}

// ---- work on the whole list

void forEachHeldFile(FileSystem* fs, void (*work)(OpenFile*))
{
  FileListIterator it(fs);
  bool held = false;
  while (OpenFile* f = it.getNextAndHold(&held)) {
    if (!held)
      continue;
    // Neither the list mutex nor the file's mutex is held here, so the work may block and files
    // may come and go meanwhile; the hold keeps this one.
    work(f);
    f->mutex.acquire();
    // The hold is given back with the file's mutex held, and no unlock follows the call. The file
    // must not be touched after it.
    f->cacheObjReleM();
  }
}

void FileSystem::FakeSync()
{
  FileListIterator it(this);
  bool held;
  while (OpenFile* f = it.getNextAndHold(&held)) {
    if (!held)
      continue;
    f->WaitFlushFlag(0);
    f->mutex.acquire();
    f->cacheObjReleM();
  }
  sgAllocMapFlushDeallocQueue(blockAllocMapP, ALLOC_FLUSH_FAKE_SYNC);
}

Errno FileSystem::recordIncoreAllocations()
{
  FileListIterator it(this);
  bool held;
  while (OpenFile* f = it.getNextAndHold(&held)) {
    if (!held)
      continue;
    // Stays nl unless a lock is obtained, which is how the code below knows whether there is one
    // to release.
    int got = LkObj::nl;
    f->mutex.acquire();
    Errno e = f->inodeLk.lock_pelor_m(f, LkObj::xw, &got, LF_NOTOKEN | LF_NOLX, 0);
    f->mutex.release();
    // A revoked token leaves the lock invalid: the file has nothing here.
    if (e == E_OK && f->inodeLk.status == LkObj::valid && f->metadata.inode.h.status() != 0) {
      ASSERT_TEXT(f->metadata.isInodeHeaderValid(), "ofIsInodeValid()");
      e = openFileRecordIncoreAllocations(f);
    }
    if (got != LkObj::nl)
      f->inodeLk.unlock_pelor(f, got);
    f->mutex.acquire();
    f->cacheObjReleM();
    // The lock and the hold are already gone, so leaving here leaks neither. The first failure
    // ends the walk and the deallocation queue is then not flushed.
    if (e != E_OK)
      return e;
  }
  return sgAllocMapFlushDeallocQueue(blockAllocMapP, ALLOC_FLUSH_FAKE_SYNC);
}

// Null with *errP at E_OK means that there is no realm to report: index 0, or an ACL whose version
// is not 2. A failed read also gives null, with its error in *errP. In these cases *realmP is left
// as it was.
ext_id_t* FileSystem::getObjectRealm(unsigned aclIndex, ext_id_t* realmP, Errno* errP)
{
  ASSERT_TEXT(realmP != nullptr, "objectRealmP != __null");
  if (errP != nullptr)
    *errP = E_OK;
  if (aclIndex == 0)
    return nullptr;
  // A damaged record is 214 (the read checks it), not the end of the daemon.
  ReadAcl acl;
  Errno rc = acl.read(sgP, aclIndex);
  if (errP != nullptr)
    *errP = rc;
  if (rc != E_OK || acl.view().version() != 2)
    return nullptr;
  *realmP = acl.view().realm();
  return realmP;
}

// ---- per-instance requests

namespace {
// The inode lock of a replication change: xw with byte-range intent 9.
constexpr int VRFATTR_LOCK_FLAGS = 0x9000000;
// repairFile's flag: bring every block to the file's new factors.
constexpr int REPAIR_TO_NEW_FACTORS = 16;
}  // namespace

Errno KVLSetBuffg(OpenInstance* oiP, int mode)
{
  // -1 is the lowest mode accepted, and changeBuffering stores it as it is.
  if (mode < -1)
    return E_INVAL;
  FSOperation op;
  Errno rc = op.CheckSGUse(oiP->ofP->metadata.sgP());
  if (rc != E_OK)
    return rc;
  return oiP->changeBuffering(mode, mode, 0);
}

Errno KVLSetVRfattr(OpenInstance* oiP, int command, int a, int b, int c, int d,
                    ext_cred_t* credP, vrfattrReasonCodeInfo* reasonsP)
{
  // Cleared before the first check, so a caller that gets an early error finds zeros in it.
  if (reasonsP != nullptr)
    std::memset(reasonsP, 0, sizeof *reasonsP);
  OpenFile* ofP = oiP->ofP;
  FSOperation op;
  Errno rc = op.CheckSGUse(ofP->metadata.sgP());
  if (rc != E_OK)
    return rc;
  if (command != SET_REPL_FACTORS)
    return E_INVAL;
  int got = LkObj::nl;
  ofP->mutex.acquire();
  // One constant supplies both arguments: the bits within LOCK_FLAGS_MASK are the lock flags, and
  // intentTokenFlags derives the token flags from the whole value.
  rc = ofP->inodeLk.lock_pelor_m(ofP, LkObj::xw, &got, VRFATTR_LOCK_FLAGS & LOCK_FLAGS_MASK,
                                 intentTokenFlags(VRFATTR_LOCK_FLAGS, false));
  ofP->mutex.release();
  ASSERT_TEXT(rc != E_OK || mnodeStatusIs(ofP, mnodeBecomingOrOther | mnodeActive),
              "err != E_OK || ofP->mnodeStatusIs(BECOMING_MN | ACTIVE_MN)");
  if (rc == E_OK && ofP->mevState.state != 0)
    rc = E_SHARED_STORAGE_FILE;
  FileMetadata& md = ofP->metadata;
  // From here on each step runs only if the one before succeeded, and all paths meet at the
  // unlock. The inode is fetched before the access check, and the factors change before the repair
  // that brings the blocks to them.
  if (rc == E_OK)
    rc = md.getInode(GenNum(GenNum::any), 0, nullptr);
  if (rc == E_OK)
    rc = md.iaccess(PERM_WRITE, 0, credP);
  if (rc == E_OK)
    rc = fileChangeReplicationFactors(&md, a, b, c, d, reasonsP);
  // got goes in as the mode held and is passed again by address, so the unlock below uses whatever
  // mode the repair leaves in it.
  if (rc == E_OK)
    rc = fileRepairFile(&md, REPAIR_TO_NEW_FACTORS, got, &got);
  if (got != LkObj::nl)
    ofP->inodeLk.unlock_pelor(ofP, got);
  return rc;
}

Errno OpenInstance::changeBuffering(int mode, int, unsigned)
{
  GlobalFS* g = gblFS();
  // Both fields change under the global prefetch list mutex, so a thread that holds it sees the
  // two changes together.
  g->prefetchListMutex.acquire();
  targetMaxVersionNumber--;
  userSetBuffering = mode < 0 ? -1 : mode;
  g->prefetchListMutex.release();
  return E_OK;
}

Errno OpenInstance::getMetadata(int, int64_t, void* buffer, int length, FSOperation*)
{
  mutex.acquire();
  Errno rc = ofP->metadata.marshallInode(buffer, length);
  mutex.release();
  return rc;
}

// ---- what the rest of the system asks of the object

void fsAddOpenFile(FileSystem* fsP, OpenFile* ofP) { fsP->addOpenFile(ofP); }
void fsRemoveOpenFile(FileSystem* fsP, OpenFile* ofP) { fsP->removeOpenFile(ofP); }

// Null for a null file system and for an inode number other than the three listed. The two map
// files are reached through their maps, the inode file directly.
LLOpenFile* fsReservedFile(FileSystem* fsP, int inodeNum)
{
  if (fsP == nullptr)
    return nullptr;
  switch (inodeNum) {
    case INODENUM_INODE_FILE:
      return fsP->inodeFileP;
    case INODENUM_ALLOC_FILE:
      return sgAllocMapFile(fsP->blockAllocMapP);
    case INODENUM_IALLOC_FILE:
      return sgInodeMapFile(fsP->inodeAllocMapP);
    default:
      return nullptr;
  }
}

BaseAllocMap* fsBlockAllocMapP(FileSystem* fsP)
{
  return fsP != nullptr ? fsP->blockAllocMapP : nullptr;
}

// -1 stands for no value, when the file system has no stripe group or the group no token class.
// Unlike the two functions above, this one needs a non-null fsP.
int fsFilesToCachePct(FileSystem* fsP)
{
  TokenClass* tc = fsP->sgP != nullptr ? fsP->sgP->stcP : nullptr;
  return tc != nullptr ? tc->tcPctMaxFilesToCache : -1;
}
