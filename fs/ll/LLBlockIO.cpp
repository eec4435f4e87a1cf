// Whole blocks of a low-level metadata file: writing one to all replicas
// and reading one with validation (see LLOpenFile.h).
#include <string>

#include "bufmgr/Buffer.h"
#include "classes/basic/CmdOutputSink.h"
#include "tasking/DebugOutput.h"
#include "cfgmgr/SGMgrData.h"
#include "fs/ll/BlockValidate.h"
#include "fs/meta/FileIdSearch.h"
#include "fs/meta/IndBlock.h"
#include "fs/ll/LLDiskIO.h"
#include "fs/ll/LLOpenFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

// Block b may be one past the last whole block, which the assertion allows and readBlock does not.
// A block without an address ends in the error of the lookup, with nothing written.
Errno LLOpenFile::writeBlock(long long b, Buffer* bufP)
{
  ASSERT_TEXT(bufP->getDataLen() >= sectorsPerFileBlock * sectorSize(),
              "bufP->getDataLen() >= sectorsPerFileBlock*sgDescP->sectorSize");
  ASSERT_TEXT(b <= inode().fileSize() / dataBytesPerFileBlock,
              "dataBlockNum <= inodeP->fileSize/dataBytesPerFileBlock");
  // The lock covers exactly the records of this block: with 4 records per block, block 3 locks
  // records 12 to 15.
  LLRecNum_t first = (LLRecNum_t)(b * recordsPerBlock);
  LLRecNum_t last = first + (LLRecNum_t)recordsPerBlock - 1;
  RepDiskAddr da;
  // The address must be looked up under the lock, but waiting for an indirect block must not
  // happen while holding it. So a lookup that would block releases the lock, waits without it, and
  // starts over. The address found while waiting is discarded, because it may have changed by the
  // time the lock is held again.
  for (;;) {
    writeLockAcquire(first, last);
    Errno e = getBlockAddr(b, &da, gbaNoWait);
    if (e == E_WOULDBLOCK) {
      writeLockRelease();
      e = getBlockAddr(b, &da, gbaWait);
      // The lock is already released here, unlike on the error path below.
      if (e != E_OK)
        return e;
      continue;
    }
    if (e != E_OK) {
      writeLockRelease();
      return e;
    }
    break;
  }
  Errno e = llDiskIO.writeRep(sgP, da, sectorsPerFileBlock, *bufP, 0, 0, inodeNum, b);
  // E_DISK_UNAVAIL is not treated as a failed write, the same choice append makes.
  if (e == E_DISK_UNAVAIL)
    e = E_OK;
  writeLockRelease();
  return e;
}

// Looks block b up for a read, with the read lock taken when asked; the
// lock is held on success only.
Errno LLOpenFile::lookupForRead(long long b, bool locked, RepDiskAddr* daP)
{
  // Same pattern as in writeBlock: look up without waiting while locked, and wait only with the
  // lock released. An unlocked read can wait directly and never repeats the loop.
  for (;;) {
    if (locked) {
      Errno e = readLockAcquire();
      if (e != E_OK)
        return e;
    }
    Errno e = getBlockAddr(b, daP, locked ? gbaNoWait : gbaWait);
    if (e == E_WOULDBLOCK) {
      readLockRelease();
      e = getBlockAddr(b, daP, gbaWait);
      if (e != E_OK)
        return e;
      continue;
    }
    // E_HOLE counts as a failure too, so a caller that gets it holds no lock.
    if (e != E_OK && locked)
      readLockRelease();
    return e;
  }
}

// The options decide whether the records are locked, whether a missing block may come from a newer
// version, and which check is applied. The read lock, if asked for, is held from the successful
// lookup until the end of the read.
Errno LLOpenFile::readBlock(long long b, Buffer* bufP, int options, BlockValidator validate,
                            void* arg)
{
  if (b >= inode().fileSize() / dataBytesPerFileBlock)
    return E_HOLE;
  bool locked = (options & LLREAD_LOCK) != 0;
  RepDiskAddr da;
  Errno e = lookupForRead(b, locked, &da);
  if (e == E_HOLE && (options & LLREAD_FROM_NEWER) && inodeNum == INODENUM_INODE_FILE &&
      snapId != SNAPID_ROOT) {
    // The snapshot shares the block with a newer version of the file.
    int newer = sgP->getNextSnapshotId(snapId, nullptr);
    LLOpenFile* newerP = newer != -1 ? sgP->getSnapshotFileP(newer) : nullptr;
    if (newerP == nullptr)
      return E_SNAPFILE_UNAVAIL;
    // The lookup that found the hole has dropped this file's lock, so none of its own is held
    // during the nested read. LLREAD_FROM_NEWER stays set, so a newer snapshot that also lacks the
    // block passes the request on. The caller's validator is passed unchanged; if it is null, the
    // newer file sets up the inode check with its own record sizes.
    e = newerP->readBlock(b, bufP, options | LLREAD_FOR_OLDER_SNAP, validate, arg);
    if (e != E_OK)
      return e;
    // A block added here meanwhile is this snapshot's own.
    e = lookupForRead(b, locked, &da);
    // The buffer already holds the newer version's block, with its indirect pointers cleared by
    // the nested call. If the lookup succeeds instead, the read below overwrites the buffer with
    // this snapshot's own block.
    if (e == E_HOLE)
      return E_OK;
  }
  if (e != E_OK)
    return e;
  // Declared outside the condition because arg may point to it until the read is done.
  ValidateInodeBlockArg inodes{recordSize, recordsPerBlock};
  if ((options & LLREAD_INODE_VALIDATE) && inodeNum == INODENUM_INODE_FILE && validate == nullptr) {
    validate = ValidateInodeBlock;
    arg = &inodes;
  }
  ASSERT_TEXT(!da.isNULL(), "!blkDA.isNULL()");
  e = llDiskIO.readRep(sgP, da, sectorsPerFileBlock, *bufP, 0, 0, inodeNum, b, validate, arg);
  // When the built-in check rejects a block of several inodes, the block is read again with a
  // description of its records, so that each inode is validated by itself. A validator supplied by
  // the caller gets no such second attempt, unless it is ValidateInodeBlock itself.
  if (e == E_VALIDATE && recordsPerBlock >= 2 && validate == ValidateInodeBlock) {
    ASSERT_TEXT(recordSize > 0, "recordSize > 0");
    LLValidateDesc each{recordsPerBlock, recordSize, Inode::validateInode, inodeSizeArg(recordSize)};
    e = readAndValidateBlock(da, bufP, &each);
  }
  // The block is being lent to an older snapshot, which must not follow indirect pointers that
  // belong to this version. Only the caller's buffer is changed, not the disk.
  if (e == E_OK && (options & LLREAD_FOR_OLDER_SNAP)) {
    ASSERT_TEXT(inodeNum == INODENUM_INODE_FILE, "inodeNum == 0");
    clearInodeIndirectPtrs(reinterpret_cast<uint8_t*>(bufP->getDataAddr()),
                           sgDescP->inodesPerBlock);
  }
  // Read and validation errors also arrive here, so the lock is released on those paths as well.
  if (locked)
    readLockRelease();
  return e;
}

namespace {

const char* reservedInodeName(int n)
{
  static const char* const names[] = {"Inode File", "Block Allocation Map", "Inode Allocation Map",
                                      "Root Directory", "ACL Data File"};
  return n >= 0 && n < 5 ? names[n] : "Unknown";
}

void printReplicas(const RepDiskAddr& a)
{
  for (int i = 0; i < a.nValidDiskAddrs; i++)
    dprintf(" %d:%ld", a.extract(i).getDiskNum(), (long)a.extract(i).getSector());
}

}  // namespace

// Prints the in-memory state first, and the inode and its indirect blocks only when an inode
// buffer is present. It takes no locks itself.
void LLOpenFile::dump(int n)
{
  dprintf("\nInodeNum:%d (%s):  snapId %d\n", n, reservedInodeName(n), snapId);
  dprintf(" dataBytesPerFileBlock: %d, dataPtrsPerInode: %d indPtrsPerInode: %d\n",
          dataBytesPerFileBlock, dataPtrsPerInode, indPtrsPerInode);
  dprintf(" dataBlocksPerIndirectBlock: %d, indPtrsPerIndirectBlock: %d\n",
          dataBlocksPerIndirectBlock, indPtrsPerIndirectBlock);
  dprintf(" indBlockHashKey1 0x%08X\n", ind.hashKey1);
  dprintf(" LLindListChangeCount: %d, LLindStealCount: %d\n", ind.changeCount, ind.stealCount);
  // The end of the range is exclusive, so the text prints the stored value followed by a literal
  // -1.
  dprintf(" migratingBlockBgn 0x%llX migratingBlockEnd 0x%llX-1\n",
          (unsigned long long)migratingBlockBgn, (unsigned long long)migratingBlockEnd);
  dprintf(" recordSize %d recordSectors %d recordsPerBlock %d\n", recordSize, recordSectors,
          recordsPerBlock);
  dprintf(" llInode0DA %s", llAddrClassName(llInode0DA));
  printReplicas(llInode0DA);
  if (cachedRec.llfP != nullptr) {
    dprintf(" cachedRec inodeDA %s", llAddrClassName(cachedRec.recDA));
    printReplicas(cachedRec.recDA);
    dprintf(" nSec %d migrate %d oobu %d\n", cachedRec.nSec, cachedRec.isMigrating() ? 1 : 0,
            cachedRec.oobu);
  } else {
    dprintf(" cachedRec inodeDA is NULL\n");
  }
  dprintf(" Cached record addresses:\n");
  for (LLCachedRecAddr* r = cachedRecAddrListP; r != nullptr; r = r->nextP) {
    dprintf("    0x%lX (0x%lX): ", (unsigned long)r, (unsigned long)r);
    dprintf("rec %d %s nSec %d oobu %d\n", r->recordNum, llAddrClassName(r->recDA), r->nSec, r->oobu);
  }
  // The temporary strings live until the whole call has finished, so their c_str() pointers remain
  // valid while it prints.
  dprintf(" lockRangeNode %s lockSetNode %s lockFrom %d lockTo %d lockSetSize %d\n",
          lockRangeNode == LL_NODE_NONE ? "none" : std::to_string(lockRangeNode).c_str(),
          lockSetNode == LL_NODE_NONE ? "none" : std::to_string(lockSetNode).c_str(), lockFrom,
          lockTo, lockSetSize);
  dprintf(" N_read %d N_write %d WantLock %d WantUpdate %d\n", N_read, N_write, WantLock,
          WantUpdate);
  dprintf(" asyncUpdateTick %d lastMigrateUpdateTick %d lastOutOfBandUpdateTick %d "
          "migrateUpdateLingerTime %f\n",
          asyncUpdateTick, lastMigrateUpdateTick, lastOutOfBandUpdateTick,
          (double)migrateUpdateLingerTime);
  if (inodeBlockCopyPending != -1)
    dprintf(" inodeBlockCopyPending %lld\n", (long long)inodeBlockCopyPending);
  // Without an inode buffer there is nothing for inode() to read, so the dump ends here.
  if (inodeBufP == nullptr)
    return;
  Inode ino = inode();
  dprintf(" file size %lld (0x%llX), indirectionLevel %d, nFullBlocks %lld\n\n",
          (long long)ino.fileSize(), (unsigned long long)ino.fileSize(), ino.indirectionLevel(),
          (long long)ino.nFullBlocks());
  // The list is circular and its head is not a descriptor, so the walk stops on coming back to the
  // head.
  for (IndBlockLinks* l = ind.list.nextP; l != &ind.list; l = l->nextP) {
    indBlockDesc* d = indBlockDesc::ofLinks(l);
    int level = d->getIndLevel();
    // Level 1 blocks point to data blocks and use the data replica count; higher levels point to
    // indirect blocks and use the metadata count.
    dprintf("  indBlockDesc 0x%lX level %d index %lld %s%s%s replicas %d ifan %d\n",
            (unsigned long)d, level, (long long)d->getIndIndex(), d->isValid() ? "valid" : "invalid",
            d->isDirty() ? " dirty" : "", d == ind.pseudoIbdP ? " pseudo" : "",
            level == 1 ? maxDataReplicas : maxMetaReplicas, ifan(level));
  }
}

// --- The file-identification search over the file's tree ---

namespace {
constexpr int FS_MSG_SET = 8;
constexpr int MSG_IN_INODE_FILE = 158, MSG_IN_BLOCK_MAP = 159, MSG_IN_INODE_MAP = 160;

// Files other than these three produce no output. The sector printed is that of the first replica
// in the found address.
void reportMatch(int fd, const LLOpenFile* f, const fsDiskAddr& found)
{
  long sector = (long)found.diskAddr[0].getSector();
  switch (f->inodeNum) {
    case INODENUM_INODE_FILE:
      sinkCprintf(fd, FS_MSG_SET, MSG_IN_INODE_FILE,
              "Address %ld is contained in the Inode File (inode %d, snapId %d)\n", sector,
              f->inodeNum, f->snapId);
      break;
    case INODENUM_ALLOC_FILE:
      sinkCprintf(fd, FS_MSG_SET, MSG_IN_BLOCK_MAP,
              "Address %ld is contained in the Block allocation map (inode %d)\n", sector,
              f->inodeNum);
      break;
    case INODENUM_IALLOC_FILE:
      sinkCprintf(fd, FS_MSG_SET, MSG_IN_INODE_MAP,
              "Address %ld is contained in the Inode allocation map (inode %d)\n", sector,
              f->inodeNum);
      break;
    default:
      break;
  }
}
}  // namespace

// Goes through the indirect blocks level by level and hands the pointer slots of each to
// CheckDiskAddress. A match is reported to fd and the search goes on, so E_OK does not tell
// whether anything was found.
Errno LLOpenFile::traverseIndBlock(int, unsigned*, unsigned*, int fd)
{
  const int top = inode().indirectionLevel();
  // With all pointers in the inode there are no indirect blocks to walk.
  if (top == INDIRECTION_INODE)
    return E_OK;
  SGMgrData* mgr = sgP->mgrDataP;
  const int sector = fiduSectorSize(sgDescP->sectorSize);
  for (int L = 1; L <= top; L++) {
    long long index = 0;
    // Each step resumes one past the index of the block just found, so indexes without a block are
    // skipped. A null descriptor ends the level.
    for (;;) {
      indBlockDesc* d = nullptr;
      Errno e = accessNextIndBlock(L, index, 1, &d);
      if (e != E_OK)
        return e;
      if (d == nullptr)
        break;
      index = (long long)d->getIndIndex() + 1;
      // The descriptor is in use from here on, and every path out of this step must unlock it.
      if ((e = makeIndBufferValid(d)) != E_OK) {
        d->unlock();
        return e;
      }
      diskAddr_par par;
      par.inode = inodeNum;
      // Each pointer takes one slot per replica: 100 pointers with 2 replicas make 200 slots.
      par.nSlots = ifan(L) * (L == 1 ? maxDataReplicas : maxMetaReplicas);
      // The size follows what the slots point to: full data blocks from level 1, indirect blocks
      // from the levels above.
      par.sectorsPerBlock = L == 1 ? sgDescP->fullBlockSize / sector : sgDescP->sectorsPerIndBlock;
      par.slots.init(indSlotsOf(d), sgDescP->diskAddrSize, par.nSlots);
      fsDiskAddr found;
      e = mgr->CheckDiskAddress(&par, &found);
      // Unlocked before the result is examined, so a match, a miss and an error all leave the
      // block free. The report uses only the local copy in found.
      d->unlock();
      if (e == E_EXIST)
        reportMatch(fd, this, found);
      else if (e != E_OK)
        return e;
    }
  }
  return E_OK;
}
