// The reset of a file entry that enters the cache: its metadata, its
// per-file counters and flags, its data-shipping and byte-range lock state.
// Built into the daemon and the kernel module, which both make entries
// cached (the module only without evicting another file).
#include <cstring>

#include "fs/meta/FileMetadata.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "logger/Assert.h"
#include "pagemgr/StorageSubpool.h"
#include "stripe/StripeGroup.h"

namespace {

// The "DiskAddrBuff" subpool of kept pointer chunks; the module finds it in
// the layer's shared state.
StorageSubpool* keptChunkPool()
{
#ifdef KARV_KERNEL
  GlobalFS* g = gblFS();
  return g != nullptr ? g->diskAddrBuffPoolP : nullptr;
#else
  return FileMetadata::diskAddrBuffP;
#endif
}

}  // namespace

// The metadata holds no identity of its own: these three read it from the owning entry, whose key
// and sgP must be set before init() runs.
StripeGroup* FileMetadata::sgP() const { return ofP->sgP; }
int FileMetadata::inodeNum() const { return (int)ofP->key.w[2]; }
int FileMetadata::snapId() const { return (int)ofP->key.w[3]; }

void FileMetadata::resetDerived()
{
  mtimeUpdate = inodeDirtyCount = 0;
  inodeUpdateVersion = 0;
  synchedFileSize = 0;
  committedFileModifiedSnapId = 0;
  fileModifiedSnapIdLsn = 0;
  maxStolenDoneLsn = 0;
  atimeDirty = assignedInodeFlags = committedInodeFlags = 0;
  lastDataBlock = -1;
  fragmentChanged = shrinkLeftToFlush = 0;
  fragmentSubblocks = -1;
  log2DataBytesPerFileBlock = 0;
  // Minus one marks the block geometry as unset. blockRange and doDirectio assert a positive
  // dataBytesPerFileBlock, so it must be filled in before either is used.
  dataBytesPerFileBlock = subblocksPerFileBlock = -1;
  dataPtrsPerInode = indPtrsPerInode = dataBlocksPerIndirectBlock = indPtrsPerIndirectBlock = -1;
  ipState.reset();
  dirtyIndBufs = dirtyDataBufs = staleDataBufs = 0;
  loggedUpdatesPresent = 0;
  restrictedAllocationDisk = -1;
  metadataFile = 0;
  flushVersion = 1;
  mtimeDirty = 0;
  dirtyIndirectUpdates = indirectUpdateMergeWasInProgress = 0;
  mergedLocalSize = 0;
  mnodeChangeCount = 0;
  inodeCopiedSnapId = 0;
  inodeCopiedSnapIdValid = 0;
  ownWrittenBlock = -1;
}

// Only the KEPT_CHUNKS state makes the chunk pointers the pool's to take back, so this has to run
// while hdrComplete still has its old value. The pointers end up null in either case.
void FileMetadata::returnChunks()
{
  StorageSubpool* pool = keptChunkPool();
  if (inode.hdrComplete == KEPT_CHUNKS && pool != nullptr)
    pool->spFreeM(KEPT_MAX_CHUNKS, (void**)inode.chunkP);
  for (uint8_t*& c : inode.chunkP)
    c = nullptr;
}

// An entry with cofCompactOnRelease set keeps the inode it already has, which must be complete;
// otherwise the inode is wiped and marked not valid. Everything derived from the inode is reset on
// both paths.
void FileMetadata::init()
{
  if ((ofP->cacheObjFlags & cofCompactOnRelease) == 0) {
    returnChunks();
    std::memset(static_cast<void*>(&inode.h), 0, sizeof inode.h);
    std::memset(inode.ptrArea, 0, sizeof inode.ptrArea);
    inode.h.setStatus(HEADER_NOT_VALID_STATUS);
    inode.h.fileSize = -1;
    inode.h.nFullBlocks = -1;
    inode.h.generation.raw = GenNum::any;
    inode.h.objectVersion = 0;
    inode.hdrComplete = 0;
  } else {
    ASSERT(inode.hdrComplete != 0);
  }
  resetDerived();
  inodeDAm.setToNULL();
  StripeGroup* sg = ofP->sgP;
  ind.sgP = sg;
  ind.inodeNum = (uint32_t)inodeNum();
  ind.snapId = snapId();
  // The low 16 bits of the snapshot id fill the upper half and the file system's key number is
  // or-ed in below: snapshot 3 with key number 5 gives 0x00030005.
  ind.hashKey1 = (uint32_t)(snapId() & 0xFFFF) << 16 |
                 (sg != nullptr ? sg->cacheKeyNumber() : 0);
  ASSERT(ind.pseudoIbdP == nullptr && dataAllocP == nullptr);
}

void DataShipOpenFileState::init()
{
  dsMode = 0;
  dataShipID = 0;
  dsInterrupted = 0;
  openFlags = 1;
  dsAgentMapP = nullptr;
  word6 = -1;
  word7 = 0;
  dsAgentOiP = nullptr;
}

// A positive perFileCharge of the file system wins outright. Otherwise the charge is the global
// per-file size plus the inode size, so 3000 and 512 give 3512; a missing global or file system
// adds 0.
int OpenFile::charge() const
{
  if (sgP != nullptr && sgP->perFileCharge > 0)
    return sgP->perFileCharge;
  GlobalFS* g = gblFS();
  int inodeBytes = sgP != nullptr ? sgP->sgDesc.inodeSize : 0;
  return (g != nullptr ? g->openFileMemSize : 0) + inodeBytes;
}

// List heads and links are overwritten, not unlinked, so the entry must have no buffers or
// instances and be on no list. The sgP member must be set already, since metadata.init() reads it
// rather than the argument, and sg must not be null.
void OpenFile::resetPerFileState(StripeGroup* sg)
{
  metadata.init();
  inodeFlushFlag = 0;
  inodeFlushHolder = 0;
  firstoiP = nullptr;
  openInstCount = 0;
  firstBufP = nullptr;
  nBufs = 0;
  dioCount = 0;
  dioFlushNeeded = destroyOnLastClose = beingRestriped = beenRestriped = 0;
  flag1153 = flag1157 = flag1161 = 0;
  invalidateCachedPages = mappedRW = mmapIndflush = 0;
  GlobalFS* g = gblFS();
  syncDataPass = syncFilePass = 0;
  syncIterAtInit = g != nullptr ? g->syncIteration : 0;
  lastAllocLsn = inodeStatusFieldChangeLSN = 0;
  recordSize = recordsPerBlock = 0;
  sectorsPerRecord = -1;
  sectorAligned = 0;
  dsOFState.init();
  dsMNStateP = nullptr;
  mevState.reset();
  mevMNodeStateP = nullptr;
  mmapDataP = nullptr;
  advLkObjP = nullptr;
  oplockChangeWaiters = 0;
  fsNextP = fsPrevP = nullptr;
  brl.InitBRL(this, sg->stcP);
  // Range tokens cover whole blocks, and only a token domain has a manager
  // to ask for them.
  brl.granul = (uint32_t)sg->sgDesc.fullBlockSize;
  brl.multiNode = sg->stcP != nullptr;
}
