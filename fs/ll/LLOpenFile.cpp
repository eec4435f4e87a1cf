// Low-level metadata files: construction, geometry, creating and opening a
// file, and writing its inode and indirect blocks (see LLOpenFile.h).
#include "fs/ll/LLDiskIO.h"
#include "fs/ll/LLOpenFile.h"

#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "fs/ll/BlockValidate.h"
#include "fs/alloc/BaseAllocMap.h"
#include "fs/alloc/FileAllocator.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"

// Builds low-level metadata file objects, sets their geometry, and writes their inodes and
// indirect blocks. After construction, create takes the geometry from its arguments, while open
// derives it from the inode on disk. Both then set up the pseudo block, which holds the inode's
// live pointers from that point on. The pointer slots in the inode buffer are only a staging copy,
// which writeInode fills just before a write and overwrites afterwards. open drops the block
// allocator, so useAllocator has to follow it before blocks can be allocated. sync works bottom
// up: indirect blocks, then the log, then the inode.
TriggerPoint writeInodeBeforeendUpdate("writeInodeBeforeendUpdate",
                                       "Stop daemon in writeInode before endUpdate");
TriggerPoint writeInodeAfterendUpdate("writeInodeAfterendUpdate",
                                      "Stop daemon in writeInode after endUpdate");
TriggerPoint writeIndirectBeforeendUpdate("writeIndirectBeforeendUpdate",
                                          "Stop daemon in writeIndirect before endUpdate");
TriggerPoint writeIndirectAfterendUpdate("writeIndirectAfterendUpdate",
                                         "Stop daemon in writeIndirect after endUpdate");
TriggerPoint syncBeforeforce("syncBeforeforce", "Stop daemon in sync before the log force");
TriggerPoint syncAfterforce("syncAfterforce", "Stop daemon in sync after the log force");

namespace {

constexpr int OPENFILE_POOL_USE = 3;
constexpr uint8_t FREED_OBJECT_FILL = 0xFA;
constexpr uint32_t ROOT_DIR_MODE = 040755;

// Adapter between the owner's plain function pointer and the member function. The cast is
// unchecked, so fileP must be an LLOpenFile.
Errno writeIndirectOf(void* fileP, indBlockDesc* ibdP, unsigned reserved)
{
  return static_cast<LLOpenFile*>(fileP)->writeIndirect(ibdP, reserved);
}

}  // namespace

void* LLOpenFile::operator new(size_t n)
{
  return shAlloc((int)n, 1, OPENFILE_POOL_USE, nullptr, "LLOpenFile");
}

void LLOpenFile::operator delete(void* p)
{
  if (p == nullptr)
    return;
  // The destructor has already run here, so later use of a stale pointer meets 0xFA bytes instead
  // of plausible old values.
  std::memset(p, FREED_OBJECT_FILL, sizeof(LLOpenFile));
  shFree(p, OPENFILE_POOL_USE);
}

// Geometry starts at -1 or 0 and is unusable until create or open succeeds. If the inode buffer
// cannot be had, the object still exists with inodeBufP null; *errP reports it, and create and
// open then return E_NOMEM.
LLOpenFile::LLOpenFile(StripeGroup* sg, LLOpenFile* inode0File, Errno* errP)
    : sgP(sg), sgDescP(&sg->sgDesc), inodeNum(-1), snapId(0), inodeBufP(nullptr),
      inodeP(nullptr), maxDataReplicas(0), maxMetaReplicas(0),
      updateLogger(nullptr, nullptr, cvUpdateLoggerInstanceCondVar),
      llInode0DA(*RepDiskAddr::nullRepDA), dataBytesPerFileBlock(-1), subblocksPerFileBlock(-1),
      sectorsPerFileBlock(-1), dataPtrsPerInode(-1), indPtrsPerInode(-1),
      dataBlocksPerIndirectBlock(-1), indPtrsPerIndirectBlock(-1), freeInode0BlockAtClose(0),
      indListMutex(mtxLLIndListMutex), indCacheMutex(mtxLLIndirectCache),
      appendTruncMutex(mtxLLAppendTrunc), inode0FileP(inode0File), metadataAllocP(nullptr),
      baseAllocP(nullptr), lastAllocLsn(0), cachedRecAddrListP(nullptr), migratingBlockBgn(0),
      migratingBlockEnd(0), recordSize(0), recordSectors(0), recordsPerBlock(0),
      lockRangeNode(LL_NODE_NONE), lockSetNode(LL_NODE_NONE), lockFrom(0), lockTo(0),
      lockSetSize(0), lockSetP(nullptr), rangeLockMutex(mtxLLRangeLock),
      rangeLockCond(&rangeLockMutex, cvLLRangeLock), N_read(0), N_write(0), WantLock(0),
      WantUpdate(0), asyncUpdateTick(1), lastMigrateUpdateTick(0), lastOutOfBandUpdateTick(0),
      migrateUpdateLingerTime(HiResTime::now()), inodeBlockCopyPending(-1)
{
  ind.init(sg, &indListMutex, 1, this);
  // Provisional key without a snapshot part; create and open replace it once the snapshot is
  // known.
  ind.hashKey1 = sg->cacheKeyNumber();
  ind.writeIndirect = writeIndirectOf;
  int size = sgDescP->inodeSize;
  inodeBufP = newBuffer(size, btLLInode, 0, nullptr, 0);
  if (inodeBufP != nullptr)
    inodeP = reinterpret_cast<uint8_t*>(inodeBufP->getDataAddr());
  *errP = inodeBufP != nullptr ? E_OK : E_NOMEM;
}

LLOpenFile::~LLOpenFile()
{
  // Only a snapshot's inode file may give back the block holding its inode. The root version's
  // address comes from the stripe group descriptor, so freeing it here would pull the block from
  // under a live structure.
  if (freeInode0BlockAtClose) {
    ASSERT(snapId != SNAPID_ROOT && inodeNum == INODENUM_INODE_FILE);
    fsDiskAddr b;
    static_cast<RepDiskAddr&>(b) = llInode0DA;
    // The address covers just the inode, so it is widened to a whole file block before being given
    // back.
    b.setNSubblocks(subblocksPerFileBlock);
    allocMapDealloc(baseAllocP, b, 0, 0);
  }
  discardIndirects();
  ASSERT(ind.list.isEmpty());
  ASSERT(ind.pseudoIbdP == nullptr);
  // Anyone who cached a record address in this file must have let go by now, or they would keep a
  // pointer to a destroyed object. cachedRec is different: it locates this file's own inode within
  // inode0FileP.
  ASSERT(cachedRecAddrListP == nullptr);
  cachedRec.setToNULL();
  delete inodeBufP;
  deleteFileAllocator(metadataAllocP);
  delete[] lockSetP;
}

int LLOpenFile::nInodeSlots() const { return sgDescP->diskAddrsPerInode; }
int LLOpenFile::nIndSlots() const { return sgDescP->diskAddrsPerIndBlock; }

// Rounds the block's bytes down to a multiple of 4, so 1022 becomes 1020.
int LLOpenFile::effBlockSize(int subblockSize, int subblocks)
{
  return (subblockSize * subblocks) & ~3;
}

// Records start on sector boundaries, so each is rounded up to whole sectors before dividing. With
// 512-byte sectors and a 16384-byte block (32 sectors), a 600-byte record takes 2 sectors and 16
// fit. recSize must be positive, since 0 would make the divisor 0. A sector size of -1 counts as
// 512.
int LLOpenFile::nRecordsPerBlock(const StripeGroupDesc* d, int subblocks, int recSize)
{
  int sector = d->sectorSize == -1 ? 512 : d->sectorSize;
  return (subblocks * d->subblockSize / sector) / ((recSize + sector - 1) / sector);
}

// Shares the block's sectors evenly and drops the remainder: 16384 bytes at 512 per sector are 32
// sectors, so 5 records get 6 sectors, or 3072 bytes, each. The result is 0 when there are more
// records than sectors.
int LLOpenFile::maxRecordSize(int subblockSize, int sectorSize, int subblocks, int nRecords)
{
  return ((subblockSize * subblocks / sectorSize) / nRecords) * sectorSize;
}

int LLOpenFile::nBlocks(const StripeGroupDesc* d, int subblocks, int recSize, int nRecords)
{
  int perBlock = nRecordsPerBlock(d, subblocks, recSize);
  ASSERT_TEXT(perBlock > 0, "recordsPerBlock > 0");
  // Rounds up: 130 records at 64 per block need (130 + 63) / 64 = 3 blocks. Zero records need
  // none.
  return (nRecords + perBlock - 1) / perBlock;
}

// A lower result is more lenient. Ill-replication is tested first, so it wins when both conditions
// hold.
int LLOpenFile::allocStrictness() const
{
  int flags = inode().inodeFlags();
  if ((flags & IF_ILLREPLICATED) || sgDescP->metaFilesIllReplicated == 2)
    return 0;
  if ((flags & IF_UNBALANCED) || sgDescP->metaFilesUnbalanced == 2)
    return 1;
  return 2;
}

Errno LLOpenFile::create(int inode, int snap, BaseAllocMap* allocP, int subblocks,
                         int currentReplicas, int maxReplicas, int indirectionLevel,
                         int restrictedDisk)
{
  int code = 0;
  // The code is what the inode stores, and open turns it back into subblocks as 1 << code, so 32
  // subblocks correspond to code 5.
  if (GetFblockSize(subblocks, &code) != E_OK)
    return E_INVAL;
  subblocksPerFileBlock = subblocks;
  sectorsPerFileBlock = subblocks * sgDescP->subblockSize / sectorSize();
  dataBytesPerFileBlock = subblocks * sgDescP->subblockSize;
  if (inodeBufP == nullptr)
    return E_NOMEM;
  ASSERT_TEXT(inode >= 0, "inodeNum >= 0");
  ASSERT_TEXT(snap == SNAPID_ROOT || inode == INODENUM_INODE_FILE,
              "snapId == SNAPID_ROOT || inodeNum == INODENUM_INODE_FILE");
  inodeNum = inode;
  snapId = snap;
  // For a snapshot's inode file no address is set here; llInode0DA must be given one before
  // writeInode uses it.
  if (inode == INODENUM_INODE_FILE && snap == SNAPID_ROOT)
    llInode0DA = sgDescP->inode0Addr;
  ASSERT(currentReplicas >= 1 && maxReplicas >= 1);

  ASSERT(allocP != nullptr);
  baseAllocP = allocP;
  // A file confined to one disk does not follow the file system's striping method.
  int method = restrictedDisk == -1 ? sgDescP->stripeMethod : 0;
  if (metadataAllocP != nullptr) {
    resetFileAllocator(metadataAllocP, sgP, method);
  } else {
    Errno e = newFileAllocator(allocP, sgP, method, 0, restrictedDisk, &metadataAllocP);
    if (e != E_OK)
      return e;
  }
  ASSERT(inode == INODENUM_INODE_FILE || inode0FileP != nullptr);

  std::memset(inodeP, 0, sgDescP->inodeSize);
  Inode ino = this->inode();
  ino.setIndirectionLevel(indirectionLevel);
  ino.setNlink(1);
  ino.setGeneration(GenNum::of(1));
  if (inode == INODENUM_ROOT_DIR) {
    ino.setStatus(USERFILE);
    ino.setMode(ROOT_DIR_MODE);
    ino.setNlink(2);
  } else {
    ino.setStatus(restrictedDisk == -1 ? RESERVED : LOGFILE);
  }
  ino.setChecksum(NoChecksum);
  ino.setFblockSize(code);
  ino.setReplicas(currentReplicas, maxReplicas);

  maxDataReplicas = maxMetaReplicas = (uint16_t)maxReplicas;
  // Every pointer occupies one slot per possible replica, so 12 slots with maxReplicas 2 hold 6
  // pointers. The maximum is used, not the current count, so replicas can be added later without
  // moving pointers.
  dataPtrsPerInode = nInodeSlots() / maxReplicas;
  indPtrsPerInode = nInodeSlots() / maxReplicas;
  dataBlocksPerIndirectBlock = nIndSlots() / maxReplicas;
  indPtrsPerIndirectBlock = nIndSlots() / maxReplicas;
  // The snapshot's low 16 bits go in the upper half, so snapshot 3 contributes 0x00030000. This
  // keeps indirect blocks of different versions of one inode apart in the cache.
  ind.hashKey1 = (uint32_t)(snap & 0xFFFF) << 16 | sgP->cacheKeyNumber();
  ind.inodeNum = (uint32_t)inode;
  ind.snapId = snap;
  for (int i = 0; i < nInodeSlots(); i++)
    std::memcpy(ino.diskAddrs() + i * sgDescP->diskAddrSize, DiskAddr48::invalidDiskAddrP, 6);

  Errno e = makePseudoIndirect(indirectionLevel, ino.generation(), 1);
  if (e != E_OK) {
    ASSERT_TEXT(e == E_NOMEM, "err == E_NOMEM");
    return e;
  }
  // The pseudo block is handed over locked, so it must be marked valid and unlocked here before
  // others can use it.
  ind.pseudoIbdP->setValid(true);
  ind.pseudoIbdP->unlock();
  // Record geometry is left unset; open supplies it, and useAllocator asserts while recordSize is
  // 0.
  recordSize = recordSectors = recordsPerBlock = 0;
  return E_OK;
}

Errno LLOpenFile::open(int inode, int snap, int recSize, const RepDiskAddr& inode0DA)
{
  ASSERT(sgDescP != nullptr);
  if (inodeBufP == nullptr)
    return E_NOMEM;
  if (snap != SNAPID_ROOT) {
    ASSERT(inode == INODENUM_INODE_FILE);
    llInode0DA = inode0DA;
  } else if (inode == INODENUM_INODE_FILE) {
    llInode0DA = sgDescP->inode0Addr;
  } else {
    ASSERT(inode0FileP != nullptr);
  }
  ASSERT_TEXT(inode >= 0, "inodeNum >= 0");
  inodeNum = inode;
  snapId = snap;
  // The allocator is dropped because useAllocator expects to find none when it attaches a map to a
  // newly opened file.
  deleteFileAllocator(metadataAllocP);
  metadataAllocP = nullptr;
  baseAllocP = nullptr;

  int size = sgDescP->inodeSize;
  Errno e;
  // The inode file cannot look up its own inode as a record, so that one is read straight from
  // llInode0DA. Any other inode is a record of the inode file, and cachedRec remembers where it
  // was found.
  if (inode == INODENUM_INODE_FILE)
    e = llDiskIO.readRep(sgP, llInode0DA, sgDescP->sectorsPerInode, *inodeBufP, 1, 0, -1, 0,
                         Inode::validateInode, inodeSizeArg(size));
  else
    e = inode0FileP->readRecord(inode, inodeBufP, 0, size, Inode::validateInode,
                                inodeSizeArg(size), &cachedRec);
  if (e != E_OK)
    return e;

  Inode ino = this->inode();
  subblocksPerFileBlock = 1 << ino.fblockSize();
  sectorsPerFileBlock = subblocksPerFileBlock * sgDescP->sectorsPerSubblock;
  dataBytesPerFileBlock = sgDescP->subblockSize * subblocksPerFileBlock;
  maxDataReplicas = (uint16_t)ino.maxDataReplicas();
  maxMetaReplicas = (uint16_t)ino.maxMetadataReplicas();
  ASSERT_TEXT(maxDataReplicas > 0 && maxMetaReplicas > 0, "dataPtrsPerInode > 0");
  // Data and indirect pointers are counted separately because an existing inode may have different
  // replica maxima for data and metadata, unlike one made by create.
  dataPtrsPerInode = nInodeSlots() / maxDataReplicas;
  indPtrsPerInode = nInodeSlots() / maxMetaReplicas;
  dataBlocksPerIndirectBlock = nIndSlots() / maxDataReplicas;
  indPtrsPerIndirectBlock = nIndSlots() / maxMetaReplicas;
  ASSERT_TEXT(sectorsPerFileBlock > 0, "sectorsPerFileBlock > 0");
  ASSERT_TEXT(dataPtrsPerInode > 0, "dataPtrsPerInode > 0");
  ASSERT_TEXT(indPtrsPerInode > 0, "indPtrsPerInode > 0");
  ASSERT_TEXT(dataBlocksPerIndirectBlock > 0, "dataBlocksPerIndirectBlock > 0");
  ind.hashKey1 = (uint32_t)(snap & 0xFFFF) << 16 | sgP->cacheKeyNumber();
  ind.inodeNum = (uint32_t)inode;
  ind.snapId = snap;

  indCacheMutex.acquire();
  initIndCache();
  indCacheMutex.release();

  int eff = effBlockSize(sgDescP->subblockSize, subblocksPerFileBlock);
  // -1 asks for one record filling the whole block. Records never span blocks, hence the assertion
  // on larger sizes.
  if (recSize == -1)
    recSize = eff;
  ASSERT_TEXT(recSize <= eff, "recSize <= effBlockSize(subblockSize, subblocksPerFileBlock)");
  recordSize = recSize;
  recordSectors = (recSize + sectorSize() - 1) / sectorSize();
  recordsPerBlock = nRecordsPerBlock(sgDescP, subblocksPerFileBlock, recSize);
  return queryLlLock();
}

void LLOpenFile::initIndCache()
{
  // Dirty blocks must be written before the cache is discarded, or their pointer changes would be
  // lost.
  Errno e = flushIndirects();
  ASSERT(e == E_OK);
  discardIndirects();
  Inode ino = inode();
  ASSERT_TEXT(ino.indirectionLevel() >= INDIRECTION_DIRECT,
              "inodeP->indirectionLevel >= INDIRECTION_DIRECT");
  e = makePseudoIndirect(ino.indirectionLevel(), ino.generation(), 1);
  if (e != E_OK) {
    sgP->SGPanic(__FILE__, __LINE__, e, 0, 0);
    return;
  }
  indBlockDesc* p = ind.pseudoIbdP;
  // From here on the pseudo block, not the inode buffer, has the current pointers. The copy must
  // be complete before the block is marked valid and unlocked.
  std::memcpy(p->data() + INDBLOCK_HEADER_SIZE, ino.diskAddrs(),
              (size_t)nInodeSlots() * sgDescP->diskAddrSize);
  p->setValid(true);
  p->unlock();
}

Errno LLOpenFile::useAllocator(BaseAllocMap* allocP)
{
  ASSERT_TEXT(recordSize != 0, "recordSize != 0");
  ASSERT(allocP != nullptr);
  // Repeating the call with the same map is harmless, but switching an open file to another map
  // asserts.
  if (baseAllocP != nullptr) {
    ASSERT_TEXT(baseAllocP == allocP, "baseAllocP == allocP");
    return E_OK;
  }
  baseAllocP = allocP;
  ASSERT_TEXT(metadataAllocP == nullptr, "metadataAllocP == NULL");
  return newFileAllocator(allocP, sgP, sgDescP->stripeMethod, 0, -1, &metadataAllocP);
}

void LLOpenFile::getInode(uint8_t* outP)
{
  int size = sgDescP->inodeSize;
  std::memcpy(outP, inodeP, size);
  ASSERT_TEXT(ind.pseudoIbdP != nullptr && ind.pseudoIbdP->bufferP != nullptr, "indP != NULL");
  // The pointers come from the pseudo block because writeInode leaves filler in the inode buffer's
  // slots. Sealing is done on the caller's copy, which must have room for inodeSize bytes; the
  // file's own buffer stays unchanged.
  std::memcpy(outP + INODE_HEADER_SIZE, ind.pseudoIbdP->data() + INDBLOCK_HEADER_SIZE,
              (size_t)nInodeSlots() * sgDescP->diskAddrSize);
  Inode(outP).seal(size);
}

Errno LLOpenFile::writeInode(unsigned reserved)
{
  Inode ino = inode();
  int level = ino.indirectionLevel();
  ASSERT_TEXT(level > 0 && level <= INDIRECTION_INDIRECT_MAX,
              "inodeP->indirectionLevel > 0 && inodeP->indirectionLevel <= INDIRECTION_INDIRECT_MAX");
  // At level 1 the inode's slots point at data blocks; above that they point at indirect blocks,
  // which are replicated as metadata.
  int n = level == 1 ? maxDataReplicas : maxMetaReplicas;
  // Slots beyond the file's end must be null. With 262144-byte blocks, a size of 786432 and 2
  // replicas, b is 3 and checking starts at slot 6. The division rounds down, so at level 1 a
  // pointer to a partly counted last block would assert.
  long long b = ino.fileSize() / dataBytesPerFileBlock;
  const char* slots = ind.pseudoIbdP->data() + INDBLOCK_HEADER_SIZE;
  for (long long i = b * n; i < nInodeSlots(); i++)
    ASSERT_TEXT(std::memcmp(slots + i * IND_SLOT_STRIDE, DiskAddr48::invalidDiskAddrP, 6) == 0,
                "dacIb[i] == NULL_DISKADDR");
  std::memcpy(ino.diskAddrs(), slots, (size_t)nInodeSlots() * sgDescP->diskAddrSize);
  HiResTime now = HiResTime::now();
  // Times are cut to whole microseconds: 123456789 ns is stored as 123456000.
  InodeTime t{now.seconds, now.nanoseconds / 1000 * 1000};
  ino.setTime(inode_off::atime, t);
  ino.setTime(inode_off::mtime, t);
  // Sealing comes after the last change so that it covers the new pointers and times.
  ino.seal(sgDescP->inodeSize);

  Errno e;
  if (inodeNum != INODENUM_INODE_FILE) {
    e = inode0FileP->writeRecord(inodeNum, inodeBufP, sgDescP->inodeSize, &cachedRec,
                                 &updateLogger, LLInodeBlock, reserved);
  } else {
    bool logged = sgP->fsP != nullptr && sgP->lfP != nullptr;
    e = logged ? updateLogger.beginWrite(sgP->lfP, LLInodeBlock, 0, 1, reserved, nullptr,
                                         &llInode0DA, sgDescP->sectorsPerInode)
               : E_OK;
    if (e == E_OK) {
      e = llDiskIO.writeRep(sgP, llInode0DA, sgDescP->sectorsPerInode, *inodeBufP, 0, 0, -1, 0);
      // An unavailable disk is not treated as a failed write, and the logger below is told it
      // succeeded.
      if (e == E_DISK_UNAVAIL)
        e = E_OK;
      if (logged) {
        stopAt(writeInodeBeforeendUpdate, __FILE__, __LINE__);
        // Runs even when the write failed, so that every successful beginWrite gets its matching
        // end; the write's result is passed along.
        e = updateLogger.endWriteOf(e, 1);
        stopAt(writeInodeAfterendUpdate, __FILE__, __LINE__);
      }
    }
  }
  // Wipes the staging copy, after failures too, so that nobody mistakes it for the live pointers.
  // The next writeInode refills it from the pseudo block.
  std::memset(ino.diskAddrs(), IND_FILL_BYTE, (size_t)nInodeSlots() * sgDescP->diskAddrSize);
  return e;
}

Errno LLOpenFile::writeIndirect(indBlockDesc* ibdP, unsigned reserved)
{
  int nSectors = sgDescP->sectorsPerIndBlock;
  bool logged = sgP->lfP != nullptr;
  if (logged) {
    // Each indirect block has its own logger. If the update cannot begin, nothing is written to
    // disk.
    Errno e = ibdP->updateLogger.beginWrite(sgP->lfP, LLIndBlock, 0, 1, reserved, nullptr,
                                            &ibdP->assignedIndDA, nSectors);
    if (e != E_OK)
      return e;
  }
  Errno e = llDiskIO.writeRep(sgP, ibdP->assignedIndDA, nSectors, *ibdP->bufferP, 0, 0, -1, 0);
  if (e == E_DISK_UNAVAIL)
    e = E_OK;
  if (logged) {
    stopAt(writeIndirectBeforeendUpdate, __FILE__, __LINE__);
    e = ibdP->updateLogger.endWriteOf(e, 1);
    stopAt(writeIndirectAfterendUpdate, __FILE__, __LINE__);
  }
  return e;
}

Errno LLOpenFile::flushIndirect(indBlockDesc* ibdP, unsigned reserved)
{
  // A null or clean block counts as success without any I/O.
  if (ibdP == nullptr || !ibdP->isDirty())
    return E_OK;
  auto* b = reinterpret_cast<uint8_t*>(ibdP->data());
  putBE32(b + ib_off::checksum, NoChecksum);
  // The header must agree with the descriptor and the file before it reaches disk, or a misfiled
  // block would overwrite another's place in the tree. The level is stored less one, so a level-1
  // block carries 0.
  ASSERT_TEXT(b[ib_off::levelMinus1] == ibdP->getIndLevel() - 1,
              "indP->ibLevel == (ibdP->getIndLevel() -1)");
  ASSERT_TEXT(getBE64(b + ib_off::blockIndex) == ibdP->getIndIndex(),
              "indP->ibBlockNum == ibdP->getIndIndex()");
  ASSERT_TEXT(sameGeneration(getBE32(b + ib_off::generation), inode().generation().value()),
              "indP->ibGeneration == inodeP->generation");
  ASSERT_TEXT(getBE32(b + ib_off::inodeNum) == (uint32_t)inodeNum, "indP->ibInodeNum == inodeNum");
  ASSERT(ibdP->assignedIndDA.isOK());
  Errno e = writeIndirect(ibdP, reserved);
  // The dirty mark survives a failed write, so a later flush tries the block again.
  if (e == E_OK)
    ibdP->setDirty(false);
  return e;
}

Errno LLOpenFile::sync()
{
  Errno e = flushIndirects();
  if (e != E_OK)
    return e;
  if (sgP->fsP != nullptr && sgP->lfP != nullptr) {
    stopAt(syncBeforeforce, __FILE__, __LINE__);
    // Forces the log up to the last recorded allocation before the inode is written. Zero means
    // there is nothing to force.
    if (lastAllocLsn != 0) {
      sgP->lfP->acquire();
      e = sgP->lfP->forceHaveLock(lastAllocLsn);
      // Released before the result is examined, so that an error return does not leave the log
      // locked.
      sgP->lfP->release();
      if (e != E_OK)
        return e;
    }
    stopAt(syncAfterforce, __FILE__, __LINE__);
  }
  // The inode goes last because it holds the top of the tree. An earlier failure returns before
  // this point and leaves the previous inode on disk.
  return writeInode(0);
}
