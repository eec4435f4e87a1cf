// Hard links and the link-count record: ChangeNlink, which every
// namespace operation uses to set a count under record 42, and
// KVLLinkFile, which adds a name for an existing file (record 42 on the
// file, then the directory insert, as one compound record).
#include <cstring>

#include "fs/cache/FileCacheCalls.h"
#include "fs/names/Create.h"
#include "fs/cache/FileCache.h"
#include "fs/names/Names.h"
#include "fs/cache/OpenFile.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Mailbox.h"
#include "tasking/TriggerPoint.h"

namespace {

constexpr int permWriteInsert = 0x12;
constexpr int accessFlags = 2;
constexpr int linkReadFlags = GI_COPY_TO_SNAPSHOT;
constexpr uint32_t stickyBit = 0x200;

}  // namespace

// Sets the count to nlink itself, not by a step, so the caller works out the new value. The inode
// must already be valid under its lock.
Errno ChangeNlink(OpenFile* ofP, int nlink, CompoundLogRecordKind kind, long long* lsnP)
{
  FileMetadata& m = ofP->metadata;
  ASSERT_TEXT(nlink >= 0 && nlink <= MAX_NLINK, "nlink <= MAX_NLINK");
  // A directory may have the count 0 or at least 2, never 1.
  ASSERT_TEXT(!((m.inode.h.mode & S_TYPEMASK) == S_TYPEDIR && nlink == 1),
              "! ( S_ISDIR(ofP->metadata.getMode()) && nlink == 1 )");
  ASSERT_TEXT(ofP->inodeLk.get_obj_status() == LkObj::valid, "ofP->inodeLk.isValid()");
  HiResTime now = HiResTime::now();
  m.inode.h.nlink = (uint16_t)nlink;
  // The new ctime and version go in before the append, because the record takes both from this
  // inode.
  m.inode.h.ctime = InodeTime{now.seconds, now.nanoseconds};
  m.inode.h.objectVersion++;
  // The record's update is ended only once the inode itself is written.
  m.setInodeDirtyAndVerify(1);
  const InodeHeader& h = m.inode.h;
  Errno e = m.sgP()->lfP->append(lrtSnapFileNlinkChange, kind, 0, 0, lsnP, "r28244444",
                                 &m.inodeDAm.recDA, (int)m.inodeDAm.nSec,
                                 (long long)h.objectVersion, nlink, (int)h.mtime.sec,
                                 (int)h.mtime.nsec, (int)h.ctime.sec, (int)h.ctime.nsec,
                                 m.snapId());
  kernelUpdateOSNode(ofP, OSNODE_NLINK_FLAGS);
  return e;
}

// A null credP or a directory without the sticky bit passes. Otherwise only uid 0 and the owners
// of the directory or the file do: with directory owner 100 and file owner 200, uid 200 passes and
// uid 300 does not.
bool stickyAllows(const OpenFile* dirOfP, const OpenFile* fileOfP, const ext_cred_t* credP)
{
  if (credP == nullptr || !(dirOfP->metadata.inode.h.mode & stickyBit))
    return true;
  return credP->uid == 0 || credP->uid == dirOfP->metadata.inode.h.uid ||
         credP->uid == fileOfP->metadata.inode.h.uid;
}

namespace {

// One call of KVLLinkFile and what its exit gives back.
struct Link {
  StripeGroup* sg;
  FileUID dirId, fileId;
  const char* name;
  ext_cred_t* credP;
  LogFile* lf;
  FSOperation dirOp, fileOp;
  // Its entries point at the two contexts above; declared after them, the table is destroyed
  // first.
  LockTab lt;
  OpenFile* dirOfP = nullptr;
  OpenFile* fileOfP = nullptr;
  DirLockMode needed = LockModes::wf;
  int64_t bucket = -1;
  DirUpdateDesc dud;
  // These outlive one call of step, so a repeated step does not reserve twice.
  bool reserved17 = false, reserved42 = false;
  int64_t firstLsn = 0;
  long long lastLsn = 0;

  // Rounds the length up to an even number: 3 gives 4, and 4 stays 4. Reserving and releasing must
  // use the same value.
  int nameLen() const { return (int)(strlen(name) + 1) & ~1; }
  Errno step();
  Errno logAndApply();
  void releaseReservations();
};

// Steps 3 to 8, after every lockAll.
Errno Link::step()
{
  DirOperation dop(&dirOp);
  uint32_t folded = foldName(name);
  FileUID f{-1, GenNum(GenNum::any), 0};
  Errno e = dop.accessHashBucket(folded, &bucket, &needed);
  if (e == E_OK)
    e = dop.lookupDirEntry(name, folded, bucket, &f, &needed, nullptr);
  // The name must be free: only E_NOENT goes on, and any other answer ends this try.
  if (e == E_OK)
    return E_EXIST;
  if (e != E_NOENT)
    return e;
  FileMetadata& m = fileOfP->metadata;
  // The directory's inode was read when its entry was locked, but FileLTE reads none, so the
  // file's must be read here before its count or mode is used.
  if ((e = dirOfP->metadata.iaccess(permWriteInsert, accessFlags, credP)) != E_OK ||
      (e = m.getInode(fileId.gen, linkReadFlags, nullptr)) != E_OK)
    return e;
  // Leaves room for the one link to be added, so that ChangeNlink's range assertion holds.
  if (m.inode.h.nlink > MAX_NLINK - 1)
    return E_MLINK;
  if ((m.inode.h.mode & S_TYPEMASK) == S_TYPEDIR)
    return E_PERM;
  if ((e = dop.prepInsertDir(name, folded, bucket, &dud, &needed, 0)) != E_OK)
    return e;
  if (!reserved17) {
    if ((e = lf->reserve(lrtDirEntryInsert, nameLen(), 1)) != E_OK)
      return e;
    reserved17 = true;
  }
  if (!reserved42) {
    if ((e = lf->reserve(lrtSnapFileNlinkChange, -1, 1)) != E_OK)
      return e;
    reserved42 = true;
  }
  // From beginUpdates on, logAndApply must finish with either endUpdates or cancelUpdates, so the
  // ordinary refusals all come earlier.
  if ((e = dud.lockBufDesc(&dirOp)) != E_OK || (e = dud.beginUpdates(fileOfP, 0)) != E_OK)
    return e;
  return logAndApply();
}

// The count record opens the compound record and the directory insert closes it; the directory
// itself is changed only after both are logged.
Errno Link::logAndApply()
{
  DirOperation dop(&dirOp);
  FileMetadata& m = fileOfP->metadata;
  Errno e = ChangeNlink(fileOfP, m.inode.h.nlink + 1, BeginCompoundRec, &lastLsn);
  if (e == E_OK) {
    // The append has used up this reservation; with the flag still set, releaseReservations would
    // give it back a second time.
    reserved42 = false;
    firstLsn = lastLsn;
    // The entry holds its inode word in big-endian order, built from the inode number and the
    // file's mode.
    DirInodeNum word;
    putBE32(reinterpret_cast<unsigned char*>(&word),
            dirEntryInodeWord(fileId.inodeNum, m.inode.h.mode));
    int64_t lsn = 0;
    e = dop.logInsertDir(&dud, word, m.inode.h.generation, EndCompoundRec, &lsn, nullptr);
    lastLsn = lsn;
  }
  if (e == E_OK) {
    reserved17 = false;
    e = dop.applyInsertDir(&dud, nullptr, 1);
  }
  if (e == E_OK) {
    if (tpLinkForceAndKill.fires()) {
      lf->acquire();
      (void)lf->forceHaveLock(lastLsn);
      lf->release();
      TRIGGER_ABORT(tpLinkForceAndKill);
    }
    dud.endUpdates(firstLsn, lastLsn, fileOfP, 0);
    return E_OK;
  }
  // The inode already carries the new count, so no ordinary error is accepted at this point.
  ASSERT_TEXT(e == E_PANIC, "err == E_PANIC");
  dud.cancelUpdates(fileOfP, 0);
  return E_PANIC;
}

// Gives back what a failed try left reserved. After a successful link both flags are clear and
// this does nothing.
void Link::releaseReservations()
{
  if (reserved17)
    lf->releaseReservation(lrtDirEntryInsert, nameLen(), 1);
  if (reserved42)
    lf->releaseReservation(lrtSnapFileNlinkChange, -1, 1);
  reserved17 = reserved42 = false;
}

}  // namespace

Errno KVLLinkFile(StripeGroup* sgP, FileUID dirFileId, char* name, FileUID fileId,
                  ext_cred_t* credP, OpenFile** ofPP, int flags)
{
  if (ofPP != nullptr)
    *ofPP = nullptr;
  if (dirFileId.inodeNum == -1 || fileId.inodeNum == -1)
    return E_INVAL;
  if (dirFileId.snapId != 0 || fileId.snapId != 0)
    return E_SNAPSHOT_FILE;
  Link l;
  l.sg = sgP;
  l.dirId = dirFileId;
  l.fileId = fileId;
  l.name = name;
  l.credP = credP;
  l.lf = sgP->lfP;
  ASSERT_TEXT(l.lf != nullptr, "lfP != NULL");
  // The order of the two adds does not matter, since lockAll sorts by inode number. If both ids
  // name the same inode, it answers E_INVAL.
  l.lt.add(new FileLTE(fileId, &l.fileOp, &l.fileOfP, LT_LINK_FILE_FLAGS), LockTab::permanent);
  l.lt.add(new DirLTE(dirFileId, olmWrite, LkObj::wf, &l.dirOp, &l.dirOfP, LT_DIR_FLAGS),
           LockTab::permanent);
  Errno e = lockAndRetry(
      l.lt, sgP, dirFileId.inodeNum, l.dirOp, l.needed, [&] { return l.lt.lockAll(sgP); },
      [&] { return l.step(); });
  l.releaseReservations();
  // The file must leave fileOp before releaseAll, which would otherwise release it along with the
  // context's other locks.
  if (ofPP != nullptr && e == E_OK) {
    l.dirOp.relAllLocks();
    *ofPP = l.fileOp.detachLockedFile();
  }
  l.lt.releaseAll();
  l.lt.destruct();
  // The force comes after the locks are released, so nobody waits for them during the log write.
  // An lsn of 0 means that nothing was logged.
  if (e == E_OK && (flags & NAME_FORCE_LOG) && l.lastLsn != 0) {
    l.lf->acquire();
    e = l.lf->forceHaveLock(l.lastLsn);
    l.lf->release();
  }
  return e;
}
