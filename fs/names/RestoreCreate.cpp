// The creation routines beside KVLCreate: a restore's inode made, replaced
// or resized at a given number from an attribute record, a restore's
// directory entry, and the internal metadata files that have no entry (a
// node's log file, the extended-attribute file), which are written at once
// and logged by their caller's own change.
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "fs/names/Create.h"
#include "fs/names/DirOps.h"
#include "fs/names/Direct.h"
#include "fs/names/FSOperation.h"
#include "fs/cache/FileCacheCalls.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/names/LockTab.h"
#include "fs/names/Names.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/meta/ZeltIattr.h"
#include "cfgmgr/SGMgr.h"
#include "lockmgr/MNodeToken.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/SGTestCalls.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"

// Builds files from attribute records and makes metadata files that no directory names.
// KVLCreateInode checks the number, grows the inode count to cover it and fills a RestoreInode,
// whose run() locks the file and then creates, replaces or resizes it. Its steps share the locked
// ofP and prepPending, from which KVLCreateInode decides what to undo before it releases the
// locks. KVLCreateDirEntry repeats its lookup and insert until its locks are strong enough.
// KVLCreateMetaFile allocates a number, prepares the inode, forces the log and writes the inode
// itself, with a trigger point after each of the three disk-relevant stages.
TriggerPoint tpCreateMetaFileAfterAlloc("KVLCreateMetaFileAfterAlloc",
                                        "KVLCreateMetaFile: Kill daemon after allocating inode");
TriggerPoint tpCreateMetaFileAfterForce("KVLCreateMetaFileAfterForce",
                                        "KVLCreateMetaFile: Kill daemon after log force");
TriggerPoint tpCreateMetaFileAfterInodeWr("KVLCreateMetaFileAfterInodeWr",
                                          "KVLCreateMetaFile: Kill daemon after writing inode");

namespace {

constexpr int CI_RESIZE = 0x2, CI_CREATE = 0x40, CI_REPLACE = 0x200;
// The three CI_ bits above (0x2, 0x40, 0x200) and 0x400; a call with none of them skips the
// snapshot copy.
constexpr int CI_SNAPSHOT_COPY_MASK = 0x642;
constexpr int lastReservedInode = 5;
// The number may hold an unlinked file or none at all, so the inode read must accept both.
constexpr int restoreReadFlags = GI_ACCEPT_UNLINKED | GI_ACCEPT_FREE | GI_COPY_TO_SNAPSHOT;
constexpr int osNodeInvalidate = 0x30003;
constexpr int maxLogMoves = 102;
constexpr int copyModeCopy = 0, copyModeMove = 1;
constexpr int64_t lastByte = INT64_MAX;
constexpr uint32_t metaFileMode = S_TYPEREG;

GenNum genOfRecord(const zelt_iattr* a)
{
  GenNum g;
  putBE32(reinterpret_cast<unsigned char*>(&g.raw), a->ia_gen);   // kept as the disk stores it
  return g;
}

int64_t recordSize(const zelt_iattr* a)
{
  // Word 1 is the high half, widened before the shift so that its bits survive: words {4096, 1}
  // give 4294971392.
  return (int64_t)((uint64_t)a->ia_pad2[1] << 32 | a->ia_pad2[0]);
}

// True only for a linked regular file whose generation equals the record's. CI_REPLACE makes the
// answer false even then, and a directory or link never matches, so run() treats it as another
// file.
bool sameFile(const FileMetadata& m, const zelt_iattr* a, int flags)
{
  return !(flags & CI_REPLACE) && a->ia_nlink != 0 && (a->ia_mode & S_TYPEMASK) == S_TYPEREG &&
         (m.inode.h.mode & S_TYPEMASK) == S_TYPEREG && m.inode.h.status() == USERFILE &&
         sameGeneration(m.inode.h.generation.value(), genOfRecord(a).value());
}

Errno applyRecord(OpenFile* ofP, int kind, const zelt_iattr* a)
{
  DirUpdateDesc dud;
  // The metadata is touched only once the update has begun; a failed begin leaves the inode as it
  // was and needs no end.
  Errno e = dud.beginInodeUpdate(ofP);
  if (e != E_OK)
    return e;
  ofP->metadata.createInodeFinish(kind, a);
  dud.endInodeUpdate(ofP);
  return E_OK;
}

}  // namespace

// Called twice for a restore: first with INODE_DELETED, when only the number can be judged, then
// by run() with the status read under the lock. Numbers 0 to 5 are refused except the root
// directory and the inode the descriptor names as extended-attribute file. If that is 4, number 4
// passes the first call, but a status of RESERVED still refuses it in the second.
Errno restoreMayUseInode(StripeGroup* sgP, int inodeNum, int status)
{
  int xattr = sgP->sgDesc.xAttrFileInode;
  bool reserved = inodeNum >= 0 && inodeNum <= lastReservedInode &&
                  inodeNum != ROOT_DIR_INODE && (xattr <= 0 || inodeNum != xattr);
  if (reserved || inodeNum < 0)
    return E_INVAL;
  // An internal metadata file in use (quota, attribute and ACL files) is
  // never given up to a restore record; only log files move away.
  if (status == RESERVED)
    return E_INVAL;
  return E_OK;
}

namespace {

// One call of KVLCreateInode on its locked file.
struct RestoreInode {
  StripeGroup* sg;
  int flags;
  int kind;
  zelt_iattr* a;
  const char* linkText;
  FileUID fid;
  FSOperation op;
  // Set by lock(), which copyToSnapshot() and moveLogFile() call again after giving up the locks.
  OpenFile* ofP = nullptr;
  bool copied = false;
  // True from a successful createFilePrepare() until the record is applied; a failure in between
  // needs createFileCancel().
  bool prepPending = false;
  bool flushFlag = false;

  Errno lock();
  Errno copyToSnapshot();
  Errno moveLogFile();
  Errno replaceOther(bool* createP);
  Errno create();
  Errno resize();
  Errno run();
};

Errno RestoreInode::lock()
{
  Errno e = op.createLockedFile(sg, fid, olmNone, LkObj::xw, &ofP, nullptr, LT_CREATE_FLAGS);
  // Any generation is accepted, because the file now on the number may not be the record's;
  // sameFile() compares the generations later.
  if (e == E_OK)
    e = ofP->metadata.getInode(GenNum(GenNum::any), restoreReadFlags, nullptr);
  // The result is ignored: whether lock() succeeds depends on the lock and the inode read alone.
  if (e == E_OK)
    (void)kernelInvalidateOSNode(sg, fid, osNodeInvalidate);
  return e;
}

Errno RestoreInode::copyToSnapshot()
{
  FileMetadata& m = ofP->metadata;
  // Nothing to do when the inode's data was already copied for the newest snapshot.
  if (!(flags & CI_SNAPSHOT_COPY_MASK) || copied ||
      m.inode.h.dataCopiedSnapId >= (uint32_t)sg->getMaxSnapId())
    return E_OK;
  // A different file is copied, while the same file or a log file is moved.
  bool differs = !sameFile(m, a, flags) && m.inode.h.status() != LOGFILE;
  // The copy runs without this operation's locks, so the inode may change meanwhile. lock() reads
  // it again, and run() takes the status and the comparison only after this method returns.
  op.relAllLocks();
  copied = true;
  Errno e = KVLCopyDataOnWrite(ofP, differs ? copyModeCopy : copyModeMove, 0, lastByte);
  return e != E_OK ? e : lock();
}

Errno RestoreInode::moveLogFile()
{
  // Each round drops the locks for the move, then locks and looks again, since the number counts
  // as free only when its inode reads as deleted. E_NOENT from the move is no failure, as the
  // check that follows decides. After 102 rounds without success the caller gets E_AGAIN. On
  // success the locks are held, so create() can follow directly.
  for (int i = 0; i < maxLogMoves; i++) {
    op.relAllLocks();
    Errno e = sgMoveMetaInode(sg, (uint64_t)fid.inodeNum);
    if (e != E_OK && e != E_NOENT)
      return e;
    if ((e = lock()) != E_OK)
      return e;
    if (ofP->metadata.inode.h.status() == INODE_DELETED)
      return E_OK;
  }
  return E_AGAIN;
}

// Step 6.3: another file on the number is destroyed; *createP when the
// record's file is made there afterwards.
Errno RestoreInode::replaceOther(bool* createP)
{
  FileMetadata& m = ofP->metadata;
  // The flush flag is held while cached data is discarded and the file destroyed, and is released
  // before the result is tested, so a failed destroy gives it back too.
  Errno e = ofP->AcquireFlushFlag(0, 0);
  if (e != E_OK)
    return e;
  ofP->DiscardData(1, 1);
  e = m.destroyFile();
  m.clearFileAllocators();
  ofP->ReleaseFlushFlag(0);
  if (e != E_OK)
    return e;
  *createP = (flags & CI_CREATE) && a->ia_nlink != 0;
  if (*createP)
    return E_OK;
  // No file follows, either because CI_CREATE is absent or because the record has no links, so the
  // number goes back to the map.
  return sg->getFsP()->inodeAllocMapP->deallocInode(fid.inodeNum, 0, nullptr);
}

// Step 8: the record's file made on a free inode.
Errno RestoreInode::create()
{
  FileMetadata& m = ofP->metadata;
  Errno e = sg->getFsP()->inodeAllocMapP->markAllocated(fid.inodeNum, 0);
  if (e != E_OK)
    return e;
  ASSERT_TEXT(m.isActiveMetanode(), "ofP->mnodeStatusIs(ACTIVE_MN)");
  uint32_t type = a->ia_mode & S_TYPEMASK;
  bool isDir = type == S_TYPEDIR, isLink = type == S_TYPELNK;
  const StripeGroupDesc& d = sg->sgDesc;
  int code = 0;
  // Directories and other files have different block sizes; the code chosen here is what the inode
  // is prepared with.
  if ((e = GetFblockSize(isDir ? d.subblocksPerDirBlock : d.subblocksPerFullBlock, &code)) !=
      E_OK)
    return e;
  // Stays 0 for a mode that is not a device; a device number that can't be packed ends the call
  // before the inode is prepared.
  uint16_t dev = 0;
  if (isDeviceMode(a->ia_mode) && (e = packDeviceNumber(a->ia_rdev, &dev)) != E_OK)
    return e;
  // Set in the caller's record, so that both the preparation and the later applyRecord() see the
  // mark.
  a->ia_mode |= MODE_CREATE_MARK;
  m.clearFileAllocators();
  // A directory's or a link's blocks are metadata: their copies follow the
  // metadata's.
  bool metaData = isDir || isLink;
  e = m.createFilePrepare(code, d.defaultMetadataReplicas, d.defaultMaxMetadataReplicas,
                          metaData ? d.defaultMetadataReplicas : d.defaultDataReplicas,
                          metaData ? d.defaultMaxMetadataReplicas : d.defaultMaxDataReplicas,
                          HiResTime::now(), a->ia_uid, a->ia_gid, kind, a->ia_mode, &dev, 0, 0);
  if (e != E_OK)
    return e;
  // From here a failure must be cancelled by KVLCreateInode, as this method only returns the
  // error.
  prepPending = true;
  // The first block is on disk before the inode names it; the directory's
  // ".." comes with the restore's own entry.
  if (isLink && linkText != nullptr && linkText[0] != '\0')
    e = writeNewFileBlock(&op, ofP, linkText, (int)strlen(linkText), nullptr);
  else if (isDir)
    e = writeNewDirBlock(&op, ofP, FileUID{DIR_BAD_INODE, GenNum(), 0}, nullptr);
  if (e == E_OK)
    e = applyRecord(ofP, kind, a);
  prepPending = e != E_OK;
  return e;
}

// Step 9: the same file, cut to the record's size.
Errno RestoreInode::resize()
{
  // The file is already there, so without CI_RESIZE the record is refused.
  if (!(flags & CI_RESIZE))
    return E_ACCES;
  FileMetadata& m = ofP->metadata;
  int64_t want = recordSize(a);
  // Only a longer file is cut: with a record size of 100, a file of 4096 bytes is truncated first,
  // while one of 50 goes straight to applyRecord(). A failed truncation leaves the record
  // unapplied.
  if (m.inode.h.fileSize > want) {
    Errno e = op.truncFile(ofP, CI_RESIZE, want, 0, 0, 0);
    if (e != E_OK)
      return e;
  }
  return applyRecord(ofP, kind, a);
}

Errno RestoreInode::run()
{
  Errno e = lock();
  if (e == E_OK)
    e = copyToSnapshot();
  if (e != E_OK)
    return e;
  FileMetadata& m = ofP->metadata;
  int status = m.inode.h.status();
  bool same = sameFile(m, a, flags);
  // The number is in use by another file, which must go before the record's file can be made.
  if ((flags & (CI_REPLACE | CI_CREATE)) && status != INODE_DELETED && !same) {
    if ((e = restoreMayUseInode(sg, fid.inodeNum, status)) != E_OK)
      return e;
    // The root directory is never destroyed: it is emptied in place and takes the record's
    // attributes.
    if (fid.inodeNum == ROOT_DIR_INODE) {
      DirOperation dop(&op);
      e = dop.emptyDir();
      return e != E_OK ? e : applyRecord(ofP, kind, a);
    }
    bool createIt = false;
    if (status == LOGFILE)
      e = moveLogFile();
    else
      e = replaceOther(&createIt);
    // After replaceOther() without a file to make, the work is done. A moved log file goes on,
    // since its number is now free for create().
    if (e != E_OK || (status != LOGFILE && !createIt))
      return e;
    // Read again because the move or the destruction changed the inode, and the move also locked
    // it anew.
    status = ofP->metadata.inode.h.status();
  }
  // A call with CI_RESIZE alone ends here, after the snapshot copy; resize() is reached only
  // together with CI_CREATE.
  if (!(flags & CI_CREATE))
    return E_OK;
  if (status == INODE_DELETED)
    return create();
  return same ? resize() : E_OK;
}

}  // namespace

Errno KVLCreateInode(StripeGroup* sgP, int flags, int createKind, zelt_iattr* iattrP, char* linkText,
                     unsigned int)
{
  // Clears the mode in the caller's record, so its type bits are zero in each later test.
  if (createKind == 0)
    iattrP->ia_mode = 0;
  int ino = (int)iattrP->ia_inode;
  Errno e = restoreMayUseInode(sgP, ino, INODE_DELETED);
  if (e != E_OK)
    return e;
  const StripeGroupDesc& d = sgP->sgDesc;
  if (ino >= d.maxInodes)
    return E_NOSPC;
  // One call may not add enough inodes, so the count is read again each time: number 5000 needs
  // nInodes of at least 5001.
  while (ino >= sgP->sgDesc.nInodes)
    if ((e = sgCheckAndAddInodes(sgP, ino)) != E_OK)
      return e;
  // Text for anything but a link is refused; an empty text counts as none.
  if (linkText != nullptr && linkText[0] != '\0' && (iattrP->ia_mode & S_TYPEMASK) != S_TYPELNK)
    return E_INVAL;
  RestoreInode r;
  r.sg = sgP;
  r.flags = flags;
  r.kind = createKind;
  r.a = iattrP;
  r.linkText = linkText;
  r.fid = FileUID{ino, genOfRecord(iattrP), 0};
  e = r.run();
  // Undone while the file is still locked, hence before relAllLocks(). The number is freed only if
  // the inode still reads as deleted.
  if (e != E_OK && r.prepPending && r.ofP != nullptr) {
    r.ofP->metadata.createFileCancel();
    if (r.ofP->metadata.inode.h.status() == INODE_DELETED)
      (void)sgP->getFsP()->inodeAllocMapP->deallocInode(ino, 0, nullptr);
  }
  r.op.relAllLocks();
  return e;
}

// Each pass of the outer loop locks, looks the name up and inserts it, and starts over when a
// stronger lock is needed. A name already there gives E_EXIST, except a ".." that names the root
// directory, which counts as done.
Errno KVLCreateDirEntry(StripeGroup* sgP, FileUID dirFileId, char* name, zelt_iattr* iattrP)
{
  ASSERT_TEXT(dirFileId.inodeNum != -1, "dirFileId.inodeNum != INVALID_INODE_NUMBER");
  FSOperation dirOp;
  OpenFile* dirOfP = nullptr;
  LockTab lt;
  lt.add(new DirLTE(dirFileId, olmWrite, LkObj::wf, &dirOp, &dirOfP, LT_DIR_FLAGS),
         LockTab::permanent);
  DirOperation dop(&dirOp);
  uint32_t folded = foldName(name);
  DirLockMode needed = LockModes::wf;
  DirUpdateDesc dud;
  Errno e;
  for (;;) {
    e = lt.lockAll(sgP);
    if (e == E_OK && (dirOfP->metadata.inode.h.mode & S_TYPEMASK) != S_TYPEDIR)
      e = E_NOTDIR;
    int64_t b = -1;
    FileUID f{-1, GenNum(GenNum::any), 0};
    while (e == E_OK) {
      // E_RANGE_RELOCK asks for the exclusive range lock; once it is held, the bucket is found and
      // searched again. If it can't be had, its error ends the loop.
      e = dop.accessHashBucket(folded, &b, &needed);
      if (e == E_OK)
        e = dop.lookupDirEntry(name, folded, b, &f, &needed, nullptr);
      if (e != E_RANGE_RELOCK)
        break;
      e = dirOp.lockRange(BRLock::xw);
    }
    if (e == E_OK) {
      bool dotdotOfRoot = std::strcmp(name, "..") == 0 && f.inodeNum == ROOT_DIR_INODE;
      e = dotdotOfRoot ? E_OK : E_EXIST;
      break;
    }
    if (e == E_NOENT) {
      Direct first;
      e = dop.accessDir(0, 0, &first);
      // While the first block is empty only ".." is accepted, so a restored directory must get its
      // ".." before other names.
      if (e == E_OK && first.isEmpty() && std::strcmp(name, "..") != 0)
        e = E_EXIST;
      // The lookup's buffers are released before getInode(), which may copy the directory to a
      // snapshot.
      dirOp.relAllBuffers(1);
      if (e == E_OK)
        e = dirOfP->metadata.getInode(dirFileId.gen, GI_COPY_TO_SNAPSHOT, nullptr);
      if (e == E_OK) {
        iattrP->ia_mode |= MODE_CREATE_MARK;
        e = dop.prepInsertDir(name, folded, b, &dud, &needed, 0);
      }
      // The descriptor's buffers are locked before the update begins, and the entry's word and
      // generation are filled in before applyInsertDir() uses them. endDirUpdate() runs only for
      // an update that began, whether or not the insert succeeded.
      if (e == E_OK && (e = dud.lockBufDesc(&dirOp)) == E_OK && (e = dud.beginDirUpdate()) == E_OK) {
        uint32_t w = dirEntryInodeWord((int)iattrP->ia_inode, iattrP->ia_mode);
        putBE32(reinterpret_cast<unsigned char*>(&dud.entryWord), w);
        dud.entryGen = genOfRecord(iattrP);
        e = dop.applyInsertDir(&dud, nullptr, 1);
        dud.endDirUpdate();
      }
    }
    // The calls above leave in `needed` the mode they lacked. After the upgrade the whole pass
    // repeats, lookup included, and if the upgrade fails the caller gets E_WOULDBLOCK.
    if (e == E_WOULDBLOCK && lt.upgradeLock(sgP, dirFileId.inodeNum, needed) == E_OK)
      continue;
    if (e == E_RANGE_RELOCK && dirOp.lockRange(BRLock::xw) == E_OK)
      continue;
    break;
  }
  lt.releaseAll();
  lt.destruct();
  return e;
}

// Step 9 of KVLCreateMetaFile: a failure after the allocation.
static void undoMetaFile(SGInodeMap* map, int ino, OpenInstance* oiP, bool prepPending)
{
  // Without an open instance only the number was taken, so only the number is given back.
  if (oiP == nullptr) {
    (void)map->deallocInode(ino, 0, nullptr);
    return;
  }
  FileMetadata& m = oiP->ofP->metadata;
  // The inode was already made, so it is unlinked and left to the last close, which follows when
  // the caller deletes the instance.
  if (m.inode.h.status() != INODE_DELETED) {
    m.inode.h.nlink = 0;
    oiP->ofP->destroyOnLastClose = 1;
  } else {
    if (prepPending)
      m.createFileCancel();
    (void)map->deallocInode(ino, 0, nullptr);
  }
}

Errno KVLCreateMetaFile(StripeGroup* sgP, int disk, int blockSize, FileUID* fileIdP,
                        OpenInstance** oiPP)
{
  *oiPP = nullptr;
  int code = 0;
  // Checked before the allocation, so a bad block size leaves nothing to undo.
  Errno e = GetFblockSize(blockSize, &code);
  if (e != E_OK)
    return e;
  FileSystem* fs = sgP->getFsP();
  ASSERT_TEXT(fs != nullptr, "fsP != NULL");
  SGInodeMap* map = fs->inodeAllocMapP;
  int ino = -1;
  long long allocLsn = 0;
  if ((e = map->allocInode(&ino, &allocLsn)) != E_OK)
    return e;
  // The map can report success without a number; that means none was free.
  if (ino < 0)
    return E_NOSPC;
  stopAt(tpCreateMetaFileAfterAlloc, __FILE__, __LINE__);
  FSOperation op;
  OpenInstance* oiP = nullptr;
  e = op.createOpenInstance(&oiP, sgP, FileUID{ino, GenNum(GenNum::any), 0}, olmNone, LkObj::xw,
                            allocLsn, oipCreate, nullptr, 0, 0, 0);
  bool prepPending = false;
  if (e == E_OK) {
    OpenFile* ofP = oiP->ofP;
    ASSERT_TEXT(ofP->firstoiP != nullptr, "fileOFP->firstoiP != NULL");
    ASSERT_TEXT(ofP->firstoiP->nextP == nullptr, "fileOFP->firstoiP->nextoiP == NULL");
    ASSERT_TEXT(mnodeStatusIs(ofP, mnodeActive), "oiP->ofP->mnodeStatusIs(ACTIVE_MN)");
    FileMetadata& m = ofP->metadata;
    m.clearFileAllocators();
    const StripeGroupDesc& d = sgP->sgDesc;
    // A negative disk means an ordinary replicated file. Disk 0 or above, say 3, gives a single
    // copy restricted to that disk.
    int kind = disk < 0 ? CREATE_METAFILE : CREATE_DISK_METAFILE;
    int rep = disk < 0 ? d.defaultMetadataReplicas : 1;
    int maxRep = disk < 0 ? d.defaultMaxMetadataReplicas : 1;
    if (disk >= 0)
      m.setRestrictedAllocationDisk(disk);
    e = m.createFilePrepare(code, rep, maxRep, rep, maxRep, HiResTime::now(), 0, 0, kind,
                            metaFileMode, nullptr, 0, 0);
    prepPending = e == E_OK;
    if (e == E_OK) {
      oiP->flags |= OIF_HAS_WRITTEN;   // a new file counts as written
      // The inode is written below without a log record of its own, so the allocations it relies
      // on must be in the log on disk first. The later position covers both: 500 and 740 force up
      // to 740, and 0 means there is nothing to force.
      long long forceTo = ofP->lastAllocLsn > allocLsn ? ofP->lastAllocLsn : allocLsn;
      if (sgP->lfP != nullptr && forceTo != 0) {
        sgP->lfP->acquire();
        e = sgP->lfP->forceHaveLock(forceTo);
        sgP->lfP->release();
      }
      stopAt(tpCreateMetaFileAfterForce, __FILE__, __LINE__);
    }
    DirUpdateDesc dud;
    if (e == E_OK && (e = dud.beginInodeUpdate(ofP)) == E_OK) {
      m.createFileFinish(kind);
      // The inode now exists, so a failed write is undone by unlinking it, not by cancelling the
      // preparation.
      prepPending = false;
      m.inodeLogger.cancelUpdate();   // no record: the inode is written now
      e = m.writeInode(nullptr, 0);
      stopAt(tpCreateMetaFileAfterInodeWr, __FILE__, __LINE__);
    }
  }
  if (e == E_OK) {
    *fileIdP = FileUID{ino, oiP->ofP->metadata.inode.h.generation, 0};
    *oiPP = oiP;
    // The instance passes to the caller, still open.
    op.relAllLocks();
    oiP->openDone = 1;
    return E_OK;
  }
  // The undo changes the inode and therefore runs under the locks; the instance is deleted only
  // after their release.
  undoMetaFile(map, ino, oiP, prepPending);
  op.relAllLocks();
  if (oiP != nullptr)
    oiP->deleteOpenInstance();
  return e;
}
