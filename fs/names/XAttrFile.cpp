// Extended attributes in the daemon: the attribute file locked for a
// request, a file's block taken and made (block i for inode i), one entry
// read or changed under a logged update, the emptied block freed, the
// inode's summary bit, and the requests of the kernel, the file's
// destruction and the data-management layer.
#include "fs/names/XAttrFile.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "fs/cache/BufferDesc.h"
#include "fs/cache/FileTestCalls.h"
#include "fs/cache/FileOpenClose.h"
#include "fs/cache/FsOpen.h"
#include "fs/cache/KernelRequests.h"
#include "fs/cache/OpenFile.h"
#include "fs/format/FormatFS.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/names/Create.h"
#include "fs/names/FSOperation.h"
#include "log/LogFile.h"
#include "log/UpdateLogger.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

// Serves reads and changes of extended attributes from one shared file whose block numbers equal
// inode numbers. A request first locks that file through accessXAttrFile, then holds one block
// through getXAttrBlock, and reads entries from it or changes them with xattrSetOne, which logs
// the change. An emptied block is flushed and freed by clearXAttrBlock. The inode's summary bit
// lets readers skip the attribute file. The request object carries the flush flag, the locks and
// the last LSN from step to step; its destructor gives back the flag and the locks but does not
// force the log.
constexpr uint32_t HOOK_XATTR_SET = 0x0D141101;
constexpr uint32_t HOOK_XATTR_CLEAR = 0x0D141102;
constexpr Errno E_SNAPSHOT_FILE = 314;
constexpr Errno E_NO_SUCH_BLOCK = 16;   // deallocDataBlock: nothing to free
// acquireBuffer flags: the file's own path, the block's byte range ro
// (get) or xw (changes), space allocated when missing, and the file's
// flush flag with the first change.
constexpr int XATTR_GET_FLAGS = FSOP_VIA_OPENFILE | FSOP_RANGE_RO | FSOP_ALLOC_OK;
constexpr int XATTR_CHANGE_FLAGS = FSOP_VIA_OPENFILE | FSOP_RANGE_XW | FSOP_ALLOC_OK;
constexpr unsigned BEGIN_NO_WAIT = 1;
constexpr unsigned FORCE_BEFORE_FLUSH = 1;
constexpr int64_t WHOLE_FILE_END = 0x7FFFFFFFFFFFFFFFll;

// Gives 1, meaning big-endian value lengths, when bit 0 of the format flags is clear. Readers and
// writers of a block must agree on it: a length of 5 stored as 00 05 would read as 1280 in the
// other order.
unsigned fsSwap(StripeGroup* sg) { return (sg->sgDesc.origFmtSysFlags & 1) == 0 ? 1 : 0; }

// Caps the part of a file block that entries may use, so a block of 262144 bytes still counts as
// 16384. The stack copy in xattrSetOne has that size and depends on the cap.
int blockLimit(const OpenFile* xf)
{
  return std::min<int>(xf->metadata.dataBytesPerFileBlock, XATTR_MAX_BLOCK);
}

uint8_t& summaryByte(FileMetadata* mdP) { return xattrInodeBits(mdP); }

bool hasAttrBlock(FileMetadata* mdP) { return (summaryByte(mdP) & XATTR_SUMMARY_BIT) != 0; }

// One request on the attribute file: its lock, the flush flag taken with
// the first change, and the last record's LSN.
struct XAttrRequest {
  StripeGroup* sg;
  FSOperation op;
  unsigned gotFlushFlag = 0;
  // Zero means that the request has written no log record, and forceLog then has nothing to do.
  long long lastLsn = 0;

  explicit XAttrRequest(StripeGroup* s) : sg(s) {}
  ~XAttrRequest()
  {
    // The flag goes back while the attribute file is still locked by the request. fsOfP is tested
    // because the destructor also runs for requests that never got the file.
    if (gotFlushFlag && op.fsOfP != nullptr)
      op.fsOfP->ReleaseFlushFlag(0);
    op.relAllLocks();
  }
  void forceLog()
  {
    if (lastLsn == 0)
      return;
    LogFile* lf = sg->lfP;
    lf->acquire();
    (void)lf->forceHaveLock(lastLsn);
    lf->release();
  }
};

// Entries are packed from the header on and a deletion moves the later ones down, so a zero key
// length in the first place means that no entry is left.
bool blockIsEmpty(const BufferDesc* bdP) { return bdP->data()[XATTR_HDR_SIZE] == 0; }

}  // namespace

// ---------------------------------------------------------------- the attribute file

Errno accessXAttrFile(StripeGroup* sg, int snapId, FSOperation* op, int64_t block, AttrOp attrOp)
{
  // A snapshot has an attribute file inode of its own; a negative number means there is none.
  int ino = snapId == 0 ? sg->sgDesc.xAttrFileInode : sg->getSnapXAttrFileInode(snapId);
  if (ino < 0)
    return E_NO_XATTR_FILE;
  // A change may give a block inside the file its first disk address, or
  // free one, also where the indirect block that would hold it does not
  // exist yet: the file is taken in xw, which makes this node its metanode,
  // the one that makes and changes the block map.
  int mode = attrOp == xattrGet ? LkObj::ro : LkObj::xw;
  // Limits the snapshot copy below to one attempt per call, so the loop ends even if the inode
  // still shows an older copied snapshot afterwards.
  bool copied = false;
  for (;;) {
    OpenFile* xf = nullptr;
    Errno e = op->createLockedFile(sg, FileUID{ino, GenNum(GenNum::any), snapId}, olmNone, mode,
                                   &xf, nullptr, LF_NOLX);
    if (e == E_OK)
      e = xf->metadata.getInode(GenNum(GenNum::any), mode == LkObj::ro ? 0 : GI_COPY_TO_SNAPSHOT,
                                nullptr);
    if (e != E_OK) {
      // Failures found in this loop drop the locks before returning; success returns with the file
      // locked and op->fsOfP ready for getXAttrBlock.
      op->relAllLocks();
      return e;
    }
    // This node's copy of the inode may be older than a block another
    // node added: read it again in a mode that refreshes it.
    if (block > __atomic_load_n(&xf->metadata.lastDataBlock, __ATOMIC_ACQUIRE)) {
      // For a read of block 900 while lastDataBlock says 800, the first pass in ro is repeated in
      // rf. If the refreshed value is 950 the read goes on; if it is still 800, the second pass
      // ends in E_HOLE below.
      if (mode == LkObj::ro) {
        op->relAllLocks();
        mode = LkObj::rf;
        continue;
      }
      // A set may go past the end, since it will create the block. For the other operations E_HOLE
      // tells the caller that there is nothing to read or remove.
      if (attrOp != xattrSet) {
        op->relAllLocks();
        return E_HOLE;
      }
    }
    if (mode == LkObj::ro)
      return E_OK;
    uint32_t latest = uint32_t(sg->getMaxSnapId());
    // Before the live file changes, data that a newer snapshot still shares with it has to be
    // copied. The locks are dropped first because the copy finds the file by its FileUID and is
    // not given this request's op; the next pass takes them again and repeats the checks.
    if (!copied && snapId == 0 && latest > 0 && xf->metadata.inode.h.dataCopiedSnapId < latest) {
      op->relAllLocks();
      copied = true;
      e = KVLCopyDataOnWrite(sg, FileUID{ino, GenNum(GenNum::any), 0}, 0, 0, WHOLE_FILE_END);
      if (e != E_OK)
        return e;
      continue;
    }
    return E_OK;
  }
}

// Needs a successful accessXAttrFile on the same op. On success op->bgP holds the block with valid
// data and a checked or new header; on failure the buffer is no longer held. A block that does not
// exist is made for xattrSet and is E_HOLE for the other operations.
Errno getXAttrBlock(StripeGroup*, FSOperation* op, unsigned* gotFlushFlagP, int64_t block,
                    AttrOp attrOp)
{
  bool get = attrOp == xattrGet;
  // The flush flag is asked for once per request, since the destructor releases it once.
  int flags = get ? XATTR_GET_FLAGS : XATTR_CHANGE_FLAGS | (*gotFlushFlagP ? 0 : FSOP_FLUSH_FLAG);
  Errno e = op->acquireBuffer(block, get ? LkObj::ww : LkObj::xw, op->fsOfP, flags);
  if (e != E_OK)
    return e;
  // Recorded before any later step can fail, so the destructor gives the flag back on the error
  // paths too.
  if (!get)
    *gotFlushFlagP = 1;
  BufferDesc* bdP = op->bgP;
  int d = op->fsOfP->metadata.dataBytesPerFileBlock;
  // A block exists if it has a disk address or if its data is already valid in memory. Data that
  // is valid is not read again.
  if (bdP->assigned.nValidDiskAddrs > 0 || bdP->dataValid) {
    e = bdP->dataValid ? E_OK : bdP->makeBufferValid(op, 0, d, 0);
    if (e == E_OK)
      e = xattrCheckHeader(bdP->data());
  } else if (attrOp == xattrSet) {
    // The position is in bytes: block 5 with 262144 data bytes per block starts at 1310720. The
    // full-buffer flag fits here because there are no old contents to keep.
    FilePosition pos{block * d, block, 0};
    e = bdP->modifyBuffer(op, nullptr, d, &pos, MB_FULL_BUFFER);
    if (e == E_OK)
      xattrInitBlock(bdP->data());
  } else {
    e = E_HOLE;
  }
  // Records name the block's address: it must be the committed one.
  if (e == E_OK && !get && bdP->addrDirty) {
    ASSERT(op->fsOfP->holdsFlushFlag());
    bdP->markDirty();
    e = bdP->flushBuffer(FB_HAVE_FLUSH_FLAG);
  }
  if (e != E_OK)
    op->releaseBuffer(block, 0, LkObj::nl, 0);
  return e;
}

// ---------------------------------------------------------------- entries

Errno xattrGetOne(StripeGroup* sg, BufferDesc* bdP, int appId, const char* key, int keyLen,
                  char* buffer, int* lengthP)
{
  // The walk stops at the shorter of the valid bytes and the block limit, so bytes that were not
  // read are not taken for entries.
  int found = -1;
  int valid = std::min(bdP->validBufferLength, blockLimit(bdP->ofP));
  Errno e = XAttrFind(bdP->data(), valid, appId, key, keyLen, fsSwap(sg), &found, nullptr, nullptr,
                      nullptr);
  if (e != E_OK)
    return e;
  if (found < 0) {
    *lengthP = -1;
    // An absent attribute is a success with length -1, which keeps it apart from a present one
    // with an empty value, whose length is 0.
    return E_OK;
  }
  const char* vl = bdP->data() + found + xattrValueLenOffset(keyLen);
  int v = xattrGetValueLen(vl, fsSwap(sg));
  // A 10-byte value read into a 4-byte buffer copies 4 bytes and still reports 10, so the caller
  // can see the truncation. A null buffer or a length of 0 asks for the length alone.
  if (buffer != nullptr && *lengthP > 0)
    std::memcpy(buffer, vl + 2, size_t(std::min(*lengthP, v)));
  *lengthP = v;
  return E_OK;
}

namespace {

// Opens a logged update on the block, waiting and trying again for as long as the block is
// reported as moved. On success the caller must close the update with endUpdate or cancelUpdate.
Errno beginBlockUpdate(StripeGroup* sg, BufferDesc* bdP)
{
  OpenFile* xf = bdP->ofP;
  // The size comes from the address itself: 32 subblocks of 16 sectors give 512 sectors.
  int sectors = bdP->assigned.getNSubblocks() * sg->sgDesc.sectorsPerSubblock;
  for (;;) {
    Errno e = bdP->dataUpdate.beginUpdate(sg->lfP, BufferBlock, &xf->metadata.inodeDAm,
                                          &bdP->assigned, sectors, BEGIN_NO_WAIT);
    if (e != E_BLOCK_MOVED)
      return e;
    llRecAddrWaitForMigrate(&xf->metadata.inodeDAm);
  }
}

}  // namespace

Errno xattrSetOne(StripeGroup* sg, BufferDesc* bdP, int appId, const char* key, int keyLen,
                  const char* value, int valueLen, long long* lsnP, unsigned* emptyP, int* countP)
{
  // Deleting everything carries neither key nor application id, so the range checks are skipped
  // and callers pass id 0.
  bool all = keyLen < 0 && valueLen < 0;
  if (!all && (appId < 1 || appId > 255))
    return E_INVAL;
  // A key of length 0 would end the entry list, and a negative one with a
  // value names nothing.
  if (!all && (keyLen < 1 || keyLen > XATTR_MAX_KEY || valueLen > XATTR_MAX_VALUE))
    return E_INVAL;
  LogFile* lf = sg->lfP;
  ASSERT_TEXT(lf != nullptr, "lfP != NULL");
  OpenFile* xf = bdP->ofP;
  char* b = bdP->data();
  int limit = blockLimit(xf);
  // The change is planned on a copy, so that nothing moves before the log
  // has room for its record.
  char before[XATTR_MAX_BLOCK];
  // The copy fits because blockLimit never exceeds XATTR_MAX_BLOCK.
  std::memcpy(before, b, size_t(limit));
  XAttrChange c;
  *emptyP = 0;
  Errno e = xattrApplyChange(before, limit, appId, key, keyLen, value, valueLen, fsSwap(sg), &c, emptyP,
                        countP);
  // Deleting an absent attribute leaves rangeLen at 0 and needs no record. *lsnP is not written
  // then, so the LSN of an earlier change in the same request survives.
  if (e != E_OK || c.rangeLen == 0)
    return e;
  // Log space is reserved before the update begins, so a lack of it is reported while the buffer
  // is still unchanged. The size is newLen, not rangeLen, because the zeros behind the new bytes
  // are not put in the record.
  if ((e = lf->reserve(lrtExtendedAttrUpdate, c.newLen, 1)) != E_OK)
    return e;
  if ((e = beginBlockUpdate(sg, bdP)) != E_OK) {
    // No append will follow to use the reservation, so it is returned here.
    lf->releaseReservation(lrtExtendedAttrUpdate, c.newLen, 1);
    return e;
  }
  // Copying the changed range is enough, as the plan left the bytes outside it equal to the
  // buffer's. It belongs between beginUpdate and endUpdate.
  std::memcpy(b + c.off, before + c.off, size_t(c.rangeLen));
  bdP->markDirty();
  long long lsn = 0;
  int sectors = bdP->assigned.getNSubblocks() * sg->sgDesc.sectorsPerSubblock;
  const RepDiskAddr& blockDA = bdP->assigned;
  // Both lengths are logged: newLen bytes of data follow, and the remaining rangeLen - newLen
  // bytes of the range are zeros.
  e = lf->append(lrtExtendedAttrUpdate, SingleLogRec, 0, c.newLen, &lsn, "r24r44v2", &blockDA,
                 sectors, xf->metadata.inodeNum(), &xf->metadata.inodeDAm.recDA, c.off, c.rangeLen,
                 c.newLen, b + c.off, 0);
  if (e != E_OK) {
    ASSERT_TEXT(e == E_PANIC, "err == E_PANIC");
    bdP->dataUpdate.cancelUpdate();
    return e;
  }
  // Hands the record's LSN to the update, so that the block is not written ahead of its log
  // record.
  bdP->dataUpdate.endUpdate(lsn, lsn, FORCE_BEFORE_FLUSH);
  *lsnP = lsn;
  return E_OK;
}

// ---------------------------------------------------------------- clearing

namespace {

// The request's block written empty and freed, the summary bit cleared.
Errno clearXAttrBlock(StripeGroup* sg, OpenFile* ofP, XAttrRequest* r, unsigned haveBlock)
{
  // With haveBlock the entries are already deleted and logged; without it the block is fetched and
  // emptied here first. The summary bit is cleared last, so a failure on the way leaves it set and
  // readers still look for the block.
  FSOperation* op = &r->op;
  int64_t block = ofP->metadata.inodeNum();
  Errno e;
  if (haveBlock) {
    int flags = XATTR_CHANGE_FLAGS | (r->gotFlushFlag ? 0 : FSOP_FLUSH_FLAG);
    if ((e = op->acquireBuffer(block, LkObj::xw, op->fsOfP, flags)) != E_OK)
      return e;
    r->gotFlushFlag = 1;
    if (op->bgP->assigned.nValidDiskAddrs == 0)
      return E_OK;
  } else {
    e = getXAttrBlock(sg, op, &r->gotFlushFlag, block, xattrClear);
    if (e == E_HOLE) {
      // The bit was set but no block exists, so the bit is all there is to remove.
      setXAttrSummaryBit(&ofP->metadata, 0, nullptr);
      return E_OK;
    }
    unsigned empty = 0;
    int count = 0;
    // Key and value lengths of -1 together mean every entry.
    if (e == E_OK)
      e = xattrSetOne(sg, op->bgP, 0, nullptr, -1, nullptr, -1, &r->lastLsn, &empty, &count);
    if (e != E_OK)
      return e;
  }
  BufferDesc* bdP = op->bgP;
  ASSERT(op->fsOfP->holdsFlushFlag());
  e = bdP->flushBuffer(FB_HAVE_FLUSH_FLAG);
  // A block that is already gone is the wanted result, so this error counts as success.
  if (e == E_OK && (e = bdP->deallocDataBlock()) == E_NO_SUCH_BLOCK)
    e = E_OK;
  if (e == E_OK)
    setXAttrSummaryBit(&ofP->metadata, 0, nullptr);
  TRACE_X(TRACE_FS, 3, HOOK_XATTR_CLEAR, "clearXAttrBlock: inode %lld err %d\n", (long long)block,
          e);
  return e;
}

// One attribute of a set request: changed in the file's block, the
// summary bit set first for an addition.
Errno setOneAttr(XAttrRequest* r, OpenFile* ofP, int appId, const vrxattr& a, int* pendingP,
                 int* countP)
{
  // Checked before any bit or block is touched. A negative value length passes, as it asks for a
  // deletion.
  if (a.keyLen > XATTR_MAX_KEY || a.valueLen > XATTR_MAX_VALUE || a.keyLen < 1)
    return E_INVAL;
  FileMetadata* mdP = &ofP->metadata;
  bool set = a.valueLen >= 0;
  // The bit goes on before the block is made. A bit without a block is harmless, since readBlock
  // turns E_HOLE into no attributes, while a block without its bit would be skipped by readers.
  // The pending flags travel with the first addition and are then zeroed, so they are applied
  // once.
  if (set && (!hasAttrBlock(mdP) || *pendingP != 0)) {
    setXAttrBits(mdP, 1, *pendingP, &r->lastLsn);
    *pendingP = 0;
  }
  Errno e = getXAttrBlock(r->sg, &r->op, &r->gotFlushFlag, mdP->inodeNum(),
                          set ? xattrSet : xattrDel);
  // Deleting from a file with no block succeeds and leaves *countP as the caller set it.
  if (e == E_HOLE && !set)
    return E_OK;
  if (e != E_OK)
    return e;
  unsigned empty = 0;
  return xattrSetOne(r->sg, r->op.bgP, appId, a.key, a.keyLen, a.value, a.valueLen, &r->lastLsn,
                     &empty, countP);
}

// The block of the request's file when it holds no entry any more.
Errno removeIfEmpty(XAttrRequest* r, OpenFile* ofP)
{
  BufferDesc* bdP = r->op.bgP;
  // After a failed getXAttrBlock no buffer may be held, and data must be valid before its first
  // entry is looked at.
  if (bdP == nullptr || !bdP->dataValid || !blockIsEmpty(bdP))
    return E_OK;
  return clearXAttrBlock(r->sg, ofP, r, 1);
}

}  // namespace

Errno KVLSetXAttr(StripeGroup* sg, OpenFile* ofP, int bits, int n, uint8_t* appIds, void* attrs,
                  int dmFlags, unsigned forceLog)
{
  FileMetadata* mdP = &ofP->metadata;
  if (mdP->snapId() != 0)
    return E_SNAPSHOT_FILE;
  Errno e = E_OK;
  // Bits 0 and 1 select the two opaque attributes, bits 2-3 and 4-5 hold their codes: 0x1B stores
  // the first with code 2 and the second with code 1. Both calls finish before this request takes
  // its own locks.
  if (dmFlags & 1)
    e = dmSetOpaqueAttrs(ofP, 1, (dmFlags >> 2) & 3);
  if (e == E_OK && (dmFlags & 2))
    e = dmSetOpaqueAttrs(ofP, 2, (dmFlags >> 4) & 3);
  if (e != E_OK)
    return e;
  XAttrRequest r(sg);
  int64_t block = mdP->inodeNum();
  if ((e = accessXAttrFile(sg, 0, &r.op, block, xattrSet)) != E_OK)
    return e;
  if (bits & XS_CLEAR_ALL) {
    // Asking as a deletion keeps a missing block from being created just to be emptied. An
    // existing block stays in place for the additions that follow.
    e = getXAttrBlock(sg, &r.op, &r.gotFlushFlag, block, xattrDel);
    unsigned empty = 0;
    int count = 0;
    if (e == E_OK)
      e = xattrSetOne(sg, r.op.bgP, 0, nullptr, -1, nullptr, -1, &r.lastLsn, &empty, &count);
    else if (e == E_HOLE)
      e = E_OK;
  }
  // The low byte carries the setXAttrBits flags, and XS_CLEAR_ALL lies above it: 0x110 clears
  // everything first and leaves XB_CTIME pending.
  int pending = bits & 0xFF;
  bool noneOf2 = false, changed2 = false;
  const auto* recs = static_cast<const vrxattr*>(attrs);
  for (int i = 0; i < n && e == E_OK; i++) {
    int count = 0;
    e = setOneAttr(&r, ofP, appIds[i], recs[i], &pending, &count);
    // The count is overwritten by each change of id 2, so the last one decides whether any such
    // attribute remains.
    if (e == E_OK && appIds[i] == 2) {
      changed2 = true;
      noneOf2 = count == 0;
    }
  }
  // Flags are still pending here when no addition took them along, as in a request made up of
  // deletions.
  if (pending != 0)
    setXAttrBits(mdP, 0, pending, &r.lastLsn);
  if (changed2 && noneOf2 && (summaryByte(mdP) & XATTR_DM_ATTRS_BIT)) {
    summaryByte(mdP) &= uint8_t(~XATTR_DM_ATTRS_BIT);
    mdP->setInodeDirtyAndVerify(0);
  }
  if (forceLog) {
    // The emptied block is freed before the force, and an earlier error takes precedence over one
    // from the removal.
    Errno c = removeIfEmpty(&r, ofP);
    if (e == E_OK)
      e = c;
    r.forceLog();
  }
  TRACE_X(TRACE_FS, 3, HOOK_XATTR_SET, "KVLSetXAttr: inode %lld bits 0x%X n %d err %d\n",
          (long long)block, bits, n, e);
  return e;
}

Errno KVLClearXAttrs(OpenFile* ofP)
{
  FileMetadata* mdP = &ofP->metadata;
  // Without the summary bit there is no block to free, and the attribute file is not even locked.
  if (mdP->snapId() != 0 || !hasAttrBlock(mdP))
    return E_OK;
  XAttrRequest r(ofP->sgP);
  Errno e = accessXAttrFile(r.sg, 0, &r.op, mdP->inodeNum(), xattrDel);
  if (e == E_HOLE) {
    setXAttrSummaryBit(mdP, 0, nullptr);
    return E_OK;
  }
  if (e == E_OK)
    e = clearXAttrBlock(r.sg, ofP, &r, 0);
  return e;
}

// ---------------------------------------------------------------- the file layer's own calls

namespace {

// The attribute block of inode (of snapshot snapId) held for reading in
// the request; *noneP when the file has none.
Errno readBlock(XAttrRequest* r, int inode, int snapId, bool hasAttrs, bool* noneP)
{
  *noneP = !hasAttrs;
  if (*noneP)
    return E_OK;
  Errno e = accessXAttrFile(r->sg, snapId, &r->op, inode, xattrGet);
  if (e == E_OK)
    e = getXAttrBlock(r->sg, &r->op, &r->gotFlushFlag, inode, xattrGet);
  // Either call may report the hole: the block lies past the end of the file, or inside it without
  // ever having been written.
  if (e == E_HOLE) {
    *noneP = true;
    e = E_OK;
  }
  return e;
}

// n groups {key, key length, buffer, length pointer} of ap.
Errno getAttrsV(StripeGroup* sg, int inode, int snapId, bool hasAttrs, int appId, int n,
                va_list ap)
{
  XAttrRequest r(sg);
  bool none = false;
  // One lock and one buffer serve all n keys, so the values come from the same state of the block.
  Errno e = readBlock(&r, inode, snapId, hasAttrs, &none);
  for (int i = 0; i < n && e == E_OK; i++) {
    const char* key = va_arg(ap, const char*);
    int keyLen = va_arg(ap, int);
    char* buffer = va_arg(ap, char*);
    int* lengthP = va_arg(ap, int*);
    // Groups handled before this one have already had their buffers and lengths filled.
    if (keyLen > XATTR_MAX_KEY)
      return E_INVAL;
    if (none)
      *lengthP = -1;
    else
      e = xattrGetOne(sg, r.op.bgP, appId, key, keyLen, buffer, lengthP);
  }
  return e;
}

}  // namespace

Errno FileMetadata::getAttrs(int appId, int n, ...)
{
  va_list ap;
  va_start(ap, n);
  Errno e = getAttrsV(sgP(), inodeNum(), snapId(), hasAttrBlock(this), appId, n, ap);
  va_end(ap);
  return e;
}

bool FileMetadata::checkDioAttr()
{
  if (!hasAttrBlock(this))
    return false;
  char value[XATTR_DIO_VALUE_ROOM];
  int len = (int)sizeof value;
  // A first byte of 3 gives true and 2 gives false. An absent or empty value and a failed read
  // also give false.
  return getAttrs(XATTR_APP_USER, 1, XATTR_DIO_NAME, XATTR_DIO_NAME_LEN, value, &len) == E_OK &&
         len >= 1 && (value[0] & 1) != 0;
}

Errno getXAttrs(StripeGroup* sg, int inode, int snapId, unsigned hasAttrs, int appId, int n, ...)
{
  va_list ap;
  va_start(ap, n);
  Errno e = getAttrsV(sg, inode, snapId, hasAttrs != 0, appId, n, ap);
  va_end(ap);
  return e;
}

Errno FileMetadata::getAllAttrs(int appId, int* nP, int* copiedP, char* keys,
                                unsigned* keysLengthP, int* keyLengths, char* values,
                                unsigned* valuesLengthP, int* valueLengths)
{
  XAttrRequest r(sgP());
  bool none = false;
  // *nP is the caller's room on entry and the number of matching entries on return, so it is saved
  // before being zeroed.
  int room = *nP;
  *nP = *copiedP = 0;
  Errno e = readBlock(&r, inodeNum(), snapId(), hasAttrBlock(this), &none);
  if (e != E_OK || none)
    return e;
  BufferDesc* bdP = r.op.bgP;
  const char* b = bdP->data();
  int len = std::min(bdP->validBufferLength, blockLimit(bdP->ofP)), found = -1, end = 0;
  unsigned swap = fsSwap(r.sg);
  // No entry has a key of length 0, so this search matches nothing; it is made to check the list
  // and find its end. The loop below has no bounds checks of its own and relies on it.
  if ((e = XAttrFind(b, len, appId, "", 0, swap, &found, &end, nullptr, nullptr)) != E_OK)
    return e;
  unsigned keyBytes = 0, valueBytes = 0;
  bool overflowed = false;
  for (int off = XATTR_HDR_SIZE; off < end;) {
    int k = uint8_t(b[off]), app = uint8_t(b[off + 1]);
    const char* vl = b + off + xattrValueLenOffset(k);
    int v = xattrGetValueLen(vl, swap);
    // Advanced before the id is compared, so that skipping an entry still moves on.
    off += xattrEntrySize(k, v);
    if (app != appId)
      continue;
    ++*nP;
    // Once one entry does not fit, later ones are counted but not copied, even if they are
    // smaller. With room for 2 and 3 matches, *nP becomes 3 and *copiedP 2.
    overflowed = overflowed || *nP > room || keyBytes + unsigned(k) > *keysLengthP ||
                 valueBytes + unsigned(v) > *valuesLengthP;
    if (!overflowed) {
      // The key starts its padded size before the length field: a 5-byte key takes 6 bytes, of
      // which 5 are copied.
      std::memcpy(keys + keyBytes, vl - xattrEven(k), size_t(k));
      std::memcpy(values + valueBytes, vl + 2, size_t(v));
      keyLengths[*copiedP] = k;
      valueLengths[*copiedP] = v;
      ++*copiedP;
    }
    // The totals grow for uncopied entries too, so they tell the caller what size a second call
    // needs.
    keyBytes += unsigned(k);
    valueBytes += unsigned(v);
  }
  *keysLengthP = keyBytes;
  *valuesLengthP = valueBytes;
  return E_OK;
}

Errno FileMetadata::setAttrs(int appId, int bits, int n, ...)
{
  XAttrRequest r(sgP());
  Errno e = accessXAttrFile(r.sg, 0, &r.op, inodeNum(), xattrSet);
  // The count stays -1 if no change reached a block, which keeps the test for count == 0 below
  // from firing.
  int pending = bits, count = -1;
  va_list ap;
  va_start(ap, n);
  for (int i = 0; i < n && e == E_OK; i++) {
    vrxattr a;
    a.key = va_arg(ap, char*);
    a.keyLen = va_arg(ap, int);
    a.value = va_arg(ap, char*);
    a.valueLen = va_arg(ap, int);
    e = setOneAttr(&r, ofP, appId, a, &pending, &count);
  }
  va_end(ap);
  if (pending != 0 && e == E_OK)
    setXAttrBits(this, 0, pending, &r.lastLsn);
  if (e == E_OK)
    e = removeIfEmpty(&r, ofP);
  if (count == 0 && (appId == 1 || appId == 2) && (summaryByte(this) & XATTR_DM_ATTRS_BIT)) {
    summaryByte(this) &= uint8_t(~XATTR_DM_ATTRS_BIT);
    setInodeDirtyAndVerify(0);
  }
  // Forced after an error as well, so changes logged before it reach the disk.
  r.forceLog();
  return e;
}

// ---------------------------------------------------------------- the file itself

Errno KVLCreateXAttrFile(StripeGroup* sg, int* inodeP)
{
  if (sg->sgDesc.xAttrFileInode >= 0) {
    *inodeP = sg->sgDesc.xAttrFileInode;
    return E_OK;
  }
  Errno e = KVLOpenFS(sg, OpenFSForWhat(3), 0, -1);
  if (e != E_OK)
    return e;
  FileUID fid{};
  OpenInstance* oiP = nullptr;
  e = KVLCreateMetaFile(sg, -1, xattrFileBlockSubblocks(sg->sgDesc.subblockSize), &fid, &oiP);
  if (e != E_OK)
    return e;
  // The new file comes back open, but just its inode number is wanted.
  KVLClose(oiP, 0);
  *inodeP = fid.inodeNum;
  return E_OK;
}

// The console's test subcommands: at most three attributes, in arrays,
// taken into groups padded for the calls' argument lists.
namespace {

template <typename V>
bool takeThree(int n, const char* const* keys, const int* keyLens, V const* values,
               const int* valueLens, const char** k, int* kl, V* v, int* vl)
{
  // The callers' arrays have three slots and start zeroed, so slots past n stay null or 0.
  if (n < 1 || n > 3)
    return false;
  for (int i = 0; i < n; i++) {
    k[i] = keys[i];
    kl[i] = keyLens[i];
    v[i] = values[i];
    vl[i] = valueLens[i];
  }
  return true;
}

}  // namespace

Errno FileMetadataSetAttrs(CacheObj* ofP, int cls, int flags, int n, const char* const* keys,
                           const int* keyLens, const char* const* values, const int* valueLens)
{
  const char* k[3] = {};
  const char* v[3] = {};
  int kl[3] = {}, vl[3] = {};
  if (!takeThree(n, keys, keyLens, values, valueLens, k, kl, v, vl))
    return E_INVAL;
  FileMetadata& m = static_cast<OpenFile*>(ofP)->metadata;
  // Three groups are always passed, but setAttrs reads the first n.
  return m.setAttrs(cls, flags, n, k[0], kl[0], v[0], vl[0], k[1], kl[1], v[1], vl[1], k[2], kl[2],
                    v[2], vl[2]);
}

Errno FileMetadataGetAttrs(CacheObj* ofP, int cls, int n, const char* const* keys,
                           const int* keyLens, char* const* values, int* valueLens)
{
  const char* k[3] = {};
  char* v[3] = {};
  int kl[3] = {}, vl[3] = {};
  if (!takeThree(n, keys, keyLens, values, valueLens, k, kl, v, vl))
    return E_INVAL;
  FileMetadata& m = static_cast<OpenFile*>(ofP)->metadata;
  Errno e = m.getAttrs(cls, n, k[0], kl[0], v[0], &vl[0], k[1], kl[1], v[1], &vl[1], k[2], kl[2],
                       v[2], &vl[2]);
  // getAttrs wrote into the local lengths, so they are copied back to the caller, after an error
  // too.
  for (int i = 0; i < n; i++)
    valueLens[i] = vl[i];
  return e;
}
