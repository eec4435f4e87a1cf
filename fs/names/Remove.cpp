// Removing names: KVLRemove (unlink of a file), KVLRmdir (an empty
// directory), KVLRemoveDirEntry (a name alone, unlogged), checkDeleteDir
// (is a directory empty) and mergeDir, which compacts a block after a
// delete in a short operation of its own once the remove's locks are gone.
#include <cstring>

#include "fs/cache/FileCache.h"
#include "fs/cache/FileCacheCalls.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/FileRevoke.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/names/Names.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/cache/BufferDesc.h"
#include "lockmgr/MNodeToken.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/CurrentThreadName.h"
#include "tasking/Mailbox.h"
#include "tasking/Trace.h"
#include "tasking/TriggerPoint.h"

namespace {

constexpr int permWriteSearchDelete = 0x23;
constexpr int deleteAccessFlags = 0x41;
constexpr int victimReadFlags = 2;
constexpr int mergeDirFlags = 0x4002000;
// Block numbers start at 0, so -1 cannot be mistaken for a block that wants merging.
constexpr int64_t noMergeBlock = -1;
const unsigned HOOK_MERGEDIR = 0x31111020;
// The kernel's reference to a removed directory is dropped by this flag.
constexpr int invalidateRemovedDir = 0x80000;
constexpr Errno smbAlreadyHeld = (Errno)708;

bool isDir(const OpenFile* ofP) { return (ofP->metadata.inode.h.mode & S_TYPEMASK) == S_TYPEDIR; }

// The entry no longer names the file that was locked for it.
bool staleEntry(const OpenFile* ofP, const FileUID& entry)
{
  // Either test is enough: a different generation means the inode number now belongs to another
  // file, and a link count of 0 means the file has lost its last name, even if it is still open.
  return !sameGeneration(ofP->metadata.inode.h.generation.value(), entry.gen.value()) ||
         ofP->metadata.inode.h.nlink == 0;
}

// Does nothing unless the trigger point fires. The log is forced up to lsn before the abort, so
// that the records just written are on disk for recovery to find. forceHaveLock expects the log's
// lock to be held, hence the acquire and release around it.
void forceAndKill(TriggerPoint& tp, LogFile* lf, long long lsn)
{
  if (!tp.fires())
    return;
  lf->acquire();
  (void)lf->forceHaveLock(lsn);
  lf->release();
  TRIGGER_ABORT(tp);
}

// What a remove or an rmdir holds: the directory, the victim's open
// instance, the prepared delete and the log space reserved for it.
struct Removal {
  StripeGroup* sg;
  FileUID dirId;
  const char* name;
  ext_cred_t* credP;
  LogFile* lf;
  FSOperation dirOp, fileOp;
  LockTab lt;
  // These pointers are filled through the lock table's entries or taken from them, so they mean
  // something only after a successful lockAll. Whoever deletes the victim's entry from the table
  // must clear oiP as well.
  OpenFile* dirOfP = nullptr;
  OpenFile* fileOfP = nullptr;
  OpenInstance* oiP = nullptr;
  DirLockMode needed = LockModes::wf;
  int64_t bucket = -1;
  DirUpdateDesc dud;
  // Counts what is reserved but not yet used up by a record. It survives retries, and finish gives
  // back whatever remains.
  int reserved42 = 0;
  bool reserved18 = false;
  // The first and last log positions of the compound record: logDelete sets one, changeNlink the
  // other, and endUpdates needs both.
  int64_t firstLsn = 0;
  long long lastLsn = 0;
  int64_t mergeBlock = noMergeBlock;

  // The entry has not been read when the victim is locked, so any generation is accepted here and
  // step compares generations after the lookup.
  void addVictim(int ino, unsigned noOplockCheck)
  {
    lt.add(new InstLTE(FileUID{ino, GenNum(GenNum::any), dirId.snapId}, &fileOp, 0,
                       oipAcceptFree, &oiP, noOplockCheck, LT_OPEN_FLAGS),
           LockTab::permanent);
  }
  // Steps 4 and 5: the access check and the prepared delete.
  Errno prepare(FileUID* foundP)
  {
    DirOperation dop(&dirOp);
    Errno e = E_OK;
    if (credP != nullptr &&
        (e = dirOfP->metadata.iaccess(permWriteSearchDelete, deleteAccessFlags, credP)) != E_OK)
      return e;
    uint32_t folded = foldName(name);
    if ((e = dop.accessHashBucket(folded, &bucket, &needed)) != E_OK)
      return e;
    // This finds the entry and describes its removal in dud; the name stays in the block until
    // applyDeleteDir runs.
    return dop.prepDeleteDir(name, folded, bucket, &dud, foundP, &needed, 0);
  }
  // May be called again after a retry, because it tops up instead of starting over. If an earlier
  // reserve(2) got one count record and then failed, reserved42 is 1 and the loop asks for one
  // more.
  Errno reserve(int n42)
  {
    Errno e = E_OK;
    if (!reserved18 && (e = lf->reserve(lrtDirEntryDelete, -1, 1)) == E_OK)
      reserved18 = true;
    for (; e == E_OK && reserved42 < n42; reserved42++)
      e = lf->reserve(lrtSnapFileNlinkChange, -1, 1);
    return e;
  }
  // After a complete remove, reserved18 is false and reserved42 is 0, so nothing is given back.
  // After a failure before logging, the same record types and sizes are released as were reserved.
  void releaseReservations()
  {
    if (reserved18)
      lf->releaseReservation(lrtDirEntryDelete, -1, 1);
    for (; reserved42 > 0; reserved42--)
      lf->releaseReservation(lrtSnapFileNlinkChange, -1, 1);
    reserved18 = false;
  }
  // Record 18 first, then the link counts, then the block changed.
  Errno logDelete()
  {
    DirOperation dop(&dirOp);
    Errno e = dop.logDeleteDir(&dud, BeginCompoundRec, &firstLsn);
    if (e == E_OK) {
      // The record has used its reservation, so finish must not release it a second time.
      reserved18 = false;
      unsigned mergeable = 0;
      e = dop.applyDeleteDir(&dud, &mergeable, nullptr, 1);
      if (e == E_OK && mergeable)
        mergeBlock = dud.blockNum;
    }
    return e;
  }
  Errno changeNlink(OpenFile* ofP, int n, CompoundLogRecordKind kind)
  {
    Errno e = ChangeNlink(ofP, n, kind, &lastLsn);
    if (e == E_OK)
      reserved42--;
    return e;
  }
  // mergeDir locks the same directory through a table of its own, so it must come after lt has let
  // go.
  void finish()
  {
    releaseReservations();
    lt.releaseAll();
    lt.destruct();
    if (mergeBlock != noMergeBlock)
      mergeDir(sg, dirId, mergeBlock);
  }
};

struct Remove : Removal {
  // Input and output: step stores the validated generation here, and KVLRemove replaces the inode
  // number when it follows the name. Following is possible only while the generation is "any".
  FileUID* fileIdP;
  LkObj::LockModeEnum smbMode;
  unsigned noOplockCheck;
  Errno forwardCode = E_OK;   // 254 or 318: the victim's metanode must do it
  bool smbHeld = false;
  // Tells an E_AGAIN caused by a changed name from one with another cause; KVLRemove goes round
  // again only for the first.
  bool followed = false;
  int followIno = -1;

  Errno lock();
  Errno step();
  Errno update();
};

// Step 2: a victim in data shipping or locked by outside clients is only
// read, so that its entry can be validated before the remove is forwarded.
Errno Remove::lock()
{
  Errno e = lt.lockAll(sg);
  if (e != E_DATA_SHIPPING && e != E_MEVROLA_LOCK)
    return e;
  forwardCode = e;
  // The entry for an open instance is swapped for one that only reads. From here on, a null oiP
  // together with a set forwardCode tells step that fileOfP came from the read entry.
  lt.del(fileIdP->inodeNum);
  oiP = nullptr;
  FileUID v{fileIdP->inodeNum, GenNum(GenNum::any), fileIdP->snapId};
  lt.add(new ReadLTE(v, &fileOp, &fileOfP, LT_OPEN_FLAGS), LockTab::permanent);
  e = lt.lockAll(sg);
  ASSERT_TEXT(e != E_DATA_SHIPPING, "err != E_DATA_SHIPPING");
  ASSERT_TEXT(e != E_MEVROLA_LOCK, "err != E_MEVROLA_LOCK");
  if (e == E_OK)
    e = fileOfP->metadata.getInode(fileIdP->gen, victimReadFlags, nullptr);
  return e;
}

Errno Remove::step()
{
  if (oiP != nullptr)
    fileOfP = oiP->ofP;
  // A forwarded remove has no open instance and takes no SMB lock here. smbAlreadyHeld counts as
  // success.
  if (oiP != nullptr && (int)smbMode != LkObj::nl && !smbHeld) {
    int got = LkObj::nl;
    Errno e = fileOfP->smbOpenLk.SMBchange_lock_pelor(fileOfP, LkObj::nl, smbMode, &got, 0, 0,
                                                            nullptr);
    if (e != E_OK && e != smbAlreadyHeld)
      return e;
    smbHeld = true;
  }
  FileUID entry{-1, GenNum(GenNum::any), 0};
  Errno e = prepare(&entry);
  if (e != E_OK)
    return e;
  // The name may have been given to another file before the directory was locked. If the caller
  // passed inode 50 with generation "any" and the entry now says 73, followIno becomes 73 and the
  // remove starts again on that file. With a definite generation the caller meant one particular
  // file, so the answer is E_NOENT.
  if (entry.inodeNum != fileIdP->inodeNum) {
    if (fileIdP->gen != GenNum(GenNum::any))
      return E_NOENT;   // the file the caller meant has gone from the name
    followed = true;
    followIno = entry.inodeNum;
    return E_AGAIN;
  }
  if ((oiP == nullptr && forwardCode == E_OK) || staleEntry(fileOfP, entry) ||
      (fileIdP->gen != GenNum(GenNum::any) &&
       !sameGeneration(fileIdP->gen.value(), entry.gen.value())))
    return E_NOENT;
  if (entry.snapId != 0)
    return E_SNAPSHOT_FILE;
  // The caller gets the exact generation even if a later check fails, so a forwarded remove can
  // name precisely this file.
  fileIdP->gen = entry.gen;
  if (isDir(fileOfP))
    return E_PERM;
  if (mnodeStatusIs(fileOfP, mnodeBecomingOrOther | mnodeActive))
    (void)mevBlocksManagedOutside(fileOfP);   // tears an expired lease down
  if (sgIsActiveQuotaFile(sg, fileIdP->inodeNum, fileIdP->snapId) &&
      currentThreadName() != thnSGAsyncRecovery)
    return E_PERM;
  if (!stickyAllows(dirOfP, fileOfP, credP))
    return E_PERM;
  if (fileOfP->metadata.inode.h.nlink == 0)
    return E_NOENT;
  // Comes after the checks, so a remove that is not permitted gets its own error here and is not
  // forwarded.
  if (forwardCode != E_OK)
    return forwardCode;
  return update();
}

// Steps 14 to 18.
Errno Remove::update()
{
  FileMetadata& m = fileOfP->metadata;
  // Must precede the link count change, so that the copy has the inode as it was.
  Errno e = copyInodeToPrevSnapshot(&m);
  int n = m.inode.h.nlink;
  // Only the removal of the last link marks the inode. With n == 2 the count drops to 1 and the
  // file lives on under its other name.
  if (e == E_OK && n == 1)
    e = sg->getFsP()->inodeAllocMapP->markToBeDeleted(fileIdP->inodeNum);
  if (e == E_OK)
    e = reserve(1);
  // Up to this point an error is returned as it is, because no record has been written. Once
  // logDelete has started the compound record there is no way back, and a failure has to be
  // E_PANIC.
  if (e != E_OK || (e = dud.lockBufDesc(&dirOp)) != E_OK ||
      (e = dud.beginUpdates(fileOfP, 0)) != E_OK)
    return e;
  e = logDelete();
  if (e == E_OK)
    e = changeNlink(fileOfP, n - 1, EndCompoundRec);
  if (e != E_OK) {
    ASSERT_TEXT(e == E_PANIC, "err == E_PANIC");
    dud.cancelUpdates(fileOfP, 0);
    return E_PANIC;
  }
  forceAndKill(tpRemoveForceAndKill, lf, lastLsn);
  // Unlike the trigger above, this one also writes the directory block before the abort, so
  // recovery meets a block that already has the change.
  if (tpRemoveForceFlushAndKill.fires()) {
    lf->acquire();
    (void)lf->forceHaveLock(lastLsn);
    lf->release();
    (void)dud.bdP->writeForLogWrap();
    TRIGGER_ABORT(tpRemoveForceFlushAndKill);
  }
  dud.endUpdates(firstLsn, lastLsn, fileOfP, 0);
  // The file may still be open, so its destruction is left to the last close.
  if (n == 1)
    fileOfP->destroyOnLastClose = 1;
  return E_OK;
}

}  // namespace

Errno KVLRemove(StripeGroup* sgP, FileUID dirFileId, const char* name, int, FileUID* fileIdP,
                LkObj::LockModeEnum smbMode, unsigned int noOplockCheck, ext_cred_t* credP)
{
  Remove r;
  r.sg = sgP;
  r.dirId = dirFileId;
  r.name = name;
  r.credP = credP;
  r.lf = sgP->lfP;
  r.fileIdP = fileIdP;
  r.smbMode = smbMode;
  r.noOplockCheck = noOplockCheck;
  r.lt.add(new DirLTE(dirFileId, olmWrite, LkObj::wf, &r.dirOp, &r.dirOfP, LT_DIR_FLAGS),
           LockTab::permanent);
  r.addVictim(fileIdP->inodeNum, noOplockCheck);
  Errno e;
  for (;;) {
    e = lockAndRetry(
        r.lt, sgP, dirFileId.inodeNum, r.dirOp, r.needed, [&] { return r.lock(); },
        [&] { return r.step(); });
    if (!(e == E_AGAIN && r.followed))
      break;
    // Follow the name to the file it names now (step 6.1).
    r.followed = false;
    r.forwardCode = E_OK;
    // lt.del finds the entry by the old inode number, so it must run before fileIdP->inodeNum is
    // overwritten. The cleared pointers belonged to that entry.
    r.lt.del(fileIdP->inodeNum);
    r.oiP = nullptr;
    r.fileOfP = nullptr;
    fileIdP->inodeNum = r.followIno;
    r.addVictim(fileIdP->inodeNum, 0);
  }
  if (r.smbHeld)
    r.fileOfP->smbOpenLk.SMBunlock_pelor(r.fileOfP, r.smbMode);
  r.finish();
  return e;
}

namespace {

struct Rmdir : Removal {
  int* dirInodeP;
  unsigned invalidateFlag;
  bool followed = false;
  int followIno = -1;

  Errno step();
  Errno update();
};

Errno Rmdir::step()
{
  fileOfP = oiP != nullptr ? oiP->ofP : nullptr;
  FileUID entry{-1, GenNum(GenNum::any), 0};
  Errno e = prepare(&entry);
  if (e != E_OK)
    return e;
  if (entry.inodeNum != *dirInodeP) {
    followed = true;
    followIno = entry.inodeNum;
    return E_AGAIN;
  }
  if (fileOfP == nullptr || staleEntry(fileOfP, entry))
    return E_NOENT;
  if (!stickyAllows(dirOfP, fileOfP, credP))
    return E_PERM;
  FileUID snap;
  // An entry that leads to the root inode through a snapshot's name is refused like one that
  // carries a snapshot id.
  if (entry.snapId != 0 ||
      (*dirInodeP == ROOT_DIR_INODE && dirLookupSnapName(&dirOp, name, &snap) == E_OK))
    return E_SNAPSHOT_FILE;
  if ((e = checkDeleteDir(&fileOp, fileOfP, dirId.inodeNum)) != E_OK)
    return e;
  return update();
}

// Steps 10 to 14: record 18, the parent's count down, the directory's to 0.
Errno Rmdir::update()
{
  Errno e = copyInodeToPrevSnapshot(&fileOfP->metadata);
  if (e == E_OK)
    e = sg->getFsP()->inodeAllocMapP->markToBeDeleted(*dirInodeP);
  // Two counts change, the parent's and the directory's own, where a file remove needs one.
  if (e == E_OK)
    e = reserve(2);
  if (e != E_OK || (e = dud.lockBufDesc(&dirOp)) != E_OK ||
      (e = dud.beginUpdates(fileOfP, 1)) != E_OK)
    return e;
  e = logDelete();
  // A parent with 5 links goes to 4, as the removed directory's ".." no longer refers to it. The
  // directory goes straight from 2 to 0, since its "." and its name vanish together.
  if (e == E_OK)
    e = changeNlink(dirOfP, dirOfP->metadata.inode.h.nlink - 1, ContCompoundRec);
  if (e == E_OK)
    e = changeNlink(fileOfP, 0, EndCompoundRec);
  if (e != E_OK) {
    ASSERT_TEXT(e == E_PANIC, "err == E_PANIC");
    dud.cancelUpdates(fileOfP, 1);
    return E_PANIC;
  }
  if (invalidateFlag)
    (void)kernelInvalidateOSNode(fileOfP->sgP, FileUID{*dirInodeP, fileOfP->metadata.inode.h.generation, dirId.snapId}, invalidateRemovedDir);
  forceAndKill(tpRmdirForceAndKill, lf, lastLsn);
  dud.endUpdates(firstLsn, lastLsn, fileOfP, 1);
  fileOfP->destroyOnLastClose = 1;
  return E_OK;
}

}  // namespace

Errno KVLRmdir(StripeGroup* sgP, FileUID parentFileId, char* name, int* dirInodeP,
               ext_cred_t* credP, unsigned int invalidateFlag)
{
  if (parentFileId.inodeNum == -1 || *dirInodeP == -1)
    return E_INVAL;
  if (parentFileId.snapId != 0)
    return E_SNAPSHOT_FILE;
  Rmdir r;
  r.sg = sgP;
  r.dirId = parentFileId;
  r.name = name;
  r.credP = credP;
  r.lf = sgP->lfP;
  r.dirInodeP = dirInodeP;
  r.invalidateFlag = invalidateFlag;
  // The parent is locked xw, not wf as in KVLRemove, because update changes its link count as well
  // as an entry.
  r.needed = LockModes::xw;
  r.lt.add(new DirLTE(parentFileId, olmWrite, LkObj::xw, &r.dirOp, &r.dirOfP, LT_DIR_XW_FLAGS),
           LockTab::permanent);
  r.addVictim(*dirInodeP, 0);
  Errno e;
  for (;;) {
    e = lockAndRetry(
        r.lt, sgP, parentFileId.inodeNum, r.dirOp, r.needed, [&] { return r.lt.lockAll(sgP); },
        [&] { return r.step(); });
    if (!(e == E_AGAIN && r.followed))
      break;
    r.followed = false;
    // Uses the old inode number, so it must stay ahead of the assignment from followIno.
    r.lt.del(*dirInodeP);
    r.oiP = nullptr;
    *dirInodeP = r.followIno;
    r.addVictim(*dirInodeP, 0);
  }
  r.finish();
  return e;
}

// A directory without subdirectories has 2 links, its name and its "."; one subdirectory makes 3,
// which gives E_EXIST before a block is read. The blocks are then searched for other entries. The
// caller must hold the directory locked through opP, or a name could be added after the check.
Errno checkDeleteDir(FSOperation* opP, OpenFile* dirOfP, int parentInodeNum)
{
  if (dirOfP->metadata.inode.h.nlink != 2)
    return E_EXIST;
  DirOperation dop(opP);
  DirFileState s;
  Errno e = dirFileState(opP, &s);
  for (int64_t b = 0; e == E_OK && b <= s.lastBlock; b++) {
    Direct dir;
    e = dop.accessDir(b, 0, &dir);
    // A hole has no block and so no entries, and nothing to release.
    if (e == E_HOLE) {
      e = E_OK;
      continue;
    }
    if (e != E_OK)
      break;
    int empty = dir.dempty(Direct::emptyAny, parentInodeNum);
    dirReleaseBlock(opP, b, 0, 0);
    if (!empty)
      e = E_EXIST;
  }
  return e;
}

// The directory was unlocked between the delete and this call, so the block may have changed since
// it was noted. An error is traced and not returned, because the name is already gone and the
// remove has succeeded.
void mergeDir(StripeGroup* sgP, FileUID dirFileId, long long blockNum)
{
  FSOperation op;
  OpenFile* ofP = nullptr;
  LockTab lt;
  lt.add(new DirLTE(dirFileId, olmWrite, LkObj::wf, &op, &ofP, mergeDirFlags), LockTab::permanent);
  Errno e = lt.lockAll(sgP);
  if (e == E_OK)
    e = DirOperation(&op).compactDir(blockNum);
  if (e != E_OK)
    TRACE_X(TRACE_FS, 3, HOOK_MERGEDIR, "mergeDir: inode %d block %lld err %d\n", dirFileId.inodeNum,
            blockNum, e);
  lt.releaseAll();
  lt.destruct();
}

// Locks no victim and reserves no log space, so finish has only locks to release and perhaps a
// block to merge. The file's link count is left as it is.
Errno KVLRemoveDirEntry(StripeGroup* sgP, FileUID dirFileId, const char* name)
{
  Removal r;
  r.sg = sgP;
  r.dirId = dirFileId;
  r.name = name;
  r.credP = nullptr;
  r.lf = sgP->lfP;
  r.lt.add(new DirLTE(dirFileId, olmWrite, LkObj::wf, &r.dirOp, &r.dirOfP, LT_DIR_FLAGS),
           LockTab::permanent);
  Errno e = lockAndRetry(
      r.lt, sgP, dirFileId.inodeNum, r.dirOp, r.needed, [&] { return r.lt.lockAll(sgP); },
      [&] {
        FileUID entry{-1, GenNum(GenNum::any), 0};
        Errno rc = r.prepare(&entry);
        if (rc == E_OK)
          rc = r.dud.lockBufDesc(&r.dirOp);
        if (rc == E_OK)
          rc = r.dud.beginDirUpdate();
        if (rc != E_OK)
          return rc;
        unsigned mergeable = 0;
        rc = DirOperation(&r.dirOp).applyDeleteDir(&r.dud, &mergeable, nullptr, 1);
        // Ends the update whether or not the apply succeeded, to pair with beginDirUpdate.
        r.dud.endDirUpdate();
        if (rc == E_OK && mergeable)
          r.mergeBlock = r.dud.blockNum;
        return rc;
      });
  r.finish();
  return e;
}
