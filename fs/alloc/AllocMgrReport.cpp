// A node's report to the allocation manager: the changed client records,
// the free-space deltas and the owners asked for go out in one request,
// with a request for a segment when the allocator needs one; the reply
// brings owners, the offered segment and the manager's free-space view.
// What a failed report took out of the lists is put back for the next one.
#include <cstdlib>
#include <cstring>
#include <new>

#include "fs/alloc/AllocMgrMsg.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/cache/FsSync.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/SGAllocMap.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

using llmsg::ld32;
using llmsg::ld64;
using namespace almmsg;

namespace {

const unsigned HOOK_ALM_REPORT = 0x30810801;
// How long the owners from a reply count as fresh; until then, asking again about known owners
// does not by itself make a report due.
constexpr unsigned ownerRefreshSeconds = 10;
constexpr int maxDisks = AllocMgrServer::MAX_DISKS_PER_STRIPE_GROUP;

// The request as it is built, and what was taken for it from the lists.
struct Report {
  SGAllocMap* amP;
  AllocMgrServer* sv;
  int flags;
  uint8_t hdr[hLen] = {};
  uint8_t* fi = nullptr;
  uint8_t* own = nullptr;
  uint8_t* segi = nullptr;
  uint8_t* icli = nullptr;
  Counts c{};
  // How many OWN parts ask about a segment in state UNKNOWN; a single one makes the report due at
  // once.
  int unknownOwners = 0;
  imodified_segs* takenSegs = nullptr;   // the modified segments reported
  imodified_segs* takenInodeSegs = nullptr;
  // What was subtracted from localDeltas for this report, kept so that putBack can add it again.
  freeInfoPerDisk takenDeltas[maxDisks] = {};
  int32_t mgrNode = -1;

  Report(SGAllocMap* map, int f) : amP(map), sv(map->almsvP), flags(f) {}
  ~Report()
  {
    std::free(fi);
    std::free(own);
    std::free(segi);
    std::free(icli);
    std::free(takenSegs);
    std::free(takenInodeSegs);
  }
  bool holdsMap() const { return (flags & almHoldsMapMutex) != 0; }
  // The lists and the message name a segment as (s, r), while the map takes the region first; this
  // is where the order is turned round.
  AllocSegment* seg(int s, int r) const { return amP->segment(r, s); }
  void collect();
  void collectInodes();
  bool due(const HiResTime& now) const;
  Errno send(VrcReply* reply);
  void putBack();
  Errno takeReply(const VrcReply& reply, bool fromOther);
};

uint8_t* partArray(int n, int each)
{
  // Room for one element is allocated even when n is 0, so a null result means that memory ran out
  // and not that there was nothing to send.
  return static_cast<uint8_t*>(std::calloc(size_t(n > 0 ? n : 1), size_t(each)));
}

// Steps 3 to 5: under the manager mutex, with the map mutex held.
void Report::collect()
{
  sv->sgP->almServerMutex.acquire();
  own = partArray(sv->num_dealloc_segs, ownLen);
  // The list of segments with waiting frees is read but not emptied, so these questions need no
  // putting back after a failure. Without memory for the array the report simply asks for no
  // owners.
  for (int i = 0; own != nullptr && i < sv->num_dealloc_segs; i++) {
    const imodified_segs& e = sv->deallocSegsP[i];
    putOWN(own + i * ownLen, e.s, e.r, -1);
    if (seg(e.s, e.r)->alm.csi.state == UNKNOWN)
      unknownOwners++;
    c.nOWN++;
  }
  int n = sv->modAllocSegsCount;
  segi = partArray(n, sgLen);
  takenSegs = static_cast<imodified_segs*>(std::calloc(size_t(n > 0 ? n : 1), sizeof(imodified_segs)));
  // If either array is missing, the list and the modified marks stay as they are for a later
  // report.
  if (segi != nullptr && takenSegs != nullptr) {
    for (int i = 0; i < n; i++) {
      const imodified_segs e = sv->modAllocSegsP[i];
      AllocMgr& a = seg(e.s, e.r)->alm;
      a.clientMutex.acquire();
      const client_segment_info& x = a.csi;
      putSEGI(segi + i * sgLen, e.s, e.r, x.time, x.dFree, x.mFree, x.owner, x.state,
              x.wantedByOther);
      // Cleared under the same hold of clientMutex as the copy above, so a change made after the
      // release is not wiped out. putBack recovers wantedByOther from the encoded part.
      a.csi.modified = a.csi.wantedByOther = 0;
      a.clientMutex.release();
      takenSegs[i] = e;
    }
    c.nSEGI = n;
    sv->modAllocSegsCount = 0;
  }
  if (sv->localActivity) {
    fi = partArray(sv->nDisks, fiLen);
    if (fi != nullptr) {
      // Each delta is both encoded and remembered before the whole array is zeroed; from then on
      // new activity collects for the next report.
      for (int i = 0; i < sv->nDisks; i++) {
        putFI(fi + i * fiLen, sv->localDeltas[i]);
        takenDeltas[i] = sv->localDeltas[i];
      }
      std::memset(sv->localDeltas, 0, sizeof sv->localDeltas);
      sv->localActivity = 0;
      c.nFI = sv->nDisks;
    }
  }
  sv->sgP->almServerMutex.release();
}

// Step 6: the inode map's changed segments.
void Report::collectInodes()
{
  if (sv->inodeMapP == nullptr)
    return;
  // The order is the inode map's mutex, the manager mutex, then the segment's own.
  // allocMgrSegmentsInfo has let go of the allocation map's mutex before this runs.
  ThMutex* m = sv->inodeMapMutexP();
  if (m != nullptr)
    m->acquire();
  sv->sgP->almServerMutex.acquire();
  int n = sv->modInodeSegsCount;
  icli = partArray(n, icLen);
  takenInodeSegs =
      static_cast<imodified_segs*>(std::calloc(size_t(n > 0 ? n : 1), sizeof(imodified_segs)));
  if (icli != nullptr && takenInodeSegs != nullptr) {
    for (int i = 0; i < n; i++) {
      const imodified_segs e = sv->modInodeSegsP[i];
      IAllocMgr& a = sv->inodeMapP->segment(e.r, e.s)->ialm;
      a.mutex.acquire();
      putICLI(icli + i * icLen, e.s, e.r, a.free_inodes, a.time);
      a.mutex.release();
      takenInodeSegs[i] = e;
    }
    c.nICLI = n;
    sv->modInodeSegsCount = 0;
  }
  sv->sgP->almServerMutex.release();
  if (m != nullptr)
    m->release();
}

// Decides whether what was collected is worth a message. The statistics request is tested first
// and cleared by the same exchange, so it is used up even if the report then fails.
bool Report::due(const HiResTime& now) const
{
  // The kernel's statistics asked for fresh free figures.
  if (__atomic_exchange_n(&sv->sgP->statfsRequest, 0, __ATOMIC_ACQ_REL))
    return true;
  if (c.nSEGI > 0)
    return true;
  // Questions about owners alone are sent when some owner is unknown, when the last answers have
  // aged, or when the caller insists.
  if (c.nOWN > 0 &&
      (unknownOwners > 0 || !(now < sv->nextSegOwnerRefreshTime) || (flags & almReportAnyway)))
    return true;
  if (flags & almWantSegment)
    return true;
  // Sends a report even with nothing to tell once the sync count has moved by two: after a report
  // at count 7, not at 8 but at 9.
  if (fsPeriodicSyncCount() - sv->lastReportSyncCount > 1)
    return true;
  // False is returned only if no segment, inode or disk part was collected, so a report that is
  // not sent has nothing to put back.
  return c.nICLI > 0 || c.nFI > 0;
}

// Step 8.
Errno Report::send(VrcReply* reply)
{
  // The order must match the one rpc_almMsgServerSegments::cnvmsg walks. A part that was not
  // collected has length 0.
  const struct iovec parts[] = {{hdr, size_t(hLen)},
                                {fi, size_t(c.nFI) * fiLen},
                                {own, size_t(c.nOWN) * ownLen},
                                {segi, size_t(c.nSEGI) * sgLen},
                                {icli, size_t(c.nICLI) * icLen}};
  return almSendReport(sv->sgP, parts, 5, reply, &mgrNode);
}

// A report that did not reach the manager leaves its changes for the next.
void Report::putBack()
{
  // Runs with the map mutex held and takes the manager mutex before each clientMutex, as collect
  // does.
  sv->sgP->almServerMutex.acquire();
  for (int i = 0; i < c.nSEGI; i++) {
    const imodified_segs& e = takenSegs[i];
    AllocMgr& a = seg(e.s, e.r)->alm;
    a.clientMutex.acquire();
    a.csi.modified = 1;
    if (ld32(segi + i * sgLen, sgWanted))
      a.csi.wantedByOther = 1;
    a.clientMutex.release();
    // The last argument says that the lock is already held. A segment that was listed again in the
    // meantime is not entered twice.
    sv->add_to_interesting_list(e.s, e.r, &sv->modAllocSegsP, &sv->modAllocSegsCap,
                                &sv->modAllocSegsCount, 1);
  }
  for (int i = 0; i < c.nICLI; i++)
    sv->add_to_interesting_list(takenInodeSegs[i].s, takenInodeSegs[i].r, &sv->modInodeSegsP,
                                &sv->modInodeSegsCap, &sv->modInodeSegsCount, 1);
  for (int i = 0; i < c.nFI; i++) {
    // Added, not assigned, because activity may have gone on during the send: 3 blocks taken out
    // and 1 counted since make 4.
    sv->localDeltas[i].full += takenDeltas[i].full;
    sv->localDeltas[i].sub += takenDeltas[i].sub;
  }
  if (c.nFI > 0)
    sv->localActivity = 1;
  sv->sgP->almServerMutex.release();
}

// Steps 9 to 12.  The map mutex is held.
Errno Report::takeReply(const VrcReply& reply, bool fromOther)
{
  LLMsgView all{reply.nodeCharP, reply.reply_len, static_cast<uint8_t*>(reply.reply_data)};
  rpc_almReplyServerSegments h{all};
  // This checks the length of the whole reply, which is why the results of the part converters
  // below can be ignored.
  if (h.cnvmsg() != E_OK)
    return E_INVAL;
  const uint8_t* p = all.p;
  int nOWN = ld32(p, rNOWN), numDisks = ld32(p, rNumDisks);
  // The reply must answer exactly the owners asked for, and another node's disk count may not
  // exceed this node's, since serverView is filled by index. No refusal in this method comes after
  // a change to the manager object.
  if (nOWN != c.nOWN || (fromOther && numDisks > sv->nDisks))
    return E_INVAL;
  int segiOff = rLen + nOWN * ownLen;
  LLMsgView segiView{all.nc, all.len - uint32_t(segiOff), all.p + segiOff};
  rpc_almReplyServerSegmentsSEGI sv8{segiView};
  sv8.cnvmsg();
  const uint8_t* e = all.p + segiOff;
  bool got = ld32(p, rGot) != 0;
  // The offered segment's coordinates index the map below, so they are checked first; without an
  // offer the record is not looked at.
  if (got && !(ld32(e, sgS) >= 0 && ld32(e, sgS) < amP->nSegments() && ld32(e, sgR) >= 0 &&
               ld32(e, sgR) < amP->nRegions()))
    return E_INVAL;
  sv->nextSegOwnerRefreshTime = HiResTime::now() + ownerRefreshSeconds;
  // When this node is itself the manager and answered its own report, the totals and the per-disk
  // view are left alone.
  if (fromOther) {
    sv->total_free_data_space = ld64(p, rFreeData);
    sv->total_free_metadata_space = ld64(p, rFreeMeta);
    sv->total_free_inodes = int32_t(ld64(p, rFreeInodes));
  }
  sv->lastReportSyncCount = fsPeriodicSyncCount();
  __atomic_store_n(&sv->figuresAtMs, almClockMs(), __ATOMIC_RELEASE);
  // almTotalFreeSubblocks adds this activity to the totals, so it restarts from zero once a report
  // has gone through.
  sv->local_inode_activity = sv->local_subblocks_activity = sv->local_meta_subblocks_activity = 0;
  for (int i = 0; i < nOWN; i++) {
    LLMsgView ov{all.nc, all.len - uint32_t(rLen + i * ownLen), all.p + rLen + i * ownLen};
    rpc_almReplyServerSegmentsOWN o{ov};
    o.cnvmsg();
    int s = ld32(ov.p, ownS), r = ld32(ov.p, ownR), owner = ld32(ov.p, ownOwner);
    // A pair outside the map is skipped without failing the rest of the reply.
    if (s < 0 || s >= amP->nSegments() || r < 0 || r >= amP->nRegions())
      continue;
    AllocMgr& a = seg(s, r)->alm;
    a.clientMutex.acquire();
    // This node's own ownership outranks the reply. An owner of -1 leaves the segment UNKNOWN, so
    // the next collect counts it in unknownOwners if it still has frees waiting.
    if (a.csi.state != OWNED) {
      a.csi.owner = owner;
      a.csi.state = owner != -1 ? OTHER : UNKNOWN;
    }
    a.clientMutex.release();
    TRACE_X(TRACE_ALLOCMGR, 4, HOOK_ALM_REPORT, "reply Owner seg(%d,%d) %d\n", s, r, owner);
  }
  if (got) {
    int s = ld32(e, sgS), r = ld32(e, sgR), owner = ld32(e, sgOwner);
    AllocMgr& a = seg(s, r)->alm;
    a.clientMutex.acquire();
    if (a.csi.state != OWNED) {
      a.csi.dFree = ld32(e, sgDFree);
      a.csi.mFree = ld32(e, sgMFree);
      a.csi.time = getTime(e, sgSec);
      // A segment that has no owner, or that the manager already records as this node's, becomes
      // UNKNOWN with owner -1: on node 4, owner 4 gives -1 and owner 6 gives OTHER.
      bool other = owner != -1 && owner != myNodeAddr;
      a.csi.owner = other ? owner : -1;
      a.csi.state = other ? OTHER : UNKNOWN;
    }
    a.clientMutex.release();
    TRACE_X(TRACE_ALLOCMGR, 4, HOOK_ALM_REPORT, "replySI seg(%d,%d)\n", s, r);
  }
  sv->sgP->almServerMutex.acquire();
  // An earlier offer is dropped only when a segment was asked for and none came; a plain report
  // leaves it standing.
  if (got)
    sv->currentSeg = SegCoord{ld32(e, sgR), ld32(e, sgS)};
  else if (flags & almWantSegment)
    sv->currentSeg = SegCoord{};
  if (fromOther) {
    // With 3 owners the segment record starts at 40 + 36 = 76 and the FI parts at 132.
    int fiOff = segiOff + ssiLen;
    for (int i = 0; i < numDisks; i++) {
      LLMsgView fv{all.nc, all.len - uint32_t(fiOff + i * fiLen), all.p + fiOff + i * fiLen};
      rpc_almReplyServerSegmentsFI f{fv};
      f.cnvmsg();
      sv->serverView[i] = getFI(fv.p);
    }
    sv->serverInfoVersion++;
  }
  // Done after the new view is stored and still under the manager mutex.
  sv->internalRefreshAllocDisksBitmap();
  sv->sgP->almServerMutex.release();
  return E_OK;
}

}  // namespace

// Collects, sends if due and applies the reply or puts everything back. The map mutex is given up
// for the inode lists and the exchange even if the caller holds it, so such a caller must read the
// map's state again afterwards. It is held on return exactly when almHoldsMapMutex was passed.
Errno allocMgrSegmentsInfo(SGAllocMap* amP, int segIndex, int nSubblocks, int flags)
{
  // A Report has a delta for every possible disk, 2048 * 8 bytes = 16 KB, so it lives on the heap.
  // Failure here returns before any mutex is touched.
  auto* rep = new (std::nothrow) Report(amP, flags);
  if (rep == nullptr)
    return E_NOMEM;
  if (!rep->holdsMap())
    amP->allocMutex.acquire();
  ASSERT(rep->sv != nullptr);
  rep->collect();
  amP->allocMutex.release();
  rep->collectInodes();
  Errno e = E_OK;
  if (rep->due(HiResTime::now())) {
    putHeader(rep->hdr, amP->sgP->uidBytes(), flags & almWantSegment, flags & almForData,
              nSubblocks, segIndex, rep->c);
    VrcReply reply;
    e = rep->send(&reply);
    // Both takeReply and putBack need the map mutex back.
    amP->allocMutex.acquire();
    if (e == E_OK) {
      e = rep->takeReply(reply, rep->mgrNode != myNodeAddr);
      vrcFreeReplyData(1, &reply);
    }
    // Covers a failed send as well as a reply that takeReply refused.
    if (e != E_OK) {
      TRACE_X(TRACE_ALLOCMGR, 1, HOOK_ALM_REPORT, "report failed: err %d\n", e);
      rep->putBack();
    }
    // Counts failed reports too, so a rise does not mean that new figures arrived.
    __atomic_add_fetch(&rep->sv->reportsDone, 1, __ATOMIC_ACQ_REL);
  } else {
    // Both branches end with the map mutex held, which the release below relies on.
    amP->allocMutex.acquire();
  }
  if (!rep->holdsMap())
    amP->allocMutex.release();
  delete rep;
  return e;
}
