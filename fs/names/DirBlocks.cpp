// The directory operations' blocks through their operation context and the
// block cache: locking a block of the locked directory (lx, with its
// byte-range token), growing block 0, new split and overflow blocks with
// their addresses committed through the metanode, freeing a dead block,
// and what a change marks (dirty buffers, times, the log target, a panic).
#include <cstring>

#include "classes/basic/Atomvar.h"
#include "disk/DiskFS.h"
#include "fs/cache/BufferDesc.h"
#include "fs/names/DirOps.h"
#include "fs/names/FSOperation.h"
#include "fs/meta/FileMetadataCalls.h"
#include "lockmgr/MNodeToken.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"
#include "tasking/linux/KernelCalls.h"

TriggerPoint tpFlushSpare("FlushSpare",
                          "releaseSpare - Kill after flushing spare buffer during KVLRename");

namespace {

constexpr int DIR_READ_FLAGS = FSOP_VIA_OPENFILE | FSOP_ALLOC_OK | FSOP_RANGE_RO;
constexpr int DIR_WRITE_FLAGS = FSOP_VIA_OPENFILE | FSOP_ALLOC_OK | FSOP_RANGE_XW;
// flushBuffer flags of a new split or overflow block.
constexpr int FB_NEW_DIR_BLOCK = FB_HAVE_FLUSH_FLAG | FB_NO_COMMIT;
// flushFile flags that commit a directory block's new address.
constexpr int FLUSH_COMMIT_ADDRS = 0x10, FLUSH_COMMIT_ADDRS_HAVE_FLAG = 0x18;
constexpr int MAX_COMMIT_ATTEMPTS = 10000;
constexpr int MNODE_BECOMING = 2;

// A slot may still carry number b after its lock is gone, so bufLock is tested too. The result is
// nullptr for a block this operation does not hold locked, which several callers assert against.
BufferDesc* slotDesc(FSOperation* opP, int64_t b)
{
  for (const FSOperation::fsBuff& f : opP->fsBuffTab)
    if (f.dataBlockNum == b && f.bufLock != LkObj::nl)
      return f.bdP;
  return nullptr;
}

// The file's size and last block, changed together under the atomic lock.
void setSizeAndLast(FileMetadata& md, int64_t size, int64_t last)
{
  {
    AVLock avl;
    md.inode.h.fileSize = size;
    __atomic_store_n(&md.lastDataBlock, last, __ATOMIC_RELEASE);
  }
  md.setInodeDirtyAndVerify(1);
}

Errno validBlock(FSOperation* opP, BufferDesc* bdP, Buffer** spareBufPP)
{
  // A hole is reported before the spare buffer is touched, so the caller keeps its buffer on
  // E_HOLE.
  if (!bdP->assigned.isOK())
    return E_HOLE;
  if (spareBufPP != nullptr) {
    ASSERT_TEXT(*spareBufPP != nullptr, "*spareBufPP != NULL");
    if (bdP->dataBufP == nullptr) {
      // The spare changes owner here: the descriptor has it and the caller's pointer becomes null.
      // dirReleaseSpareBuffer takes that null as the sign that a buffer has to be handed back.
      bdP->dataBufP = *spareBufPP;
      *spareBufPP = nullptr;
    }
    int needed = bdP->assigned.getNSubblocks() * bdP->subblockSize();
    ASSERT_TEXT(bdP->dataBufP->getDataLen() >= needed,
                "bgP->dataBufP->getDataLen() >= bufSizeNeeded");
  }
  return bdP->makeBufferValid(opP, 0, -1, 0);
}

// Commits both new addresses as one change of the directory's inode: at
// the metanode, or asked of it (becoming it when there is none).
Errno commitBothAddrs(OpenFile* of, BufferDesc* nP, BufferDesc* bP)
{
  FileMetadata& md = of->metadata;
  Errno e = E_NO_MNODE;
  // E_NO_MNODE is the one result that leads to another round. The status is asked again each time,
  // because tryToBecomeMnode may have made this node the active metanode, and then the addresses
  // are entered locally rather than sent.
  for (int i = 0; i < MAX_COMMIT_ATTEMPTS && e == E_NO_MNODE; i++) {
    int64_t lsn = 0;
    if (mnodeStatusIs(of, mnodeActive))
      return doubleUpdateDiskAddr(of, nP->bufferdataBlockNum, nP->synched, nP->assigned,
                                  bP->bufferdataBlockNum, bP->synched, bP->assigned, &lsn);
    e = mnSendDoubleUpdate(of, nP->bufferdataBlockNum, nP->synched, nP->assigned,
                           bP->bufferdataBlockNum, bP->synched, bP->assigned);
    // The metanode checked and entered both; the local copy may have them
    // already (a refresh from the metanode in between), so it is not
    // checked against the old addresses.
    if (e == E_OK) {
      e = updateDataBlockDiskAddr(&md, nP->bufferdataBlockNum, nullptr, nP->assigned,
                                  UDA_METANODE_HAS_IT);
      if (e == E_OK)
        e = updateDataBlockDiskAddr(&md, bP->bufferdataBlockNum, nullptr, bP->assigned,
                                    UDA_METANODE_HAS_IT);
      return e;
    }
    if (e == E_NO_MNODE) {
      Errno t = tryToBecomeMnode(of, LkObj::ww, 0);
      if (t != E_OK)
        return t;
    }
  }
  return e;
}

// The descriptor's new address is now the block map's.
void addressCommitted(BufferDesc* d)
{
  // synched is the address the block map holds and assigned the one the block now uses. They must
  // still differ here: equal addresses would mean there was nothing to commit.
  ASSERT_TEXT(d->addrDirty && !d->synched.compAddr(d->assigned),
              "bdP->addrDirty && !bdP->synched.compAddr(bdP->assigned)");
  d->synched = d->assigned;
  d->addrDirty = 0;
  d->clearStale();
}

}  // namespace

// The block lock is lx for reading as well; forWrite chooses between the ro and the xw byte-range
// token. On success the block stays locked until dirReleaseBlock, and *dataPP is good no longer
// than that. A block that cannot be made valid is released here, so a failing call leaves the
// caller nothing to undo.
Errno dirAcquireBlock(FSOperation* opP, int64_t b, unsigned forWrite, Buffer** spareBufPP,
                      char** dataPP, int* lenP)
{
  int flags = forWrite ? DIR_WRITE_FLAGS : DIR_READ_FLAGS;
  Errno e = opP->acquireBuffer(b, LkObj::lx, opP->fsOfP, flags);
  if (e != E_OK)
    return e;
  BufferDesc* bdP = opP->bgP;
  if (!bdP->dataValid)
    e = validBlock(opP, bdP, spareBufPP);
  if (e != E_OK) {
    opP->releaseBuffer(b, 1, LkObj::nl, 0);
    return e;
  }
  // In-block references count from the start of the block, so a buffer that begins further in
  // would shift them all.
  ASSERT(bdP->dataBufP != nullptr && bdP->blockOffset + bdP->bufferOffset == 0);
  *dataPP = bdP->data();
  *lenP = bdP->validBufferLength;
  return E_OK;
}

void dirReleaseBlock(FSOperation* opP, int64_t b, unsigned keepRange, unsigned giveSurplus)
{
  BufferDesc* bdP = slotDesc(opP, b);
  // Surplus space is given back while the block is still locked, since the descriptor may not be
  // used after the release.
  if (giveSurplus && bdP != nullptr)
    bdP->deallocSurplus();
  opP->releaseBuffer(b, keepRange ? 0 : 1, LkObj::nl, keepRange);
}

// n is the new total, not the increase: with n = 3 and 512-byte subblocks *lenP becomes 1536.
// Block 0 must already be locked. The valid length and the file size stay as they were until the
// caller has laid out the added bytes and calls dirFirstBlockGrown.
Errno dirGrowFirstBlock(FSOperation* opP, int n, char** dataPP, int* lenP)
{
  BufferDesc* bdP = slotDesc(opP, 0);
  ASSERT(bdP != nullptr);
  Errno e = bdP->getNewDataBlock(n);
  if (e != E_OK)
    return e;
  FileMetadata& md = opP->fsOfP->metadata;
  // The inode's own count changes with the block's address when that is
  // committed: until then the block map holds the old fragment.
  md.fragmentChanged = 1;
  md.fragmentSubblocks = (int16_t)n;
  e = bdP->getDatabuf(n * bdP->subblockSize(), btMetadata);
  if (e != E_OK)
    return e;
  *dataPP = bdP->data();
  *lenP = n * bdP->subblockSize();
  return E_OK;
}

void dirFirstBlockGrown(FSOperation* opP, int newSize)
{
  BufferDesc* bdP = slotDesc(opP, 0);
  FileMetadata& md = opP->fsOfP->metadata;
  bdP->validBufferLength = bdP->initializedDataLength = newSize;
  setSizeAndLast(md, newSize, 0);
  bdP->markDirty();
}

// Block b gets a new address as well as newBlock, so both changes can reach the block map together
// in dirCommitNewBlocks. On success both blocks are locked, and the caller must release the one it
// does not go on with.
Errno dirNewBlock(FSOperation* opP, int64_t b, int64_t newBlock, unsigned copyOfB, char** dataPP,
                  int* lenP)
{
  BufferDesc* bP = slotDesc(opP, b);
  ASSERT(bP != nullptr);
  Errno e = bP->getNewDataBlock(0);
  if (e != E_OK)
    return e;
  e = opP->acquireBuffer(newBlock, LkObj::lx, opP->fsOfP, DIR_WRITE_FLAGS);
  if (e != E_OK)
    return e;
  BufferDesc* nP = opP->bgP;
  FileMetadata& md = opP->fsOfP->metadata;
  const int bs = (int)md.dataBytesPerFileBlock;
  FilePosition pos{newBlock * bs, newBlock, 0};
  e = nP->modifyBuffer(opP, nullptr, bs, &pos, MB_FETCH | MB_FULL_BUFFER);
  if (e != E_OK) {
    opP->releaseBuffer(newBlock, 1, LkObj::nl, 0);
    return e;
  }
  // For a split the new block starts as a full copy of b, and the caller then drops the opposite
  // half from each copy. An overflow block starts as zeros and is laid out by the caller.
  if (copyOfB) {
    ASSERT_TEXT(bP->validBufferLength <= nP->bufferLength(),
                "dir.getBlockSize() <= bdP->dataBufP->getDataLen()");
    std::memcpy(nP->data(), bP->data(), size_t(bP->validBufferLength));
  } else {
    std::memset(nP->data(), 0, size_t(bs));
  }
  nP->validBufferLength = nP->initializedDataLength = bs;
  nP->dataValid = 1;
  // A newBlock within the file fills a hole and leaves the size alone. Past the end the file grows
  // up to it: with last block 5 and newBlock 8 the size becomes 9 blocks, and 6 and 7 are holes.
  if (newBlock > md.lastDataBlock)
    setSizeAndLast(md, (newBlock + 1) * bs, newBlock);
  nP->markDirty();
  bP->markDirty();
  *dataPP = nP->data();
  *lenP = bs;
  return E_OK;
}

// Needs both blocks locked and the flush flag held, as the flush flags claim. Both contents are
// written before either address is committed; otherwise the block map could name a block whose
// data is not on disk yet.
Errno dirCommitNewBlocks(FSOperation* opP, int64_t b, int64_t newBlock)
{
  BufferDesc* nP = slotDesc(opP, newBlock);
  BufferDesc* bP = slotDesc(opP, b);
  ASSERT(nP != nullptr && bP != nullptr);
  Errno e = nP->flushBuffer(FB_NEW_DIR_BLOCK);
  if (e == E_OK)
    e = bP->flushBuffer(FB_NEW_DIR_BLOCK);
  if (e == E_OK)
    e = commitBothAddrs(opP->fsOfP, nP, bP);
  if (e != E_OK)
    return e;
  // The descriptors are settled after the commit has succeeded. Before that, addrDirty has to stay
  // set because the block map still has the old addresses.
  addressCommitted(nP);
  addressCommitted(bP);
  return E_OK;
}

// Returns at once when the address is already committed. Otherwise the block is locked again on
// success, but its descriptor and data may be different ones, so pointers taken before the call
// must not be used.
Errno dirCommitBlockAddr(FSOperation* opP, int64_t b, unsigned haveFlushFlag)
{
  BufferDesc* bdP = slotDesc(opP, b);
  if (bdP == nullptr || !bdP->addrDirty)
    return E_OK;
  OpenFile* of = opP->fsOfP;
  Errno e;
  if (haveFlushFlag && mnodeStatusIs(of, MNODE_BECOMING | mnodeActive)) {
    ASSERT_TEXT(mnodeStatusIs(of, mnodeActive), "fsOfP->mnodeStatusIs(0x4)");
    e = bdP->flushBuffer(FB_HAVE_FLUSH_FLAG);
  } else {
    // When the metanode is elsewhere or the flag is not held, the whole file is flushed. The
    // operation's own block locks are dropped first, as the flush has to get at these blocks, and
    // b is locked again afterwards.
    opP->relAllBuffers(1);
    e = of->metadata.flushFile(haveFlushFlag ? FLUSH_COMMIT_ADDRS_HAVE_FLAG : FLUSH_COMMIT_ADDRS, 0,
                               FLUSH_TO_END);
    if (e == E_OK)
      e = opP->acquireBuffer(b, LkObj::lx, of, DIR_WRITE_FLAGS);
    bdP = opP->bgP;
  }
  if (e != E_OK)
    return e;
  ASSERT_TEXT(!bdP->addrDirty, "!bdP->addrDirty");
  return E_OK;
}

Errno dirNewBlockAddr(FSOperation* opP, int64_t b)
{
  BufferDesc* bdP = slotDesc(opP, b);
  ASSERT(bdP != nullptr);
  Errno e = bdP->getNewDataBlock(0);
  // Dirty, so that the contents are written to the new address.
  if (e == E_OK)
    bdP->markDirty();
  return e;
}

Errno dirFreeBlock(FSOperation* opP, int64_t dead)
{
  OpenFile* of = opP->fsOfP;
  // The flush flag is taken before the block's lock, the same order makeRoom keeps when it drops
  // its blocks to get the flag.
  Errno e = of->AcquireFlushFlag(0, 0);
  if (e != E_OK)
    return e;
  e = opP->acquireBuffer(dead, LkObj::lx, of, DIR_WRITE_FLAGS);
  if (e != E_OK) {
    of->ReleaseFlushFlag(0);
    return e;
  }
  BufferDesc* bdP = opP->bgP;
  ASSERT_TEXT(bdP->bufferdataBlockNum == dead, "bgP->bufferdataBlockNum == deadBlock");
  e = bdP->flushBuffer(FB_HAVE_FLUSH_FLAG);
  if (e == E_OK) {
    e = bdP->deallocDataBlock();
    // E_BUSY counts as done: the block is still dropped from the cache and, if it was the last
    // one, from the end of the file.
    if (e == E_BUSY)
      e = E_OK;
  }
  of->ReleaseFlushFlag(0);
  if (e != E_OK) {
    opP->releaseBuffer(dead, 1, LkObj::nl, 0);
    return e;
  }
  ASSERT_TEXT(!bdP->isPrefetch(), "!bgP->isPrefetch()");
  ASSERT_TEXT(!bdP->isWritebehind(), "!bgP->isWritebehind()");
  bdP->cleanBuffer(0);
  opP->releaseBuffer(dead, 0, LkObj::nl, 0);
  // Trailing holes go with the dead block.
  FileMetadata& md = of->metadata;
  if (dead != md.lastDataBlock)
    return E_OK;
  const int64_t bs = md.dataBytesPerFileBlock;
  for (;;) {
    // With dead = 7, a hole at 6 and an address at 5, the first round sets 7 blocks with last
    // block 6, the second 6 blocks with last block 5, and then 5 ends the loop. Block 0 is not a
    // candidate: the loop stops after dead = 1 with one block left. dead must therefore be at
    // least 1.
    setSizeAndLast(md, dead * bs, dead - 1);
    if (dead == 1)
      break;
    dead--;
    fsDiskAddr da;
    if (retrieveDataBlockDiskAddr(&md, dead, nullptr, &da) != E_OK || da.isOK())
      break;
  }
  return E_OK;
}

void dirMarkDirty(FSOperation* opP, int64_t b)
{
  BufferDesc* bdP = slotDesc(opP, b);
  ASSERT(bdP != nullptr);
  bdP->markDirty();
}

void dirSetTimes(FSOperation* opP, unsigned kernelFlags, bool applyFollows)
{
  OpenFile* of = opP->fsOfP;
  ASSERT(of->inodeLk.status == LkObj::valid);
  FileMetadata& md = of->metadata;
  HiResTime now = HiResTime::now();
  InodeTime t{now.seconds, now.nanoseconds};
  md.inode.h.mtime = md.inode.h.ctime = t;
  md.setInodeDirtyAndVerify(1);
  // The kernel's copy of a prepared entry's times goes with the apply's
  // update (or sooner, when the directory's lock changes first).  The lock
  // calls name the file by its cache object, so the two must coincide.
  if (applyFollows) {
    ASSERT(static_cast<const void*>(static_cast<CacheObj*>(of)) == static_cast<const void*>(of));
    (void)kxHoldUpdateOSNode((long)(intptr_t)of, (long)kernelFlags);
  } else {
    (void)kxUpdateOSNode((long)(intptr_t)of, (long)kernelFlags);
  }
}

void dirPanic(FSOperation* opP, Errno rc)
{
  SGPanic(opP->fsOfP->sgP, __FILE__, __LINE__, rc, 0, 0);
}

// The record is given the assigned address. The prepare steps run dirCommitBlockAddr first, so
// this is also the address in the block map.
Errno dirLogTarget(FSOperation* opP, int64_t b, RepDiskAddr* blockDA, int* nSectors, int* dirInode,
                   RepDiskAddr* inodeDA, LogFile** lfPP)
{
  OpenFile* of = opP->fsOfP;
  BufferDesc* bdP = slotDesc(opP, b);
  ASSERT_TEXT(bdP != nullptr, "dudP->bdP != __null");
  StripeGroup* sg = of->sgP;
  ASSERT_TEXT(sg->lfP != nullptr, "lfP != __null");
  *blockDA = bdP->assigned;
  *nSectors = bdP->assigned.getNSubblocks() * sg->sgDesc.sectorsPerSubblock;
  *dirInode = of->metadata.inodeNum();
  *inodeDA = of->metadata.inodeDAm.recDA;
  *lfPP = sg->lfP;
  return E_OK;
}

BufferDesc* dirBlockDesc(FSOperation* opP, int64_t b) { return slotDesc(opP, b); }

Errno dirReleaseSpareBuffer(FSOperation* opP, int64_t b, Buffer** spareBufPP, unsigned useSpare)
{
  // Acts when validBlock used up the caller's spare (the pointer is null) and the caller wants a
  // buffer back; otherwise nothing changes.
  if (spareBufPP == nullptr || *spareBufPP != nullptr || !useSpare)
    return E_OK;
  BufferDesc* bdP = slotDesc(opP, b);
  ASSERT(bdP != nullptr);
  // Changes still in memory are written before the buffer is detached, or they would be lost with
  // it. A failed write panics the file system.
  if (bdP->isDirty()) {
    Errno e = bdP->writeForLogWrap();
    if (e != E_OK) {
      dirPanic(opP, e);
      return E_PANIC;
    }
    stopAt(tpFlushSpare, __FILE__, __LINE__);
  }
  *spareBufPP = bdP->dataBufP;
  bdP->dataBufP = nullptr;
  // Without a buffer the descriptor must not pass for valid: the cleared flags make the next
  // dirAcquireBlock fetch the data again.
  bdP->dataValid = bdP->addrValid = 0;
  bdP->validBufferLength = bdP->initializedDataLength = 0;
  bdP->blockOffset = bdP->bufferOffset = 0;
  bdP->lk.status = LkObj::invalid;
  return E_OK;
}

