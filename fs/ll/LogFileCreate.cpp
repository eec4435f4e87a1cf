// A log file made and deleted on a mounted file system: an internal
// metadata file on one disk, its blocks zeroed through the block cache, then
// its first block given the inode copy and both copies of a new log's
// descriptor.  The manager makes logs for nodes and spares this way.
#include <cstring>

#include "bufmgr/Buffer.h"
#include "fs/cache/BufferDesc.h"
#include "fs/names/Create.h"
#include "fs/names/FSOperation.h"
#include "fs/alloc/FileAllocator.h"
#include "fs/cache/FileCache.h"
#include "fs/meta/FileMetadata.h"
#include "fs/cache/FileOpenClose.h"
#include "fs/meta/Inode.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int blockWriteFlags = FSOP_VIA_OPENFILE | FSOP_ALLOC_OK;
// The file id a failed creation returns: all ones.
const FileUID noFile{-1, GenNum(GenNum::any), -1};

// One creation: the open file, its locks and the work buffer.
struct LogCreation {
  StripeGroup* sg;
  int nBlocks;
  int blockSize;
  FSOperation op;
  OpenInstance* oiP = nullptr;
  OpenFile* ofP = nullptr;
  Buffer* workP = nullptr;
  ByteRange range{0, 0};
  void* rangeHandle = nullptr;
  bool rangeHeld = false;

  LogCreation(StripeGroup* sgP, int n, int b) : sg(sgP), nBlocks(n), blockSize(b) {}
  Errno lock(short disk);
  Errno writeBlock(int64_t block, const char* source);
  Errno zeroBlocks();
  Errno writeFirstBlock(DiskAddr48* firstBlockP, int* nDataSectorsP);
  Errno flush();
  void releaseRange();
  void undo();
};

// Step 2: the file locked, its blocks to come from the disk alone.
Errno LogCreation::lock(short disk)
{
  ofP = oiP->ofP;
  ofP->mutex.acquire();
  ofP->cacheObjHoldM();
  ofP->mutex.release();
  Errno e = op.CheckSGUse(sg);
  if (e != E_OK)
    return e;
  FileMetadata& m = ofP->metadata;
  m.clearFileAllocators();
  m.dataAllocP = sg->getRestrictedAllocator(disk, &e);
  if (m.dataAllocP == nullptr)
    return e != E_OK ? e : E_NOMEM;
  m.setRestrictedAllocationDisk(disk);
  if ((e = op.getFileLock(ofP, LkObj::xw, olmNone, 0)) != E_OK)
    return e;
  range = ByteRange{0, (uint64_t)nBlocks * (uint64_t)blockSize - 1};
  e = ofP->brl.brLock(range, BRLock::xw, &rangeHandle, 0, 0, nullptr);
  rangeHeld = e == E_OK;
  return e;
}

// One whole block of the file written in the cache (zeros without a
// source); its space is allocated on the way.
Errno LogCreation::writeBlock(int64_t block, const char* source)
{
  Errno e = op.acquireBuffer(block, LkObj::lx, ofP, blockWriteFlags);
  if (e != E_OK)
    return e;
  ASSERT_TEXT(op.bgP->bufferdataBlockNum == block, "op.bgP->bufferdataBlockNum == oldBlockNum");
  FilePosition pos{block * blockSize, block, 0};
  e = op.bgP->modifyBuffer(&op, source, blockSize, &pos, MB_FULL_BUFFER);
  if (e == E_OK)
    ofP->metadata.setInodeDirtyAndVerify(1);
  op.releaseBuffer(1, LkObj::nl);
  return e;
}

// Step 3: every block zeroed, then the file written.
Errno LogCreation::zeroBlocks()
{
  Errno e = ofP->AcquireFlushFlag(0, 0);
  if (e != E_OK)
    return e;
  for (int64_t b = 0; b < nBlocks && e == E_OK; b++)
    e = writeBlock(b, nullptr);
  ofP->ReleaseFlushFlag(0);
  return e != E_OK ? e : flush();
}

// The blocks written, then the inode that names them.  The file flush does
// not write data blocks yet, so the cached blocks are written here first.
Errno LogCreation::flush()
{
  Errno e = ofP->AcquireFlushFlag(0, 0);
  if (e != E_OK)
    return e;
  int written = 0;
  e = ofP->flushAllBuffers(0, ByteRange{0, ByteRange::infinity}, &written, nullptr, nullptr);
  ofP->ReleaseFlushFlag(0);
  return e != E_OK ? e : ofP->metadata.flushFile(0, 0, FLUSH_TO_END);
}

// Steps 4 and 5: the inode as it now stands, the new log's descriptors
// after it, written over block 0.
Errno LogCreation::writeFirstBlock(DiskAddr48* firstBlockP, int* nDataSectorsP)
{
  int sectorSize, logBlockSize, inodeSize, direct;
  sgLogGeometry(sg, &sectorSize, &logBlockSize, &inodeSize, &direct);
  char* blockP = workP->getDataAddr();
  std::memset(blockP, 0, (size_t)blockSize);
  Errno e = oiP->getMetadata(0, 0, blockP, inodeSize, &op);
  if (e != E_OK)
    return e;
  Inode ino(blockP);
  std::memcpy(firstBlockP->bytes, ino.diskAddrs(), DISKADDR48_SIZE);
  *nDataSectorsP = (blockSize / sectorSize) * nBlocks - inodeSize / sectorSize -
                   LOGFILE_DESC_COPIES - LOG_PARTIAL_BUFFERS;
  LogFile::putNewLogDescriptors(blockP, inodeSize, sectorSize);
  if ((e = ofP->AcquireFlushFlag(0, 0)) != E_OK)
    return e;
  e = writeBlock(0, blockP);
  ofP->ReleaseFlushFlag(0);
  releaseRange();
  return e != E_OK ? e : flush();
}

void LogCreation::releaseRange()
{
  if (rangeHeld)
    ofP->brl.brUnlock(range, BRLock::xw, rangeHandle);
  rangeHeld = false;
}

// Step 6: the half-made file deleted by its close.
void LogCreation::undo()
{
  op.relAllBuffers(0);
  releaseRange();
  op.relAllLocks();
  FileMetadata& m = ofP->metadata;
  m.inode.h.nlink = 0;
  ofP->destroyOnLastClose = 1;
  m.clearFileAllocators();
  (void)KVLClose(oiP, 0);
}

}  // namespace

Errno LogFile::create(StripeGroup* sgP, short disk, int size, FileUID* fileIdP,
                      DiskAddr48* firstBlockP, int* nDataSectorsP)
{
  int nBlocks, nDataBytes;
  Errno e = layoutLogFile(sgP, size, &nBlocks, &nDataBytes);
  if (e != E_OK)
    return e;
  int sectorSize, blockSize, inodeSize, direct;
  sgLogGeometry(sgP, &sectorSize, &blockSize, &inodeSize, &direct);
  LogCreation c(sgP, nBlocks, blockSize);
  FileUID fid{};
  e = KVLCreateMetaFile(sgP, disk, blockSize / sgP->sgDesc.subblockSize, &fid, &c.oiP);
  if (e != E_OK) {
    *fileIdP = noFile;
    return e;
  }
  c.workP = newBuffer(blockSize, btLLData, 0, nullptr, 0);
  e = c.lock(disk);
  if (e == E_OK)
    e = c.zeroBlocks();
  if (e == E_OK)
    e = c.writeFirstBlock(firstBlockP, nDataSectorsP);
  delete c.workP;
  if (e != E_OK) {
    c.undo();
    *fileIdP = noFile;
  } else {
    c.op.relAllLocks();
    e = KVLClose(c.oiP, 0);
    *fileIdP = fid;
    (void)RemoveOpenFile(c.ofP, 0);
  }
  c.ofP->mutex.acquire();
  c.ofP->cacheObjReleM();
  return e;
}

Errno LogFile::destroy(StripeGroup* sgP, FileUID fileId)
{
  ASSERT_TEXT(fileId.inodeNum != -1, "fileId.inodeNum != INVALID_INODE_NUMBER");
  FSOperation op;
  OpenInstance* oiP = nullptr;
  Errno e = op.createOpenInstance(&oiP, sgP, fileId, olmNone, LkObj::xw, 0, oipOpen, nullptr, 0,
                                  0, 0);
  if (e != E_OK)
    return e;
  OpenFile* ofP = oiP->ofP;
  FileMetadata& m = ofP->metadata;
  ASSERT_TEXT(ofP->firstoiP == oiP && oiP->nextP == nullptr, "ofP->firstoiP == oiP");
  ASSERT_TEXT(m.inodeNum() == fileId.inodeNum, "ofP->getInodeNum() == fileId.inodeNum");
  ASSERT_TEXT(m.inode.h.nlink == 1, "ofP->getNLink() == 1");
  m.inode.h.nlink = 0;
  ofP->destroyOnLastClose = 1;
  op.relAllLocks();
  oiP->deleteOpenInstance();
  return E_OK;
}
