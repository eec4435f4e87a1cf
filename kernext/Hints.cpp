// An application's hints and directives on an open file (IO_HINTS): the
// walk over the request's records, the hints that fetch or give back
// byte-range tokens and that steer one instance's prefetching block by
// block, the cancel, and the data-shipping directives, which are carried out
// after the walk.  The failing record's offset goes back in the header.
#include "kernext/FcntlRequest.h"
#include "kernext/Hints.h"

#include <climits>

#include "classes/basic/HiResTime.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/cache/PrefetchSpec.h"
#include "kernext/ByteRangeTokens.h"
#include "kernext/FattrRecords.h"
#include "kernext/KernelBlocks.h"
#include "kernext/KernelFileLock.h"
#include "kernext/KernelNode.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelState.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"
#include "platform/host/Cxi.h"

namespace {

constexpr int LF_WRITE_HINT = 10;       // the file lock of a write hint
constexpr int LF_NO_FETCH = 4;          // lock only what is cached
constexpr int RELINQUISH_HINT = 0x40000;
constexpr int MAX_DS_INSTANCES = 2048;
constexpr int MAX_PENDING = 8, MAX_LISTED = 32;

ThMutex& listMutex() { return gblFS()->prefetchListMutex; }

const unsigned char* bytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// [start, start + length - 1], or to the end of the file for length 0.
bool hintRange(const char* rec, ByteRange* r)
{
  int64_t start = (int64_t)getLE64(bytes(rec) + 8);
  int64_t length = (int64_t)getLE64(bytes(rec) + 16);
  // A range before the file's start, or a negative length, names no bytes.
  if (start < 0 || length < 0 || (length > 0 && start > INT64_MAX - length))
    return false;
  *r = ByteRange{(uint64_t)start, length == 0 ? ByteRange::infinity : (uint64_t)(start + length - 1)};
  return true;
}

struct Walk {
  int startOff = -1, mapOff = -1, stopOff = -1;
  int nInstances = 0;
  const char* mapP = nullptr;
};

// A data-shipping map: partition size and agents at least 1, the length a
// multiple of 8 that holds every agent; agent node numbers are never
// negative.
bool mapValid(const char* rec, int len)
{
  int32_t partition = (int32_t)getLE32(bytes(rec) + 8);
  int32_t n = (int32_t)getLE32(bytes(rec) + 12);
  if (len % 8 != 0 || len < 16 || partition < 1 || n < 1 || (int64_t)len < 16 + 8 * ((n + 1) / 2))
    return false;
  for (int i = 0; i < n; i++)
    if ((int32_t)getLE32(bytes(rec) + 16 + 4 * i) < 0)
      return false;
  return true;
}

}  // namespace

Errno accessRangeHint(KernelOperation* kop, cxiNode_t* node, OpenInstance*, char* rec)
{
  ByteRange r;
  if (!hintRange(rec, &r))
    return E_INVAL;
  bool write = getLE32(bytes(rec) + 24) != 0;
  FileUID fid = static_cast<zeltNode_t*>(node)->fileId;
  OpenFile* of = nullptr;
  WhatLocked wl;
  Errno e = E_WOULDBLOCK;
  if (write) {
    e = lockFile(kop, olmNone, fid, LockModes::wf, &of, &wl, LF_WRITE_HINT);
    if (e != E_OK && e != E_WOULDBLOCK)
      return e;
  }
  if (e != E_OK && (e = lockFile(kop, olmNone, fid, LockModes::ro, &of, &wl, 0)) != E_OK)
    return e;
  // The token stays cached here for the accesses to come.
  ByteRange wide = of->brl.adjustRange(r, 1, 0);
  int mode = write ? BRLock::xw : BRLock::ro;
  void* h = nullptr;
  e = of->brl.brLock(wide, mode, &h, 0, 0, nullptr);
  if (e == E_OK)
    of->brl.brUnlock(wide, mode, h);
  unlockFile(of, wl);
  return e;
}

Errno freeRangeHint(KernelOperation* kop, cxiNode_t* node, char* rec)
{
  ByteRange r{0, ByteRange::infinity};
  if (rec != nullptr && !hintRange(rec, &r))
    return E_INVAL;
  FileUID fid = static_cast<zeltNode_t*>(node)->fileId;
  OpenFile* of = nullptr;
  WhatLocked wl;
  Errno e = lockFile(kop, olmNone, fid, LockModes::ro, &of, &wl, LF_NO_FETCH);
  if (e == E_OK) {
    ASSERT_TEXT(of != nullptr, "ofP != NULL");
    e = kKVLRelinquishBRT(of, r, BRLock::xw, RELINQUISH_HINT);
    unlockFile(of, wl);
  }
  return e == E_NEEDS_FETCH ? E_OK : e;
}

Errno cancelHintsDirective(KernelOperation*, OpenInstance* oi)
{
  if (Errno e = listMutex().kAcquire())
    return e;
  oi->pendingPrefetchList.preRemoveAllM();
  oi->pendingReleaseList.preRemoveAllM();
  if (oi->pre.accPattern == accUserDefined)
    oi->pre.resetAccToRandomM(oi);
  listMutex().release();
  return E_OK;
}

Errno PrefetchSpec::discardPreSpecBuffer(long long block, KernelOperation* kop, OpenInstance* oi)
{
  OpenFile* of = oi->ofP;
  LocalFileId key = makeLocalFileId(of->sgP->cacheKeyNumber(), (int)of->key.w[3], (int)of->key.w[2]);
  SharedHashTab* ht = tableOfClass(ocData);
  if (ht == nullptr)
    return E_OK;
  ObjKey k{{key.word0, key.word1, (uint32_t)((uint64_t)block >> 32), (uint32_t)block}};
  if (Errno e = listMutex().kAcquire())
    return e;
  CacheObj* cP = nullptr;
  if (ht->lookupAndHold(&cP, k, kop->sgP, LO_NOFETCH) == E_OK) {
    oi->doneWithBufferM(static_cast<BufferDesc*>(cP), of->metadata.inode.h.fileSize);
    cP->cacheObjReleM();
  }
  listMutex().release();
  return E_OK;
}

namespace {

// Step 4 of the multiple hint: a release range's request leaves the lists;
// the block's buffer goes back once no other release names the block.
Errno releaseRange(KernelOperation* kop, OpenInstance* oi, const HintRange& r)
{
  if (Errno e = listMutex().kAcquire())
    return e;
  PrefetchSpec* s = oi->pendingReleaseList.preFindAndRemoveM(r.block, r.start, r.length);
  if (s == nullptr)
    s = oi->pendingPrefetchList.preFindAndRemoveM(r.block, r.start, r.length);
  bool giveBack = s != nullptr && oi->pendingReleaseList.preFindBlockM(r.block) == nullptr;
  if (s != nullptr)
    s->deallocPrefetchSpecM();
  listMutex().release();
  return giveBack ? PrefetchSpec::discardPreSpecBuffer(r.block, kop, oi) : E_OK;
}

// A range of no bytes is refused too: the prefetch of a request needs a
// byte to read.
bool rangeValid(const HintRange& r, int blockSize)
{
  return r.block >= 0 && r.start >= 0 && r.length > 0 && r.start <= blockSize &&
         r.length <= blockSize && r.start + r.length <= blockSize;
}

// Steps 5-8, under the prefetch-list mutex: as many access ranges as the
// instance's budget and the lists allow; *queuedP counts them.
Errno queueAccessRanges(OpenInstance* oi, const char* rec, int n, int* queuedP)
{
  OpenFile* of = oi->ofP;
  // A data-shipping client is served by its agent, whose budget comes with
  // data shipping; until then it gets the fixed one.
  int b = oi->dsOIState.dsInstanceType == 1 ? MAX_PENDING : oi->getTargetMaxBuffersM(of->fsP);
  int p = oi->pendingPrefetchList.getNPrefetchSpecs();
  int rl = oi->pendingReleaseList.getNPrefetchSpecs();
  int usage = oi->getCurrentBufferUsage();
  int k = n;
  k = k < b - (p + usage) ? k : b - (p + usage);
  k = k < MAX_PENDING - p ? k : MAX_PENDING - p;
  k = k < MAX_LISTED - (p + rl) ? k : MAX_LISTED - (p + rl);
  Errno e = E_OK;
  for (int i = 0; i < k && e == E_OK; i++) {
    HintRange r = HintRange::decode(bytes(rec) + MULT_ACCESS_OFF + MULT_RANGE_BYTES * i);
    if (!rangeValid(r, of->metadata.dataBytesPerFileBlock))
      return E_INVAL;
    PrefetchSpec* s = nullptr;
    if ((e = PrefetchSpec::allocPrefetchSpecM(&s)) != E_OK)
      break;
    s->blk = r.block;
    s->offset = r.start;
    s->len = r.length;
    s->flags = r.isWrite ? PSPEC_IS_WRITE : 0;
    oi->prefetchRequested = 1;
    oi->pendingPrefetchList.preEnqueueM(s);
    ++*queuedP;
  }
  return e;
}

}  // namespace

Errno multAccessRangeHint(KernelOperation* kop, zeltVfsData_t*, cxiNode_t*, OpenInstance* oi,
                          char* rec)
{
  int32_t n = (int32_t)getLE32(bytes(rec) + 8);
  int32_t nRelease = (int32_t)getLE32(bytes(rec) + 12);
  putLE32(reinterpret_cast<unsigned char*>(rec) + 8, 0);
  if (n < 0 || n > MULT_RANGES || nRelease < 0 || nRelease > MULT_RANGES)
    return E_INVAL;
  if (Errno e = listMutex().kAcquire())
    return e;
  if (oi->pre.accPattern != accUserDefined)
    oi->pre.setAccUserDefinedM(oi);
  listMutex().release();
  for (int i = 0; i < nRelease; i++) {
    HintRange r = HintRange::decode(bytes(rec) + MULT_RELEASE_OFF + MULT_RANGE_BYTES * i);
    if (Errno e = releaseRange(kop, oi, r))
      return e;
  }
  if (Errno e = listMutex().kAcquire())
    return e;
  int queued = 0;
  Errno e = queueAccessRanges(oi, rec, n, &queued);
  putLE32(reinterpret_cast<unsigned char*>(rec) + 8, (uint32_t)queued);
  uint32_t s = 0, ns = 0;
  cxiGetTOD(&s, &ns);
  HiResTime now(s, ns);
  oi->changeActiveM(&now, 0, LLONG_MAX);
  if (oi->pendingPrefetchList.getNPrefetchSpecs() == 0 &&
      oi->pendingReleaseList.getNPrefetchSpecs() == 0) {
    ASSERT_TEXT(oi->pre.accPattern == accUserDefined,
                "oiP->pre.getAccessPattern() == accUserDefined");
    oi->pre.resetAccToRandomM(oi);
  }
  listMutex().release();
  return e;
}

Errno kKVLFcntl(KernelOperation* kop, zeltVfsData_t* mount, cxiNode_t* node, OpenInstance* oi,
                char* request, int* copyBackP, bool callerMayWrite)
{
  *copyBackP = 0;
  int total = (int)getLE32(bytes(request));
  if (total < HINT_HEADER_BYTES)
    return E_INVAL;
  if (getLE32(bytes(request) + 4) != 1 || multiNode == 0)
    return E_NOSYS;
  Walk w;
  Errno e = E_OK;
  int off = HINT_HEADER_BYTES;
  for (; off < total && e == E_OK;) {
    char* rec = request + off;
    int len = total - off >= 8 ? (int)getLE32(bytes(rec)) : -1;
    int type = len >= 0 ? (int)getLE32(bytes(rec) + 4) : 0;
    int want = hintRecordLength(type);
    if (len < 8 || len > total - off || want < 0 || (want > 0 && len != want)) {
      e = E_INVAL;
      break;
    }
    switch (type) {
      case HINT_ACCESS_RANGE: e = accessRangeHint(kop, node, oi, rec); break;
      case HINT_FREE_RANGE: e = freeRangeHint(kop, node, rec); break;
      case HINT_MULT_ACCESS_RANGE:
        *copyBackP = 1;
        e = multAccessRangeHint(kop, mount, node, oi, rec);
        break;
      case HINT_CLEAR_FILE_CACHE: e = freeRangeHint(kop, node, nullptr); break;
      case DIRECTIVE_CANCEL_HINTS: e = cancelHintsDirective(kop, oi); break;
      case DIRECTIVE_DS_START:
        w.nInstances = (int)getLE32(bytes(rec) + 8);
        if (w.startOff >= 0 || w.nInstances < 1 || w.nInstances > MAX_DS_INSTANCES)
          e = E_INVAL;
        w.startOff = off;
        break;
      case DIRECTIVE_DS_MAP:
        if (w.mapOff >= 0 || !mapValid(rec, len))
          e = E_INVAL;
        w.mapOff = off;
        w.mapP = rec;
        break;
      default:   // DIRECTIVE_DS_STOP
        if (w.stopOff >= 0)
          e = E_INVAL;
        w.stopOff = off;
        break;
    }
    if (e == E_OK)
      off += len;
  }
  if (e == E_OK && w.startOff >= 0) {
    off = w.stopOff >= 0 ? w.stopOff : w.startOff;
    // An episode keeps other writers out until it ends: only a writer
    // may begin one.
    e = w.stopOff >= 0    ? E_INVAL
        : !callerMayWrite ? E_ACCES
                          : dataShipStartDirective(kop, mount, node, oi, w.nInstances, w.mapP);
  } else if (e == E_OK && w.stopOff >= 0) {
    off = w.stopOff;
    e = dataShipStopDirective(kop, mount, node, oi);
  }
  if (e != E_OK) {
    putLE32(reinterpret_cast<unsigned char*>(request) + 8, (uint32_t)off);
    *copyBackP = 1;
  }
  return e;
}
