// Inode-allocation segments in the cache (see InodeAllocMap.h): the shared
// table of class 5, binding a segment to its record, taking it in a lock
// mode with its state bits, reading, checking and writing the record,
// flushing, the page pool's steal and the token revoke.
#include <cstring>
#include <new>

#include "bufmgr/KeyHistory.h"
#include "bufmgr/PageAllocator.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "fs/cache/FsStartCalls.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/SegmentTableOps.h"
#include "karvd/ConfigSettings.h"
#include "lockmgr/LockModes.h"
#include "lockmgr/SharedHashTab.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"
#include "tasking/TriggerPoint.h"
#include "tm/ClientToken.h"

// One table serves each map in the process. It stays null until newInodeAllocHashTab is first
// called and is null again after InodeAllocHashTabTerm, so both test it before use.
SharedHashTab* InodeAllocHashTabP = nullptr;

namespace {

constexpr int IALLOC_TAB_BUCKETS = 10000;
constexpr int IALLOC_TAB_MAX_FREE = 32;

TriggerPoint revokeBeforeForceTP("InodeAllocSegmenttoken_revokeBeforeforce",
                                 "Kill daemon before force in InodeAllocSegment token_revoke routine");
TriggerPoint revokeAfterForceTP("InodeAllocSegmenttoken_revokeAfterforce",
                                "Kill daemon after force in InodeAllocSegment token_revoke routine");

unsigned char* u8(char* p) { return reinterpret_cast<unsigned char*>(p); }
const unsigned char* u8(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

}  // namespace

Errno InodeAllocHashTabInit()
{
  InodeAllocSegment probe;
  // The probe exists only to measure where lk lies inside a segment, so the registered offset
  // follows the class when members are added or moved.
  SharedHashTab::registerObjType(ocInodeAlloc, otInodeAlloc,
                                 (int)((char*)&probe.lk - (char*)&probe), 0);
  InodeAllocHashTabP = new SharedHashTab(&SegmentTableOps<InodeAllocSegment>::ops, ocInodeAlloc,
                                         1, IALLOC_TAB_BUCKETS, IALLOC_TAB_MAX_FREE, 0);
  SharedHashTab::registerCallbacks(otInodeAlloc, nullptr, InodeAllocSegment::token_revoke);
  // The index must be the one provideBuffer passes to newBuffer, since that is how a stolen buffer
  // finds its way back to its segment.
  BufferStealingFunctionsArray[STEAL_IALLOC_SEGMENT] = StealIAllocSegmentBufferCallback;
  return E_OK;
}

SharedHashTab* newInodeAllocHashTab()
{
  if (InodeAllocHashTabP == nullptr)
    InodeAllocHashTabInit();
  return InodeAllocHashTabP;
}

void InodeAllocHashTabTerm()
{
  if (InodeAllocHashTabP == nullptr)
    return;
  InodeAllocHashTabP->destroy();
  delete InodeAllocHashTabP;
  InodeAllocHashTabP = nullptr;
}

// A new segment is unbound: init must give it a map, region and segment number before any access,
// because recordNo and provideBuffer go through imP. allocUpdate gets this object's address for
// writeCallback, so the object must not move.
InodeAllocSegment::InodeAllocSegment()
    : CacheObj(mtxIAllocCacheObj), lk(this, otInodeAlloc), imP(nullptr), regNo(-1), segNo(-1),
      allocUpdate(writeCallback, this, cvUpdateLoggerInstanceCondVar), mapP(nullptr),
      bufP(nullptr), dataP(nullptr), modified(false), inodesInTransit(nullptr)
{
  setValid(false);
}

InodeAllocSegment::~InodeAllocSegment() { recycle(); }

Errno InodeAllocSegment::init(SGInodeMap* map, int r, int s)
{
  imP = map;
  sgP = map->sgP;
  regNo = r;
  segNo = s;
  modified = false;
  recda.setToNULL();
  cached = 1;
  return ialm.init(this);
}

// Returns the segment to its unbound state, also from the destructor, so it must work on one that
// was never bound. allocUpdate is cleaned up first because its write callback needs imP, recda and
// the buffer, which the later steps clear. The null imP is what token_revoke tests.
void InodeAllocSegment::recycle()
{
  allocUpdate.cleanup(sgP != nullptr && sgP->isPanicked());
  recda.setToNULL();
  imP = nullptr;
  regNo = segNo = -1;
  ialm.reset();
  dropBuffer();
  delete inodesInTransit;
  inodesInTransit = nullptr;
  setValid(false);
  cached = 0;
}

// Records are interleaved by region: with 32 regions, segment 2 of region 5 is record 2 * 32 + 5 =
// 69. A further segment number adds records at the end and leaves the existing numbers alone.
int InodeAllocSegment::recordNo() const { return segNo * imP->nRegions + regNo; }

int64_t InodeAllocSegment::objectVersion() const
{
  return (int64_t)getBE64(u8(dataP) + ia_off::objectVersion);
}

void InodeAllocSegment::setObjectVersion(int64_t v)
{
  putBE64(u8(dataP) + ia_off::objectVersion, (uint64_t)v);
}

void InodeAllocSegment::setHint(SegmentHint h) { imP->setHint(regNo, segNo, h); }

// Supplies a zeroed buffer and lays the bitmap directly over it, so changes through mapP change
// the record itself. Nothing is read here and the segment stays invalid. On failure neither buffer
// nor bitmap remains.
Errno InodeAllocSegment::provideBuffer()
{
  int sector = sgP->sgDesc.sectorSize > 0 ? sgP->sgDesc.sectorSize : IALLOC_DEFAULT_SECTOR_SIZE;
  // Rounds up to whole sectors: 4100 bytes with 512-byte sectors gives 4611 / 512 = 9 sectors, or
  // 4608 bytes.
  int size = (imP->bytesPerSegment + sector - 1) / sector * sector;
  bufP = newBuffer(size, btIAllocRegion, STEAL_IALLOC_SEGMENT, this, 0);
  if (bufP == nullptr)
    return E_NOMEM;
  dataP = bufP->getDataAddr();
  std::memset(dataP, 0, size);
  ASSERT_TEXT(mapP == nullptr, "mapP == __null");
  mapP = new (std::nothrow)
      FatBitmap(imP->activeInodesPerSegment, InvalidFatBit,
                reinterpret_cast<BigEndUInt32*>(dataP + ia_off::bitmap));
  if (mapP == nullptr) {
    dropBuffer();
    return E_NOMEM;
  }
  return E_OK;
}

// The bitmap goes first because it points into the buffer's data. The valid flag is left alone, so
// whoever drops valid contents must clear it too.
void InodeAllocSegment::dropBuffer()
{
  delete mapP;
  mapP = nullptr;
  delete bufP;
  bufP = nullptr;
  dataP = nullptr;
}

// Takes the lock, then makes sure of a buffer, then reads the record if asked and not yet valid.
// On success the caller holds exactly the requested mode and must release it with unlock; on
// failure nothing is held. Mode nl takes no lock at all. mustHaveFree is tested only when this
// call reads the record, so a caller must still expect a cached segment without free inodes.
Errno InodeAllocSegment::accessIAlloc(int mode, unsigned mustHaveFree, unsigned readData)
{
  int before = lk.eff_token_mode;
  int got = LkObj::nl;
  if (mode != LkObj::nl) {
    mutex.acquire();
    Errno e = lk.lock_pelor_m(this, mode, &got, 0, 0);
    mutex.release();
    if (e != E_OK)
      return e;
  }
  Errno e = bufP == nullptr ? provideBuffer() : E_OK;
  // Without the data the free count is unknown: the client record is filled
  // by the access that reads it (counting here would read it under the
  // client's own mutex, and a re-read after growth discards it anyway).
  bool counted = readData || isValid();
  if (e == E_OK && !isValid() && readData) {
    e = readIAlloc();
    if (e == E_OK && mustHaveFree && mapP->getFreq(InodeFreeBit) == 0) {
      dropBuffer();
      setValid(false);
      e = E_NOSPC;
    }
    // A fresh read must fill the client record even if the xw token was already held, so the
    // earlier mode is forgotten.
    before = LkObj::nl;
  }
  if (e == E_OK && counted && lk.eff_token_mode == LkObj::xw && before != LkObj::xw)
    e = ialm.initIAllocClient();
  if (e != E_OK) {
    unlock(got);
    return e;
  }
  // The lock may have been granted in another mode than the one asked for. The change waits until
  // the record is read and counted, so that work runs under the mode first granted.
  if (got != mode && mode != LkObj::nl) {
    int now = LkObj::nl;
    e = lk.change_lock_pelor(this, got, mode, &now, 0, 0);
    ASSERT(e == E_OK);
  }
  return E_OK;
}

void InodeAllocSegment::unlock(int mode)
{
  if (mode != LkObj::nl)
    lk.unlock_pelor(this, mode);
}

// Checks magic and version before anything else is believed. A record carrying NoChecksum passes
// at that point, without a look at its length.
Errno InodeAllocSegment::validate(const char* data, void* info)
{
  const unsigned char* h = u8(data);
  int limit = static_cast<IAllocValidateInfo*>(info)->bytesPerSegment;
  uint32_t version = getBE32(h + ia_off::version);
  if (getBE32(h + ia_off::magic) != IALLOC_SEG_MAGIC ||
      (version != IALLOC_SEG_VERSION && version != IALLOC_SEG_OLD_VERSION))
    return E_VALIDATE;
  uint32_t sum = getBE32(h + ia_off::checksum);
  if (sum == NoChecksum)
    return E_OK;
  // The record's own length bounds the sum: never past what was read.
  uint32_t length = getBE32(h + ia_off::length);
  if (length < (uint32_t)IALLOC_SEG_HEADER_SIZE || length > (uint32_t)limit)
    return E_VALIDATE;
  return sum == CalcChecksum(data, (int)length, ia_off::checksum) ? E_OK : E_VALIDATE;
}

// Fills buffer and recda from disk, then recounts the bitmap, since its frequencies describe the
// previous contents until countBits runs. The hint and the valid flag depend on that count and
// come last.
Errno InodeAllocSegment::readIAlloc()
{
  IAllocValidateInfo info{imP->bytesPerSegment};
  Errno e = imP->llFileP->readRecord(recordNo(), bufP, 0, imP->bytesPerSegment, validate, &info,
                                     &recda);
  if (e != E_OK) {
    setValid(false);
    return e;
  }
  if (getBE32(u8(dataP) + ia_off::version) == IALLOC_SEG_OLD_VERSION) {
    // Only the first ceil(nInodes / nRegions) entries of an old record mean
    // anything: the rest read as used.
    int64_t meaningful = ((int64_t)sgP->sgDesc.nInodes + imP->nRegions - 1) / imP->nRegions;
    // Sixteen two-bit entries share a 4-byte word, and the count is rounded up to whole words.
    // With 1000 inodes and 32 regions, 32 entries matter, so clearing starts 8 bytes after the
    // header.
    int from = IALLOC_SEG_HEADER_SIZE + 4 * (int)((meaningful + 15) / 16);
    if (from < imP->bytesPerSegment)
      std::memset(dataP + from, 0, imP->bytesPerSegment - from);
    // Only the buffer is upgraded: modified stays false below, so the new version reaches disk
    // with the next real change. On an older file system format the record keeps its old version
    // and is trimmed again at each read.
    if (sgP->sgDesc.curFmtVersion >= IMAP_V2_FORMAT_VERSION)
      putBE32(u8(dataP) + ia_off::version, IALLOC_SEG_VERSION);
  }
  mapP->countBits();
  setHint(mapP->getFreq(InodeFreeBit) > 0 ? HasInodes : NoInodes);
  modified = false;
  setValid(true);
  return E_OK;
}

Errno InodeAllocSegment::writeIAlloc()
{
  // The checksum covers the whole record, so it must be computed after the last change to the
  // buffer. A failed write leaves modified set, and a later flush tries again.
  putBE32(u8(dataP) + ia_off::checksum,
          CalcChecksum(dataP, imP->bytesPerSegment, ia_off::checksum));
  Errno e = imP->llFileP->writeRecord(recordNo(), bufP, imP->bytesPerSegment, &recda, nullptr,
                                      InodeAllocSegmentBlock, 0);
  if (e == E_OK)
    modified = false;
  return e;
}

Errno InodeAllocSegment::writeCallback(void* argP, Buffer*)
{
  return static_cast<InodeAllocSegment*>(argP)->writeIAlloc();
}

// Writes the record if it is valid and changed, and with a log also marks the block's updates as
// done, even when no write was needed. *lsnP receives doneLsn whatever the result; callers hand it
// to forceLog before they give up the buffer or token.
Errno InodeAllocSegment::flushIAlloc(long long* lsnP)
{
  Errno e = E_OK;
  if (isValid() && dataP != nullptr) {
    if (modified) {
      if (imP->lfP != nullptr) {
        e = allocUpdate.beginWrite(imP->lfP, InodeAllocSegmentBlock, 0, 0, 0, &recda, nullptr,
                                   0);
        // A block not written stays on the log's list of changed blocks, so
        // its buffer must stay too: the write's error is the flush's.
        if (e == E_OK)
          e = allocUpdate.endWriteOf(writeIAlloc(), 1);
      } else {
        e = writeIAlloc();
      }
    }
    if (e == E_OK && imP->lfP != nullptr)
      e = allocUpdate.doneUpdate(0);
  }
  if (lsnP != nullptr)
    *lsnP = allocUpdate.doneLsn;
  return e;
}

// Without a log, or with lsn 0, there is nothing to force. forceHaveLock expects the log's mutex
// to be held already.
Errno InodeAllocSegment::forceLog(long long lsn)
{
  if (imP->lfP == nullptr || lsn == 0)
    return E_OK;
  imP->lfP->acquire();
  Errno e = imP->lfP->forceHaveLock(lsn);
  imP->lfP->release();
  return e;
}

// The order matters: record written, log forced, and only then the buffer dropped and the token
// given up. An error in the first two steps returns with the contents still cached and valid.
Errno InodeAllocSegment::flushAndDiscard()
{
  long long lsn = 0;
  Errno e = flushIAlloc(&lsn);
  if (e != E_OK || (e = forceLog(lsn)) != E_OK)
    return e;
  dropBuffer();
  setValid(false);
  if (multiNode) {
    mutex.acquire();
    int got = LkObj::nl;
    lk.ctAcquire(this, LkObj::nl, &got, CTM_A_EXACT, nullptr, 0);
    lk.eff_token_mode = LkObj::nl;
    ASSERT_TEXT(!hasTokens(), "!hasTokens()");
    mutex.release();
  }
  return E_OK;
}

// Runs for the page pool, so it asks for lx without blocking: a segment in use makes the steal
// fail instead of making the pool wait.
Errno InodeAllocSegment::recycleIAllocBuffer(Buffer* b, int force, unsigned short* keyP)
{
  mutex.acquire();
  int got = LkObj::nl;
  Errno e = lk.lock_pelor_m(this, LkObj::lx, &got, LO_NONBLOCK, 0);
  mutex.release();
  if (e != E_OK)
    return e;
  // The segment may have changed its buffer between the pool's choice and the lock, so the pointer
  // is compared again under lx.
  if (bufP != b) {
    unlock(LkObj::lx);
    return E_NOENT;
  }
  uint32_t key = ReaccessKey(sgP->mountId, imP->llFileP->inode().generation(), IALLOC_MAP_INODE,
                             (unsigned long long)recordNo());
  if (keptAsReaccessed(b, key, force, keyP)) {
    unlock(LkObj::lx);
    return E_BUSY;
  }
  e = flushIAlloc(nullptr);
  // After a panic the record can no longer be written, yet the buffer may still be given up.
  if (e == E_PANIC)
    e = E_OK;
  if (e == E_OK) {
    // dropBuffer cannot be used here: it would delete the buffer that now belongs to the pool.
    // Only the bitmap over it is freed.
    bufP = nullptr;   // the pool takes it
    delete mapP;
    mapP = nullptr;
    dataP = nullptr;
    setValid(false);
  }
  unlock(LkObj::lx);
  return e;
}

// The pool passes its steal mode, then its pass: the steal history keeps a
// buffer on the first pass only, so a later pass can take it.
Errno StealIAllocSegmentBufferCallback(Buffer* bufP, void* segP, int, int pass,
                                      unsigned short* keyP)
{
  return static_cast<InodeAllocSegment*>(segP)->recycleIAllocBuffer(bufP, pass, keyP);
}

// Called with the object's mutex held and returns with it held, but releases it around the flush,
// which may do I/O and takes the log's mutex. On an error the client keeps its owned mark.
Errno InodeAllocSegment::token_revoke(CacheObj* cP, LkObj* loP, int, uint32_t, int, void*,
                                      unsigned, int* keepModeP, int*)
{
  auto* seg = static_cast<InodeAllocSegment*>(cP);
  int keep = *keepModeP;
  // A recycled segment caches nothing and belongs to no map.
  if (seg->imP == nullptr)
    return E_OK;
  cP->mutex.release();
  Errno e = E_OK;
  if (seg->isValid() && lmStrictlyStrongerOrEqual[keep][loP->eff_token_mode]) {
    // Nothing to write.
  } else if (!seg->isValid()) {
    // With no valid data here and the token leaving, others may change the segment, so a certain
    // hint is weakened to a probable one.
    SegmentHint h = seg->imP->hint(seg->regNo, seg->segNo);
    if (h == HasInodes)
      seg->setHint(ProbablyHasInodes);
    else if (h == NoInodes)
      seg->setHint(ProbablyNoInodes);
  } else {
    e = seg->revokeLocked(keep);
  }
  if (e == E_OK && !TokenPermits[keep][LkObj::xw])
    seg->ialm.owned = 0;
  cP->mutex.acquire();
  return e;
}

// The record is written for any weaker mode, but only a full loss of the token, keep equal to nl,
// forces the log and drops the buffer. With a mode such as ro kept, the contents stay valid for
// reading.
Errno InodeAllocSegment::revokeLocked(int keep)
{
  long long lsn = 0;
  Errno e = flushIAlloc(&lsn);
  if (e != E_OK)
    return e;
  if (keep == LkObj::nl) {
    if (imP->lfP != nullptr) {
      if (revokeBeforeForceTP.fires())
        revokeBeforeForceTP.abort(__FILE__, __LINE__);
      if ((e = forceLog(lsn)) != E_OK)
        return e;
      if (revokeAfterForceTP.fires())
        revokeAfterForceTP.abort(__FILE__, __LINE__);
    }
    // The hint needs the bitmap's count, so it is set before dropBuffer frees the bitmap.
    setHint(mapP->getFreq(InodeFreeBit) > 0 ? ProbablyHasInodes : ProbablyNoInodes);
    dropBuffer();
    setValid(false);
  }
  // A bitmap with bits still set is kept, because creations begun here outlive the token.
  if (inodesInTransit != nullptr && inodesInTransit->countOnes() == 0) {
    delete inodesInTransit;
    inodesInTransit = nullptr;
  }
  return E_OK;
}

void InodeAllocSegment::display(int level) { display(level, DumpOut::debugOutput()); }

void InodeAllocSegment::display(int, const DumpOut& o)
{
  o.printf("\n  InodeAllocSegment: ");
  CacheObj::dump("  ", ocInodeAlloc, 1);
  if (dataP != nullptr)
    o.printf("    region %d, segment %d: object version %lld, format version %d, modified %d\n",
             regNo, segNo, (long long)objectVersion(), (int)getBE32(u8(dataP) + ia_off::version),
             (int)modified);
  else
    o.printf("    region %d, segment %d: dataP == 0, modified %d\n", regNo, segNo, (int)modified);
  allocUpdate.dump("    ");
  if (inodesInTransit != nullptr && inodesInTransit->countOnes() > 0) {
    o.printf("    Inodes being created:\n");
    inodesInTransit->display(o, 1);
  }
  // A buffer can exist before its record has been read, so the map is shown only when valid.
  if (isValid() && mapP != nullptr)
    mapP->display(o, 1);
}
