// The snapshot copy of inode-file blocks: before an inode of the active file
// system changes its block is copied into the latest snapshot's inode file,
// and a snapshot being deleted hands its blocks down to the next older one.
// Only the file-system manager copies and moves; other nodes ask it.
#include <time.h>

#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/Console.h"
#include "classes/basic/DiskUID.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/alloc/BaseAllocMap.h"
#include "fs/alloc/FileAllocator.h"
#include "fs/ll/LLDiskIO.h"
#include "fs/ll/LLMsg.h"
#include "fs/ll/LLOpenFile.h"
#include "logger/Assert.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

constexpr unsigned HookLLSnap = 0x37112001;
constexpr int CopyReadOptions =
    LLREAD_LOCK | LLREAD_INODE_VALIDATE | LLREAD_FROM_NEWER | LLREAD_FOR_OLDER_SNAP;
constexpr BufferStealFunctionIndex CopyBufferSteal = 1;
// A request finds the manager within these attempts, or gives up: while a
// file system has no manager the request would otherwise never return.
constexpr int MgrRequestAttempts = 6;
constexpr long MgrRetryPauseMs = 50;   // doubled after every attempt

void pauseBeforeRetry(int attempt)
{
  long ms = MgrRetryPauseMs << (attempt - 1);
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&t, nullptr);
}

LLMsgIndBlockUpdate freshUpdateRecord()
{
  LLMsgIndBlockUpdate msg{};
  msg.indLevel = -1;
  return msg;
}

}  // namespace

// ---- asking the manager

Errno LLOpenFile::askManager(int msgType, long long inum, LLOpenFile* dstP)
{
  Errno e = E_NO_MGR;
  for (int attempt = 0; attempt < MgrRequestAttempts; attempt++) {
    if (attempt > 0)
      pauseBeforeRetry(attempt);
    if (sgP->isSGMgr()) {
      if (msgType == llMsgCheckInodeAddr)
        return checkInodeAddr(inum, nullptr);
      return dstP != nullptr ? moveInodeBlock(inum, dstP) : copyInodeBlock(inum);
    }
    int32_t mgr = sgMgrNodeAddr(sgP);
    if (mgr < 0) {
      e = E_NO_MGR;
      continue;
    }
    uint8_t req[llmsg::ciLen];
    llmsg::putHeader(req, sgP->uid, snapId, inodeNum);
    llmsg::st64(req, llmsg::ciInodeNum, inum);
    VrcReply reply;
    vrcSendVa(LL_SERVICE_WORD, msgType, 1, &mgr, &reply, (int)sizeof(req), req, -1);
    vrcFreeReplyData(1, &reply);
    if (reply.status == VrcReply::success)
      return E_OK;
    if (reply.status == VrcReply::node_failed) {
      e = E_NODE_FAILED;
      continue;
    }
    if (reply.err != E_NOT_MANAGER)
      return reply.err != E_OK ? reply.err : Errno(E_IO);
    e = E_NOT_MANAGER;   // the manager changed: look it up afresh
  }
  // consprintf copies the message into the trace as well.
  consprintf(stderr,
             "File system %s: the %s of inode %lld (snapshot %d) found no file system manager "
             "in %d attempts, error %d.\n",
             sgP->nameP != nullptr ? sgP->nameP : "",
             msgType == llMsgCheckInodeAddr ? "check" : "copy", inum, snapId, MgrRequestAttempts,
             e);
  return e;
}

Errno LLOpenFile::copyBlockToSnapshot(long long inum)
{
  return askManager(llMsgCopyInodeBlock, inum, nullptr);
}

Errno LLOpenFile::moveBlockToSnapshot(long long inum, LLOpenFile* dstP)
{
  return askManager(llMsgCopyInodeBlock, inum, dstP);
}

Errno LLOpenFile::checkInodeAddrAtSGMgr(int inum)
{
  return askManager(llMsgCheckInodeAddr, inum, nullptr);
}

// ---- the manager's side

// Looks block b up under the update lock, dropping the lock while an
// indirect block is read and looking again under it once read; *lockedP
// tells whether the lock is held (always for a block or a hole).
Errno LLOpenFile::lookupForUpdate(long long b, RepDiskAddr* daP, bool* lockedP)
{
  for (;;) {
    updateLockAcquire();
    *lockedP = true;
    Errno e = getBlockAddr(b, daP, gbaNoWait);
    if (e != E_WOULDBLOCK)
      return e;
    updateLockRelease();
    *lockedP = false;
    e = getBlockAddr(b, daP, gbaWait);
    if (e != E_OK && e != E_HOLE)
      return e;
  }
}

// Stores da as block b (update lock held; released here) and tells the
// mounting nodes.
Errno LLOpenFile::storeUpdate(long long b, const RepDiskAddr& da)
{
  LLMsgIndBlockUpdate msg = freshUpdateRecord();
  Errno e = putBlockAddr(b, da, &msg);
  updateLockRelease();
  if (e == E_OK)
    e = sendIndBlockUpdate(b, da, &msg);
  return e;
}

Errno LLOpenFile::copyInodeBlock(long long inum)
{
  if (!sgP->isSGMgr())
    return E_NOT_MANAGER;
  if (sgP->fsckRecoveryRunning)
    return E_OK;
  int prev = sgP->getPrevSnapshotId(snapId, nullptr);
  if (prev == -1)
    return E_OK;
  LLOpenFile* dstP = sgP->getSnapshotFileP(prev);
  if (dstP == nullptr)
    return E_SNAPFILE_UNAVAIL;
  if (snapId != SNAPID_ROOT)
    return moveInodeBlock(inum, dstP);

  dstP->appendTruncMutex.acquire();
  Errno e = dstP->checkInodeAddr(inum, nullptr);
  if (e != E_HOLE) {
    dstP->appendTruncMutex.release();
    return e;
  }
  Buffer* bufP = newBuffer(sgDescP->subblockSize * dstP->subblocksPerFileBlock, btLLData,
                           CopyBufferSteal, nullptr, 0);
  if (bufP == nullptr) {
    dstP->appendTruncMutex.release();
    return E_NOMEM;
  }
  long long b = inum / recordsPerBlock;
  ASSERT_TEXT(dstP->inodeBlockCopyPending == -1, "dstFileP->inodeBlockCopyPending == -1");
  dstP->inodeBlockCopyPending = b;
  e = readBlock(b, bufP, CopyReadOptions, nullptr, nullptr);
  if (e == E_OK)
    e = dstP->storeCopy(b, bufP);
  dstP->inodeBlockCopyPending = -1;
  dstP->appendTruncMutex.release();
  delete bufP;
  TRACE_X(TRACE_FS, 3, HookLLSnap, "copyInodeBlock: inode %lld block %lld to snapshot %d err %d\n",
          inum, b, prev, e);
  return e;
}

// Gives this file a new block b holding the buffer, unless it got one
// meanwhile (the caller holds the append/trunc mutex); a new block that
// does not become b goes back to the allocator.
Errno LLOpenFile::storeCopy(long long b, Buffer* bufP)
{
  fsDiskAddr newDA;
  long long lsn = lastAllocLsn;
  Errno e = fileAllocatorAlloc(metadataAllocP, inode().currentDataReplicas(),
                               subblocksPerFileBlock, 0, &newDA, &lsn);
  if (!newDA.isOK())
    return e != E_OK ? e : Errno(E_NOSPC);
  e = llDiskIO.writeRep(sgP, newDA, sectorsPerFileBlock, *bufP, 0, 0, inodeNum, b);
  if (e == E_DISK_UNAVAIL)
    e = E_OK;
  bool taken = false;
  if (e == E_OK) {
    RepDiskAddr cur;
    bool locked = false;
    e = lookupForUpdate(b, &cur, &locked);
    if (e == E_HOLE) {
      // The log must be forced past the allocation before the pointer to
      // the block is written.
      if (lsn > lastAllocLsn)
        lastAllocLsn = lsn;
      taken = true;
      e = storeUpdate(b, newDA);
    } else if (locked) {
      updateLockRelease();
    }
  }
  if (!taken)
    allocMapDealloc(baseAllocP, newDA, lsn, 0);
  return e;
}

Errno LLOpenFile::moveInodeBlock(long long inum, LLOpenFile* dstP)
{
  ASSERT_TEXT(snapId != SNAPID_ROOT, "snapId != ((SGSnapId) 0)");
  ASSERT_TEXT(sgP->isSnapshotDeleting(snapId), "sgP->isSnapshotDeleting(snapId)");
  ASSERT_TEXT(sgP->isSGMgr(), "sgP->isSGMgr()");
  RepDiskAddr srcDA;
  appendTruncMutex.acquire();
  Errno e = checkInodeAddr(inum, &srcDA);
  appendTruncMutex.release();
  // A block past this file's end was never part of the snapshot.
  if (e == E_HOLE || (e == E_OK && srcDA.isNULL()))
    return E_OK;
  if (e != E_OK)
    return e;

  long long b = inum / recordsPerBlock;
  RepDiskAddr dstDA;
  bool locked = false;
  dstP->appendTruncMutex.acquire();
  e = dstP->lookupForUpdate(b, &dstDA, &locked);
  if (e == E_HOLE) {
    e = dstP->storeUpdate(b, srcDA);
    dstP->appendTruncMutex.release();
    if (e != E_OK)
      return e;
  } else {
    if (locked)
      dstP->updateLockRelease();
    dstP->appendTruncMutex.release();
    // The older snapshot keeps a block of its own; a block equal to ours is
    // a move that stopped before our pointer was cleared.
    if (e != E_OK || !(dstDA == srcDA))
      return e;
  }

  appendTruncMutex.acquire();
  RepDiskAddr cur;
  e = lookupForUpdate(b, &cur, &locked);
  if (e == E_OK && !cur.isNULL()) {
    ASSERT_TEXT(cur == srcDA, "srcDA == dstDA");
    e = storeUpdate(b, *RepDiskAddr::nullRepDA);
  } else {
    if (locked)
      updateLockRelease();
    if (e == E_HOLE)
      e = E_OK;
  }
  appendTruncMutex.release();
  return e;
}

Errno LLOpenFile::checkInodeAddr(long long inum, RepDiskAddr* daP)
{
  long long b = inum / recordsPerBlock;
  if (b >= inode().fileSize() / dataBytesPerFileBlock) {
    if (daP != nullptr)
      *daP = *RepDiskAddr::nullRepDA;
    return E_OK;
  }
  RepDiskAddr da;
  Errno e = getBlockAddr(b, &da, gbaWait);
  if (daP != nullptr)
    *daP = da;
  if (e == E_OK && inodeBlockCopyPending == b) {
    // Its pointer may not have reached the other nodes yet.
    appendTruncMutex.acquire();
    appendTruncMutex.release();
  }
  return e;
}

Errno LLOpenFile::wasBlockCopied(long long b)
{
  ASSERT_TEXT(snapId != SNAPID_ROOT, "snapId != ((SGSnapId) 0)");
  LLOpenFile* f = this;
  for (int id = snapId; id != SNAPID_ROOT;) {
    if (f == nullptr)
      return E_SNAPFILE_UNAVAIL;
    RepDiskAddr da;
    Errno e = f->getBlockAddr(b, &da, gbaWait);
    if (e != E_HOLE)
      return e;
    id = sgP->getNextSnapshotId(id, nullptr);
    ASSERT_TEXT(id != -1, "nextSnapId != ((SGSnapId) -1)");
    f = id != SNAPID_ROOT ? sgP->getSnapshotFileP(id) : nullptr;
  }
  return E_HOLE;
}

void LLOpenFile::clearInodeIndirectPtrs(uint8_t* block, int n)
{
  int size = sgDescP->inodeSize;
  for (int i = 0; i < n; i++) {
    Inode ino(block + (long)i * size);
    if (ino.indirectionLevel() >= INDIRECTION_DIRECT && !isDeviceMode(ino.mode())) {
      for (int s = 0; s < nInodeSlots(); s++)
        std::memcpy(ino.diskAddrs() + s * sgDescP->diskAddrSize, DiskAddr48::dittoDiskAddrP, 6);
      ino.setChecksum(NoChecksum);
    }
    if (ino.nlink() == 0 && ino.status() == USERFILE) {
      ino.setStatus(INODE_DELETED);
      ino.setChecksum(NoChecksum);
    }
  }
}

// ---- a snapshot's inode file as a new descriptor names it

void llSetSnapFileAddr(LLOpenFile* f, const RepDiskAddr& addr) { f->llInode0DA = addr; }

// The snapshot is gone from the descriptor: its blocks are the manager's
// to free, the open file only goes.
void llDestroySnapFile(LLOpenFile* f) { delete f; }
