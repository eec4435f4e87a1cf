// A file's byte-range tokens on the daemon's side: after a grant, a node
// that is not the file's metanode refreshes the granted range's addresses
// from the metanode; before a token goes back, the range's dirty data and
// metadata are flushed, the log forced for what the range allocated, the
// kernel told to drop a directory's cached node, and cached indirect
// blocks dropped once no range is held.  A give-back that cannot flush
// panics the file system: a conflicting node never waits for data this
// node could not write.
#include <algorithm>
#include <cstring>

#include "fs/cache/ByteRangeTokens.h"
#include "fs/cache/KernelRequests.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/FileCacheCalls.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/mnode/Metanode.h"
#include "fs/cache/OpenFile.h"
#include "kernext/MmapFlushRequest.h"
#include "log/LogFile.h"
#include "lockmgr/RangeRevoke.h"
#include "stripe/StripeGroup.h"
#include "lockmgr/RecLockRevoke.h"
#include "tasking/linux/KernelCalls.h"
#include "tm/AcquireFlags.h"
#include "tm/ClientRecords.h"

namespace {

constexpr int FLUSH_KEEP_RO = 0x10010, FLUSH_GIVE_UP = 0x12;
constexpr int RELINQUISH_FLAG = 0x100;
constexpr int INVALIDATE_DIR_DATA = 0x20000;
constexpr Errno E_BEYOND_FILE = 34;

bool aligned(const BRL& brl, const ByteRange& r)
{
  uint64_t g = brl.getGranul();
  return r.start % g == 0 && (r.end == ByteRange::infinity || (r.end + 1) % g == 0);
}

// The highest LSN of what the file and its cached blocks in the range
// logged; the object mutex guards the buffer list.
int64_t rangeLsn(OpenFile* ofP, const ByteRange& r)
{
  FileMetadata& m = ofP->metadata;
  const uint64_t bpb = m.dataBytesPerFileBlock > 0 ? (uint64_t)m.dataBytesPerFileBlock : 1;
  const int64_t first = (int64_t)(r.start / bpb);
  const int64_t last = r.end == ByteRange::infinity ? INT64_MAX : (int64_t)(r.end / bpb);
  ofP->mutex.acquire();
  int64_t lsn = m.inodeLogger.lastUpdateLsn;
  for (auto* b = static_cast<BufferDesc*>(ofP->firstBufP); b != nullptr; b = b->nextBgOnOpenFileP)
    if (b->bufferdataBlockNum >= first && b->bufferdataBlockNum <= last)
      lsn = std::max<int64_t>(lsn, b->dataUpdate.lastUpdateLsn);
  ofP->mutex.release();
  return lsn;
}

// The log's last done record.  A block that an earlier give-back to ro
// wrote no longer shows its done record's LSN among the file's cached
// blocks when the range goes to nl; until that record is on disk the
// replay of this node's log would redo the block's old changes over what
// the node taking the range writes (a directory losing that node's names).
int64_t lastDoneLsn(StripeGroup* sg)
{
  return sg->lfP == nullptr ? 0 : sg->lfP->getLastDoneLsn();
}

void invalidateDirNode(OpenFile* ofP)
{
  FileMetadata& m = ofP->metadata;
  if (ofP->inodeLk.status != LkObj::valid || !m.isInodeHeaderValid() ||
      (m.inode.h.mode & S_TYPEMASK) != S_TYPEDIR)
    return;
  (void)kernelInvalidateOSNode(ofP->sgP, ofP->fileUID(), INVALIDATE_DIR_DATA);
}

}  // namespace

bool rangeHeld(OpenFile* ofP, const ByteRange& r, int mode)
{
  ofP->mutex.acquire();
  bool held = ofP->brLk.crtTestRange(ofP, r, mode) == E_OK;
  ofP->mutex.release();
  return held;
}

Errno acquireBRT(OpenFile* ofP, const ByteRange& required, const ByteRange& desired, int mode)
{
  BRL& brl = ofP->brl;
  ASSERT_TEXT(brl.getGranul() != (uint32_t)-1, "granul != -1");
  ASSERT_TEXT(aligned(brl, required), "brl.aligned(required)");
  ASSERT_TEXT(aligned(brl, desired), "brl.aligned(desired)");
  ByteRange granted = required;
  Errno e = brl.AcquireBRToken(required, desired, granted, mode, 0, nullptr);
  if (e != E_OK)
    return e;
  ASSERT_TEXT(aligned(brl, granted), "brl.aligned(granted)");
  if (mode != BRLock::nl && mnodeStatusIs(ofP, mnodeNotMetanode | mnodeBecomingOrOther) &&
      !mnodeStatusIs(ofP, mnodeActive)) {
    e = GetSomeDataBlockDiskAddrs(&ofP->metadata, granted);
    if (e == E_BEYOND_FILE)
      e = E_OK;
  }
  return e;
}

Errno relinquishBRT(OpenFile* ofP, const ByteRange& range, int wanted, RevokeReq* req, int flags,
                    const ByteRange* desired)
{
  FileMetadata& m = ofP->metadata;
  int newMode = BRLock::nl;
  ByteRange work = range;
  Errno e = E_OK;
  if (ofP->cached) {
    ASSERT_TEXT(ofP->inodeLk.status != LkObj::valid || m.inode.h.status() == 0 ||
                    aligned(ofP->brl, range),
                "!isInodeValid() || metadata.getInodeStatus() == 0 || brl.aligned(range)");
    ASSERT_TEXT(wanted == BRLock::ro || wanted == BRLock::xw, "wanted mode ro or xw");
    newMode = wanted == BRLock::ro ? BRLock::ro : BRLock::nl;
    int64_t end = range.end == ByteRange::infinity ? FLUSH_TO_END : (int64_t)range.end;
    e = m.flushFile(wanted == BRLock::ro ? FLUSH_KEEP_RO : FLUSH_GIVE_UP, (int64_t)range.start, end);
    if (e == E_OK && desired != nullptr) {
      ASSERT_TEXT(desired->start <= range.start, "desrangeP->start <= range.start");
      ASSERT_TEXT(desired->end >= range.end, "desrangeP->end >= range.end");
      work = *desired;
    }
    if (e == E_OK && wanted == BRLock::xw)
      e = mnForceLog(ofP->sgP, std::max(rangeLsn(ofP, work), lastDoneLsn(ofP->sgP)));
    if (e != E_OK) {
      ASSERT_TEXT(e != E_OK, "err != E_OK");
      ofP->sgP->SGPanic(__FILE__, __LINE__, e, 0, 0);
      if (req != nullptr)
        replyRevokeReq(req, E_PANIC);
      return e;
    }
    invalidateDirNode(ofP);
  }
  ByteRange granted = work;
  e = ofP->brl.AcquireBRToken(work, work, granted, newMode, flags | RELINQUISH_FLAG, req);
  if (newMode == BRLock::nl)
    ofP->nRelinquishToNl++;
  if (e == E_OK && ofP->cached && ofP->AcquireFlushFlag(0, 0) == E_OK) {
    if (mnodeStatusIs(ofP, mnodeNotMetanode) && ofP->brLk.crtGetTreeState() == 0)
      m.discardIndirects();
    ofP->ReleaseFlushFlag(0);
  }
  return e;
}

Errno KVLAcquireBRT(OpenFile* ofP, const ByteRange& required, const ByteRange& desired,
                    BRLock::BRLockMode mode)
{
  ASSERT_TEXT(ofP != nullptr, "ofP != NULL");
  // The module asks for every lock among several nodes: a range this node
  // already holds in the mode asked needs no token, and asking the server
  // again in a weaker mode would lower what it records for this node while
  // the cached blocks under the stronger mode stay here unflushed.
  if (mode != BRLock::nl && rangeHeld(ofP, required, mode))
    return E_OK;
  return acquireBRT(ofP, required, desired, mode);
}

Errno KVLRelinquishBRT(OpenFile* ofP, const ByteRange& range, BRLock::BRLockMode wanted,
                       int flags)
{
  ASSERT_TEXT(ofP != nullptr, "ofP != NULL");
  return relinquishBRT(ofP, ofP->brl.stretch(range), wanted, nullptr, flags, nullptr);
}

namespace {

// The file is mapped on this node when its mmap open recorded the kernel's
// node; the kernel is asked by file id, and refuses a node it no longer
// knows by that id.
Errno flushMappedRange(CacheObj* c, const ByteRange& r, uint32_t option = MMFLUSH_REVOKE)
{
  OpenFile* ofP = static_cast<OpenFile*>(c);
  void* nodeP = ofP->mmapDataP;
  if (nodeP == nullptr)
    return E_OK;
  MmapFlushRequest req{};
  std::memcpy(&req.fsUid, &ofP->sgP->uid, sizeof req.fsUid);
  req.inode = ofP->key.w[2];
  req.generation = ofP->metadata.inode.h.generation;
  req.snapId = ofP->key.w[3];
  req.nodeP = nodeP;
  req.first = int64_t(r.start);
  req.last = int64_t(r.end);
  req.option = option;
  // A node the kernel no longer knows by the file's id, or of a mount it
  // no longer has or is ending, maps nothing of it.
  Errno e = (Errno)kxMmapFlush(long(&req));
  return e == E_NOT_MOUNTED || e == E_NOENT ? Errno(E_OK) : e;
}

}  // namespace

// A byte-range lock that the file's mapped pages here may not outlast (a
// revoke's, before the token goes) has the kernel drop them once it is
// held: a page-in that came between the revoke's first drop and its lock
// would otherwise stay mapped, and stored into, while the other node
// changes the same bytes.
const BRFileOps* fileBrOps()
{
  static const BRFileOps ops = [] {
    BRFileOps o = BRL::brTokenOps;
    o.acquireBRT = [](BRL* b, const ByteRange& required, const ByteRange& desired, int lm) {
      return acquireBRT(static_cast<OpenFile*>(b->ofP), required, desired, lm);
    };
    o.hasMappedPages = [](BRL* b) { return static_cast<OpenFile*>(b->ofP)->mmapDataP != nullptr; };
    o.mappedMayBeDirty = [](BRL* b) { return static_cast<OpenFile*>(b->ofP)->mappedRW != 0; };
    o.flushMapped = [](BRL* b, ByteRange r) {
      return flushMappedRange(static_cast<OpenFile*>(b->ofP), r);
    };
    return o;
  }();
  return &ops;
}

namespace {

// The revoke worker's view of the file's open instances (file mutex held).
int revokeInstances(CacheObj* c, RangeRevokeInstance* instP, int max)
{
  int n = 0;
  for (OpenInstance* oiP = static_cast<OpenFile*>(c)->firstoiP; oiP != nullptr && n < max;
       oiP = oiP->nextP) {
    const PrefetchState& pre = oiP->pre;
    instP[n++] = RangeRevokeInstance{oiP->active != 0, (uint32_t)oiP->openFlags, 0,
                                     pre.prefetchStrategy, pre.accData,
                                     (uint64_t)pre.prev1Offset,
                                     (uint64_t)pre.prefetchBlockStartOffset};
  }
  return n;
}

}  // namespace

void installRelinquishBRT()
{
  rangeRevokeFileOps.relinquishBRT = [](CacheObj* c, const ByteRange& r, int tm, RevokeReq* rrP) {
    return relinquishBRT(static_cast<OpenFile*>(c), r, tm, rrP, 0, nullptr);
  };
  // The revoke locks the range against this node's own lockers (the
  // module's readers and writers among them) before the token goes: a
  // writer that holds the range finishes its copy into the buffer first,
  // and one that comes later asks for the token again.
  rangeRevokeFileOps.brlOf = [](CacheObj* c) -> BRL* {
    OpenFile* ofP = static_cast<OpenFile*>(c);
    return ofP->cached ? &ofP->brl : nullptr;
  };
  rangeRevokeFileOps.wholeFile = [](CacheObj* c, uint64_t* granulP) {
    uint32_t g = static_cast<OpenFile*>(c)->brl.getGranul();
    *granulP = g;
    return g == (uint32_t)-1;
  };
  rangeRevokeFileOps.instances = revokeInstances;
  rangeRevokeFileOps.flushMapped = [](CacheObj* c, const ByteRange& r) {
    (void)flushMappedRange(c, r);
  };
  rangeRevokeFileOps.flushMappedUnlessPaging = [](CacheObj* c, const ByteRange& r) {
    return flushMappedRange(c, r, MMFLUSH_REVOKE_UNLESS_PAGING);
  };
  recLockRevokeOps.lockListOf = [](CacheObj* c) { return static_cast<OpenFile*>(c)->advLkObjP; };
}
