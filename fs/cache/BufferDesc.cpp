// Buffer descriptors: construction and destruction, the class state and
// reservations, the buffer hash table, the data buffer, the addresses, and
// reading a block's bytes into the cache (see BufferDesc.h).  Writes of
// bytes into a block are in BufferModify.cpp, writes to disk in
// BufferWrite.cpp.
#include "fs/cache/BufferDesc.h"

#include <cstring>
#include <new>

#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/WaitReasons.h"
#include "fs/ll/BlockValidate.h"
#include "fs/cache/BufferFetch.h"
#include "fs/names/FSOperation.h"
#include "fs/cache/FsStartCalls.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "karvd/ConfigSettings.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"

// Keeps one file block per descriptor and brings its bytes into memory on demand. makeBufferValid
// decides how much of the block to read, getDatabuf supplies a buffer and carries valid bytes
// over, and readBuffer fills it through readSectors. Buffer index i holds block offset blockOffset
// + i, and the valid bytes begin at index bufferOffset, so code that moves data must keep both in
// step. classInit has to run before descriptors are reserved, because it sets up the mutex and
// condition they wait on. cleanBuffer ends a descriptor's use of a block and leaves it in the
// state the destructor checks for.
int64_t BuffAccessCount = BUFF_ACCESS_COUNT_START;

// Both counters are cut to 32 bits before the subtraction, so the distance stays right when the
// low half wraps: a count of 0x100000005 and a stamp of 0xFFFFFFFE give 7. The count advances only
// when makeBufferValid chooses a small buffer, so the result is a number of such choices, not of
// accesses.
uint32_t BufferDesc::decisionsSinceSmallUse() const
{
  return uint32_t(BuffAccessCount) - uint32_t(smallBufferUse);
}

namespace {

StaticThMutex classMutex;
StaticThCond descRsvCond;
int nDescRsvCur;

constexpr int BUCKET_BYTES = 16384;
constexpr int MAX_FREE_DESCS = 32;
constexpr int READ_IO_CLASS = 1;

// The object is built in place in memory from shAlloc, so it must be destroyed by
// deleteBufferEntry, which runs the destructor and returns the memory with shFree; a plain delete
// would not match. A failed allocation is passed on as null.
CacheObj* newBufferEntry(SharedHashTab*)
{
  void* p = shAlloc(sizeof(BufferDesc), 3, muFsBufferDesc, nullptr, "BufferDesc");
  return p == nullptr ? nullptr : new (p) BufferDesc;
}

void deleteBufferEntry(SharedHashTab*, CacheObj* cP)
{
  if (cP == nullptr)
    return;
  auto* d = static_cast<BufferDesc*>(cP);
  d->~BufferDesc();
  shFree(d, muFsBufferDesc);
}

const SharedHashTabOps bufferOps = {.fetch = bufferHashTabFetch,
                                    .compactObject = sharedHashTabCompactObject,
                                    .new_entry = newBufferEntry,
                                    .delete_entry = deleteBufferEntry,
                                    .new_compact = sharedHashTabNewCompact};


}  // namespace

// The names are indexed by the enumerator's value, so a list added between noBufList and wbList
// needs its name at the same position here. Values outside the range give "?".
const char* whichBufListName(int which)
{
  static const char* const names[] = {"none", "done", "wb"};
  return which >= noBufList && which <= wbList ? names[which] : "?";
}

// One bucket is made for each 16384 bytes of page pool: a pool of 1 GiB gets 65536. A pool smaller
// than that divides to zero and is raised to one bucket.
SharedHashTab* makeBufferHashTab(int64_t pagePoolBytes)
{
  int buckets = (int)(pagePoolBytes / BUCKET_BYTES);
  return new SharedHashTab(&bufferOps, ocData, 0, buckets > 0 ? buckets : 1, MAX_FREE_DESCS, 0);
}

SharedHashTab* newBufferHashTab() { return makeBufferHashTab(PagePoolSize); }

void bufferDescClassInit() { BufferDesc::classInit(); }

void BufferDesc::classInit()
{
  classMutex.init(mtxBufferDescClassMutex);
  descRsvCond.init(&classMutex, cvWaitForBufferDescReservation);
  nDescRsvCur = 0;
  if (gblFS() != nullptr)
    gblFS()->dirtyListMutex.init(mtxDirtyListMutex);
  // The offset of lk is measured on a real object. The probe is destroyed at the end of this
  // function, so a freshly built descriptor has to satisfy all the destructor's checks.
  BufferDesc probe;
  SharedHashTab::registerObjType(ocData, otData, (int)((char*)&probe.lk - (char*)&probe), 0);
  BufferStealingFunctionsArray[STEAL_DATA_BUFFER] = StealDataBufferCallback;
  BufferStealingFunctionsArray[STEAL_METADATA_BUFFER] = StealDataBufferCallback;
}

BufferDesc::BufferDesc()
    : CacheObj(mtxBufDescCacheObj), smallBufferUse(0), lk(this, otData), addrValid(0),
      dataValid(0), addrDirty(0), synchedStale(0), mapped(0), mmapNeedFlush(0), dataDirty(0),
      prefetched(0), writebehind(0), addrViaDitto(0), ownerInstP(nullptr), ioState(BufferNoIO),
      dspbsP(nullptr), accessTime(), bufferdataBlockNum(-1), blockOffset(0), bufferOffset(0),
      validBufferLength(0), initializedDataLength(0), synched(), assigned(),
      dataUpdate(&BufferDesc::writeForLogWrap, this, cvUpdateLoggerInstanceCondVar),
      dataBufP(nullptr), ofP(nullptr), nextBgOnOpenFileP(nullptr), prevBgOnOpenFileP(nullptr),
      nextBdOnDirtyP(nullptr), prevBdOnDirtyP(nullptr), syncNum(0), isOnDirtyList(0),
      nextBdOnListP(nullptr), prevBdOnListP(nullptr), whichBufList(noBufList),
      dataCopiedSnapId(0)
{
  // The destructor asserts this same list value, so a descriptor that was never put on a list can
  // be destroyed directly.
  setClassByte(ocData, lruNoList);
  lk.status = LkObj::invalid;
}

// Expects the state that construction or cleanBuffer leaves. Only the prefetch, write-behind and
// dirty marks are excused when the stripe group has panicked; list links, the data buffer, I/O
// state and ownership must be cleared even then.
BufferDesc::~BufferDesc()
{
  bool panicked = isSGPanicked();
  ASSERT_TEXT(getObjList() == lruNoList, "getObjList() == 0x0F");
  ASSERT_TEXT(!cached, "!cached");
  ASSERT_TEXT(nextBgOnOpenFileP == nullptr, "nextBgOnOpenFileP == __null");
  ASSERT_TEXT(prevBgOnOpenFileP == nullptr, "prevBgOnOpenFileP == __null");
  ASSERT_TEXT((!isPrefetch() && !isWritebehind()) || panicked,
              "(!isPrefetch() && !isWritebehind()) || isSGPanicked");
  ASSERT_TEXT((!dataDirty && !addrDirty && !synchedStale) || panicked,
              "(!dataDirty && !addrDirty && !synchedStale) || isSGPanicked");
  ASSERT_TEXT(ioState == BufferNoIO, "ioState == BufferNoIO");
  ASSERT_TEXT(dataBufP == nullptr, "dataBufP == __null");
  ASSERT_TEXT(whichBufList == noBufList, "whichBufList == noBufList");
  ASSERT_TEXT(nextBdOnListP == nullptr, "nextBdOnListP == __null");
  ASSERT_TEXT(prevBdOnListP == nullptr, "prevBdOnListP == __null");
  ASSERT_TEXT(ownerInstP == nullptr, "ownerInstP == __null");
  ASSERT_TEXT(dspbsP == nullptr, "dspbsP == __null");
}

// A descriptor without a stripe group counts as panicked, which relaxes the checks in the
// destructor and in cleanBuffer for one that was never attached to a file system.
bool BufferDesc::isSGPanicked() const { return sgP == nullptr || sgP->isPanicked(); }
int BufferDesc::subblockSize() const { return sgP->sgDesc.subblockSize; }
int BufferDesc::sectorSize() const { return sgP != nullptr ? sgP->getSectorSize() : DEFAULT_SECTOR_SIZE; }
int BufferDesc::fileBlockSize() const { return ofP->metadata.subblocksPerFileBlock * subblockSize(); }
bool BufferDesc::fileIsMetadata() const { return ofP->metadata.metadataFile != 0; }

// Zero for an address that is not OK, such as that of a hole; makeBufferValid then finds no bytes
// on disk to read.
int BufferDesc::onDiskSize() const
{
  const fsDiskAddr& a = currentAddr();
  return a.isOK() ? a.getNSubblocks() * subblockSize() : 0;
}

// The metadata flag is believed only while the inode lock is valid; otherwise the block is given
// an ordinary data buffer.
int BufferDesc::bufTypeForFile() const
{
  return ofP->inodeLk.status == LkObj::valid && fileIsMetadata() ? btMetadata : btData;
}

// An empty or reversed range does nothing, so callers need not test for it. The range is not
// checked against the buffer, which must cover it.
void BufferDesc::zeroRange(int from, int to)
{
  // from and to are block offsets; the buffer starts at blockOffset.
  if (to > from)
    std::memset(data() + (from - blockOffset), 0, size_t(to - from));
}

// Waits until all n fit at once and takes no part of them before that. A request above
// MAX_RESERVED_BUF_DESCRIPTORS could never be met and would wait forever.
void BufferDesc::GetDescriptorReservation(int n)
{
  classMutex.acquire();
  while (nDescRsvCur + n > MAX_RESERVED_BUF_DESCRIPTORS)
    descRsvCond.wait(wrWaitingForBufDescReservation, "waiting for buf desc reservation");
  nDescRsvCur += n;
  classMutex.release();
}

void BufferDesc::ReleaseDescriptorReservation(int n)
{
  classMutex.acquire();
  ASSERT_TEXT(nDescRsvCur >= n, "nDescRsvCur >= n");
  nDescRsvCur -= n;
  // Waiters may want different amounts, so all are woken and each tests again; waking just one
  // could pick a request that still does not fit while a smaller one sleeps on.
  descRsvCond.broadcast(E_OK);
  classMutex.release();
}

int BufferDesc::descriptorsReserved()
{
  classMutex.acquire();
  int n = nDescRsvCur;
  classMutex.release();
  return n;
}

// Ensures a buffer of at least blockSize bytes. Valid bytes survive and end up at their own block
// offset, with blockOffset 0; without valid bytes the old content is not kept. On E_NOMEM a valid
// old buffer is put back unchanged.
Errno BufferDesc::getDatabuf(int blockSize, int bufType)
{
  ASSERT(isDataBufferType(bufType));
  Buffer* oldP = nullptr;
  if (dataBufP != nullptr && dataBufP->getDataLen() >= blockSize) {
    if (dataValid && blockOffset > 0) {
      ASSERT(bufferOffset == 0 && blockOffset + validBufferLength <= blockSize);
      // A partial buffer holding block bytes 4608 to 6143 at index 0 has them moved to index 4608,
      // after which bufferOffset is 4608 and blockOffset 0. Source and target can overlap, hence
      // memmove.
      std::memmove(data() + blockOffset, data(), size_t(validBufferLength));
      bufferOffset = blockOffset;
      blockOffset = 0;
    }
    return E_OK;
  }
  if (dataBufP != nullptr) {
    if (dataValid) {
      ASSERT(blockOffset + bufferOffset + validBufferLength <= blockSize);
      oldP = dataBufP;
      dataBufP = nullptr;
    } else {
      // Bytes that are not valid need no copy, so the old buffer is given up before the new one is
      // requested and the two are never held together.
      dropDataBuffer();
    }
  }
  dataValid = 0;
  int stealIndex = bufType == btMetadata ? STEAL_METADATA_BUFFER : STEAL_DATA_BUFFER;
  // The page pool waits for memory rather than failing, so the copy of a
  // dirty block's bytes for a failed allocation is never needed.
  Buffer* newP = newBuffer(blockSize, (BufferType)bufType, stealIndex, this, 0);
  if (newP == nullptr) {
    if (oldP != nullptr) {   // the kept bytes stay where they are
      dataBufP = oldP;
      dataValid = 1;
    }
    return E_NOMEM;
  }
  ASSERT(newP->getDataLen() >= blockSize);
  if (oldP != nullptr) {
    std::memcpy(newP->getDataAddr() + blockOffset + bufferOffset,
                oldP->getDataAddr() + bufferOffset, size_t(validBufferLength));
    // The sum must be formed before blockOffset is cleared, as it is the position the bytes were
    // just copied to.
    bufferOffset += blockOffset;
    blockOffset = 0;
    dataValid = 1;
    ofP->dioFlushNeeded = 1;
    delete oldP;
  }
  dataBufP = newP;
  if (prefetched)
    setDataPrefetch(1);
  return E_OK;
}

// viaDitto: a is the newer version's address, reached through this file's
// ditto entry; the flag lasts until the next setAddr.
void BufferDesc::setAddr(const fsDiskAddr& a, bool viaDitto)
{
  // A pending address change would be lost by overwriting synched and assigned, so the descriptor
  // must have no valid address and nothing outstanding.
  ASSERT_TEXT(!addrValid && !addrDirty && !synchedStale, "!addrValid && !addrDirty && !synchedStale");
  synched = a;
  assigned = synched;
  addrValid = 1;
  addrViaDitto = viaDitto ? 1 : 0;
}

// A snapshot's block that it shares with a newer version is cached under
// that version's address, which a move of that version's block (a
// restripe, a defragmentation, on any node) leaves behind: the bytes are
// the same, the block map names their new place.  A clean descriptor with
// nothing to commit takes the address the map holds now; true when it did.
bool BufferDesc::takeMapAddr(const fsDiskAddr& now)
{
  // False also covers an address that already matches, so the result tells only whether the
  // descriptor changed.
  if (!addrValid || sameAddr(synched, now) || isDirty() || addrDirty || synchedStale ||
      logPending())
    return false;
  synched = now;
  assigned = synched;
  return true;
}

// Gives the number of file bytes in this block. With 262144 bytes per block and a file of 600000,
// the last block is 2: block 1 gives 262144, block 2 gives 600000 - 524288 = 75712, and block 3
// gives 0. With useAllocSize set, the allocated size takes the place of the file size and an
// allocation of 0 makes the last block -1, so every block gives 0.
int BufferDesc::calcEOFOffset(int64_t allocSize, unsigned useAllocSize) const
{
  const FileMetadata& md = ofP->metadata;
  int64_t limit = md.inode.h.fileSize;
  int64_t last = __atomic_load_n(&md.lastDataBlock, __ATOMIC_ACQUIRE);
  int64_t per = md.dataBytesPerFileBlock;
  if (useAllocSize) {
    ASSERT_TEXT(allocSize >= limit, "allocSize >= fsize");
    limit = allocSize;
    last = allocSize > 0 ? (allocSize - 1) / per : -1;
  }
  if (bufferdataBlockNum < last)
    return (int)per;
  if (bufferdataBlockNum > last)
    return 0;
  return (int)(limit - last * per);
}

// readOffset counts from the start of the block and bufOffset from the start of the buffer; they
// differ for a partial buffer. Offset and length must be whole sectors and stay inside the
// allocated subblocks.
Errno BufferDesc::readSectors(int readOffset, int readLen, int bufOffset)
{
  const fsDiskAddr& a = currentAddr();
  int ss = sectorSize();
  ASSERT(readOffset % ss == 0 && readLen % ss == 0);
  ASSERT(readOffset + readLen <= a.getNSubblocks() * subblockSize());
  // The address is advanced on a copy, since the descriptor's own must keep naming the start of
  // the block. With 512-byte sectors a readOffset of 4608 advances it by 9.
  RepDiskAddr from = a;
  from.incSectorAddress(readOffset / ss);
  Errno (*validate)(const char*, void*) = nullptr;
  void* arg = nullptr;
  if (ofP->metadata.dirLayoutP != nullptr && ofP->metadata.inode.h.maxMetadataReplicas() > 1) {
    validate = ValidateDirBlock;
    arg = ofP->metadata.dirLayoutP;
  }
  return sgP->readRepDAExt(from, readLen / ss, *dataBufP, READ_IO_CLASS, bufOffset,
                           ofP->metadata.inodeNum(), bufferdataBlockNum, validate, arg);
}

// Before the buffer changes, the operation's hold on this block becomes xw
// so that readers in weaker modes never see it change.  Without an
// operation the caller holds xw or lx itself.
static void raiseBufLock(BufferDesc* d, FSOperation* opP)
{
  if (opP != nullptr && opP->bgP == d)
    opP->raiseBufLockToXw();
}

// Reads into the existing buffer; a length and offset of 0 mean the whole allocated block. The
// caller sets the offsets and valid length itself. A failed read returns the descriptor to
// BufferNoIO without marking data valid.
Errno BufferDesc::readBuffer(FSOperation* opP, int readOffset, int readLen, int bufOffset)
{
  ASSERT_TEXT(ioState == BufferNoIO, "ioState == BufferNoIO");
  raiseBufLock(this, opP);
  ioState = BufferReadIO;
  const fsDiskAddr& a = currentAddr();
  ASSERT(!a.isNULL() && !a.isDITTO());
  Errno e = E_OK;
  // A phantom address is answered with zeros and no disk read.
  if (isPhantomAddr(a)) {
    int len = readLen;
    if (len == 0) {
      ASSERT(readOffset == 0 && bufOffset == 0);
      len = a.getNSubblocks() * subblockSize();
    }
    ASSERT(bufOffset + len <= bufferLength());
    std::memset(data() + bufOffset, 0, size_t(len));
  } else if (readLen == 0 && readOffset == 0) {
    // A whole-block read overwrites the buffer from its start, so there must be nothing valid or
    // dirty in it.
    ASSERT_TEXT(!dataValid && !dataDirty, "!dataValid && !dataDirty");
    e = readSectors(0, a.getNSubblocks() * subblockSize(), 0);
  } else {
    e = readSectors(readOffset, readLen, bufOffset);
  }
  if (e == E_OK) {
    dataValid = 1;
    ofP->dioFlushNeeded = 1;
  }
  ioState = BufferNoIO;
  return e;
}

// Makes the requested block range readable, using cached bytes, a disk read or zeros. A bytesReq
// of 0 or less asks for the larger of the file's bytes in the block and its size on disk. The
// caller must already have set the address, and a ditto address is not accepted once a read or new
// buffer is needed.
Errno BufferDesc::makeBufferValid(FSOperation* opP, int startOffset, int bytesReq, int flags)
{
  int ss = sectorSize();
  int sbs = subblockSize();
  int fbs = fileBlockSize();
  const fsDiskAddr& cur = currentAddr();
  int disk = onDiskSize();
  int eof = calcEOFOffset();
  if (bytesReq <= 0) {
    ASSERT(startOffset == 0);
    bytesReq = eof > disk ? eof : disk;
  }
  int reqEnd = startOffset + bytesReq;
  int validStart = blockOffset + bufferOffset;
  int validEnd = validStart + validBufferLength;
  if (dataValid && startOffset >= validStart && reqEnd <= validEnd) {
    // Valid bytes past initializedDataLength, which is a block offset, have room but no content
    // yet. They are zeroed on first use, here up to the end of the valid range, so that stale
    // memory is never handed out.
    if (reqEnd > initializedDataLength) {
      raiseBufLock(this, opP);
      zeroRange(initializedDataLength, validEnd);
      initializedDataLength = validEnd;
    }
  } else {
    ASSERT_TEXT(!cur.isDITTO(), "!daP->isDITTO()");
    int readStart = 0, readLen = 0, minSize = 0;
    bool small = false;
    // A hole has nothing to read: the buffer is sized for the file's bytes in the block and zeroed
    // further down.
    if (cur.isNULL()) {
      minSize = sectorRoundUp(eof, ss);
    } else if (!cur.isOK()) {
      return E_IO;
    } else if (startOffset >= disk || addrDirty || isPhantomAddr(cur)) {
      readLen = disk;
    } else if ((flags & MBV_NO_SMALL_MASK) != MBV_NO_SMALL &&
               decisionsSinceSmallUse() > SMALL_BUFFER_DECISIONS &&
               bytesReq <= SMALL_BUFFER_SUBBLOCKS * sbs) {
      // A dirty block is written before it gives up its full buffer; when
      // that fails the whole block is read instead.
      if (dataValid && isDirty() && flushBuffer(0) != E_OK) {
        readLen = disk;
      } else {
        // Only the sectors around the request are read. With 512-byte sectors, a request for 1000
        // bytes at 5000 starts at 4608 and ends at 6000; the 1392 bytes are later rounded up to
        // 1536.
        small = true;
        readStart = sectorRoundDown(startOffset, ss);
        readLen = reqEnd - readStart;
      }
    } else if (flags & MBV_SECTORS_ONLY) {
      // The buffer gets full block size although few sectors are read, so later requests can fill
      // in the rest without replacing it. If some bytes are already valid, the whole block is read
      // to leave no gap between the pieces.
      minSize = fbs;
      if (dataValid) {
        readLen = disk;
      } else {
        readStart = sectorRoundDown(startOffset, ss);
        readLen = reqEnd - readStart;
      }
    } else {
      readLen = disk;
    }
    // Every decision stamps the descriptor, but only a small one advances the count, so a block
    // just handled must wait for enough small choices elsewhere before it qualifies.
    smallBufferUse = (int32_t)(small ? ++BuffAccessCount : BuffAccessCount);
    ASSERT(readStart <= disk);
    if (readStart + readLen > disk)
      readLen = disk - readStart;
    readLen = sectorRoundUp(readLen, ss);
    int size = minSize;
    if (readLen > size)
      size = readLen;
    if (sectorRoundUp(reqEnd - readStart, ss) > size)
      size = sectorRoundUp(reqEnd - readStart, ss);
    // Kept bytes are copied to their block offset, so the new buffer must reach past the end of
    // the valid range even when the request is shorter.
    if (dataValid && sectorRoundUp(validEnd, ss) > size)
      size = sectorRoundUp(validEnd, ss);
    if (size > 0) {
      if (dataBufP != nullptr && (bufferLength() < size || (small && dataValid)))
        raiseBufLock(this, opP);
      // Clearing the flag makes getDatabuf drop or reuse the old buffer instead of copying from
      // it. Dirty bytes were flushed above before small was set.
      if (dataBufP != nullptr && small && dataValid)
        dataValid = 0;
      Errno e = getDatabuf(size, bufTypeForFile());
      if (e != E_OK)
        return e;
    }
    if (dataValid) {
      // The kept bytes now start at block offset 0 of a full buffer.
      if (bufferOffset > 0) {
        // The gap in front is filled first, because the test for a missing tail takes the valid
        // length as measured from block offset 0. initializedDataLength is a block offset already
        // and needs no change.
        Errno e = readBuffer(opP, 0, bufferOffset, 0);
        if (e != E_OK)
          return e;
        validBufferLength += bufferOffset;
        bufferOffset = 0;
      }
      if (validBufferLength < readLen) {
        int from = sectorRoundDown(validBufferLength, ss);
        Errno e = readBuffer(opP, from, readLen - from, from);
        if (e != E_OK)
          return e;
        validBufferLength = initializedDataLength = readLen;
      }
    } else {
      bufferOffset = validBufferLength = initializedDataLength = 0;
      blockOffset = readStart;
      if (cur.isOK() && readLen > 0) {
        int at = 0;
        // When the buffer reaches the end of the read range, the bytes go to their own block
        // offset: 1536 bytes at 4608 need a buffer of 6144. A shorter buffer keeps them at index 0
        // and blockOffset records the 4608.
        if (readStart + readLen <= bufferLength()) {
          bufferOffset = readStart;
          blockOffset = 0;
          at = readStart;
        }
        Errno e = readBuffer(opP, readStart, readLen, at);
        if (e != E_OK) {
          // With the lengths still 0 and dataValid unset, this leaves an empty descriptor that a
          // later call can fill afresh.
          blockOffset = bufferOffset = 0;
          return e;
        }
        validBufferLength = readLen;
        initializedDataLength = readStart + readLen;
      }
    }
    // Once the valid bytes reach the end of the disk space, the rest of the buffer counts as valid
    // too, limited by the block size. With 16384 bytes on disk and a buffer and block of 262144,
    // the valid length becomes 262144 while only 16384 are initialized.
    if (blockOffset + bufferOffset + validBufferLength >= disk) {
      int toBuf = bufferLength() - bufferOffset;
      int toBlock = fbs - (blockOffset + bufferOffset);
      validBufferLength = toBuf < toBlock ? toBuf : toBlock;
    }
    if (reqEnd > initializedDataLength) {
      zeroRange(initializedDataLength, reqEnd);
      initializedDataLength = reqEnd;
    }
    // Needed for a hole, where no readBuffer call has set it.
    dataValid = 1;
    ofP->dioFlushNeeded = 1;
    lk.status = LkObj::valid;
  }
  // These bounds hold on every successful return: the valid bytes lie inside both buffer and
  // block, and the initialized part never runs past them.
  ASSERT(validBufferLength > 0 && blockOffset + bufferOffset >= 0);
  ASSERT(blockOffset + bufferOffset + validBufferLength <= fbs);
  ASSERT(bufferOffset + validBufferLength <= bufferLength());
  ASSERT(initializedDataLength >= 0 &&
         initializedDataLength <= blockOffset + bufferOffset + validBufferLength);
  return E_OK;
}

// Throws the block's content away, unwritten changes included, but leaves the descriptor cached
// and linked to its file. Log work still outstanding is tolerated only after a panic.
void BufferDesc::discardBuffer()
{
  if (dataUpdate.updateInProgress || dataUpdate.writeInProgress || logPending())
    ASSERT_TEXT(sgP->isPanicked(), "sgP->isPanicked()");
  dataUpdate.cleanup(1);
  if (isDirty() || addrDirty || synchedStale) {
    markClean();
    clearStale();
    if (addrDirty)
      deallocSurplus();
  }
  mapped = mmapNeedFlush = addrValid = dataValid = 0;
  lk.status = LkObj::invalid;
  dropDataBuffer();
}

// Does not clear ofP; cleanBuffer does that later under the descriptor's own mutex. With no
// predecessor, the list head is changed only if it really points here.
void BufferDesc::unlinkFromFile()
{
  OpenFile* f = ofP;
  f->mutex.acquire();
  if (prevBgOnOpenFileP != nullptr)
    prevBgOnOpenFileP->nextBgOnOpenFileP = nextBgOnOpenFileP;
  else if (f->firstBufP == this)
    f->firstBufP = nextBgOnOpenFileP;
  if (nextBgOnOpenFileP != nullptr)
    nextBgOnOpenFileP->prevBgOnOpenFileP = prevBgOnOpenFileP;
  nextBgOnOpenFileP = prevBgOnOpenFileP = nullptr;
  f->nBufs--;
  f->mutex.release();
}

// Detaches the descriptor from its block and file and gives up the cached state's hold. Changes
// must have been flushed or discarded first, unless the stripe group has panicked. A second call
// returns at once.
void BufferDesc::cleanBuffer(unsigned doneFlags)
{
  if (!cached)
    return;
  bool panicked = isSGPanicked();
  ASSERT_TEXT((!isPrefetch() && !isWritebehind()) || panicked,
              "(!isPrefetch() && !isWritebehind()) || isSGPanicked");
  ASSERT_TEXT((!dataDirty && !addrDirty && !synchedStale) || panicked,
              "(!dataDirty && !addrDirty && !synchedStale) || isSGPanicked");
  if (ioState != BufferNoIO) {
    dataUpdate.waitForWrites();
    // The stripe group may have panicked during the wait, and the log steps below must then be
    // skipped.
    panicked = isSGPanicked();
  }
  ASSERT_TEXT(ioState == BufferNoIO, "ioState == BufferNoIO");
  if (sgP != nullptr && sgP->lfP != nullptr && !panicked) {
    // doneUpdate comes first because doneLsn is read right after it, and both must precede the
    // cleanup of dataUpdate and the clearing of ofP.
    dataUpdate.doneUpdate(doneFlags);
    ofP->metadata.updateMaxStolenDoneLsn(dataUpdate.doneLsn);
  }
  lk.status = LkObj::invalid;
  bufferdataBlockNum = -1;
  blockOffset = bufferOffset = validBufferLength = initializedDataLength = smallBufferUse = 0;
  synched = fsDiskAddr();
  assigned = fsDiskAddr();
  dataUpdate.cleanup(panicked);
  dropDataBuffer();
  GlobalFS* g = gblFS();
  // The mutex under which bufferMoveToDone tests the marks again and moves a descriptor, so the
  // two cannot work on the lists at once.
  g->prefetchListMutex.acquire();
  removeFromDoneOrWritebehindM();
  breakInstanceOwnershipM(0);
  if (dspbsP != nullptr)
    deleteAllDSBlocksM();
  g->prefetchListMutex.release();
  prefetched = writebehind = 0;
  ioState = BufferNoIO;
  addrValid = dataValid = addrDirty = mapped = mmapNeedFlush = 0;
  clearStale();
  dataCopiedSnapId = 0;
  markClean();
  if (ofP != nullptr)
    unlinkFromFile();
  mutex.acquire();
  // bufferLookupAndLock tests the cached state after getting its lock, so one that found this
  // descriptor earlier answers E_NOENT instead of using it.
  cached = 0;
  ofP = nullptr;
  __atomic_sub_fetch(&g->nBufferDescsCached, 1, __ATOMIC_ACQ_REL);
  // Must stay last: once the hold is gone, the descriptor may no longer be touched here.
  cacheObjReleM();   // the cached state's hold
}
