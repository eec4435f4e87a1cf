// Record-oriented files: ordinary files that the daemon reads and writes as
// arrays of fixed-size records, a whole number per file block, through the
// file's inode lock, a byte-range token on the record's block and the block
// cache.  The quota files are their users (128-byte sector-aligned records).
#include <cstring>

#include "fs/cache/BufferDesc.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/names/FSOperation.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

// acquireBuffer: the file's own path, space allocated when missing, and the
// byte-range token on the block (ro for reads, xw for writes).
constexpr int REC_READ_FLAGS = FSOP_VIA_OPENFILE | FSOP_ALLOC_OK | FSOP_RANGE_RO;
constexpr int REC_WRITE_FLAGS = FSOP_VIA_OPENFILE | FSOP_ALLOC_OK | FSOP_RANGE_XW;

int64_t fileSizeOf(const OpenFile* of)
{
  return __atomic_load_n(&of->metadata.inode.h.fileSize, __ATOMIC_ACQUIRE);
}

// Signed division: an empty file counts as having block 0.
int64_t lastExistingBlock(const OpenFile* of)
{
  return (fileSizeOf(of) - 1) / of->metadata.dataBytesPerFileBlock;
}

int64_t recBlock(const OpenFile* of, long long recNo) { return recNo / of->recordsPerBlock; }

// A block past the file's last may deepen its block tree, which is done
// under the flush flag.
bool beyondLastBlock(OpenFile* of, int64_t block)
{
  return block > __atomic_load_n(&of->metadata.lastDataBlock, __ATOMIC_ACQUIRE);
}

Errno lockFile(FSOperation* op, OpenFile* of, int mode)
{
  Errno e = op->CheckSGUse(of->sgP);
  if (e == E_OK)
    e = op->getFileLock(of, mode, olmWrite, FSOP_READ_INODE);
  return e;
}

// The record's bytes copied into the block through its buffer, taken in
// lx with the flush flag first when the block deepens the file's tree.
Errno modifyRecordBlock(FSOperation* op, OpenInstance* oi, int64_t block, int offset,
                        const char* data, int len, int mbFlags)
{
  OpenFile* of = oi->ofP;
  bool flushFlag = beyondLastBlock(of, block);
  if (flushFlag) {
    Errno fe = of->AcquireFlushFlag(0, 0);
    ASSERT_TEXT(fe == E_OK, "err == E_OK");
  }
  Errno e = op->acquireBuffer(block, LkObj::lx, of, REC_WRITE_FLAGS);
  if (e == E_OK) {
    oi->flags |= OIF_HAS_WRITTEN;
    int B = of->metadata.dataBytesPerFileBlock;
    FilePosition pos{block * B + offset, block, offset};
    e = op->bgP->modifyBuffer(op, data, len, &pos, mbFlags);
    if (e == E_OK)
      of->metadata.setInodeDirtyAndVerify(0);
    else
      op->bgP->discardBuffer();
    op->releaseBuffer(block, 1, LkObj::nl, 0);
  }
  if (flushFlag)
    of->ReleaseFlushFlag(0);
  return e;
}

}  // namespace

Errno initForRecOriented(OpenFile* of, int recSize, unsigned recFlags)
{
  const StripeGroupDesc& d = of->sgP->sgDesc;
  int ss = of->sgP->getSectorSize();
  int sbPerBlock = of->metadata.subblocksPerFileBlock;
  int effBS = recFlags != 0 ? (d.subblockSize * sbPerBlock) & ~3 : d.dataBytesPerFullBlock;
  if (recSize == -1)
    recSize = effBS;
  ASSERT_TEXT(recSize > 0 && recSize <= effBS, "recSize <= effBS");
  of->recordSize = recSize;
  of->sectorAligned = recFlags != 0;
  if (of->sectorAligned) {
    of->sectorsPerRecord = (recSize + ss - 1) / ss;
    of->recordsPerBlock = (d.subblockSize * sbPerBlock) / ss / of->sectorsPerRecord;
  } else {
    of->sectorsPerRecord = -1;
    of->recordsPerBlock = d.dataBytesPerFullBlock / recSize;
  }
  return E_OK;
}

int OpenFile::OnDiskRecSize() const
{
  ASSERT_TEXT(recordSize > 0, "recordSize > 0");
  return sectorAligned ? sgP->getSectorSize() * sectorsPerRecord : recordSize;
}

int64_t OpenFile::GetNumRecords() const
{
  int64_t B = metadata.dataBytesPerFileBlock;
  int64_t size = fileSizeOf(this);
  return size / B * recordsPerBlock + size % B / OnDiskRecSize();
}

void OpenFile::PrepAccessRecord(long long recNo, int len, ByteRange* range, long long* blockNum,
                                int* offsetInBlock) const
{
  int64_t b = recNo / recordsPerBlock;
  int64_t inBlock = recNo % recordsPerBlock;
  int o = sectorAligned ? (int)(sectorsPerRecord * inBlock * sgP->getSectorSize())
                        : (int)(inBlock * recordSize);
  int64_t first = b * metadata.dataBytesPerFileBlock + o;
  *range = ByteRange{(uint64_t)first, (uint64_t)(first + len - 1)};
  *blockNum = b;
  *offsetInBlock = o;
}

int OpenFile::NeedAppendBlockRecords(long long recNo)
{
  FSOperation op;
  if (lockFile(&op, this, LkObj::rf) != E_OK)
    return 0;
  int64_t last = lastExistingBlock(this);
  int64_t b = recBlock(this, recNo);
  op.relAllLocks();
  if (last >= b)
    return 0;
  ASSERT_TEXT(last == b - 1, "lastExistingBlockNum == recBlockNum - 1");
  return 1;
}

// The inode lock is taken in wa: a last block that is still a fragment is
// made a full block before the new one follows it.
Errno OpenInstance::AppendBlockOfRecords(long long recNo, const char* block)
{
  FSOperation op;
  Errno e = lockFile(&op, ofP, LkObj::wa);
  if (e == E_OK) {
    FileMetadata& m = ofP->metadata;
    int64_t last = lastExistingBlock(ofP);
    int64_t b = recBlock(ofP, recNo);
    if (last < b) {
      ASSERT_TEXT(last == b - 1 && ofP->recordSize > 0, "lastExistingBlockNum == recBlockNum - 1");
      if (m.fragmentSubblocks != 0 && m.fragmentSubblocks != m.subblocksPerFileBlock)
        e = op.expandLastBlock(ofP, __atomic_load_n(&m.lastDataBlock, __ATOMIC_ACQUIRE), 1);
      if (e == E_OK)
        e = modifyRecordBlock(&op, this, b, 0, block, m.dataBytesPerFileBlock, MB_FULL_BUFFER);
    }
  }
  op.relAllLocks();
  return e;
}

Errno OpenInstance::writeRecord(long long recNo, int len, const char* data)
{
  ASSERT_TEXT(len > 0 && len <= ofP->recordSize, "writeLen > 0 && writeLen <= ofP->recordSize");
  FSOperation op;
  Errno e = lockFile(&op, ofP, LkObj::wf);
  if (e == E_OK) {
    ByteRange r;
    long long b;
    int o;
    ofP->PrepAccessRecord(recNo, len, &r, &b, &o);
    e = modifyRecordBlock(&op, this, b, o, data, len, 0);
  }
  op.relAllLocks();
  return e;
}

Errno OpenInstance::readRecord(long long recNo, int len, char* out)
{
  ASSERT_TEXT(len > 0 && len <= ofP->recordSize, "readLen > 0 && readLen <= ofP->recordSize");
  FSOperation op;
  Errno e = lockFile(&op, ofP, LkObj::rf);
  ByteRange r;
  long long b;
  int o;
  if (e == E_OK) {
    ofP->PrepAccessRecord(recNo, len, &r, &b, &o);
    if (r.end >= (uint64_t)fileSizeOf(ofP))
      e = E_FBIG;
  }
  if (e == E_OK)
    e = op.acquireBuffer(b, LkObj::lx, ofP, REC_READ_FLAGS);
  if (e == E_OK) {
    BufferDesc* bd = op.bgP;
    e = bd->makeBufferValid(&op, o, len, 0);
    if (e == E_OK)
      std::memcpy(out, bd->data() + (o - bd->blockOffset), (size_t)len);
    else
      bd->discardBuffer();
    op.releaseBuffer(b, 1, LkObj::nl, 0);
  }
  op.relAllLocks();
  return e;
}

Errno OpenInstance::FlushRecord(long long recNo)
{
  Errno e = ofP->AcquireFlushFlag(0, 0);
  if (e != E_OK)
    return e;
  int64_t b = recBlock(ofP, recNo);
  FSOperation op;
  e = op.acquireBuffer(b, LkObj::ww, ofP, FSOP_VIA_OPENFILE);
  if (e == E_OK) {
    BufferDesc* bd = op.bgP;
    if (bd->dataValid && !ofP->sgP->isPanicked() && bd->isDirty())
      e = bd->flushBuffer(FB_HAVE_FLUSH_FLAG);
    op.releaseBuffer(b, 1, LkObj::nl, 0);
  }
  op.relAllLocks();
  ofP->ReleaseFlushFlag(0);
  return e;
}
