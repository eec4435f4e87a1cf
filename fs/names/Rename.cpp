// Rename: one name moved to another, the file under the new name replaced,
// and for a directory moved to another parent its ".." entry and both
// parents' link counts changed, all under one lock table and one compound
// log record; checkAncestors keeps a directory out of its own subtree.
#include <cstring>
#include <vector>

#include "fs/names/Create.h"
#include "fs/cache/FileCache.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/FileSystem.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/names/Names.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Mailbox.h"
#include "tasking/TriggerPoint.h"

namespace {

constexpr int permSrcDir = 0x23, srcDirFlags = 0x41;
constexpr int permDstOther = 0x13, permDstSame = 0x12, dstDirFlags = 1;
constexpr int movedReadFlags = GI_COPY_TO_SNAPSHOT;
constexpr int ancestorLockFlags = 2;   // non-blocking
constexpr unsigned forceBeforeFlush = 1;

bool isDir(const OpenFile* ofP) { return (ofP->metadata.inode.h.mode & S_TYPEMASK) == S_TYPEDIR; }

bool stale(const OpenFile* ofP, const FileUID& entry)
{
  return !sameGeneration(ofP->metadata.inode.h.generation.value(), entry.gen.value()) ||
         ofP->metadata.inode.h.nlink == 0;
}

// Builds the entry's 32-bit word from inode number and mode, stored big-endian whatever the byte
// order of the host.
DirInodeNum entryWordOf(const OpenFile* ofP)
{
  DirInodeNum w;
  putBE32(reinterpret_cast<unsigned char*>(&w),
          dirEntryInodeWord(ofP->metadata.inodeNum(), ofP->metadata.inode.h.mode));
  return w;
}

// Holds the state of one rename across its restarts. run repeats locking and preparing until both
// entries match the locked files; after that checks, reserve and update run once, and finish
// cleans up whatever was reached.
struct Rename {
  StripeGroup* sg;
  FileUID srcDirId, dstDirId;
  const char* srcName;
  const char* dstName;
  int srcIno, target = -1;
  LkObj::LockModeEnum smbMode;
  ext_cred_t* credP;
  LogFile* lf;
  bool sameDir;

  FSOperation srcDirOp, movedOp, dstDirOpOwn, targetOp;
  // Points at srcDirOp when both names are in one directory, so that the directory is locked
  // through a single operation.
  FSOperation* dstDirOp;
  LockTab lt;
  OpenFile* srcDirOfP = nullptr;
  OpenFile* movedOfP = nullptr;
  OpenFile* dstDirOfP = nullptr;
  OpenFile* targetOfP = nullptr;
  OpenInstance* targetOiP = nullptr;
  bool dirMove = false, dirReplaced = false, hasTarget = false, smbHeld = false;
  // Holds E_INVAL from the ancestor walk until prepareSource has confirmed the source entry, so a
  // vanished source is reported as E_NOENT first.
  Errno remembered = E_OK;
  DirUpdateDesc srcDud, dstDud, dotDud;
  DirLockMode srcNeed = LockModes::wf, dstNeed = LockModes::wf;
  // Names the directory whose lock is too weak; -1 with E_WOULDBLOCK means that an ancestor was
  // busy instead.
  int upgradeIno = -1;
  DirLockMode upgradeMode = LockModes::xw;
  // These track reservations not yet used by a record, and finish returns what is left.
  int n42 = 0;
  bool reserved18 = false, reserved17 = false, reservedDot = false;
  int64_t firstLsn = 0;
  long long lastLsn = 0;
  int64_t mergeBlock = -1;
  // Inodes whose update has begun and must be either ended or cancelled.
  std::vector<OpenFile*> begunInodes;

  // Rounds the length up to an even number: "abc" gives (3 + 1) & ~1 = 4 and "abcd" gives 5 & ~1 =
  // 4. reserve and finish must use the same value.
  int nameLen() const { return (int)(strlen(dstName) + 1) & ~1; }
  void addMoved(int ino)
  {
    lt.add(new FileLTE(FileUID{ino, GenNum(GenNum::any), srcDirId.snapId}, &movedOp, &movedOfP,
                       LT_LINK_FILE_FLAGS),
           LockTab::permanent);
  }
  void addTarget(int ino)
  {
    lt.add(new InstLTE(FileUID{ino, GenNum(GenNum::any), dstDirId.snapId}, &targetOp, 0,
                       oipAcceptFree, &targetOiP, 0, LT_OPEN_FLAGS),
           LockTab::permanent);
  }
  // Asks for a lock mode without waiting. If op has neither m nor lx, the wish is recorded and
  // E_WOULDBLOCK makes run upgrade the lock and start again, so callers must not have changed
  // anything yet.
  Errno needMode(FSOperation* op, int ino, DirLockMode m)
  {
    if (op->lockmode == m || op->lockmode == LkObj::lx)
      return E_OK;
    upgradeIno = ino;
    upgradeMode = m;
    return E_WOULDBLOCK;
  }
  Errno locked();
  Errno prepareSource(bool* restartP);
  Errno prepareDest(bool* restartP, bool* noOpP);
  Errno checks();
  Errno reserve();
  Errno update();
  Errno logAndApply();
  Errno run();
  Errno prepareSteps(bool* restartP, bool* noOpP);
  void cancelAll(int begunDescs);
  void finish();
};

// Steps 4 to 6, after every lockAll.
Errno Rename::locked()
{
  targetOfP = targetOiP != nullptr ? targetOiP->ofP : nullptr;
  if (sameDir)
    dstDirOfP = srcDirOfP;   // one directory, locked once
  Errno e = srcDirOfP->metadata.iaccess(permSrcDir, srcDirFlags, credP);
  if (e == E_OK)
    e = sameDir ? srcDirOfP->metadata.iaccess(permDstSame, dstDirFlags, credP)
                : dstDirOfP->metadata.iaccess(permDstOther, dstDirFlags, credP);
  if (e != E_OK)
    return e;
  // Replacing a directory lowers its parent's link count, which needs xw. Across two directories
  // the moved file must then be a directory too, and the dirMove branch below asks for the locks.
  if (sameDir && targetOfP != nullptr && isDir(targetOfP) &&
      (e = needMode(&srcDirOp, srcDirId.inodeNum, LockModes::xw)) != E_OK)
    return e;
  if (movedOfP != nullptr &&
      (e = movedOfP->metadata.getInode(GenNum(GenNum::any), movedReadFlags, nullptr)) != E_OK)
    return e;
  dirMove = movedOfP != nullptr && !sameDir && isDir(movedOfP) &&
            movedOfP->metadata.inode.h.nlink != 0;
  if (dirMove) {
    // Both parents' counts may change. One upgrade is requested per pass, the source's first and
    // the destination's when run comes round again.
    if ((e = needMode(&srcDirOp, srcDirId.inodeNum, LockModes::xw)) != E_OK ||
        (e = needMode(dstDirOp, dstDirId.inodeNum, LockModes::xw)) != E_OK)
      return e;
    // The root cannot lie below the moved directory, so no walk is needed.
    if (dstDirId.inodeNum != ROOT_DIR_INODE) {
      e = checkAncestors(movedOfP->metadata.inodeNum(), srcDirId.inodeNum, sg, &lt, dstDirOp);
      if (e == E_INVAL)
        remembered = E_INVAL;
      else if (e != E_OK)
        return e;
    }
  }
  // The ancestors are needed only for the walk. On the E_WOULDBLOCK return above they stay in the
  // table, so that the next lockAll takes them.
  lt.releaseTransients();
  return E_OK;
}

// Step 8.1: the source entry must name the locked file.
Errno Rename::prepareSource(bool* restartP)
{
  DirOperation dop(&srcDirOp);
  uint32_t folded = foldName(srcName);
  int64_t bucket = -1;
  FileUID found{-1, GenNum(GenNum::any), 0};
  Errno e = dop.accessHashBucket(folded, &bucket, &srcNeed);
  if (e == E_OK)
    e = dop.prepDeleteDir(srcName, folded, bucket, &srcDud, &found, &srcNeed, 1);
  if (e != E_OK)
    return e;
  if (movedOfP == nullptr)
    return E_NOENT;
  if (found.inodeNum != srcIno) {
    // The name now belongs to another file. Its old lock entry is removed while srcIno still has
    // the old number, and run locks the new file before preparing again.
    lt.del(srcIno);
    movedOfP = nullptr;
    srcIno = found.inodeNum;
    addMoved(srcIno);
    *restartP = true;
    return E_OK;
  }
  if (stale(movedOfP, found))
    return E_NOENT;
  return remembered;
}

// Step 8.2: the destination entry is the target, another file, or absent.
Errno Rename::prepareDest(bool* restartP, bool* noOpP)
{
  DirOperation dop(dstDirOp);
  uint32_t folded = foldName(dstName);
  int64_t bucket = -1;
  FileUID found{-1, GenNum(GenNum::any), 0};
  Errno e = dop.accessHashBucket(folded, &bucket, &dstNeed);
  // The lookup is made as for a delete even though the entry may be replaced: success means the
  // name exists, and E_NOENT leads to the insert further down.
  if (e == E_OK)
    e = dop.prepDeleteDir(dstName, folded, bucket, &dstDud, &found, &dstNeed, 1);
  if (e == E_OK) {
    if (found.inodeNum == srcIno) {
      // Both names are links to one file: nothing to do.
      *noOpP = true;
      return E_OK;
    }
    // The caller's inode number is just a hint. With target -1 and an entry that names 81, file 81
    // is added to the table and run restarts to lock it.
    if (found.inodeNum != target) {
      if (target != -1)
        lt.del(target);
      targetOiP = nullptr;
      target = found.inodeNum;
      addTarget(target);
      *restartP = true;
      return E_OK;
    }
    if (targetOfP == nullptr || stale(targetOfP, found))
      return E_NOENT;
    hasTarget = true;
    return E_OK;
  }
  if (e != E_NOENT)
    return e;
  // The expected target has lost this name, so its lock is dropped and it is left out of the
  // rename.
  if (target != -1) {
    lt.del(target);
    targetOiP = nullptr;
    targetOfP = nullptr;
    target = -1;
  }
  // A previous pass may have found a target, and the failed lookup has used dstDud, so both are
  // reset before the insert is prepared.
  hasTarget = false;
  dstDud = DirUpdateDesc();
  return dop.prepInsertDir(dstName, folded, bucket, &dstDud, &dstNeed, 1);
}

// Steps 9 to 12.
Errno Rename::checks()
{
  dirReplaced = hasTarget && isDir(targetOfP);
  Errno e = E_OK;
  if (dirMove) {
    // The ".." entry is checked against the source directory as locked: the
    // caller may know its generation as "any".
    FileUID src{srcDirId.inodeNum, srcDirOfP->metadata.inode.h.generation, srcDirId.snapId};
    if ((e = DirOperation(&movedOp).prepChangeDotDot(src, &dotDud, 1)) != E_OK)
      return e;
    // The moved directory's ".." adds a link to the new parent, so a parent already at MAX_NLINK
    // is refused. A replaced directory gives one link back, which leaves the count unchanged.
    if (!dirReplaced && dstDirOfP->metadata.inode.h.nlink > MAX_NLINK - 1)
      return E_MLINK;
  }
  if (!stickyAllows(srcDirOfP, movedOfP, credP))
    return E_PERM;
  // run does not restart after checks, so movedOfP is still the same file when finish unlocks it.
  if (!isDir(movedOfP) && (int)smbMode != LkObj::nl && !smbHeld) {
    int got = LkObj::nl;
    if ((e = movedOfP->smbOpenLk.SMBchange_lock_pelor(movedOfP, LkObj::nl, smbMode, &got, 0, 0,
                                                      nullptr)) != E_OK)
      return e;
    smbHeld = true;
  }
  if (!hasTarget)
    return E_OK;
  // A directory may replace only an empty directory, and another file only something that is not a
  // directory.
  if (dirReplaced) {
    if (!isDir(movedOfP))
      return E_ISDIR;
    if ((e = checkDeleteDir(&targetOp, targetOfP, dstDirId.inodeNum)) != E_OK)
      return e;
    ASSERT_TEXT(srcDirOp.lockmode == LkObj::xw, "srcDirOp.lockmode == LkObj::xw");
  } else if (isDir(movedOfP)) {
    return E_NOTDIR;
  }
  if (!stickyAllows(dstDirOfP, targetOfP, credP))
    return E_PERM;
  FileMetadata& tm = targetOfP->metadata;
  if ((e = copyInodeToPrevSnapshot(&tm)) != E_OK)
    return e;
  // These are the counts at which the target loses its last link. A file with 2 links is not
  // marked and survives under its other name.
  if (tm.inode.h.nlink == (dirReplaced ? 2 : 1))
    e = sg->getFsP()->inodeAllocMapP->markToBeDeleted(target);
  return e;
}

Errno Rename::reserve()
{
  Errno e = E_OK;
  if (!reserved18 && (e = lf->reserve(lrtDirEntryDelete, -1, 1)) == E_OK)
    reserved18 = true;
  // Must agree with the count changes in logAndApply. Moving a directory to a new name under
  // another parent needs 2, one for each parent. If it replaces an empty directory there, the need
  // is again 2: the source parent and the target. A file renamed to an unused name needs 0.
  int want = (dirMove ? (dirReplaced ? 1 : 2) : (dirReplaced ? 1 : 0)) + (hasTarget ? 1 : 0);
  for (; e == E_OK && n42 < want; n42++)
    e = lf->reserve(lrtSnapFileNlinkChange, -1, 1);
  if (e == E_OK && dirMove && !reservedDot && (e = lf->reserve(lrtDirEntryInsert, 2, 1)) == E_OK)
    reservedDot = true;
  if (e == E_OK && !reserved17 && (e = lf->reserve(lrtDirEntryInsert, nameLen(), 1)) == E_OK)
    reserved17 = true;
  return e;
}

// Bits 1, 2 and 4 of begunDescs stand for srcDud, dstDud and dotDud, in the order of the array. A
// descriptor whose update never began must not be cancelled.
void Rename::cancelAll(int begunDescs)
{
  DirUpdateDesc* d[] = {&srcDud, &dstDud, &dotDud};
  for (int i = 0; i < 3; i++)
    if (begunDescs & (1 << i))
      d[i]->cancelUpdate();
  for (OpenFile* of : begunInodes)
    of->metadata.inodeLogger.cancelUpdate();
  begunInodes.clear();
}

// The records in the order the replay expects; from the first on a
// failure is a panic.
Errno Rename::logAndApply()
{
  DirOperation src(&srcDirOp), dst(dstDirOp), moved(&movedOp);
  FileMetadata& mm = movedOfP->metadata;
  // The compound record starts with the source delete, and the change to the new name ends it.
  // Everything is logged before the first apply, so no directory block changes ahead of its
  // record.
  Errno e = src.logDeleteDir(&srcDud, BeginCompoundRec, &firstLsn);
  if (e == E_OK)
    reserved18 = false;
  auto nlink = [&](OpenFile* of, int n) {
    Errno rc = ChangeNlink(of, n, ContCompoundRec, &lastLsn);
    // The reservation has been used, so finish must not release it.
    if (rc == E_OK)
      n42--;
    return rc;
  };
  int64_t lsn = 0;
  if (e == E_OK && dirMove) {
    e = nlink(srcDirOfP, srcDirOfP->metadata.inode.h.nlink - 1);
    if (e == E_OK && !dirReplaced)
      e = nlink(dstDirOfP, dstDirOfP->metadata.inode.h.nlink + 1);
    if (e == E_OK)
      e = moved.logReplaceDir(&dotDud, entryWordOf(dstDirOfP), dstDirOfP->metadata.inode.h.generation,
                              ContCompoundRec, &lsn, nullptr);
    if (e == E_OK)
      reservedDot = false;
  } else if (e == E_OK && dirReplaced) {
    e = nlink(srcDirOfP, srcDirOfP->metadata.inode.h.nlink - 1);
  }
  // Aborts before the end record is written, so recovery meets an unfinished compound record. The
  // largest position is taken because lastLsn and lsn are still 0 when no count and no ".." was
  // logged; then firstLsn decides.
  if (e == E_OK && tpTestCompoundLogRecords.fires()) {
    lf->acquire();
    (void)lf->forceHaveLock(std::max((long long)firstLsn, std::max(lastLsn, (long long)lsn)));
    lf->release();
    TRIGGER_ABORT(tpTestCompoundLogRecords);
  }
  // In one directory the delete is logged but not yet applied, so the second record is given its
  // descriptor as well.
  DirUpdateDesc* other = sameDir ? &srcDud : nullptr;
  if (e == E_OK && hasTarget) {
    if (dirReplaced)
      ASSERT_TEXT(targetOfP->metadata.inode.h.nlink == 2, "nlink == 2");
    // An empty directory loses both its links at once, while a file loses one.
    e = nlink(targetOfP, dirReplaced ? 0 : targetOfP->metadata.inode.h.nlink - 1);
    if (e == E_OK)
      e = dst.logReplaceDir(&dstDud, entryWordOf(movedOfP), mm.inode.h.generation, EndCompoundRec,
                            &lsn, other);
  } else if (e == E_OK) {
    e = dst.logInsertDir(&dstDud, entryWordOf(movedOfP), mm.inode.h.generation, EndCompoundRec,
                         &lsn, other);
  }
  if (e == E_OK) {
    reserved17 = false;
    lastLsn = lsn;
  }
  if (e == E_OK && tpRenameForceAndKill.fires()) {
    lf->acquire();
    (void)lf->forceHaveLock(lastLsn);
    lf->release();
    TRIGGER_ABORT(tpRenameForceAndKill);
  }
  // The delete is applied before the new entry, in the order in which the two were logged.
  unsigned mergeable = 0;
  if (e == E_OK)
    e = src.applyDeleteDir(&srcDud, &mergeable, nullptr, 1);
  if (e == E_OK && mergeable)
    mergeBlock = srcDud.blockNum;
  if (e == E_OK && dirMove)
    e = moved.applyReplaceDir(&dotDud, nullptr, 1);
  if (e == E_OK)
    e = hasTarget ? dst.applyReplaceDir(&dstDud, nullptr, 1) : dst.applyInsertDir(&dstDud, nullptr, 1);
  if (e != E_OK)
    ASSERT_TEXT(e == E_PANIC, "err == E_PANIC");
  return e;
}

// Step 14 (restart point U): begin, log, apply, end.
Errno Rename::update()
{
  for (;;) {
    int begun = 0;
    Errno e = srcDud.beginDirUpdate();
    if (e == E_OK)
      begun |= 1;
    // The two entries can share a buffer, and its update must then begin and end only once,
    // through srcDud.
    bool dstOwnBuf = dstDud.bdP != srcDud.bdP;
    if (e == E_OK && dstOwnBuf && (e = dstDud.beginDirUpdate()) == E_OK)
      begun |= 2;
    // The same inodes whose link counts logAndApply changes; one missing here would be changed
    // without an update having begun. Both parents are listed only for a dirMove, where they
    // differ, so no inode appears twice.
    std::vector<OpenFile*> inodes;
    if (dirMove) {
      inodes.push_back(srcDirOfP);
      if (!dirReplaced)
        inodes.push_back(dstDirOfP);
    } else if (dirReplaced) {
      inodes.push_back(srcDirOfP);
    }
    if (hasTarget)
      inodes.push_back(targetOfP);
    for (OpenFile* of : inodes) {
      if (e != E_OK)
        break;
      if ((e = srcDud.beginInodeUpdate(of)) == E_OK)
        begunInodes.push_back(of);
    }
    if (e == E_OK && dirMove && (e = dotDud.beginDirUpdate()) == E_OK)
      begun |= 4;
    if (e == E_OK)
      e = logAndApply();
    if (e == E_OK) {
      DirUpdateDesc* d[] = {&srcDud, &dstDud, &dotDud};
      for (int i = 0; i < 3; i++)
        if (begun & (1 << i))
          d[i]->endUpdate(firstLsn, lastLsn);
      for (OpenFile* of : begunInodes)
        of->metadata.inodeLogger.endUpdate(firstLsn, lastLsn, forceBeforeFlush);
      begunInodes.clear();
      return E_OK;
    }
    // Once logging starts a failure is expected to be E_PANIC, so E_BLOCK_MOVED comes from a begin
    // call and repeating the loop does not log anything twice.
    cancelAll(begun);
    if (e != E_BLOCK_MOVED)
      return e;
  }
}

// Steps 7 and 8: the two prepares in inode order, or bucket order in one
// directory (then the delete is fitted again after the insert's prepare).
Errno Rename::prepareSteps(bool* restartP, bool* noOpP)
{
  // Gives opposite renames the same order: from directory 12 to 30 the source is prepared first,
  // and from 30 to 12 the destination, so 12 comes first both times.
  bool srcFirst = srcDirId.inodeNum < dstDirId.inodeNum;
  if (sameDir) {
    DirFileState s;
    Errno e = dirFileState(&srcDirOp, &s);
    if (e != E_OK)
      return e;
    int l = s.maxHashLevel;
    srcFirst = (int32_t)bitReverse(hashExternal(foldName(srcName)), l) <
               (int32_t)bitReverse(hashExternal(foldName(dstName)), l);
  }
  Errno e = srcFirst ? prepareSource(restartP) : prepareDest(restartP, noOpP);
  if (e == E_WOULDBLOCK) {
    upgradeIno = srcFirst ? srcDirId.inodeNum : dstDirId.inodeNum;
    upgradeMode = srcFirst ? srcNeed : dstNeed;
  }
  // A restart or a no-op comes with E_OK, so e alone does not show that the second prepare must be
  // skipped.
  if (e != E_OK || *restartP || *noOpP)
    return e;
  e = srcFirst ? prepareDest(restartP, noOpP) : prepareSource(restartP);
  if (e == E_WOULDBLOCK) {
    upgradeIno = srcFirst ? dstDirId.inodeNum : srcDirId.inodeNum;
    upgradeMode = srcFirst ? dstNeed : srcNeed;
  }
  if (e != E_OK || *restartP || *noOpP)
    return e;
  // Only a delete prepared ahead of the destination can be out of date; in the other order it was
  // prepared last.
  if (sameDir && srcFirst)
    e = DirOperation(&srcDirOp).adjustDeleteDir(&srcDud);
  return e;
}

Errno Rename::run()
{
  for (;;) {   // restart point: lock everything
    Errno e = lt.lockAll(sg);
    if (e != E_OK)
      return e;
    bool restart = false, noOp = false;
    upgradeIno = -1;
    e = locked();
    while (e == E_OK) {
      e = prepareSteps(&restart, &noOp);
      // Leaves the table's locks in place and repeats only the prepares, now with the whole range
      // locked.
      if (e != E_RANGE_RELOCK)
        break;
      // A range of one directory is needed whole: lock it and prepare again.
      e = srcDirOp.lockRange(BRLock::xw);
      if (e == E_OK && !sameDir)
        e = dstDirOp->lockRange(BRLock::xw);
    }
    if (e == E_WOULDBLOCK) {
      // No directory to upgrade: an ancestor was busy and is in the table now.
      if (upgradeIno != -1 && (e = lt.upgradeLock(sg, upgradeIno, upgradeMode)) != E_OK)
        return e;
      continue;
    }
    // A no-op ends here with E_OK, before anything is reserved or logged.
    if (e != E_OK || noOp)
      return e;
    if (restart)
      continue;
    if ((e = checks()) != E_OK || (e = reserve()) != E_OK)
      return e;
    if ((e = srcDud.lockBufDesc(&srcDirOp)) != E_OK ||
        (e = dstDud.lockBufDesc(dstDirOp)) != E_OK ||
        (dirMove && (e = dotDud.lockBufDesc(&movedOp)) != E_OK))
      return e;
    if ((e = update()) != E_OK)
      return e;
    // A target that still has other links must not be destroyed.
    if (hasTarget && targetOfP->metadata.inode.h.nlink == 0)
      targetOfP->destroyOnLastClose = 1;
    return E_OK;
  }
}

// Runs after success and failure alike, with the flags telling what is left to undo. The SMB
// unlock needs movedOfP and so comes before the locks go, while mergeDir takes its own lock and so
// comes after.
void Rename::finish()
{
  if (reserved18)
    lf->releaseReservation(lrtDirEntryDelete, -1, 1);
  for (; n42 > 0; n42--)
    lf->releaseReservation(lrtSnapFileNlinkChange, -1, 1);
  if (reservedDot)
    lf->releaseReservation(lrtDirEntryInsert, 2, 1);
  if (reserved17)
    lf->releaseReservation(lrtDirEntryInsert, nameLen(), 1);
  if (smbHeld)
    movedOfP->smbOpenLk.SMBunlock_pelor(movedOfP, smbMode);
  lt.releaseAll();
  lt.destruct();
  if (mergeBlock != -1)
    mergeDir(sg, srcDirId, mergeBlock);
}

}  // namespace

// Walks up from startOpP's directory by reading ".." in block 0. If 20 is moved into 35, whose
// parents are 27 and then 20, the walk finds 27, locks it, finds 20 and returns E_INVAL. It ends
// with E_OK at the root or at the source directory, which is the moved directory's parent and so
// cannot lie below it.
Errno checkAncestors(int movedInodeNum, int srcDirInodeNum, StripeGroup* sgP, LockTab* ltP,
                     FSOperation* startOpP)
{
  int mode = sgP->sgDesc.subblocksPerDirBlock == 1 ? LkObj::ro : LkObj::rf;
  FSOperation* cur = startOpP;
  // At most the last two ancestors locked here are held, the newer in held[1]. These entries
  // belong to this function until they are handed to the table.
  LockTabEntry* held[2] = {nullptr, nullptr};
  auto dropHeld = [&](int i) {
    if (held[i] != nullptr) {
      held[i]->lrelease();
      delete held[i];
      held[i] = nullptr;
    }
  };
  Errno e = E_OK;
  for (;;) {
    Direct dir;
    if ((e = DirOperation(cur).accessDir(0, 0, &dir)) != E_OK)
      break;
    FileUID parent{-1, GenNum(GenNum::any), 0};
    unsigned type = 0;
    Errno found = dir.dsearch("..", foldName(".."), &parent, &type, nullptr);
    dirReleaseBlock(cur, 0, 0, 0);
    // A directory whose first block has no ".." is damaged.
    if (found != E_OK) {
      e = E_VALIDATE;
      break;
    }
    if (parent.inodeNum == movedInodeNum) {
      e = E_INVAL;
      break;
    }
    if (parent.inodeNum == ROOT_DIR_INODE || parent.inodeNum == srcDirInodeNum)
      break;
    // This rename already has the directory in its table, so it is read through that entry and not
    // locked a second time. The table owns the entry, so it does not go into held.
    if (LockTabEntry* le = ltP->lookup(parent.inodeNum)) {
      cur = le->opP;
      continue;
    }
    // No file pointer: the entry may outlive this walk in the table.
    auto* le = new DirLTE(FileUID{parent.inodeNum, GenNum(GenNum::any), parent.snapId}, olmRead,
                          mode, nullptr, nullptr, ancestorLockFlags);
    if ((e = le->allocOp()) == E_OK)
      e = le->lock(sgP);
    if (e == E_WOULDBLOCK) {
      // Busy: every ancestor met goes into the table to be locked in order.
      le->lockFlags = 0;
      ltP->add(le, LockTab::transient);
      for (int i = 0; i < 2; i++)
        if (held[i] != nullptr) {
          held[i]->lrelease();
          held[i]->lockFlags = 0;
          ltP->add(held[i], LockTab::transient);
          held[i] = nullptr;
        }
      return E_WOULDBLOCK;
    }
    if (e != E_OK) {
      // The table has not been given this entry, so it is freed here.
      delete le;
      break;
    }
    // The older lock goes only after the parent's lock has been obtained. With 27 and 14 held,
    // locking 9 drops 27 and leaves 14 and 9.
    dropHeld(0);
    held[0] = held[1];
    held[1] = le;
    cur = le->opP;
  }
  dropHeld(0);
  dropHeld(1);
  return e;
}

Errno KVLRename(StripeGroup* sgP, FileUID srcDirFileId, char* srcName, int srcInodeNum,
                FileUID dstDirFileId, char* dstName, int dstInodeNum,
                LkObj::LockModeEnum smbMode, ext_cred_t* credP)
{
  ASSERT_TEXT(credP != nullptr, "credP != NULL");
  // dstInodeNum may be -1, as the caller need not know of a file under the new name.
  if (srcDirFileId.inodeNum == -1 || srcInodeNum == -1 || dstDirFileId.inodeNum == -1)
    return E_INVAL;
  if (srcDirFileId.snapId != 0 || dstDirFileId.snapId != 0)
    return E_SNAPSHOT_FILE;
  Rename r;
  r.sg = sgP;
  r.srcDirId = srcDirFileId;
  r.dstDirId = dstDirFileId;
  r.srcName = srcName;
  r.dstName = dstName;
  r.srcIno = srcInodeNum;
  r.smbMode = smbMode;
  r.credP = credP;
  r.lf = sgP->lfP;
  ASSERT_TEXT(r.lf != nullptr, "lfP != __null");
  r.sameDir = srcDirFileId.inodeNum == dstDirFileId.inodeNum;
  r.dstDirOp = r.sameDir ? &r.srcDirOp : &r.dstDirOpOwn;
  // Starts with the weaker wf, which is enough for a plain file; run upgrades it when a link count
  // of the directory has to change.
  r.lt.add(new DirLTE(srcDirFileId, olmWrite, LkObj::wf, &r.srcDirOp, &r.srcDirOfP, LT_DIR_FLAGS),
           LockTab::permanent);
  r.addMoved(srcInodeNum);
  if (!r.sameDir)
    r.lt.add(new DirLTE(dstDirFileId, olmWrite, LkObj::wf, &r.dstDirOpOwn, &r.dstDirOfP,
                        LT_DIR_FLAGS),
             LockTab::permanent);
  // An inode equal to the source is already in the table and must not be added twice. If the new
  // name still leads to it, prepareDest ends the rename as a no-op.
  if (dstInodeNum != -1 && dstInodeNum != srcInodeNum) {
    r.target = dstInodeNum;
    r.addTarget(dstInodeNum);
  }
  Errno e = r.run();
  r.finish();
  return e;
}
