// The handlers of the kernel's requests on an open or cached file's data:
// preallocation, sync of a range, byte-range tokens, last-block expansion,
// direct I/O, dropping cached blocks, mapping and disk-address queries,
// and the modification time from the metanode.
#include "fs/meta/FileMetadata.h"
#include "fs/cache/FsSync.h"
#include "fs/cache/KernelRequests.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenFileService.h"
#include "lockmgr/RecLockService.h"

namespace {

// A range request's start and length: both non-negative, and their sum
// within 64 bits.
bool validRange(int64_t start, int64_t length)
{
  // The order matters: INT64_MAX - start is computed only for a non-negative start, so it cannot
  // overflow. With start at INT64_MAX - 10, a length of 10 passes and 11 is refused.
  return start >= 0 && length >= 0 && length <= INT64_MAX - start;
}

}  // namespace

void HandleMBFPreAlloc(KernelMailbox* mbP)
{
  MBFPreAllocParms* p = mbP->parms<MBFPreAllocParms>();
  if (requestRefused(READY_NONZERO, &p->result))
    return;
  if (p->oiP == nullptr || !validRange(p->start, p->length)) {
    p->result = E_INVAL;
    return;
  }
  // The flags go into the serving thread's own word, not into the call's arguments, so they must
  // be set before the work starts.
  setThreadQuotaFlags(p->quotaFlags);
  p->result = KVLPreAlloc(p->oiP, p->flags, p->start, p->length);
}

void HandleMBFSyncFile(KernelMailbox* mbP)
{
  MBFSyncFileParms* p = mbP->parms<MBFSyncFileParms>();
  if (requestRefused(READY_NONZERO, &p->result))
    return;
  setThreadQuotaFlags(p->quotaFlags);
  // The block carries a range as start and end here, unlike the start and length of a
  // preallocation.
  p->result = KVLSyncFile(p->sgP, p->inodeNum, p->flags, int64_t(p->range.start),
                          int64_t(p->range.end));
}

// The kernel zeroes the result and not-served words before it sends, and
// reads the not-served word after the result.
void HandleMBByteRange(KernelMailbox* mbP)
{
  MBByteRangeParms* p = mbP->parms<MBByteRangeParms>();
  // The refusal goes into notServed and leaves result at the kernel's zero, so a sender that reads
  // only the result would take it for success.
  if (!kernelRequestReady(READY_ONE)) {
    p->notServed = E_DAEMON_NOT_READY;
    return;
  }
  OpenFile* ofP = p->ofP;
  // A range whose start equals its end is accepted; only a reversed one is refused.
  if (ofP == nullptr || p->wanted.start > p->wanted.end) {
    p->result = E_INVAL;
    return;
  }
  // When the acquire fails the mutex is not held, so this path returns without releasing it.
  Errno err = ofP->mutex.kAcquire();
  if (err != E_OK) {
    p->result = err;
    return;
  }
  // The sequence number is advanced under the same mutex hold as the acquire that follows.
  ofP->fcntlLk.ctIncSeqNum();
  int got = 0;
  p->result = ofP->fcntlLk.crtAcquire(ofP, p->mode, &got, p->flags, p->wanted, p->wanted,
                                      &p->granted, p->fcntlData, sizeof p->fcntlData, nullptr);
  // The state is copied out on failure too, where it is 0 unless crtAcquire changed it.
  p->lockState = uint8_t(got);
  ofP->mutex.release();
  if (p->result == E_BUSY)
    recLockNoteRemoteWait(p->fcntlData);
}

void HandleMBAcquireBRT(KernelMailbox* mbP)
{
  MBAcquireBRTParms* p = mbP->parms<MBAcquireBRTParms>();
  if (!requestRefused(READY_NONZERO, &p->result))
    p->result = KVLAcquireBRT(p->ofP, p->required, p->desired, BRLock::BRLockMode(p->mode));
}

void HandleMBRelinquishBRT(KernelMailbox* mbP)
{
  MBRelinquishBRTParms* p = mbP->parms<MBRelinquishBRTParms>();
  if (!requestRefused(READY_NONZERO, &p->result))
    p->result = KVLRelinquishBRT(p->ofP, p->range, BRLock::BRLockMode(p->mode), p->flags);
}

void HandleMBExpandLastBlock(KernelMailbox* mbP)
{
  MBExpandLastBlockParms* p = mbP->parms<MBExpandLastBlockParms>();
  if (requestRefused(READY_NONZERO, &p->result))
    return;
  setThreadQuotaFlags(p->quotaFlags);
  p->result = KVLExpandLastBlock(p->oiP, p->newSize);
}

void HandleMBDio(KernelMailbox* mbP)
{
  MBDioParms* p = mbP->parms<MBDioParms>();
  // Cleared before the first check, so that a refused or invalid request reports no bytes done.
  p->done = 0;
  if (requestRefused(READY_NONZERO, &p->result))
    return;
  if (p->ofP == nullptr || p->offset < 0) {
    p->result = E_INVAL;
    return;
  }
  unsigned done = 0;
  p->result = p->ofP->doDirectio(unsigned(p->flags), p->offset, p->length, p->bufferP, p->xmemP,
                                 &done);
  // Stored whatever the result is, so a transfer that failed part way can still report the count
  // doDirectio gave.
  p->done = done;
}

void HandleMBTossBuffers(KernelMailbox* mbP)
{
  MBTossBuffersParms* p = mbP->parms<MBTossBuffersParms>();
  if (!requestRefused(READY_NONZERO, &p->result))
    p->result = p->ofP ? tossBuffers(p->ofP) : Errno(E_INVAL);
}

void HandleMBupdateMtime(KernelMailbox* mbP)
{
  MBUpdateMtimeParms* p = mbP->parms<MBUpdateMtimeParms>();
  if (!requestRefused(READY_NONZERO, &p->result))
    p->result = p->ofP ? mnGetAttrSub(p->ofP) : Errno(E_INVAL);
}

void HandleMBIsFileMapped(KernelMailbox* mbP)
{
  MBIsFileMappedParms* p = mbP->parms<MBIsFileMappedParms>();
  if (requestRefused(READY_NONZERO, &p->result))
    return;
  // Starts at 1 so that the doubtful case reads as mapped: a null file answers E_INVAL with mapped
  // 1. A request refused as not ready leaves the block's word as it was.
  unsigned mapped = 1;
  p->result = p->ofP ? KVLIsFileMapped(p->ofP, &mapped) : Errno(E_INVAL);
  p->mapped = mapped;
}

void HandleMBRetrieveDiskAddr(KernelMailbox* mbP)
{
  MBRetrieveDiskAddrParms* p = mbP->parms<MBRetrieveDiskAddrParms>();
  if (requestRefused(READY_NONZERO, &p->result))
    return;
  if (p->ofP == nullptr || p->blockNum < 0) {
    p->result = E_INVAL;
    return;
  }
  // The address object is built inside the mailbox block, whose bytes have its size, so there is
  // nothing to delete. It holds a default address even if the lookup below fails.
  fsDiskAddr* daP = new (p->diskAddr) fsDiskAddr();
  p->result = p->ofP->metadata.retrieveDataBlockDiskAddr(p->blockNum, nullptr, daP, nullptr);
}
