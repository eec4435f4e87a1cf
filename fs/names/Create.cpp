// The daemon side of file creation in a directory: an inode allocated and
// charged, the directory and the new file locked together, the name and
// the new inode written under one compound log record (entry insert, then
// the inode), or the existing file opened when the name is there already.
#include "fs/names/Create.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "fs/names/DirOps.h"
#include "fs/names/Direct.h"
#include "fs/ll/FSError.h"
#include "fs/names/FSOperation.h"
#include "fs/meta/FileCreate.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/FileOpenClose.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/names/LockTab.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "lockmgr/MNodeToken.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Mailbox.h"
#include "tasking/Thread.h"
#include "tasking/TriggerPoint.h"

// Drives one create through three nested restart loops in run: a fresh inode when the file found
// under the name has vanished, another pass over the lock table when a stronger directory lock is
// needed, and a repeated lookup after relocking a range. What the call holds sits in one Create
// object on the stack. Its flags for the quota charge, the log reservations and the prepared inode
// tell later steps what is already held and tell finish what to give back. KVLCreate calls finish
// after run whatever the result, and forces the log afterwards if asked.
TriggerPoint tpCreateAfterAlloc(
    "KVLCreateAfterAlloc", "KVLCreate: Delay 10 sec once after allocate inode but before log or write");
TriggerPoint tpCreateForceAndKill(
    "KVLCreateForceAndKill", "KVLCreate: Force log and kill daemon after spooling all log records");

namespace {

constexpr int dirEntryTypeShift = 29;
constexpr uint32_t dirEntryInodeMask = 0x1FFFFFFF;
constexpr int permWriteInsert = 0x12;
constexpr int accessFlags = 2;
constexpr int newFileReadFlags = GI_COPY_TO_SNAPSHOT | GI_ACCEPT_FREE;
constexpr int deviceDataLen = 4;
constexpr int loggedHeaderBytes = 120;
constexpr int afterAllocDelaySeconds = 10;
constexpr int recOrientedCreate = 1;
constexpr uint32_t S_ISGID_BIT = 0x400;

// Rounds up to an even length: 4 stays 4, 5 becomes 6.
int evenLength(int n) { return (n + 1) & ~1; }

}  // namespace

// Refuses a number that does not fit instead of cutting it: 0xFFFF is stored, 0x10000 gives
// E_INVAL and leaves *devP untouched.
Errno packDeviceNumber(unsigned long long rdev, uint16_t* devP)
{
  if (rdev > 0xFFFF)
    return E_INVAL;
  *devP = (uint16_t)rdev;
  return E_OK;
}

// Packs the file type into the top three bits and the inode number into the low 29. Inode 5
// becomes 0x20000005 as a regular file, 0x40000005 as a directory and 0x60000005 as a link; other
// types, devices among them, leave the type bits 0.
uint32_t dirEntryInodeWord(int inodeNum, uint32_t mode)
{
  uint32_t type = 0;
  switch (mode & S_TYPEMASK) {
    case S_TYPEREG: type = 1; break;
    case S_TYPEDIR: type = 2; break;
    case S_TYPELNK: type = 3; break;
    default: break;
  }
  return ((uint32_t)inodeNum & dirEntryInodeMask) | type << dirEntryTypeShift;
}

Errno NewInode::allocate()
{
  Errno e = map->allocInode(&ino, &allocLsn);
  // A successful call with a negative number means no inode was found, so callers need to test the
  // error code alone.
  if (e == E_OK && ino < 0)
    e = E_NOSPC;
  return e;
}

// Needs the directory's inode under lock, since a set-group-ID directory passes its own group on
// to the new file in place of the caller's.
Errno NewInode::charge(const OpenFile* dirOfP, const ext_cred_t* credP)
{
  const InodeHeader& dh = dirOfP->metadata.inode.h;
  uid = credP->uid;
  gid = (dh.mode & S_ISGID_BIT) ? dh.gid : credP->gid;
  // lockedChecks comes here again after each lock restart; the flag keeps the same inode from
  // being charged twice.
  if (quotaCharged)
    return E_OK;
  Errno e = sgAllocInodeQuota(sg, ino, uid, gid);
  quotaCharged = e == E_OK;
  return e;
}

// Guards against an allocation map that hands out an inode still in use: the inode on hand must
// have the deleted status before it is overwritten.
Errno NewInode::checkFree(OpenFile* ofP)
{
  if (ofP->metadata.inode.h.status() == INODE_DELETED)
    return E_OK;
  std::vector<uint8_t> rec((size_t)sg->sgDesc.inodeSize);
  Inode img(rec.data());
  ofP->metadata.copyInodeHeader(&img, 0);
  LogFSError(FSErrCreateInode, sg->nameP, "4 v", ino, rec.data(),
             std::min(loggedHeaderBytes, (int)rec.size()));
  // Makes finish skip the give-back, so an inode that may belong to a live file is not marked free
  // in the map.
  keepInode = true;
  return E_VALIDATE;
}

void NewInode::giveBack()
{
  // Frees quota under the uid and gid that charge stored, and only if a charge went through; an
  // inode given up before lockedChecks finished has none.
  if (quotaCharged)
    sgFreeInodeQuota(sg, ino, uid, gid);
  (void)map->deallocInode(ino, 0, nullptr);
  quotaCharged = false;
}

namespace {

// One call of KVLCreate: what it holds and must give back on its way out.
struct Create : NewInode {
  FileUID dirId;
  const char* name;
  int openFlags;
  ext_cred_t* credP;
  int kind;
  uint32_t mode;
  uint32_t umask;
  uint16_t dev = 0;
  bool isDevice;
  OpenInstance** oiPP;
  int recordSize;
  LogFile* lf;
  int fblockCode = 0;

  FSOperation dirOp, fileOp;
  LockTab lt;
  OpenFile* dirOfP = nullptr;
  OpenFile* fileOfP = nullptr;
  OpenInstance* oiP = nullptr;
  int fileIno = -1;           // the lock table's entry of the new file
  // Set between createFilePrepare and createFileFinish; finish cancels the prepared inode if the
  // call ends in between.
  bool prepPending = false;
  // The entry the last lookup found. It outlives a restart with a fresh inode, so that
  // lookupAndCreate can tell the same dead entry from a new one; inode -1 stands for none yet.
  FileUID found{-1, GenNum(GenNum::any), 0};
  // Passed to the directory operations, which can ask for a stronger mode through it; run hands it
  // to upgradeLock.
  DirLockMode needed = LockModes::wf;
  int64_t bucket = -1;
  DirUpdateDesc dud;
  LogRecordType inodeRec = lrtFileCreate;
  // Log space held for the entry record and the inode record. Both survive lock restarts and are
  // cleared once the record is in the log.
  bool reserved17 = false, reservedInode = false;
  int64_t firstLsn = 0;
  long long lastLsn = 0;

  Errno run(FileUID* newFileIdP, unsigned* existedP);
  Errno allocate();
  void buildLockTable();
  Errno lockedChecks();
  Errno lookupAndCreate(FileUID* newFileIdP, unsigned* existedP, bool* openedP);
  Errno openExisting(FileUID* newFileIdP, unsigned* existedP);
  Errno insertNew();
  Errno logAndApply();
  void giveInodeBack();
  void releaseReservations();
  void finish(Errno e, OpenFile** ofPP);
};

Errno Create::allocate()
{
  Errno e = NewInode::allocate();
  if (e != E_OK)
    return e;
  if (tpCreateAfterAlloc.fires()) {
    tpCreateAfterAlloc.remaining = -1;
    Thread::delayFor(HiResTime(afterAllocDelaySeconds, 0), 0,
                     "Triggered delay for 10 second once after alloc inode");
  }
  return E_OK;
}

void Create::buildLockTable()
{
  lt.add(new DirLTE(dirId, olmWrite, LkObj::wf, &dirOp, &dirOfP, LT_DIR_FLAGS), LockTab::permanent);
  fileIno = ino;
  // Any generation is accepted here because the new file's own is not known to this call yet.
  FileUID fid{ino, GenNum(GenNum::any), dirId.snapId};
  if (oiPP != nullptr)
    lt.add(new InstLTE(fid, &fileOp, allocLsn, oipCreate, &oiP, 0, LT_CREATE_FLAGS),
           LockTab::permanent);
  else
    lt.add(new FileLTE(fid, &fileOp, &fileOfP, LT_CREATE_FLAGS), LockTab::permanent);
}

// Steps 6 to 10, after every lockAll.
Errno Create::lockedChecks()
{
  if ((dirOfP->metadata.inode.h.mode & S_TYPEMASK) != S_TYPEDIR)
    return E_NOTDIR;
  Errno e = E_OK;
  // With an instance asked for, the file comes from the lock table's InstLTE; otherwise the
  // FileLTE filled fileOfP and the inode is fetched here.
  if (oiP != nullptr)
    fileOfP = oiP->ofP;
  else if ((e = fileOfP->metadata.getInode(GenNum(GenNum::any), newFileReadFlags, nullptr)) != E_OK)
    return e;
  ASSERT_TEXT(ino == fileOfP->metadata.inodeNum(), "inodeNum == fileOFP->getInodeNum()");
  if ((e = checkFree(fileOfP)) != E_OK)
    return e;
  // Comes last, so that a wrong directory or an inode in use is refused before quota is taken.
  return charge(dirOfP, credP);
}

void Create::giveInodeBack()
{
  // Both openExisting and finish may get here; ino set to -1 turns the second call into a no-op.
  if (ino < 0)
    return;
  giveBack();
  ino = -1;
}

// Step 12: the name is there.
Errno Create::openExisting(FileUID* newFileIdP, unsigned* existedP)
{
  FileUID f = found;
  // The unused inode and the locks are still held at this return; finish gives them back.
  if (openFlags & KO_EXCL)
    return E_EXIST;
  giveInodeBack();
  lt.releaseAll();   // the instance of the new inode goes with its entry
  oiP = nullptr;
  fileOfP = dirOfP = nullptr;
  OpenInstance* opened = nullptr;
  // Runs with this call's locks dropped, so the file can be removed between the lookup and the
  // open. The E_NOENT that follows sends run back to its outermost loop.
  Errno e = KVLOpen(sg, &f, openFlags, OpenOrdinary, credP, nullptr, &opened, 0, recordSize,
              recOrientedCreate);
  if (e != E_OK)
    return e;
  if (oiPP != nullptr)
    *oiPP = opened;
  else
    (void)KVLClose(opened, 0);
  *newFileIdP = f;
  if (existedP != nullptr)
    *existedP = 1;
  return E_OK;
}

// Steps 13 to 20: the name goes in, the inode is made.
Errno Create::insertNew()
{
  DirOperation dop(&dirOp);
  FileMetadata& dm = dirOfP->metadata;
  Errno e = dm.getInode(dirId.gen, GI_COPY_TO_SNAPSHOT, nullptr);
  if (e == E_OK)
    e = dm.iaccess(permWriteInsert, accessFlags, credP);
  unsigned accessAcl = 0, defaultAcl = 0;
  // Metafiles skip the ACL step and keep both ACL values 0; for other kinds the call may also
  // change mode.
  if (e == E_OK && kind != CREATE_METAFILE)
    e = dm.getAclParms(&mode, umask, false, &defaultAcl, &accessAcl);
  if (e != E_OK)
    return e;
  mode |= MODE_CREATE_MARK;
  // Fills dud, which the later lock, log and apply steps work from. It may fail for want of a
  // stronger lock, so it runs before log space is taken or the inode is touched.
  if ((e = dop.prepInsertDir(name, foldName(name), bucket, &dud, &needed, 0)) != E_OK)
    return e;
  inodeRec = isDevice ? lrtMknodCreate : lrtFileCreate;
  int dataLen = isDevice ? deviceDataLen : 0;
  // Space for both records is secured before anything changes, because a failure after the first
  // record is a panic. The name length is rounded to even: a 5-character name reserves 6 bytes.
  if (!reserved17) {
    if ((e = lf->reserve(lrtDirEntryInsert, (int)(strlen(name) + 1) & ~1, 1)) != E_OK)
      return e;
    reserved17 = true;
  }
  if (!reservedInode) {
    if ((e = lf->reserve(inodeRec, evenLength(dataLen), 1)) != E_OK)
      return e;
    reservedInode = true;
  }
  // One instance is expected if the lock table made ours, none if only the file was locked. A
  // different count together with a second instance in the list means somebody else has this inode
  // open.
  int own = oiP != nullptr ? 1 : 0;
  if (fileOfP->openInstCount != own && fileOfP->firstoiP != nullptr &&
      fileOfP->firstoiP->nextP != nullptr)
    return E_EXIST;
  ASSERT_TEXT(fileOfP->firstoiP == oiP, "fileOFP->firstoiP == oiP");
  ASSERT_TEXT(mnodeStatusIs(fileOfP, mnodeActive), "fileOFP->mnodeStatusIs(4)");
  FileMetadata& m = fileOfP->metadata;
  m.clearFileAllocators();
  const StripeGroupDesc& d = sg->sgDesc;
  e = m.createFilePrepare(fblockCode, d.defaultMetadataReplicas, d.defaultMaxMetadataReplicas,
                          d.defaultDataReplicas, d.defaultMaxDataReplicas, HiResTime::now(), uid,
                          gid, kind, mode, isDevice ? &dev : nullptr, accessAcl, defaultAcl);
  if (e != E_OK)
    return e;
  prepPending = true;
  // A new file counts as written: its close runs the write-side clean-up.
  if (oiP != nullptr)
    oiP->flags |= OIF_HAS_WRITTEN;
  // The last steps that may fail without a panic; they come before createFileFinish so that
  // prepPending still lets finish undo the prepared inode.
  if ((e = dud.lockBufDesc(&dirOp)) != E_OK || (e = dud.beginUpdates(fileOfP, 0)) != E_OK)
    return e;
  m.createFileFinish(kind);
  prepPending = false;
  return logAndApply();
}

// Step 21: records 17 and 19 (or 24) as one compound record, then the
// entry into the block; from the first record on a failure is a panic.
Errno Create::logAndApply()
{
  DirOperation dop(&dirOp);
  FileMetadata& m = fileOfP->metadata;
  // Takes the type bits from the new inode's own mode, so this must follow createFileFinish. The
  // word is then stored big-endian.
  uint32_t w = dirEntryInodeWord(ino, m.inode.h.mode);
  DirInodeNum entryWord;
  putBE32(reinterpret_cast<unsigned char*>(&entryWord), w);
  Errno e = dop.logInsertDir(&dud, entryWord, m.inode.h.generation, BeginCompoundRec, &firstLsn,
                             nullptr);
  if (e == E_OK) {
    // The record has used up its reservation; leaving the flag set would make releaseReservations
    // return the space a second time.
    reserved17 = false;
    std::vector<uint8_t> rec((size_t)sg->sgDesc.inodeSize);
    Inode img(rec.data());
    m.copyInodeHeader(&img, 0);
    uint8_t devData[deviceDataLen];
    putBE32(devData, deviceNumberOf(dev));
    int dataLen = isDevice ? deviceDataLen : 0;
    // Closes the compound record opened by logInsertDir, so that replay takes name and inode
    // together or not at all. Only a device carries the 4 extra data bytes; for other files
    // dataLen is 0.
    e = lf->append(inodeRec, EndCompoundRec, 0, evenLength(dataLen), &lastLsn, "r2iv",
                   &m.inodeDAm.recDA, (int)m.inodeDAm.nSec, rec.data(), dataLen, devData);
  }
  if (e == E_OK) {
    reservedInode = false;
    // The directory block changes only after both records are in the log.
    e = dop.applyInsertDir(&dud, nullptr, 1);
  }
  if (e == E_OK) {
    dud.endUpdates(firstLsn, lastLsn, fileOfP, 0);
    return E_OK;
  }
  ASSERT_TEXT(e == E_PANIC, "err == E_PANIC");
  dud.cancelUpdates(fileOfP, 0);
  return E_PANIC;
}

// Steps 11 to 23 (restart point C).
Errno Create::lookupAndCreate(FileUID* newFileIdP, unsigned* existedP, bool* openedP)
{
  DirOperation dop(&dirOp);
  uint32_t folded = foldName(name);
  FileUID f{-1, GenNum(GenNum::any), 0};
  Errno e = dop.accessHashBucket(folded, &bucket, &needed);
  if (e == E_OK)
    e = dop.lookupDirEntry(name, folded, bucket, &f, &needed, nullptr);
  if (e == E_OK) {
    // The same inode, snapshot and generation can turn up again only after an open of it failed
    // with E_NOENT. The entry then names a file that does not exist, and without this test run
    // would loop on it forever.
    if (found.inodeNum == f.inodeNum && found.snapId == f.snapId &&
        sameGeneration(found.gen.value(), f.gen.value())) {
      LogFSError(FSErrCreateDirEntry, sg->nameP, "4 4 4 v", f.inodeNum, dirId.inodeNum,
                 (int)getBE32(reinterpret_cast<const unsigned char*>(&f.gen)), name, (int)strlen(name));
      return E_VALIDATE;
    }
    // Set along with openedP before the open, so that run does not take an error of the open for a
    // request to relock.
    found = f;
    *openedP = true;
    return openExisting(newFileIdP, existedP);
  }
  // E_NOENT is the one result that leads to a create; lock requests and real errors go back to
  // run.
  if (e != E_NOENT)
    return e;
  if ((e = insertNew()) != E_OK)
    return e;
  if (recordSize != 0 && (e = initForRecOriented(fileOfP, recordSize, recOrientedCreate)) != E_OK)
    return e;
  // Takes the later of the create's own record and the file's last allocation, so a force up to
  // lastLsn covers both: 500 and 520 give 520.
  lastLsn = std::max(lastLsn, (long long)fileOfP->lastAllocLsn);
  fileOfP->lastAllocLsn = lastLsn;
  if (tpCreateForceAndKill.fires()) {
    // Forces the records out before the abort, so that the restart finds the complete create in
    // the log. The log lock must be held around forceHaveLock.
    if (lastLsn != 0) {
      lf->acquire();
      (void)lf->forceHaveLock(lastLsn);
      lf->release();
    }
    TRIGGER_ABORT(tpCreateForceAndKill);
  }
  *newFileIdP = FileUID{ino, fileOfP->metadata.inode.h.generation, dirId.snapId};
  return E_OK;
}

void Create::releaseReservations()
{
  // Type and length must match the reserve calls in insertNew, which is why inodeRec is kept as a
  // member.
  if (reserved17)
    lf->releaseReservation(lrtDirEntryInsert, (int)(strlen(name) + 1) & ~1, 1);
  if (reservedInode)
    lf->releaseReservation(inodeRec, evenLength(isDevice ? deviceDataLen : 0), 1);
  reserved17 = reservedInode = false;
}

Errno Create::run(FileUID* newFileIdP, unsigned* existedP)
{
  for (;;) {   // restart point A
    Errno e = allocate();
    if (e != E_OK)
      return e;
    buildLockTable();
    bool opened = false;
    for (;;) {   // restart point B
      e = lt.lockAll(sg);
      if (e == E_OK)
        e = lockedChecks();
      while (e == E_OK) {   // restart point C
        e = lookupAndCreate(newFileIdP, existedP, &opened);
        // Only the lookup or insert of this call may ask for a range relock; with opened set, the
        // code came from the open and is final.
        if (e != E_RANGE_RELOCK || opened)
          break;
        e = dirOp.lockRange(BRLock::xw);
        if (e == E_OK)
          continue;
      }
      // E_WOULDBLOCK means the directory lock is too weak. It is upgraded to the needed mode and
      // the whole table locked again, keeping the inode, its quota and any log reservation.
      if (e != E_WOULDBLOCK || opened)
        break;
      if ((e = lt.upgradeLock(sg, dirId.inodeNum, needed)) != E_OK)
        break;
    }
    // By now openExisting has given the inode back and emptied the lock table, so the next round
    // allocates and builds both anew.
    if (!(opened && e == E_NOENT))
      return e;
    lt.releaseAll();   // the vanished file: start over
  }
}

void Create::finish(Errno e, OpenFile** ofPP)
{
  releaseReservations();
  // A cancel needs the file still locked, so it comes before the locks are released and before the
  // inode returns to the map. After openExisting ino is -1 and neither branch runs.
  if (ino >= 0 && e != E_OK && !keepInode) {
    if (prepPending)
      fileOfP->metadata.createFileCancel();
    giveInodeBack();
  } else if (ino >= 0 && e == E_OK) {
    (void)map->finishAllocation(ino, lastLsn);
  }
  dirOp.relAllLocks();
  // Hands the file over still locked by detaching it from fileOp; otherwise the release below
  // would drop it.
  if (ofPP != nullptr) {
    *ofPP = e == E_OK && fileOp.fsOfP != nullptr ? fileOp.detachLockedFile() : nullptr;
  } else if (oiP != nullptr) {
    // The counter belongs to the OpenFile, which several instances can share, hence the atomic
    // add.
    if (openFlags & KO_DIRECT) {
      oiP->flags |= OIF_OPEND_DIRECT;
      __atomic_add_fetch(&oiP->ofP->dioCount, 1, __ATOMIC_ACQ_REL);
    }
    OpenInstance* mine = oiP;
    // Takes the instance out of its lock table entry, so that releaseAll does not dispose of it
    // after it has been handed to the caller.
    if (LockTabEntry* le = lt.lookup(fileIno))
      le->extractOI();
    fileOp.relAllLocks();
    if (e == E_OK) {
      mine->openDone = 1;
      *oiPP = mine;
    } else {
      mine->deleteOpenInstance();
    }
  }
  lt.releaseAll();
  lt.destruct();
}

}  // namespace

Errno KVLCreate(StripeGroup* sgP, FileUID dirFileId, const char* name, int openFlags,
                ext_cred_t* credP, int createKind, unsigned int mode, unsigned int umask,
                unsigned long long rdev, FileUID* newFileIdP, OpenFile** ofPP,
                OpenInstance** oiPP, int createFlags, int recordSize, unsigned int* existedP)
{
  ASSERT_TEXT(ofPP == nullptr || oiPP == nullptr, "ofPP == __null || oiPP == __null");
  ASSERT_TEXT(dirFileId.inodeNum != -1, "dirFileId.inodeNum != ((InodeNumber)-1)");
  if (existedP != nullptr)
    *existedP = 0;
  if (ofPP != nullptr)
    *ofPP = nullptr;
  if (oiPP != nullptr)
    *oiPP = nullptr;
  Create c;
  c.sg = sgP;
  c.dirId = dirFileId;
  c.name = name;
  c.openFlags = openFlags;
  c.credP = credP;
  c.kind = createKind;
  c.mode = mode;
  c.umask = umask;
  // Decided from the caller's mode, before getAclParms and the create mark change it.
  c.isDevice = isDeviceMode(mode);
  c.oiPP = oiPP;
  c.recordSize = recordSize;
  // This and the device number are checked before run, while nothing is held, so a failure can
  // return without finish.
  Errno e = GetFblockSize(sgP->sgDesc.subblocksPerFullBlock, &c.fblockCode);
  if (e == E_OK && c.isDevice)
    e = packDeviceNumber(rdev, &c.dev);
  if (e != E_OK)
    return e;
  FileSystem* fs = sgP->getFsP();
  ASSERT_TEXT(fs != nullptr, "fsP != NULL");
  c.lf = sgP->lfP;
  ASSERT_TEXT(c.lf != nullptr, "lfP != NULL");
  c.map = fs->inodeAllocMapP;
  e = c.run(newFileIdP, existedP);
  // For an existing file finish gets no ofPP: openExisting has closed or handed out its instance,
  // and *ofPP stays null.
  bool existed = existedP != nullptr && *existedP;
  c.finish(existed ? E_OK : e, existed ? nullptr : ofPP);
  // The force waits for the disk, so it runs after finish has dropped the directory and file
  // locks. An lsn of 0 means nothing was logged.
  if (e == E_OK && !existed && (createFlags & CREATE_FORCE_LOG) && c.lastLsn != 0) {
    c.lf->acquire();
    e = c.lf->forceHaveLock(c.lastLsn);
    c.lf->release();
  }
  return e;
}
