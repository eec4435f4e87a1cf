// Blocks of a low-level metadata file: adding and removing blocks at the
// end, and reading and storing block addresses (see LLOpenFile.h).
#include <cstring>
#include <new>

#include "bufmgr/Buffer.h"
#include "fs/alloc/BaseAllocMap.h"
#include "fs/alloc/FileAllocator.h"
#include "fs/ll/LLDiskIO.h"
#include "fs/ll/LLOpenFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

constexpr int WRITE_LOW_PRIORITY_NEW_BLOCK = 5;

}  // namespace

Errno LLOpenFile::append(Buffer* bufP, RepDiskAddr* daP)
{
  appendTruncMutex.acquire();
  if (bufP != nullptr)
    ASSERT(bufP->getDataLen() >= sectorsPerFileBlock * sectorSize());
  Inode ino = inode();
  long long blockNum = ino.fileSize() / dataBytesPerFileBlock;
  ASSERT(metadataAllocP != nullptr);
  fsDiskAddr fsda;
  bool leftOver = takeLeftOverBlock(blockNum, ino.currentDataReplicas(), &fsda);
  Errno e = leftOver ? E_OK
                     : fileAllocatorAlloc(metadataAllocP, ino.currentDataReplicas(),
                                          subblocksPerFileBlock, allocStrictness(), &fsda,
                                          &lastAllocLsn);
  if (!fsda.isOK()) {
    appendTruncMutex.release();
    if (daP)
      *daP = *RepDiskAddr::nullRepDA;
    return e != E_OK ? e : E_NOSPC;
  }
  e = E_OK;
  if (bufP != nullptr) {
    e = llDiskIO.writeRep(sgP, fsda, sectorsPerFileBlock, *bufP, WRITE_LOW_PRIORITY_NEW_BLOCK,
                           0, inodeNum, blockNum);
    if (e == E_DISK_UNAVAIL)
      e = E_OK;
  }
  if (e == E_OK)
    e = putBlockAddr(blockNum, fsda, nullptr);
  if (e != E_OK) {
    // A block left over by an earlier append stays where its pointer names
    // it: the next append takes it again.
    if (!leftOver)
      allocMapDealloc(baseAllocP, fsda, 0, 0);
    if (daP)
      *daP = *RepDiskAddr::nullRepDA;
    appendTruncMutex.release();
    return e;
  }
  if (snapId != SNAPID_ROOT && blockNum == 0) {
    ASSERT(inodeNum == INODENUM_INODE_FILE);
    llInode0DA = fsda;
  }
  ino.setFileSize(ino.fileSize() + dataBytesPerFileBlock);
  ino.setNFullBlocks(ino.nFullBlocks() + ino.currentDataReplicas());
  ino.setLastBlockSubblocks(subblocksPerFileBlock);
  if (daP)
    *daP = fsda;
  appendTruncMutex.release();
  return E_OK;
}

// A block past the end that a pointer already names: an append whose
// indirect block reached the disk before its inode did (the node failed in
// between).  Its allocation was forced before that pointer was written, so
// it is allocated and only this file names it; taking it again leaks
// nothing.  One with another number of copies than the file now keeps is
// left to be replaced.
bool LLOpenFile::takeLeftOverBlock(long long blockNum, int nCopies, fsDiskAddr* fsdaP)
{
  RepDiskAddr da;
  if (getBlockAddr(blockNum, &da, gbaWait) != E_OK || !da.isALLOC() ||
      da.nValidDiskAddrs != nCopies)
    return false;
  static_cast<RepDiskAddr&>(*fsdaP) = da;
  fsdaP->setNSubblocks(subblocksPerFileBlock);
  TRACE_X(TRACE_FS, 3, 0x5A1E0004, "append: ino %d block %lld taken again at %s\n", inodeNum,
          blockNum, llAddrClassName(da));
  return true;
}

// The last block and the indirect blocks that only it needed are given back
// once the pointers that dropped them are on disk.
Errno LLOpenFile::trunc()
{
  appendTruncMutex.acquire();
  Inode ino = inode();
  long long last = ino.fileSize() / dataBytesPerFileBlock - 1;
  if (last < 0) {
    appendTruncMutex.release();
    return E_OK;
  }
  ino.setFileSize(ino.fileSize() - dataBytesPerFileBlock);
  ino.setNFullBlocks(ino.nFullBlocks() - ino.currentDataReplicas());
  if (ino.fileSize() == 0) {
    ASSERT_TEXT(ino.nFullBlocks() == 0, "inodeP->nFullBlocks == 0");
    ino.setLastBlockSubblocks(0);
  }
  RepDiskAddr da;
  Errno e = getBlockAddr(last, &da, gbaWait);
  LLFreeBatch freed;
  if (e == E_OK) {
    fsDiskAddr block;
    static_cast<RepDiskAddr&>(block) = da;
    block.setNSubblocks(subblocksPerFileBlock);
    freed.add(block);
    e = clearBlockAddr(last, *RepDiskAddr::nullRepDA, &freed);
  }
  if (e == E_OK)
    e = releaseFreed(&freed);
  appendTruncMutex.release();
  return e;
}

Errno LLOpenFile::getBlockAddr(long long blockNum, RepDiskAddr* daP, GbaOption opt)
{
  *daP = *RepDiskAddr::nullRepDA;
  indBlockDesc* d = nullptr;
  int flags = LLACC_MAKEVALID | (opt == gbaNoWait ? LLACC_NOWAIT : 0);
  Errno e = accessIndirectBlock(blockNum, flags, &d, nullptr);
  if (e != E_OK)
    return e;
  if (d->isValid())
    getDataBlockDiskAddr(d, blockNum, daP);
  d->unlock();
  if (sgP->isPanicked()) {
    *daP = *RepDiskAddr::nullRepDA;
    return E_PANIC;
  }
  return daP->isNULL() ? Errno(E_HOLE) : Errno(E_OK);
}

Errno LLOpenFile::getBlockAddrs(long long firstBlock, long long* ibIndexP, int count,
                                LLAddrUpdate* out)
{
  indBlockDesc* d = nullptr;
  Errno e = accessIndirectBlock(firstBlock, LLACC_MAKEVALID, &d, nullptr);
  if (e != E_OK)
    return e;
  e = E_INVAL;
  if (d->isValid()) {
    long long index = (long long)d->getIndIndex();
    *ibIndexP = index;
    bool isInode = d == ind.pseudoIbdP;
    long long offset = firstBlock - index * dataBlocksPerIndirectBlock;
    if (offset + count <= (isInode ? dataPtrsPerInode : dataBlocksPerIndirectBlock)) {
      for (int k = 0; k < count; k++) {
        out[k].index = (int32_t)(offset + k);
        out[k].da.getFromArray(reinterpret_cast<DiskAddr48*>(d->data() + INDBLOCK_HEADER_SIZE),
                               (int)(offset + k), maxDataReplicas, sgDescP->diskAddrSize);
      }
      e = E_OK;
    }
  }
  d->unlock();
  return e;
}

Errno LLOpenFile::putBlockAddr(long long blockNum, const RepDiskAddr& da, LLMsgIndBlockUpdate* msgP)
{
  indCacheMutex.acquire();
  TRACE_X(TRACE_FS, 4, 0x5A1E0003, "putBlockAddr: ino %d block %lld addr %s\n", inodeNum,
          blockNum, llAddrClassName(da));
  indBlockDesc* d = nullptr;
  Errno e = accessIndirectBlock(blockNum, LLACC_MAKEVALID | LLACC_EXTEND, &d, msgP);
  if (e != E_OK) {
    indCacheMutex.release();
    return e;
  }
  bool isInode = d == ind.pseudoIbdP;
  long long pos = isInode ? blockNum : blockNum - (long long)d->getIndIndex() * dataBlocksPerIndirectBlock;
  bool logged = sgP->lfP != nullptr && !isInode;
  if (logged) {
    ASSERT(d->assignedIndDA.isOK());
    e = d->updateLogger.beginUpdate(sgP->lfP, LLIndBlock, nullptr, &d->assignedIndDA,
                                    sgDescP->sectorsPerIndBlock, 0);
    ASSERT(e == E_OK);
  }
  storePointer(d, (int)pos, maxDataReplicas, da, nullptr);
  d->setDirty(true);
  if (logged)
    d->updateLogger.endUpdate(0, lastAllocLsn, 1);
  d->unlock();
  indCacheMutex.release();
  return E_OK;
}

Errno LLOpenFile::clearBlockAddr(long long blockNum, const RepDiskAddr& da, LLFreeBatch* freed)
{
  indCacheMutex.acquire();
  indBlockDesc* d = nullptr;
  Errno e = accessIndirectBlock(blockNum, LLACC_MAKEVALID, &d, nullptr);
  if (e == E_OK) {
    bool isInode = d == ind.pseudoIbdP;
    long long pos =
        isInode ? blockNum : blockNum - (long long)d->getIndIndex() * dataBlocksPerIndirectBlock;
    storePointer(d, (int)pos, maxDataReplicas, da, nullptr);
    d->setDirty(true);
    d->unlock();
    e = fixIndirects(freed);
  }
  indCacheMutex.release();
  return e;
}

// Frees every block of a snapshot's inode file.  The pointers that name a
// block are cleared and written before the block is given back; the block
// that holds the file's own inode goes back when the object is deleted.
Errno LLOpenFile::destroy()
{
  ASSERT_TEXT(inodeNum == INODENUM_INODE_FILE, "inodeNum == INODENUM_INODE_FILE");
  ASSERT_TEXT(snapId != SNAPID_ROOT, "snapId != SNAPID_ROOT");
  appendTruncMutex.acquire();
  int top = inode().indirectionLevel();
  int n = top == 1 ? dataPtrsPerInode : dataBlocksPerIndirectBlock;
  int r = maxDataReplicas;
  int slots = nInodeSlots() > nIndSlots() ? nInodeSlots() : nIndSlots();
  auto* scratch = new (std::nothrow) DiskAddr48[slots];
  if (scratch == nullptr) {
    appendTruncMutex.release();
    return E_NOMEM;
  }
  LLFreeBatch freed;
  Errno e = E_OK;
  for (long long idx = 0; e == E_OK;) {
    indBlockDesc* d = nullptr;
    e = accessNextIndBlock(1, idx, 1, &d);
    if (e != E_OK || d == nullptr)
      break;
    idx = (long long)d->getIndIndex() + 1;
    e = makeIndBufferValid(d);
    if (e != E_OK) {
      d->unlock();
      break;
    }
    std::memcpy(scratch, d->data() + INDBLOCK_HEADER_SIZE, (size_t)n * r * IND_SLOT_STRIDE);
    if (top > 1) {
      fsDiskAddr own = d->assignedIndDA;
      ASSERT_TEXT(!own.isNULL(), "!fsda.isNULL()");
      d->assignedIndDA = fsDiskAddr();
      d->setDirty(false);
      deleteIndirectBlock(d);
      e = updateChildPointer(1, idx - 1, *RepDiskAddr::nullRepDA);
      if (e == E_OK && freed.full())
        e = releaseFreed(&freed);
      if (e == E_OK && own.isALLOC())
        freed.add(own);
    } else {
      ASSERT(d == ind.pseudoIbdP);
      setIndBlockSlots(d->data(), 0, n * r, *DiskAddr48::invalidDiskAddrP);
      d->unlock();
    }
    for (int k = 0; k < n && e == E_OK; k++) {
      fsDiskAddr block;
      block.getFromArray(scratch, k, r, sgDescP->diskAddrSize);
      if (!block.isALLOC())
        continue;
      if (block == llInode0DA) {
        freeInode0BlockAtClose = 1;
        continue;
      }
      block.setNSubblocks(subblocksPerFileBlock);
      if (freed.full())
        e = releaseFreed(&freed);
      freed.add(block);
    }
  }
  if (e == E_OK) {
    inode().setFileSize(0);
    inode().setNFullBlocks(0);
    e = fixIndirects(&freed);
  }
  if (e == E_OK)
    e = releaseFreed(&freed);
  delete[] scratch;
  appendTruncMutex.release();
  return e;
}
