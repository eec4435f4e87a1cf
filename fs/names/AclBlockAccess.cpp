// The ACL data file's blocks through the block cache.  A store or an index
// build locks the file once for an operation of its thread and reaches its
// blocks through that operation; a lone read (a permission check, the
// kernel's ACL block request) locks the file for the read alone.  Each block
// leaves the operation's slot at once and keeps only its buffer lock, so a
// reader may hold an ACL after the file lock is gone.
#include <new>

#include "fs/names/AclBlockAccess.h"
#include "fs/names/AclDataFile.h"
#include "fs/cache/BufferDesc.h"
#include "diskaddr/DiskAddr.h"
#include "fs/names/FSOperation.h"
#include "logger/Assert.h"

namespace {

// acquireBuffer flags: the file's own path, a byte-range token ro or xw,
// space allocated when missing.
constexpr int ACL_READ_FLAGS = FSOP_VIA_OPENFILE | FSOP_RANGE_RO | FSOP_ALLOC_OK;
constexpr int ACL_APPEND_FLAGS = FSOP_VIA_OPENFILE | FSOP_RANGE_XW | FSOP_ALLOC_OK;

// The calling thread's lock of an ACL file, from aclLockFile to its last
// aclUnlockFile.
struct AclThreadOp {
  FSOperation* opP = nullptr;
  AclDataFile* aclP = nullptr;
  int depth = 0;
};
thread_local AclThreadOp threadOp;

FSOperation* heldOp(AclDataFile* aclP)
{
  return threadOp.depth > 0 && threadOp.aclP == aclP ? threadOp.opP : nullptr;
}

void fileShape(const OpenFile* ofP, int64_t* lastBlockP, int32_t* dataBytesP)
{
  *lastBlockP = __atomic_load_n(&ofP->metadata.lastDataBlock, __ATOMIC_ACQUIRE);
  *dataBytesP = ofP->metadata.dataBytesPerFileBlock;
}

// The block's descriptor leaves the operation's slot, its buffer lock kept.
void keepBlock(FSOperation* opP, int64_t block, BufferDesc* bdP, int mode, AclBlockRef* refP)
{
  opP->releaseBuffer(block, 0, mode, 0);
  *refP = AclBlockRef{reinterpret_cast<uint8_t*>(bdP->data()), bdP, mode};
}

}  // namespace

Errno aclLockFile(AclDataFile* aclP, int mode, int64_t* lastBlockP, int32_t* dataBytesP)
{
  if (FSOperation* opP = heldOp(aclP)) {
    threadOp.depth++;
    fileShape(opP->fsOfP, lastBlockP, dataBytesP);
    return E_OK;
  }
  ASSERT_TEXT(threadOp.depth == 0, "one ACL file per thread");
  // The mode asked for and no stronger: the node's readers share the file.
  auto* opP = new (std::nothrow) FSOperation;
  if (opP == nullptr)
    return E_NOMEM;
  OpenFile* ofP = nullptr;
  Errno rc = opP->createLockedFile(aclP->sgP, FileUID{INODENUM_ACLDATA_FILE, GenNum(GenNum::any), 0},
                                   olmNone, mode, &ofP, nullptr, LF_NOLX);
  if (rc == E_OK)
    rc = ofP->metadata.getInode(GenNum(GenNum::any), 0, nullptr);
  if (rc != E_OK) {
    opP->relAllLocks();
    delete opP;
    return rc;
  }
  ASSERT_TEXT(ofP->metadata.inodeNum() == INODENUM_ACLDATA_FILE,
              "aclFileP->getInodeNum() == INODENUM_ACLDATA_FILE");
  threadOp = AclThreadOp{opP, aclP, 1};
  fileShape(ofP, lastBlockP, dataBytesP);
  return E_OK;
}

void aclUnlockFile(AclDataFile* aclP)
{
  if (heldOp(aclP) == nullptr || --threadOp.depth > 0)
    return;
  threadOp.opP->relAllLocks();
  delete threadOp.opP;
  threadOp = AclThreadOp{};
}

void aclKeepFileOpen(AclDataFile* aclP)
{
  FSOperation* opP = heldOp(aclP);
  ASSERT(opP != nullptr);
  __atomic_add_fetch(&opP->fsOfP->openInstCount, 1, __ATOMIC_ACQ_REL);
}

Errno AclDataFile::accessAcl(FSOperation* opP, int64_t block, int mode, BufferDesc** bdPP)
{
  *bdPP = nullptr;
  Errno rc = opP->acquireBuffer(block, mode, opP->fsOfP, ACL_READ_FLAGS);
  if (rc != E_OK)
    return rc;
  BufferDesc* bdP = opP->bgP;
  // No data and nowhere to read it from: not a block of the file.
  if (!bdP->dataValid && (bdP->assigned.nValidDiskAddrs == 0 || bdP->assigned.isBroken())) {
    opP->releaseBuffer(block, 0, LkObj::nl, 0);
    return E_INVAL;
  }
  rc = bdP->makeBufferValid(opP, 0, opP->fsOfP->metadata.dataBytesPerFileBlock, 0);
  if (rc != E_OK) {
    opP->releaseBuffer(block, 0, LkObj::nl, 0);
    return rc;
  }
  *bdPP = bdP;
  return E_OK;
}

Errno AclDataFile::fetchAclBuffer(int64_t block, BufferDesc** bdPP)
{
  int64_t last = 0;
  int32_t d = 0;
  Errno rc = aclLockFile(this, LkObj::rf, &last, &d);
  // A block past the cached inode's end may have been added by another
  // node since this node read the inode: read it once more.
  if (rc == E_OK && block > last) {
    aclUnlockFile(this);
    rc = aclLockFile(this, LkObj::rf, &last, &d);
  }
  if (rc == E_OK) {
    FSOperation* opP = threadOp.opP;
    rc = accessAcl(opP, block, LkObj::ro, bdPP);
    if (rc == E_OK)
      opP->releaseBuffer(block, 0, LkObj::ro, 0);
  }
  aclUnlockFile(this);
  return rc;
}

Errno aclAccessBlock(AclDataFile* aclP, int64_t block, int mode, AclBlockRef* refP)
{
  *refP = AclBlockRef{};
  BufferDesc* bdP = nullptr;
  FSOperation* opP = heldOp(aclP);
  if (opP == nullptr) {
    ASSERT(mode == LkObj::ro);
    Errno rc = aclP->fetchAclBuffer(block, &bdP);
    if (rc == E_OK)
      *refP = AclBlockRef{reinterpret_cast<uint8_t*>(bdP->data()), bdP, LkObj::ro};
    return rc;
  }
  Errno rc = aclP->accessAcl(opP, block, mode, &bdP);
  if (rc == E_OK)
    keepBlock(opP, block, bdP, mode, refP);
  return rc;
}

Errno aclAppendBlock(AclDataFile* aclP, int64_t block, AclBlockRef* refP)
{
  *refP = AclBlockRef{};
  FSOperation* opP = heldOp(aclP);
  ASSERT(opP != nullptr);
  ASSERT_TEXT(block != 0, "blockNum != 0");
  Errno rc = opP->acquireBuffer(block, LkObj::xw, opP->fsOfP, ACL_APPEND_FLAGS);
  if (rc != E_OK)
    return rc;
  BufferDesc* bdP = opP->bgP;
  int32_t d = opP->fsOfP->metadata.dataBytesPerFileBlock;
  // The whole block, zeros for now: this makes the file one block longer.
  FilePosition pos{block * d, block, 0};
  rc = bdP->modifyBuffer(opP, nullptr, d, &pos, MB_FULL_BUFFER);
  if (rc != E_OK) {
    opP->releaseBuffer(block, 0, LkObj::nl, 0);
    return rc;
  }
  keepBlock(opP, block, bdP, LkObj::xw, refP);
  return E_OK;
}

Errno aclWriteBlock(AclDataFile*, AclBlockRef* refP, bool withFlushFlag)
{
  auto* bdP = static_cast<BufferDesc*>(refP->bdP);
  bdP->markDirty();
  return bdP->flushBuffer(withFlushFlag ? FB_HAVE_FLUSH_FLAG : 0);
}

void aclHoldFlushFlag(AclDataFile* aclP)
{
  FSOperation* opP = heldOp(aclP);
  ASSERT(opP != nullptr);
  Errno rc = opP->fsOfP->AcquireFlushFlag(0, 0);
  ASSERT_TEXT(rc == E_OK, "aclFileP->AcquireFlushFlag() == 0");
}

void aclDropFlushFlag(AclDataFile* aclP)
{
  FSOperation* opP = heldOp(aclP);
  ASSERT(opP != nullptr);
  opP->fsOfP->ReleaseFlushFlag(0);
}

void aclDiscardBlock(AclDataFile* aclP, AclBlockRef* refP)
{
  static_cast<BufferDesc*>(refP->bdP)->discardBuffer();
  aclReleaseBlock(aclP, refP);
}

void aclReleaseBlock(AclDataFile*, AclBlockRef* refP)
{
  if (refP->bdP != nullptr)
    bufferChangeLock(static_cast<BufferDesc*>(refP->bdP), refP->lockMode, LkObj::nl);
  *refP = AclBlockRef{};
}

Errno aclFetchBuffer(AclDataFile* aclP, int64_t block, BufferDesc** bdPP)
{
  return aclP->fetchAclBuffer(block, bdPP);
}
