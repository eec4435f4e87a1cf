// The kernel's own making of a cached inode valid: on the file's metanode,
// from the complete compact header that a compacted file kept, the kernel
// checks the header, derives the file's geometry, builds the pseudo block
// of a file with a block tree and records the inode's address without
// asking the daemon; and its entry of a file into the cache.  Also the
// module's build of the file's flush flag, which serialises this with the
// daemon's flushes.
#include <cstring>

#include "fs/cache/FileCache.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "kernext/KernelFileLock.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"
#include "pagemgr/KernelPool.h"
#include "pagemgr/StorageSubpool.h"
#include "stripe/StripeGroup.h"

namespace {

// kGetInode flags.
constexpr int KGI_ACCEPT_UNLINKED = 0x2, KGI_ACCEPT_DELETED = 0x4, KGI_NO_STATS = 0x10,
              KGI_MAY_CHANGE = 0x20;

// The copies of an inode record: those of the inode file's blocks.
int recordReplicas(LLOpenFile* f)
{
  int r = f->inode().currentDataReplicas();
  return r >= 1 && r <= MAX_DISKADDR_REPLICAS ? r : 1;
}

// Where only the daemon can make the inode valid.
bool daemonMustFetch(const OpenFile* of)
{
  const FileMetadata& md = of->metadata;
  int hc = md.inode.hdrComplete;
  return of->mnodeLk.getMetanodeStatus() == mnodeNotMetanode || of->key.w[3] != 0 ||
         of->fsP == nullptr || of->fsP->inodeFileP == nullptr || !of->cached ||
         (hc != KEPT_SLOTS && hc != KEPT_CHUNKS);
}

// The inode's own address from the n-copy area of the compact header.
RepDiskAddr keptRecordAddr(const CachedInodeHeader& h, int n)
{
  RepDiskAddr a;
  a.nValidDiskAddrs = (uint8_t)n;
  const uint8_t* own = h.hdrComplete == KEPT_CHUNKS
                           ? h.chunkP[0]
                           : h.ptrArea + (KEPT_SLOT_COUNT - n) * DISKADDR48_SIZE;
  std::memcpy(&a.diskAddr[0], own, (size_t)n * DISKADDR48_SIZE);
  return a;
}

bool replicasInRange(const InodeHeader& h)
{
  int curMeta = h.bytes32to39[1], maxMeta = h.maxMetadataReplicas();
  int curData = h.bytes32to39[5], maxData = h.maxDataReplicas();
  return curMeta >= 1 && curMeta <= 2 && maxMeta >= 1 && maxMeta >= curMeta && curData >= 1 &&
         curData <= 2 && maxData >= 1 && maxData >= curData;
}

}  // namespace

Errno OpenFile::AcquireFlushFlag(unsigned mutexHeld, unsigned noWait)
{
  if (!mutexHeld) {
    Errno e = mutex.kAcquire();
    if (e != E_OK)
      return e;
  }
  Errno e = E_OK;
  while (e == E_OK && inodeFlushFlag) {
    if (noWait)
      e = E_WOULDBLOCK;
    else
      e = flushFlagCond.kWait(WR_WAIT_FLUSH_FLAG, "waiting for the flush flag");
  }
  if (e == E_OK) {
    inodeFlushFlag = 1;
    inodeFlushHolder = LkObj::myWriterId();
  }
  if (!mutexHeld && e != E_DAEMON_DEATH)
    mutex.release();
  return e;
}

void OpenFile::ReleaseFlushFlag(unsigned mutexHeld)
{
  if (!mutexHeld && mutex.kAcquire() != E_OK)
    return;
  ASSERT_TEXT(inodeFlushFlag, "inodeFlushFlag");
  inodeFlushFlag = 0;
  inodeFlushHolder = 0;
  flushFlagCond.broadcast(E_OK);
  if (!mutexHeld)
    mutex.release();
}

namespace {

// The daemon reads the 64-bit file fields under its atomic-variable lock;
// an aligned 64-bit store is seen whole by such a reader.
void storeLastDataBlock(FileMetadata& md, int64_t b)
{
  __atomic_store_n(&md.lastDataBlock, b, __ATOMIC_RELEASE);
}

// The geometry of the file's block tree from the header; 214 for replica
// counts out of range or a derived pointer count of 0 or less.
Errno deriveGeometry(FileMetadata& md, const StripeGroupDesc& d)
{
  const InodeHeader& h = md.inode.h;
  md.subblocksPerFileBlock = 1 << h.fblockSize();
  md.dataBytesPerFileBlock = md.subblocksPerFileBlock * d.subblockSize;
  int sb = d.subblockSize;
  md.log2DataBytesPerFileBlock =
      (uint16_t)(sb > 0 && (sb & (sb - 1)) == 0 ? h.fblockSize() + __builtin_ctz((unsigned)sb) : 0);
  ASSERT(md.log2DataBytesPerFileBlock == 0 ||
         md.dataBytesPerFileBlock == (1 << md.log2DataBytesPerFileBlock));
  if (!replicasInRange(h))
    return E_VALIDATE;
  md.dataPtrsPerInode = d.diskAddrsPerInode / h.maxDataReplicas();
  md.indPtrsPerInode = d.diskAddrsPerInode / h.maxMetadataReplicas();
  md.dataBlocksPerIndirectBlock = d.diskAddrsPerIndBlock / h.maxDataReplicas();
  md.indPtrsPerIndirectBlock = d.diskAddrsPerIndBlock / h.maxMetadataReplicas();
  if (md.dataPtrsPerInode <= 0 || md.indPtrsPerInode <= 0 || md.dataBlocksPerIndirectBlock <= 0 ||
      md.indPtrsPerIndirectBlock <= 0)
    return E_VALIDATE;
  storeLastDataBlock(md, h.fileSize == 0 ? -1 : (h.fileSize - 1) / md.dataBytesPerFileBlock);
  md.fragmentSubblocks = h.lastBlockSubblocks;
  md.fragmentChanged = 0;
  return E_OK;
}

// The directory layout and the metadata-file flag; a directory whose
// blocks are not full blocks needs a layout of its own, which only the
// daemon builds.
Errno deriveFileKind(FileMetadata& md, StripeGroup* sg, int inodeNum)
{
  if (md.dirLayoutP != nullptr && md.dirLayoutP != sg->dirLayoutP)
    kShFree(md.dirLayoutP, 0);
  md.dirLayoutP = nullptr;
  uint32_t type = md.inode.h.mode & S_TYPEMASK;
  if (type == S_TYPEDIR) {
    md.metadataFile = 1;
    if (md.subblocksPerFileBlock != sg->sgDesc.subblocksPerFullBlock)
      return E_NEEDS_FETCH;
    md.dirLayoutP = sg->dirLayoutP;
    return E_OK;
  }
  md.metadataFile = inodeNum == INODENUM_ACLDATA_FILE || isDescriptorMetadataFile(sg->sgDesc, inodeNum) ||
                    md.restrictedAllocationDisk != -1 || type == S_TYPELNK;
  return E_OK;
}

// Copies the file's top-level pointers from the compact header into the
// pseudo block's slots; the rest of its slots are empty.  Kept chunks go
// back to their subpool.
void fillFromKept(FileMetadata& md, char* block, int nSlots, int nOwn)
{
  CachedInodeHeader& h = md.inode;
  auto slot = [block](int i) { return block + INDBLOCK_HEADER_SIZE + i * IND_SLOT_STRIDE; };
  int filled = 0;
  if (h.hdrComplete == KEPT_SLOTS) {
    for (; filled < KEPT_SLOT_COUNT - nOwn && filled < nSlots; filled++)
      std::memcpy(slot(filled), h.ptrArea + filled * DISKADDR48_SIZE, DISKADDR48_SIZE);
  } else {
    for (int c = 0; c < KEPT_MAX_CHUNKS && h.chunkP[c] != nullptr && filled < nSlots; c++)
      for (int i = c == 0 ? nOwn : 0; i < KEPT_CHUNK_ADDRS && filled < nSlots; i++, filled++)
        std::memcpy(slot(filled), h.chunkP[c] + i * DISKADDR48_SIZE, DISKADDR48_SIZE);
  }
  setIndBlockSlots(block, filled, nSlots, *DiskAddr48::invalidDiskAddrP);
  if (h.hdrComplete == KEPT_CHUNKS) {
    GlobalFS* g = gblFS();
    if (g != nullptr && g->diskAddrBuffPoolP != nullptr)
      g->diskAddrBuffPoolP->spFreeM(KEPT_MAX_CHUNKS, (void**)h.chunkP);
    h.hdrComplete = KEPT_NOTHING;
  }
}

// The pseudo block of a file with a block tree, built without the file's
// object mutex (the look-up of its descriptor may wait); the mutex is held
// again on return, or 307.
Errno buildPseudoFromKept(FileMetadata& md, OpenFile* of, int level, int nOwn)
{
  of->mutex.release();
  Errno e = md.kMakePseudoIndirect(level, md.inode.h.generation, 0);
  if (e == E_OK) {
    indBlockDesc* d = md.ind.pseudoIbdP;
    int used = md.inode.hdrComplete;
    fillFromKept(md, d->data(), of->sgP->sgDesc.diskAddrsPerInode, nOwn);
    if (GlobalFS* g = gblFS())
      __atomic_add_fetch(&g->kernelHdrCompleteUsed[used], 1, __ATOMIC_ACQ_REL);
    d->setValid(true);
    d->kUnlockInd();
  }
  if (of->mutex.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  return e;
}

void finishValid(FileMetadata& md, OpenFile* of)
{
  md.synchedFileSize = md.inode.h.fileSize;
  md.committedFileModifiedSnapId = md.inode.h.fileModifiedSnapId;
  md.mtimeUpdate = 1;
  of->inodeLk.status = LkObj::valid;
  ASSERT_TEXT(md.inode.hdrComplete != KEPT_CHUNKS, "inode.hdrComplete != civCompleteX");
  md.inode.hdrComplete = KEPT_NOTHING;
  of->cacheObjFlags &= (uint8_t)~cofCompactOnRelease;
}

// Steps from the lock check to a valid inode.
Errno validateFromCompact(FileMetadata& md, OpenFile* of, int flags)
{
  ASSERT(lsModeHeld(of->inodeLk.lock_state, LkObj::xw) ||
         lsModeHeld(of->inodeLk.lock_state, LkObj::lx));
  of->mnodeLk.k_set_mnode_mode_addr(0);
  if (daemonMustFetch(of))
    return E_NEEDS_FETCH;
  LLOpenFile* inodeFile = of->fsP->inodeFileP;
  StripeGroup* sg = of->sgP;
  RepDiskAddr a = keptRecordAddr(md.inode, recordReplicas(inodeFile));
  Errno e = inodeFile->kSetCachedRecAddr((int)of->key.w[2], sg->sgDesc.inodeSize, a,
                                         md.inode.oobCookie, &md.inodeDAm);
  if (e != E_OK)
    return e;
  if (!(flags & KGI_NO_STATS))
    countFileCacheStat(&GlobalFS::kernelInodeFetches);
  if (SharedHashTab* ft = tableOfClass(ocFile))
    __atomic_add_fetch(&ft->stats[hsCMadeValid], 1, __ATOMIC_ACQ_REL);
  md.assignedInodeFlags = inodeFlagsToMemory(md.inode.h.inodeFlags());
  GlobalFS* g = gblFS();
  if (g == nullptr || g->mutex.kAcquire() != E_OK)
    return E_NEEDS_FETCH;
  md.flushVersion = (uint64_t)g->stolenFlushVersion;
  g->mutex.release();
  md.metadataFile = 0;
  if (md.inode.h.status() != INODE_DELETED) {
    e = deriveGeometry(md, sg->sgDesc);
    if (e == E_OK)
      e = deriveFileKind(md, sg, (int)of->key.w[2]);
    if (e != E_OK)
      return e;
    md.inodeCopiedSnapId = (int32_t)md.inode.h.fileModifiedSnapId;
    md.inodeCopiedSnapIdValid = 0;
    int level = md.inode.h.indirectionLevel();
    if (level != INDIRECTION_INODE) {
      e = buildPseudoFromKept(md, of, level, recordReplicas(inodeFile));
      if (e != E_OK)
        return e;
    }
  } else {
    storeLastDataBlock(md, -1);
    ASSERT_TEXT(md.ind.list.isEmpty(), "indBlockListP->nextIndBlockP == indBlockListP");
  }
  finishValid(md, of);
  return E_OK;
}

}  // namespace

Errno FileMetadata::kGetInode(GenNum, int flags)
{
  OpenFile* of = ofP;
  ASSERT_TEXT(of->inodeLk.eff_token_mode != LkObj::nl, "ofP->inodeLk.get_token_mode() != LkObj::nl");
  bool tookFlag = false;
  Errno e = E_OK;
  bool validNow = false;
  if (!of->holdsFlushFlag()) {
    e = of->AcquireFlushFlag(1, 1);
    if (e != E_OK)
      return e;
    tookFlag = true;
    validNow = of->inodeLk.status == LkObj::valid;
    if (validNow && !(flags & KGI_NO_STATS))
      countFileCacheStat(&GlobalFS::kernelInodeLockHits);
  }
  if (!validNow)
    e = validateFromCompact(*this, of, flags);
  if (e == E_OK) {
    if (of->mnodeLk.getMetanodeStatus() == mnodeBecomingOrOther &&
        of->mnodeLk.mnode_addr == mnodeAddrBecoming)
      of->mnodeLk.k_set_mnode_mode_addr(1);
    bool deleted = inode.h.status() == INODE_DELETED;
    if ((!(flags & KGI_ACCEPT_UNLINKED) && !deleted && inode.h.nlink == 0) ||
        (!(flags & KGI_ACCEPT_DELETED) && deleted))
      e = E_NOENT;
  }
  if (tookFlag && e != E_DAEMON_DEATH)   // after 307 the mutex is gone
    of->ReleaseFlushFlag(1);
  ASSERT_TEXT(of->inodeLk.status == LkObj::valid || e != E_OK, "ofP->isInodeValid() || err != E_OK");
  return e;
}

Errno OpenFile::kInitOpenFile(FileUID fileId, StripeGroup* sg)
{
  ASSERT_TEXT(!cached, "!cached");
  ASSERT_TEXT(sg == sgP, "sgP == this->sgP");
  fsP = sg->fsP;
  ASSERT_TEXT(fsP != nullptr, "fsP != __null");
  ASSERT_TEXT(sg == fsP->sgP, "sgP == fsP->sgP");
  ASSERT_TEXT(fileId.inodeNum == (int)key.w[2], "fileId.inodeNum == getInodeNum()");
  ASSERT_TEXT(fileId.snapId == (int)key.w[3], "fileId.snapId == getSnapId()");
  resetPerFileState(sg);
  // Only the daemon makes room by evicting another file.
  if (IsOverFileCacheLimit())
    return E_NEEDS_FETCH;
  int ch = charge();
  IncrementCacheUse(ch);
  Errno e = fsP->mutex.kAcquire();
  if (e != E_OK) {
    DecrementCacheUse(ch);
    return e;
  }
  cacheObjHoldM();
  fsPrevP = nullptr;
  fsNextP = fsP->openFileHeadP;
  if (fsNextP != nullptr)
    fsNextP->fsPrevP = this;
  else
    fsP->openFileTailP = this;
  fsP->openFileHeadP = this;
  cached = 1;
  fsP->mutex.release();
  return E_OK;
}

Errno OpenFile::tryInitOpenFile(StripeGroup* sg, int lm)
{
  if (!cached) {
    FileUID u{(int32_t)key.w[2], metadata.inode.h.generation, (int32_t)key.w[3]};
    Errno e = kInitOpenFile(u, sg);
    if (e != E_OK)
      return e;
  }
  int flags = KGI_ACCEPT_UNLINKED | KGI_NO_STATS;
  if (openInstCount > 0)
    flags |= KGI_ACCEPT_DELETED;
  if (lmAllowsInodeChange(lm))
    flags |= KGI_MAY_CHANGE;
  return metadata.kGetInode(metadata.inode.h.generation, flags);
}
