// One metadata block held for the module: its byte range locked ro on the
// file's byte-range list, then its buffer locked ro and attached; for a
// directory block also mapped as a directory block.
#include "kernext/KernelBlocks.h"

#include "bufmgr/Buffer.h"
#include "fs/cache/BufferDesc.h"
#include "fs/names/Direct.h"
#include "fs/cache/OpenFile.h"
#include "logger/Assert.h"

namespace {

// The daemon's 64-bit words, read whole (the module has no atomic-variable
// lock of its own).
int64_t lastBlockOf(const OpenFile* ofP)
{
  return __atomic_load_n(&ofP->metadata.lastDataBlock, __ATOMIC_RELAXED);
}

int64_t fileSizeOf(const OpenFile* ofP)
{
  return __atomic_load_n(&ofP->metadata.inode.h.fileSize, __ATOMIC_RELAXED);
}

}  // namespace

Errno MetaFileBlock::xaccess(KernelOperation* ko, OpenFile* ofP, LocalFileId lfid,
                             long long blockNumIn, BufferReqType reqType, BufferDesc** bdPP)
{
  if (blockNumIn < 0)
    return E_BLOCK_OUTSIDE;
  ASSERT_TEXT(ofP->metadata.isInodeHeaderValid(), "ofIsInodeValid()");
  if (blockNumIn > lastBlockOf(ofP))
    return E_BLOCK_OUTSIDE;
  if (blockNumIn == blockNum) {
    ASSERT_TEXT(ofP == mfOFP, "ofP == mfOFP");
    ASSERT_TEXT(bdP != nullptr, "bdP != __null");
    ASSERT_TEXT(byteRangeLocked, "byteRangeLocked");
    *bdPP = bdP;
    return E_OK;
  }
  release();
  mfOFP = ofP;
  int64_t b = ofP->metadata.dataBytesPerFileBlock;
  ASSERT_TEXT(b != -1, "metadata.getDataBytesPerFileBlock() != -1");
  int64_t start = blockNumIn * b;
  int64_t size = fileSizeOf(ofP);
  int64_t length = size < b ? size : b;
  brStart = start;
  brEnd = start + length - 1;
  Errno rc = ofP->brl.brLock(ByteRange{(uint64_t)brStart, (uint64_t)brEnd}, BRLock::ro, &brHandle,
                             0, 0, nullptr);
  if (rc != E_OK)
    return rc;
  byteRangeLocked = 1;
  BufferReq req{reqType, nullptr, ofP, blockNumIn, start, (int32_t)length, BR_KERNEL_REQUEST};
  unsigned fromCache = 0;
  rc = lockBuffer(ko, lfid, LockModes::ro, 0, &req, 0, &bdP, &attachment, &fromCache);
  if (rc != E_OK)
    return rc;
  ASSERT_TEXT(bdP != nullptr, "bdP != NULL");
  blockNum = blockNumIn;
  *bdPP = bdP;
  return E_OK;
}

void MetaFileBlock::release()
{
  blockNum = -1;
  if (bdP != nullptr) {
    cxiDetachIOBuffer(&bdP->dataBufP->iob, &attachment);
    bdP->lk.unlock_vfs(bdP, LockModes::ro);
    bdP = nullptr;
  }
  if (byteRangeLocked) {
    mfOFP->brl.brUnlock(ByteRange{(uint64_t)brStart, (uint64_t)brEnd}, BRLock::ro, brHandle);
    byteRangeLocked = 0;
  }
  mfOFP = nullptr;
}

void Dirblock::unmap()
{
  if (mappedDirP == nullptr)
    return;
  ASSERT_TEXT(bdP != nullptr, "bdP != __null");
  ASSERT_TEXT(bdP->dataBufP != nullptr, "bdP->dataBufP != __null");
  // The buffer pool is mapped at one address everywhere: the directory's
  // view only forgets the block.
  mappedDirP->dataP = mappedDirP->hdrP = nullptr;
  mappedDirP = nullptr;
}

Errno Dirblock::daccess(KernelOperation* ko, OpenFile* ofP, LocalFileId lfid, long long block,
                        Direct* dirP)
{
  unmap();
  BufferDesc* bd;
  Errno rc = xaccess(ko, ofP, lfid, block, brDirRead, &bd);
  if (rc == E_HOLE)
    return E_BLOCK_OUTSIDE;   // a block the directory has not split into yet
  if (rc != E_OK)
    return rc;
  FileUID dir{(int32_t)ofP->key.w[2], GenNum(GenNum::any), (int32_t)ofP->key.w[3]};
  rc = dirP->dinitDiscontig(static_cast<DirLayout*>(ofP->metadata.dirLayoutP), ofP->sgP, dir,
                            (int)block, &bd->dataBufP->iob, &attachment, 1);
  if (rc != E_OK)
    return rc;
  mappedDirP = dirP;
  return E_OK;
}

void Dirblock::drelease()
{
  unmap();
  release();
}
