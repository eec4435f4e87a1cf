// New files that carry their first block: KVLSymlink (the link text) and
// KVLMkdir (a directory's first block with its ".." entry).  The block is
// written before any log record names it; then record 22 or 21 with the
// block's address and the directory insert go out as one compound record.
#include <cstring>
#include <vector>

#include "fs/cache/BufferDesc.h"
#include "fs/names/Create.h"
#include "fs/names/DirLayout.h"
#include "fs/cache/FileCache.h"
#include "fs/meta/FileCreate.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/names/Names.h"
#include "fs/cache/OpenFile.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Mailbox.h"
#include "tasking/TriggerPoint.h"

namespace {

constexpr int permWriteInsert = 0x12;
constexpr int symlinkAccessFlags = 2, mkdirAccessFlags = 4;
constexpr int newFileReadFlags = GI_COPY_TO_SNAPSHOT | GI_ACCEPT_FREE;
constexpr int firstBlockFlags = 0xD001;
// Octal 0120777: the symbolic link type with all nine permission bits. KVLSymlink takes neither a
// mode nor a umask, so each link starts from this value.
constexpr uint32_t symlinkMode = 0xA1FF;
// Octal 02000.
constexpr uint32_t setGidBit = 0x400;
// Returned when tpSymlinkFail fires, which sends KVLSymlink through its failure path after the
// block was written and before any log space is reserved.
constexpr Errno E_INJECTED = (Errno)46;

// One symlink or mkdir: the new inode, the directory, the new file's
// first block and what the exit gives back.
struct NewName : NewInode {
  FileUID dirId;
  // Borrowed from the caller, as is credP, so both must outlive this object.
  const char* name;
  ext_cred_t* credP;
  bool isDir;
  LogFile* lf;
  FSOperation dirOp, fileOp;
  LockTab lt;
  OpenFile* dirOfP = nullptr;
  OpenFile* fileOfP = nullptr;
  // True between createFilePrepare and createFileFinish. A failure in that span must be undone
  // with createFileCancel, which finish does.
  bool prepPending = false;
  uint32_t mode = 0;
  // The directory lock mode wanted. The lookup and insert steps get its address and may change it,
  // and lockAndRetry reads it by reference when it upgrades the lock.
  DirLockMode needed;
  // Set by lookup and used by prepInsertDir, so the lookup has to come first in each pass.
  int64_t bucket = -1;
  DirUpdateDesc dud;
  std::vector<char> blockAddr;   // the first block's exported address
  // Log space still held, one flag per record. reserve sets a flag, logAndApply clears it once the
  // record was handed to the log, and finish gives back whatever is still set.
  bool reserved17 = false, reservedInode = false, reserved42 = false;
  int64_t firstLsn = 0;
  long long lastLsn = 0;

  LogRecordType inodeRec() const { return isDir ? lrtDirCreate : lrtSymlinkCreate; }
  // The name's length rounded up to an even number: 3 characters give 4, and 4 stay 4. Reserving
  // and releasing both use it, so the amounts match.
  int nameLen() const { return (int)(strlen(name) + 1) & ~1; }
  int addrLen() const
  {
    // The replicas' addresses plus two bytes, rounded up to even. With 2 replicas of 6 bytes, (12
    // + 3) & ~1 gives 14.
    const StripeGroupDesc& d = sg->sgDesc;
    return (d.defaultMetadataReplicas * d.diskAddrSize + 3) & ~1;
  }
  Errno allocate();
  Errno lockedChecks();
  Errno lookup(uint32_t folded);
  Errno prepare(int fblockCode, int status, unsigned accessAcl, unsigned defaultAcl);
  Errno writeFirstBlock(const char* data, int len);
  Errno reserve(int varLen);
  Errno logAndApply(TriggerPoint& tpKill);
  void finish(Errno e, OpenFile** ofPP, FileUID* newFileIdP, int flags);
};

// Only fills the lock table; nothing in it is locked until lockAll. The entries point at fileOp,
// dirOp, fileOfP and dirOfP in this object, so it must stay in place while the table is in use.
Errno NewName::allocate()
{
  Errno e = NewInode::allocate();
  if (e != E_OK)
    return e;
  lt.add(new FileLTE(FileUID{ino, GenNum(GenNum::any), 0}, &fileOp, &fileOfP, LT_CREATE_FLAGS),
         LockTab::permanent);
  // A mkdir also raises the parent's link count, which needs the directory's inode exclusively. A
  // symlink only inserts a name, so the weaker wf is enough to start with.
  if (isDir)
    lt.add(new DirLTE(dirId, olmWrite, LkObj::xw, &dirOp, &dirOfP, LT_DIR_XW_FLAGS),
           LockTab::permanent);
  else
    lt.add(new DirLTE(dirId, olmWrite, LkObj::wf, &dirOp, &dirOfP, LT_DIR_FLAGS),
           LockTab::permanent);
  return E_OK;
}

// After every lockAll: the group, the quota charge (once).
Errno NewName::lockedChecks()
{
  // A new directory inherits the parent's set-gid bit: under such a parent 040755 becomes 042755.
  // It needs dirOfP, which is filled in by the locking.
  if (isDir && (dirOfP->metadata.inode.h.mode & setGidBit))
    mode |= setGidBit;
  return charge(dirOfP, credP);
}

// The result is turned round: a name that is found is the failure E_EXIST, and E_NOENT is success.
// Other codes pass through, so that lockAndRetry sees its retry requests.
Errno NewName::lookup(uint32_t folded)
{
  DirOperation dop(&dirOp);
  FileUID f{-1, GenNum(GenNum::any), 0};
  Errno e = dop.accessHashBucket(folded, &bucket, &needed);
  if (e == E_OK)
    e = dop.lookupDirEntry(name, folded, bucket, &f, &needed, nullptr);
  return e == E_OK ? E_EXIST : e == E_NOENT ? E_OK : e;
}

// The new inode read and prepared; one that is in use already is left as
// it is (error 112 and 214).
Errno NewName::prepare(int fblockCode, int status, unsigned accessAcl, unsigned defaultAcl)
{
  FileMetadata& m = fileOfP->metadata;
  Errno e = m.getInode(GenNum(GenNum::any), newFileReadFlags, nullptr);
  if (e != E_OK)
    return e;
  if ((e = checkFree(fileOfP)) != E_OK)
    return e;
  const StripeGroupDesc& d = sg->sgDesc;
  e = m.createFilePrepare(fblockCode, d.defaultMetadataReplicas, d.defaultMaxMetadataReplicas,
                          d.defaultMetadataReplicas, d.defaultMaxMetadataReplicas,
                          HiResTime::now(), uid, gid, status, mode, nullptr, accessAcl, defaultAcl);
  if (e == E_OK) {
    prepPending = true;
    // Until the create is logged, the last allocation known for the file is that of its inode.
    // logAndApply replaces this with the end of the compound record.
    fileOfP->lastAllocLsn = allocLsn;
  }
  return e;
}

// Block 0 of the new file written before any record names it; the record
// carries its address in exactly the length reserved for it.
Errno NewName::writeFirstBlock(const char* data, int len)
{
  // The generation comes from the locked directory's inode and not from the caller's id, so ".."
  // records the current one.
  FileUID parent{dirId.inodeNum, dirOfP->metadata.inode.h.generation, dirId.snapId};
  Errno e = isDir ? writeNewDirBlock(&fileOp, fileOfP, parent, &blockAddr)
                  : writeNewFileBlock(&fileOp, fileOfP, data, len, &blockAddr);
  // KVLMkdir reserves addrLen() bytes while finish releases blockAddr.size(), so the two must
  // agree or the log's accounting would drift.
  if (e == E_OK)
    ASSERT_TEXT((int)blockAddr.size() == addrLen(),
                isDir ? "varLen == varReserveLen3" : "varLen == varReserveLen2");
  return e;
}

// Stops at the first failure and leaves the earlier flags set, so finish returns exactly what was
// obtained. varLen is 0 for a link without text.
Errno NewName::reserve(int varLen)
{
  Errno e = E_OK;
  if (!reserved17 && (e = lf->reserve(lrtDirEntryInsert, nameLen(), 1)) == E_OK)
    reserved17 = true;
  if (e == E_OK && isDir && !reserved42 &&
      (e = lf->reserve(lrtSnapFileNlinkChange, -1, 1)) == E_OK)
    reserved42 = true;
  if (e == E_OK && !reservedInode && (e = lf->reserve(inodeRec(), varLen, 1)) == E_OK)
    reservedInode = true;
  return e;
}

// The compound record: for a directory the parent's count first, then
// the new inode, then the insert; from the first record on a failure is a
// panic and every update is cancelled.
Errno NewName::logAndApply(TriggerPoint& tpKill)
{
  DirOperation dop(&dirOp);
  FileMetadata& m = fileOfP->metadata;
  Errno e = E_OK;
  CompoundLogRecordKind inodeKind = BeginCompoundRec;
  // A directory's records are begin (parent's count), continue (inode) and end (insert). A symlink
  // has no count to change, so its inode record begins the compound and supplies firstLsn.
  if (isDir) {
    e = ChangeNlink(dirOfP, dirOfP->metadata.inode.h.nlink + 1, BeginCompoundRec, &lastLsn);
    reserved42 = false;
    firstLsn = lastLsn;
    inodeKind = ContCompoundRec;
  }
  if (e == E_OK) {
    // The record holds an image of the inode header as createFileFinish left it, with the first
    // block's address as the variable part.
    std::vector<uint8_t> rec((size_t)sg->sgDesc.inodeSize);
    Inode img(rec.data());
    m.copyInodeHeader(&img, 0);
    int varLen = (int)blockAddr.size();
    long long lsn = 0;
    e = lf->append(inodeRec(), inodeKind, 0, varLen, &lsn, "r2iv", &m.inodeDAm.recDA,
                   (int)m.inodeDAm.nSec, rec.data(), varLen, blockAddr.data());
    // Cleared whether or not the append succeeded, so finish does not release this reservation
    // again.
    reservedInode = false;
    if (!isDir)
      firstLsn = lsn;
  }
  if (e == E_OK) {
    DirInodeNum word;
    putBE32(reinterpret_cast<unsigned char*>(&word), dirEntryInodeWord(ino, m.inode.h.mode));
    int64_t lsn = 0;
    e = dop.logInsertDir(&dud, word, m.inode.h.generation, EndCompoundRec, &lsn, nullptr);
    reserved17 = false;
    lastLsn = lsn;
  }
  // The name enters the directory block only after its record is in the log, as write-ahead
  // logging demands.
  if (e == E_OK)
    e = dop.applyInsertDir(&dud, nullptr, 1);
  if (e != E_OK) {
    ASSERT_TEXT(e == E_PANIC, "err == E_PANIC");
    dud.cancelUpdates(fileOfP, isDir ? 1 : 0);
    return E_PANIC;
  }
  fileOfP->lastAllocLsn = lastLsn;
  // The log is forced before the abort, so the whole compound record is on disk for recovery to
  // replay.
  if (tpKill.fires()) {
    lf->acquire();
    (void)lf->forceHaveLock(lastLsn);
    lf->release();
    TRIGGER_ABORT(tpKill);
  }
  // The last argument must match the one given to beginUpdates: 1 when the parent's inode changes
  // too, 0 for a symlink.
  dud.endUpdates(firstLsn, lastLsn, fileOfP, isDir ? 1 : 0);
  return E_OK;
}

// The common exit for success and failure once begin has succeeded. It runs from log space through
// buffers and inode to locks, since the earlier steps still need the open files that the lock
// table releases.
void NewName::finish(Errno e, OpenFile** ofPP, FileUID* newFileIdP, int flags)
{
  if (reserved17)
    lf->releaseReservation(lrtDirEntryInsert, nameLen(), 1);
  if (reserved42)
    lf->releaseReservation(lrtSnapFileNlinkChange, -1, 1);
  if (reservedInode)
    lf->releaseReservation(inodeRec(), (int)blockAddr.size(), 1);
  fileOp.relAllBuffers(0);
  if (e != E_OK && prepPending)
    fileOfP->metadata.createFileCancel();
  // There are three outcomes for the inode: a success completes the allocation at the last
  // record's LSN, an inode marked keepInode is completed with LSN 0, and any other failure gives
  // it back.
  if (ino >= 0) {
    if (e == E_OK)
      (void)map->finishAllocation(ino, lastLsn);
    else if (keepInode)
      (void)map->finishAllocation(ino, 0);
    else
      giveBack();
  }
  // Filled in on failure too. The generation is read from fileOfP, so this has to come before the
  // locks are released.
  if (newFileIdP != nullptr)
    *newFileIdP = FileUID{ino, fileOfP != nullptr ? fileOfP->metadata.inode.h.generation
                                                   : GenNum(GenNum::any),
                          0};
  // The file is detached from fileOp before the table's release, so the caller receives it instead
  // of having it let go there.
  if (ofPP != nullptr && e == E_OK) {
    dirOp.relAllLocks();
    *ofPP = fileOp.detachLockedFile();
  }
  lt.releaseAll();
  lt.destruct();
  // Forced only after the locks are gone, so other operations on the directory do not wait for the
  // log write. A zero lastLsn means nothing was logged.
  if (e == E_OK && (flags & NAME_FORCE_LOG) && lastLsn != 0) {
    lf->acquire();
    (void)lf->forceHaveLock(lastLsn);
    lf->release();
  }
}

// Shared start of both: 22, 314, the block-size code and the allocation.
Errno begin(NewName& n, StripeGroup* sgP, FileUID dirFileId, int subblocks, int* codeP)
{
  // Both refusals come before the inode is allocated, so a bad id costs nothing that would have to
  // be undone.
  if (dirFileId.inodeNum == -1)
    return E_INVAL;
  if (dirFileId.snapId != 0)
    return E_SNAPSHOT_FILE;
  Errno e = GetFblockSize(subblocks, codeP);
  if (e != E_OK)
    return e;
  FileSystem* fs = sgP->getFsP();
  ASSERT_TEXT(fs != nullptr, "fsP != NULL");
  ASSERT_TEXT(sgP->lfP != nullptr, "lfP != NULL");
  n.lf = sgP->lfP;
  n.map = fs->inodeAllocMapP;
  return n.allocate();
}

}  // namespace

Errno KVLSymlink(StripeGroup* sgP, FileUID dirFileId, const char* name, char* linkText,
                 FileUID* newFileIdP, OpenFile** ofPP, ext_cred_t* credP, int flags)
{
  // Cleared first, so each failing return leaves the caller with null.
  if (ofPP != nullptr)
    *ofPP = nullptr;
  NewName n;
  n.sg = sgP;
  n.dirId = dirFileId;
  n.name = name;
  n.credP = credP;
  n.isDir = false;
  n.needed = LockModes::wf;
  n.mode = symlinkMode;
  int code = 0;
  Errno e = begin(n, sgP, dirFileId, sgP->sgDesc.subblocksPerFullBlock, &code);
  // finish is skipped here, because no log space has been reserved and nothing in the lock table
  // has been locked.
  if (e != E_OK) {
    if (newFileIdP != nullptr)
      *newFileIdP = FileUID{n.ino, GenNum(GenNum::any), 0};
    return e;
  }
  // A null text counts as empty. No block is written then, and the inode record carries no
  // address.
  int textLen = linkText != nullptr ? (int)strlen(linkText) : 0;
  uint32_t folded = foldName(name);
  e = lockAndRetry(
      n.lt, sgP, dirFileId.inodeNum, n.dirOp, n.needed,
      [&] {
        // Runs again after each lock upgrade. The checks need dirOfP, so they follow a successful
        // lockAll.
        Errno rc = n.lt.lockAll(sgP);
        return rc == E_OK ? n.lockedChecks() : rc;
      },
      [&] {
        Errno rc = n.lookup(folded);
        if (rc == E_OK)
          rc = n.dirOfP->metadata.iaccess(permWriteInsert, symlinkAccessFlags, credP);
        if (rc == E_OK)
          rc = DirOperation(&n.dirOp).prepInsertDir(name, folded, n.bucket, &n.dud, &n.needed, 0);
        // Preparing the inode comes last, so a retry asked for by the lookup or the insert has not
        // yet touched the new file.
        if (rc == E_OK && !n.prepPending)
          rc = n.prepare(code, CREATE_USERFILE, 0, 0);
        return rc;
      });
  if (e == E_OK && textLen > 0 && n.blockAddr.empty())
    e = n.writeFirstBlock(linkText, textLen);
  if (e == E_OK && tpSymlinkFail.fires())
    e = E_INJECTED;
  // All log space is secured before the first update begins, while a shortage can still be
  // returned as an ordinary error.
  if (e == E_OK)
    e = n.reserve((int)n.blockAddr.size());
  if (e == E_OK && (e = n.dud.lockBufDesc(&n.dirOp)) == E_OK &&
      (e = n.dud.beginUpdates(n.fileOfP, 0)) == E_OK) {
    // From here createFileCancel no longer applies. With prepPending cleared, finish leaves the
    // inode alone, and logAndApply cancels the updates itself if it fails.
    n.fileOfP->metadata.createFileFinish(CREATE_USERFILE);
    n.prepPending = false;
    e = n.logAndApply(tpSymlinkForceAndKill);
  }
  n.finish(e, ofPP, newFileIdP, flags);
  return e;
}

// Follows the same path as KVLSymlink, but the parent's link count changes as well, so it asks for
// xw from the start, and the mode is worked out from umask and the parent's ACL.
Errno KVLMkdir(StripeGroup* sgP, FileUID dirFileId, char* name, int fileStatus,
               unsigned int mode, unsigned int umask, void* devData, FileUID* newFileIdP,
               OpenFile** ofPP, ext_cred_t* credP, int flags)
{
  ASSERT_TEXT(fileStatus == 1, "fileStatus == 1");
  ASSERT_TEXT(devData == nullptr, "devData == NULL");
  if (ofPP != nullptr)
    *ofPP = nullptr;
  NewName n;
  n.sg = sgP;
  n.dirId = dirFileId;
  n.name = name;
  n.credP = credP;
  n.isDir = true;
  n.needed = LockModes::xw;
  int code = 0;
  Errno e = begin(n, sgP, dirFileId, sgP->sgDesc.subblocksPerDirBlock, &code);
  if (e != E_OK) {
    if (newFileIdP != nullptr)
      *newFileIdP = FileUID{n.ino, GenNum(GenNum::any), 0};
    return e;
  }
  uint32_t folded = foldName(name);
  e = lockAndRetry(
      n.lt, sgP, dirFileId.inodeNum, n.dirOp, n.needed,
      [&] {
        // Each locking pass starts again from the caller's mode, because lockedChecks adds the
        // set-gid bit and getAclParms may change the rest. The parent may have changed between
        // passes.
        n.mode = mode;
        Errno rc = n.lt.lockAll(sgP);
        return rc == E_OK ? n.lockedChecks() : rc;
      },
      [&]() -> Errno {
        unsigned accessAcl = 0, defaultAcl = 0;
        FileMetadata& pm = n.dirOfP->metadata;
        Errno rc = n.lookup(folded);
        if (rc == E_OK)
          rc = pm.iaccess(permWriteInsert, mkdirAccessFlags, credP);
        if (rc == E_OK && !n.prepPending)
          rc = pm.getAclParms(&n.mode, umask, true, &defaultAcl, &accessAcl);
        if (rc != E_OK)
          return rc;
        n.mode |= MODE_CREATE_MARK;
        // The count is about to grow by one: 65534 passes and becomes 65535, while 65535 is
        // refused with E_MLINK. Checked under the lock, so it still holds when ChangeNlink runs.
        if (pm.inode.h.nlink > MAX_NLINK - 1)
          return E_MLINK;
        rc = DirOperation(&n.dirOp).prepInsertDir(name, folded, n.bucket, &n.dud, &n.needed, 0);
        if (rc == E_OK && !n.prepPending) {
          ASSERT_TEXT((n.mode & S_TYPEMASK) == S_TYPEDIR, "S_ISDIR(mode)");
          rc = n.prepare(code, fileStatus, accessAcl, defaultAcl);
        }
        return rc;
      });
  if (e == E_OK && n.blockAddr.empty()) {
    // A directory starts with two links, and the preparation must already have set them, because
    // the inode record copies this header.
    ASSERT_TEXT(n.fileOfP->metadata.inode.h.nlink == 2, "ofP->getNlink() == 2");
    e = n.writeFirstBlock(nullptr, 0);   // laid out from the directory layout
  }
  if (e == E_OK)
    e = n.reserve(n.addrLen());
  if (e == E_OK && (e = n.dud.lockBufDesc(&n.dirOp)) == E_OK &&
      (e = n.dud.beginUpdates(n.fileOfP, 1)) == E_OK) {
    n.fileOfP->metadata.createFileFinish(fileStatus);
    n.prepPending = false;
    e = n.logAndApply(tpMkdirForceAndKill);
  }
  n.finish(e, ofPP, newFileIdP, flags);
  return e;
}

Errno writeNewFileBlock(FSOperation* opP, OpenFile* ofP, const char* data, int len,
                        std::vector<char>* addrP)
{
  // The buffer comes with the file's flush flag (FSOP_FLUSH_FLAG), which
  // the synchronous write needs and which is given back after it.
  Errno e = opP->acquireBuffer(0, LkObj::lx, ofP, firstBlockFlags);
  if (e != E_OK)
    return e;
  BufferDesc* bd = opP->bgP;
  FilePosition pos{0, 0, 0};
  e = bd->modifyBuffer(opP, data, len, &pos, 0);
  if (e == E_OK)
    e = bd->shrinkToFit();
  // The write is finished before this returns, so the caller may log the address knowing the
  // block's contents are on disk.
  if (e == E_OK)
    e = bd->flushBuffer(FB_HAVE_FLUSH_FLAG);
  // Given back after a failed modify or flush as well, since it came with the buffer.
  ofP->ReleaseFlushFlag(0);
  if (e == E_OK && addrP != nullptr) {
    // The record carries the replicated address alone, without the block's
    // subblock count: replay reads it back in that form.
    const RepDiskAddr& da = bd->synched;
    int diskAddrSize = ofP->metadata.sgP()->sgDesc.diskAddrSize;
    // Sized for all valid addresses plus the count, then cut to the length exportDA reports.
    // logAndApply logs the vector's size, so no slack may remain.
    addrP->assign((size_t)(da.nValidDiskAddrs * diskAddrSize + EXPORT_COUNT_SIZE), 0);
    int n = da.exportDA(addrP->data(), (int)addrP->size(), diskAddrSize);
    addrP->resize((size_t)n);
  }
  opP->releaseBuffer(1, LkObj::nl);
  return e;
}

// Builds the block in memory and hands it to writeNewFileBlock, so an error in laying it out
// leaves the disk untouched.
Errno writeNewDirBlock(FSOperation* opP, OpenFile* ofP, FileUID parent, std::vector<char>* addrP)
{
  StripeGroup* sgP = ofP->metadata.sgP();
  DirLayout* l = sgDirLayout(sgP);
  int subblock = sgP->sgDesc.subblockSize;
  // Room for the header, the ".." entry and three hash slots, each slot 1 << hashTabType bytes:
  // type 2 gives 3 << 2 = 12 bytes.
  int size = ((l->alignment + 31) & l->alignMask) + ((l->alignment + 13) & l->alignMask) +
             (3 << l->hashTabType);
  // Rounded up to whole subblocks: with 512-byte subblocks, 60 bytes become 512 and 513 become
  // 1024.
  size = (size + subblock - 1) / subblock * subblock;
  std::vector<char> block((size_t)size, 0);
  Direct dir;
  FileUID self{ofP->metadata.inodeNum(), ofP->metadata.inode.h.generation, parent.snapId};
  Errno e = dir.dinitContig(l, sgP, self, 0, block.data(), size, 0);
  if (e != E_OK)
    return e;
  // Adds ".." to a block that dinitContig has already initialised, so the order matters.
  dir.dmkdir(size, parent);
  return writeNewFileBlock(opP, ofP, block.data(), size, addrP);
}
