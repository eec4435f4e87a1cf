// Reading and writing a cached file's inode: getInode takes the record (or
// the header and pointers the cache kept) into the cached header and checks
// it with checkInodeRecord; writeInode writes the image built by
// marshallInode through the inode file; saveInodePtrs keeps what the
// compact form and the next reading can reuse.
#include <algorithm>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "bufmgr/Buffer.h"
#include "classes/basic/Atomvar.h"
#include "fs/names/DirLayout.h"
#include "fs/ll/FSError.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "karvd/ConfigSettings.h"
#include "log/LogFile.h"
#include "log/UpdateLogger.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StorageSubpool.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"

namespace {

TriggerPoint forceDoneRecordsBeforeforce("forceDoneRecordsBeforeforce",
                                         "Kill daemon before force in forceDoneRecords routine");
TriggerPoint forceDoneRecordsAfterforce("forceDoneRecordsAfterforce",
                                        "Kill daemon after force in forceDoneRecords routine");

LLOpenFile* defaultInodeFileOf(StripeGroup* sg, int snapId)
{
  return snapId != SNAPID_ROOT ? sg->getSnapshotFileP(snapId)
                               : InodeToOpenFile(sg, INODENUM_INODE_FILE, 0);
}

const char* volumeOf(const StripeGroup* sg) { return sg->nameP != nullptr ? sg->nameP : ""; }

bool becomingOrMetanode(OpenFile* ofP)
{
  return mnodeStatusIs(ofP, mnodeBecomingOrOther | mnodeActive) &&
         (mnodeStatusIs(ofP, mnodeActive) ||
          ofP->mnodeLk.mnode_addr == mnodeAddrBecoming);
}

// R: the copies of an inode record, those of the inode file's blocks.
int recordReplicas(LLOpenFile* f)
{
  int r = f != nullptr ? f->inode().currentDataReplicas() : 1;
  return r >= 1 && r <= MAX_DISKADDR_REPLICAS ? r : 1;
}

}  // namespace

// The record's copy is this thread's alone and lives for one read or write:
// from the segment's storage pool it costs neither a page-pool buffer nor
// that buffer's pin and unpin through the control device, each made under
// the pool mutex that every disk I/O takes.  The host reaches the segment
// as it does the pool.
Buffer* newInodeRecordBuffer(const StripeGroup* sg)
{
  Buffer* b = newUMALLOCBuffer(sg->sgDesc.inodeSize, btInode);
  return b != nullptr ? b : newBuffer(sg->sgDesc.inodeSize, btInode, 0, nullptr, 0);
}

LLOpenFile* (*fileInodeFileOf)(StripeGroup* sg, int snapId) = defaultInodeFileOf;

Errno FileMetadata::readRecordInto(Inode* recP, Buffer** bufPP)
{
  StripeGroup* sg = sgP();
  LLOpenFile* f = fileInodeFileOf(sg, snapId());
  if (f == nullptr)
    return snapId() != SNAPID_ROOT ? Errno(E_NOENT) : Errno(E_NO_INODE_FILE);
  Buffer* b = newInodeRecordBuffer(sg);
  if (b == nullptr)
    return E_NOMEM;
  *bufPP = b;
  Errno e = f->readInodeRecord(inodeNum(), b, 0, 1, &inodeDAm);
  *recP = Inode(b->getDataAddr());
  return e;
}

Errno FileMetadata::getInode(GenNum gen, int flags, Inode* inodeP)
{
  ASSERT(ofP->inodeLk.eff_token_mode != LkObj::nl || !multiNode);
  Errno e = E_OK;
  bool tookFlag = false;
  Buffer* bufP = nullptr;
  // The file's inode is valid once read into the cache here; a header kept
  // from the file's compact form still needs its pointers rebuilt.
  auto inodeValid = [this] { return ofP->inodeLk.status == LkObj::valid && isInodeHeaderValid(); };
  while (!inodeValid()) {
    if (!tookFlag && !ofP->holdsFlushFlag()) {
      e = ofP->AcquireFlushFlag(0, 0);
      if (e != E_OK)
        return e;
      tookFlag = true;
      continue;   // the inode may have become valid meanwhile
    }
    if (!becomingOrMetanode(ofP)) {
      // A metanode token held here already names the metanode to ask.  One
      // given up to nl by a relinquish is not held, though its object stays
      // valid: asking again makes this node a holder that another node's
      // destroy of the file must revoke, and see that the file is open here.
      bool tokenHeld = ofP->mnodeLk.status == LkObj::valid && ofP->mnodeLk.eff_token_mode != LkObj::nl;
      if (!(flags & GI_NO_BECOME_MNODE) && !tokenHeld) {
        int mode = ofP->inodeLk.holdsM(LkObj::xw) ? LkObj::xw : LkObj::ww;
        e = tryToBecomeMnode(ofP, mode, flags & (GI_NO_BECOME_MNODE | GI_MNODE_FLAG));
        if (e != E_OK || inodeValid())
          break;
      }
      if (!becomingOrMetanode(ofP)) {
        e = mnGetInode(ofP, this);
        if (e != E_NO_MNODE)
          break;
        // The node asked is no longer the metanode: take the role, or
        // learn who has it, and ask again.
        if ((e = tryToBecomeMnode(ofP, LkObj::ww, 0)) != E_OK || inodeValid())
          break;
        continue;
      }
    }
    e = readInodeHere(inodeP, &bufP);
    break;
  }
  if (e == E_OK)
    e = checkValidHeader(gen, flags);
  if (tookFlag)
    ofP->ReleaseFlushFlag(0);
  delete bufP;
  return e;
}

Errno FileMetadata::readInodeHere(Inode* inodeP, Buffer** bufPP)
{
  Errno e;
  bool kept = ofP->cached && (inode.hdrComplete == KEPT_SLOTS || inode.hdrComplete == KEPT_CHUNKS);
  Inode rec(nullptr);
  if (inodeP != nullptr) {
    rec = *inodeP;
  } else if (!kept) {
    e = readRecordInto(&rec, bufPP);
    if (e != E_OK)
      return e;
  }
  if (inodeP != nullptr || kept) {
    LLOpenFile* f = fileInodeFileOf(sgP(), snapId());
    if (f == nullptr)
      return snapId() != SNAPID_ROOT ? Errno(E_NOENT) : Errno(E_NO_INODE_FILE);
    RepDiskAddr own = keptRecordAddr();
    if (!own.isNULL())
      f->kSetCachedRecAddr(inodeNum(), sgP()->sgDesc.inodeSize, own,
                           inodeP != nullptr ? 0 : inode.oobCookie, &inodeDAm);
  }
  return takeInRecord(rec, inodeP != nullptr || !kept, kept && inodeP == nullptr);
}

RepDiskAddr FileMetadata::keptRecordAddr() const
{
  RepDiskAddr a;
  if (inode.hdrComplete != KEPT_SLOTS && inode.hdrComplete != KEPT_CHUNKS)
    return a;
  int R = recordReplicas(fileInodeFileOf(sgP(), snapId()));
  a.nValidDiskAddrs = (uint8_t)R;
  for (int i = 0; i < R; i++)
    std::memcpy(&a.diskAddr[i], keptOwnSlot(i, R), DISKADDR48_SIZE);
  return a;
}

uint8_t* FileMetadata::keptOwnSlot(int i, int R)
{
  if (inode.hdrComplete == KEPT_CHUNKS)
    return inode.chunkP[0] + i * DISKADDR48_SIZE;
  return inode.ptrArea + (KEPT_SLOT_COUNT - R + i) * DISKADDR48_SIZE;
}

Errno FileMetadata::takeInRecord(const Inode& fromDisk, bool haveRecord, bool keptPtrs)
{
  StripeGroup* sg = sgP();
  const StripeGroupDesc& d = sg->sgDesc;
  // The image that the checks read: the record, or the kept header.
  Buffer* img = nullptr;
  Inode rec = fromDisk;
  if (!haveRecord) {
    img = newInodeRecordBuffer(sg);
    if (img == nullptr)
      return E_NOMEM;
    std::memset(img->getDataAddr(), 0, d.inodeSize);
    rec = Inode(img->getDataAddr());
    copyInodeHeader(&rec, 0);
  } else {
    inode.importFromInode(rec);
  }
  assignedInodeFlags = inodeFlagsToMemory(rec.inodeFlags());
  GlobalFS* g = gblFS();
  if (g != nullptr) {
    g->mutex.acquire();
    flushVersion = (uint64_t)g->stolenFlushVersion;
    g->mutex.release();
  }
  Errno e = validateAndDerive(rec, keptPtrs);
  delete img;
  if (e != E_OK)
    return e;
  completeRead();
  return E_OK;
}

Errno FileMetadata::validateAndDerive(const Inode& rec, bool keptPtrs)
{
  StripeGroup* sg = sgP();
  const StripeGroupDesc& d = sg->sgDesc;
  ofP->mutex.acquire();
  if (rec.status() == INODE_DELETED) {
    ASSERT(!fileDirty());
    atimeDirty = mtimeDirty = 0;
    {
      AVLock av;
      lastDataBlock = -1;
    }
    ASSERT(ind.list.isEmpty());
    ofP->mutex.release();
    return E_OK;
  }
  InodeGeometry geo;
  Errno e = checkInodeRecord(rec, d.inodeSize, inodeNum(), d, volumeOf(sg), InodeCheckRead, &geo);
  if (e != E_OK) {
    ofP->mutex.release();
    invalidateInodeHeader();
    return e;
  }
  applyGeometry(geo);
  ofP->mutex.release();
  e = deriveFileKind();
  if (e == E_OK && rec.indirectionLevel() >= 1 && becomingOrMetanode(ofP))
    e = fillPseudoFromRecord(&rec, keptPtrs);
  if (e != E_OK)
    invalidateInodeHeader();
  return e;
}

void FileMetadata::applyGeometry(const InodeGeometry& geo)
{
  subblocksPerFileBlock = geo.subblocksPerFileBlock;
  dataBytesPerFileBlock = geo.dataBytesPerFileBlock;
  log2DataBytesPerFileBlock = (uint16_t)geo.log2DataBytesPerFileBlock;
  dataPtrsPerInode = geo.tree.dataPtrsPerInode;
  indPtrsPerInode = geo.tree.indPtrsPerInode;
  dataBlocksPerIndirectBlock = geo.tree.dataBlocksPerIndirectBlock;
  indPtrsPerIndirectBlock = geo.tree.indPtrsPerIndirectBlock;
  {
    AVLock av;
    lastDataBlock = geo.lastDataBlock;
  }
  // The fragment's size comes from the record: a change this node made
  // while it held the header that the record replaces is no longer its to
  // commit (it went with the role or the flush that dropped the header).
  fragmentSubblocks = (int16_t)geo.fragmentSubblocks;
  fragmentChanged = 0;
  committedInodeFlags = 0;
}

Errno FileMetadata::deriveFileKind()
{
  StripeGroup* sg = sgP();
  // A cached file object outlives its inode: the number, freed as a
  // directory, may come back as a file of another kind, whose data must
  // never be checked as directory blocks.
  if ((inode.h.mode & S_TYPEMASK) != S_TYPEDIR)
    dropDirLayout();
  if ((inode.h.mode & S_TYPEMASK) == S_TYPEDIR) {
    metadataFile = 1;
    if (dirLayoutP == nullptr) {
      if (subblocksPerFileBlock == sg->sgDesc.subblocksPerDirBlock && sg->dirLayoutP != nullptr) {
        dirLayoutP = sg->dirLayoutP;
      } else {
        void* p = shAlloc((int)sizeof(DirLayout), 3, muGeneral, nullptr, "DirLayout");
        if (p == nullptr)
          return E_NOMEM;
        dirLayoutInit(p, &sg->sgDesc, subblocksPerFileBlock);
        dirLayoutP = p;
      }
    }
  } else {
    metadataFile = isMetadataFile() ? 1 : 0;
  }
  inodeCopiedSnapId = (int32_t)inode.h.fileModifiedSnapId;
  inodeCopiedSnapIdValid = 0;
  return E_OK;
}

Errno FileMetadata::fillPseudoFromRecord(const Inode* rec, bool keptPtrs)
{
  StripeGroup* sg = sgP();
  const StripeGroupDesc& d = sg->sgDesc;
  // The record's level, not the cached header's: a merge builds the block
  // before the record's header is taken, and a node that was not the
  // metanode may hold a header from before another metanode raised the tree.
  int level = rec->indirectionLevel();
  Errno e = makePseudoIndirect(level, inode.h.generation, 0);
  if (e != E_OK)
    return e;
  indBlockDesc* p = ind.pseudoIbdP;
  uint8_t* slots = (uint8_t*)p->data() + INDBLOCK_HEADER_SIZE;
  int n = d.diskAddrsPerInode;
  if (!keptPtrs) {
    std::memcpy(slots, rec->diskAddrs(), (size_t)n * DISKADDR48_SIZE);
  } else {
    setIndBlockSlots(p->data(), 0, n, *DiskAddr48::invalidDiskAddrP);
    copyKeptSlots(slots, n);
    returnChunks();
    inode.hdrComplete = KEPT_NOTHING;
  }
  // The addresses go through the same disk-number check as a record's.
  Buffer* img = newInodeRecordBuffer(sg);
  if (img == nullptr) {
    releaseIndirectBlock(p);
    return E_NOMEM;
  }
  std::memcpy(img->getDataAddr() + INODE_HEADER_SIZE, slots, (size_t)n * DISKADDR48_SIZE);
  e = checkInodeDiskAddrs(Inode(img->getDataAddr()), n, d.diskAddrSize, d.nDiskDataItems,
                          volumeOf(sg));
  delete img;
  if (e == E_OK)
    p->setValid(true);
  releaseIndirectBlock(p);
  if (e != E_OK)
    deletePseudo();
  return e;
}

void FileMetadata::copyKeptSlots(uint8_t* slots, int n) const
{
  int R = recordReplicas(fileInodeFileOf(sgP(), snapId()));
  if (inode.hdrComplete == KEPT_SLOTS) {
    std::memcpy(slots, inode.ptrArea, (size_t)(KEPT_SLOT_COUNT - R) * DISKADDR48_SIZE);
    return;
  }
  for (int i = 0; i < n; i++) {
    int slot = i + R;
    const uint8_t* c = inode.chunkP[slot / KEPT_CHUNK_ADDRS];
    if (c == nullptr)
      break;
    std::memcpy(slots + i * DISKADDR48_SIZE, c + (slot % KEPT_CHUNK_ADDRS) * DISKADDR48_SIZE,
                DISKADDR48_SIZE);
  }
}

void FileMetadata::deletePseudo()
{
  indBlockDesc* p = nullptr;
  if (getIndirectDescriptor(inode.h.indirectionLevel(), 0, 0, &p, nullptr) == E_OK)
    deleteIndirectBlock(p);
}

void FileMetadata::completeRead()
{
  __atomic_store_n(&inodeDirtyCount, 0, __ATOMIC_RELEASE);
  {
    AVLock av;
    synchedFileSize = inode.h.fileSize;
  }
  committedFileModifiedSnapId = inode.h.fileModifiedSnapId;
  fileModifiedSnapIdLsn = 0;
  atimeDirty = mtimeDirty = 0;
  mtimeUpdate = inode.h.mtime.sec;
  ofP->inodeLk.status = LkObj::valid;
  inode.hdrComplete = KEPT_NOTHING;
}

Errno FileMetadata::checkValidHeader(GenNum gen, int flags)
{
  if (ofP->mnodeLk.mnode_addr == mnodeAddrBecoming && !(flags & GI_NO_BECOME_MNODE))
    (void)tryToBecomeMnode(ofP, LkObj::ww, 0);
  bool live = inode.h.status() != INODE_DELETED;
  if (live && inode.h.nlink == 0 && !(flags & GI_ACCEPT_UNLINKED))
    return E_NOENT;
  if (!live && !(flags & GI_ACCEPT_FREE))
    return E_NOENT;
  if (gen.raw != GenNum::any && live && !sameGeneration(gen.value(), inode.h.generation.value()))
    return E_NOENT;
  if ((flags & GI_COPY_TO_SNAPSHOT) && snapId() == SNAPID_ROOT &&
      inodeCopiedSnapId < sgP()->getMaxSnapId())
    return copyInodeToPrevSnapshot(this);
  return E_OK;
}

void FileMetadata::saveInodePtrs()
{
  ASSERT(inode.hdrComplete != KEPT_CHUNKS);
  const StripeGroupDesc& d = sgP()->sgDesc;
  int R = recordReplicas(fileInodeFileOf(sgP(), snapId()));
  indBlockDesc* p = ind.pseudoIbdP;
  DiskAddrContainer array;
  int nDAs = d.diskAddrsPerInode;
  if (p != nullptr && p->bufferP != nullptr)
    array.init(p->data() + INDBLOCK_HEADER_SIZE, DISKADDR48_SIZE, nDAs);
  bool withPseudo = mnodeStatusIs(ofP, mnodeActive) && p != nullptr && p->bufferP != nullptr;
  KeptInodePtrs plan = planKeptInodePtrs(
      isDeviceMode(inode.h.mode), withPseudo, (inode.h.bytes32to39[2] & INODE_MEV_HYPER_ALLOCATED) != 0,
      inode.h.status() == INODE_DELETED, inode.h.indirectionLevel(), lastDataBlock,
      inode.h.maxDataReplicas(), R, array, nDAs);
  if (plan.state == KEPT_CHUNKS && !fillChunks(plan.nChunks, R, array, nDAs))
    plan.state = KEPT_NOTHING;
  if (plan.state == KEPT_SLOTS && !isDeviceMode(inode.h.mode) && withPseudo)
    std::memcpy(inode.ptrArea, p->data() + INDBLOCK_HEADER_SIZE,
                (size_t)(KEPT_SLOT_COUNT - R) * DISKADDR48_SIZE);
  inode.hdrComplete = plan.state;
  inode.oobCookie = inodeDAm.getOutOfBandUpdateCookie();
  const RepDiskAddr& own = inodeDAm.getDiskAddr();
  for (int i = 0; i < R && i < own.nValidDiskAddrs && !isDeviceMode(inode.h.mode); i++)
    std::memcpy(keptOwnSlot(i, R), &own.diskAddr[i], DISKADDR48_SIZE);
  GlobalFS* g = gblFS();
  if (g != nullptr)
    __atomic_add_fetch(&g->daBuffCompact[plan.state], 1, __ATOMIC_ACQ_REL);
}

bool FileMetadata::fillChunks(int nChunks, int R, const DiskAddrContainer& array, int nDAs)
{
  if (diskAddrBuffP == nullptr || diskAddrBuffP->spAllocM(nChunks, (void**)inode.chunkP) != E_OK)
    return false;
  for (int c = 0; c < nChunks; c++)
    setIndBlockSlotsRaw(inode.chunkP[c], KEPT_CHUNK_ADDRS);
  for (int i = 0; i < nDAs; i++) {
    int slot = i + R;
    if (slot / KEPT_CHUNK_ADDRS >= nChunks)
      break;
    DiskAddr48 a = array[i];
    std::memcpy(inode.chunkP[slot / KEPT_CHUNK_ADDRS] + (slot % KEPT_CHUNK_ADDRS) * DISKADDR48_SIZE,
                &a, DISKADDR48_SIZE);
  }
  return true;
}

void FileMetadata::setIndBlockSlotsRaw(uint8_t* p, int n)
{
  for (int i = 0; i < n; i++)
    std::memcpy(p + i * DISKADDR48_SIZE, DiskAddr48::invalidDiskAddrP, DISKADDR48_SIZE);
}

// The size an inode on disk may show: never over a block whose data still
// waits for space it never had, or a crash would leave zeros there that were
// never written (the size logged with each commit is bounded the same way).
// The bound stays at or above half the blocks the inode counts, as a record
// with more blocks beyond its size is refused.
bool FileMetadata::boundSizeToData(InodeHeader* h)
{
  const int64_t B = dataBytesPerFileBlock;
  if (ofP == nullptr || B <= 0 || h->fileSize <= 0 || ofP->mutex.isLockedBySelf())
    return false;
  int64_t hole = ofP->lowestBlockWithoutData(-1);
  if (hole == INT64_MAX || hole * B >= h->fileSize)
    return false;
  int64_t blocks = std::max(hole, h->nFullBlocks / 2);
  if (blocks * B >= h->fileSize || (blocks == 0 && h->nFullBlocks != 0))
    return false;
  h->fileSize = blocks * B;
  h->lastBlockSubblocks = blocks == 0 ? 0 : (uint8_t)subblocksPerFileBlock;
  return true;
}

Errno FileMetadata::marshallInode(void* buf, int bufLen, bool* boundedP)
{
  const StripeGroupDesc& d = sgP()->sgDesc;
  if (bufLen < d.inodeSize)
    return E_NOMEM;
  ASSERT(isInodeHeaderValid() && becomingOrMetanode(ofP));
  int level = inode.h.indirectionLevel();
  bool live = inode.h.status() != INODE_DELETED;
  InodeBody body = {nullptr, 0, {0, 0}};
  if (live && level >= 1) {
    ASSERT_TEXT(ind.pseudoIbdP != nullptr && ind.pseudoIbdP->bufferP != nullptr,
                "pseudoIbdP != NULL");
    body.addrs = (const DiskAddr48*)(ind.pseudoIbdP->data() + INDBLOCK_HEADER_SIZE);
  } else if (live) {
    ASSERT(isDeviceMode(inode.h.mode));
    // The cached words hold the record's bytes as read, in disk order.
    body.devNum = getBE32(inode.ptrArea);
    body.devCarried[0] = getBE32(inode.ptrArea + 4);
    body.devCarried[1] = getBE32(inode.ptrArea + 8);
  }
  InodeHeader h;
  {
    AVLock av;
    h = inode.h;
  }
  if (live && h.fileSize == 0 && (h.bytes32to39[2] & INODE_MEV_HYPER_ALLOCATED) == 0)
    ASSERT(h.nFullBlocks == 0 && h.lastBlockSubblocks == 0);
  ASSERT(h.nFullBlocks >= 0);
  if (boundedP != nullptr)
    *boundedP = live && boundSizeToData(&h);
  h.flagsBlockSize = (uint8_t)((h.flagsBlockSize & 0xE0) | inodeFlagsToDisk(assignedInodeFlags));
  return produceInodeRecord(h, body, (uint8_t*)buf, bufLen, d.inodeSize, d.diskAddrSize);
}

Errno FileMetadata::writeInode(Buffer* bufP, int options)
{
  StripeGroup* sg = sgP();
  if (sg->isPanicked())
    return E_PANIC;
  ASSERT(becomingOrMetanode(ofP));
  LLOpenFile* f = fileInodeFileOf(sg, snapId());
  if (f == nullptr)
    return E_NO_INODE_FILE;
  int size = sg->sgDesc.inodeSize;
  Buffer* own = nullptr;
  if (bufP == nullptr) {
    bufP = own = newInodeRecordBuffer(sg);
    if (bufP == nullptr)
      return E_NOMEM;
  }
  Errno e;
  for (;;) {
    bool begun = false;
    if ((e = beginInodeWrite(f, options, &begun)) != E_OK)
      break;
    int level = inode.h.indirectionLevel();
    if (inode.h.status() != INODE_DELETED && level >= 1) {
      ASSERT(ind.pseudoIbdP != nullptr && ind.pseudoIbdP->bufferP != nullptr);
      if (ind.pseudoIbdP->setDirty(false) && __atomic_load_n(&inodeDirtyCount, __ATOMIC_ACQUIRE) == 0)
        setInodeDirtyAndVerify(0);
    }
    uint32_t seen = __atomic_load_n(&inodeDirtyCount, __ATOMIC_ACQUIRE);
    const int64_t ownSeen = __atomic_load_n(&ownWrittenBlock, __ATOMIC_ACQUIRE);
    bool bounded = false;
    e = marshallInode(bufP->getDataAddr(), size, &bounded);
    ASSERT(e == E_OK);
    Inode img(bufP->getDataAddr());
    e = f->writeRecord(inodeNum(), bufP, size, &inodeDAm, nullptr, InodeBlock, 0);
    if (e == E_OK) {
      noteWritten(img, seen, options);
      if (bounded)
        setInodeDirtyAndVerify(0);   // the whole size goes out once its blocks have space
      else
        ownDataSizeOnDisk(ownSeen);
    }
    if (begun) {
      e = inodeLogger.endWriteOf(e, e == E_BLOCK_MOVED ? 0 : 1);
    }
    if (e != E_BLOCK_MOVED)
      break;
    e = refreshInodeFlags(f);
    if (e != E_OK)
      break;
  }
  delete own;
  return e;
}

// The write begins before the image is taken: the update logger's own
// writes of the record (a log wrap, the migration of the inode file's
// block) hold the write meanwhile, so an image taken earlier could reach
// the disk after theirs and count their changes written twice.  The
// record's address is cached first, as the begin record names it; a record
// that moved is looked up again before the write begins.
Errno FileMetadata::beginInodeWrite(LLOpenFile* f, int options, bool* begunP)
{
  StripeGroup* sg = sgP();
  *begunP = false;
  if ((options & WI_WRITE_BEGUN) || sg->fsP == nullptr || sg->lfP == nullptr)
    return E_OK;
  Errno e = E_OK;
  if (inodeDAm.llfP != nullptr && inodeDAm.oobu)
    e = refreshInodeFlags(f);
  if (e == E_OK && inodeDAm.llfP == nullptr)
    e = f->setCachedRecAddr(inodeNum(), sg->sgDesc.inodeSize, 0, &inodeDAm);
  if (e == E_OK)
    e = inodeLogger.beginWrite(sg->lfP, InodeBlock, inodeNum(), 1, 0, &inodeDAm, nullptr, 0);
  *begunP = e == E_OK;
  return e;
}

void FileMetadata::noteWritten(const Inode& img, uint32_t seen, int options)
{
  if (options & (WI_WRITE_BEGUN | WI_NO_FORCE))
    loggedUpdatesPresent = 1;
  if (__atomic_sub_fetch(&inodeDirtyCount, seen, __ATOMIC_ACQ_REL) == 0)
    ofP->beenRestriped = ofP->beingRestriped;
  atimeDirty = mtimeDirty = 0;
  synchedFileSize = img.fileSize();
  committedFileModifiedSnapId = img.fileModifiedSnapId();
  committedInodeFlags = inodeFlagsToMemory(img.inodeFlags());
  fileModifiedSnapIdLsn = 0;
}

Errno FileMetadata::refreshInodeFlags(LLOpenFile* f)
{
  // The record changed out of band since its address was cached: take its
  // flags into ours and look its address up again.
  inodeDAm.setToNULL();
  Buffer* b = newInodeRecordBuffer(sgP());
  if (b == nullptr)
    return E_NOMEM;
  Errno e = f->readInodeRecord(inodeNum(), b, 0, 1, &inodeDAm);
  if (e == E_OK)
    assignedInodeFlags |= inodeFlagsToMemory(Inode(b->getDataAddr()).inodeFlags());
  delete b;
  return e;
}

Errno FileMetadata::writeInodeForLogWrap(void* arg, Buffer* bufP)
{
  return ((FileMetadata*)arg)->writeInode(bufP, WI_WRITE_BEGUN | WI_NO_FORCE);
}

void FileMetadata::setInodeDirtyAndVerify(unsigned verify)
{
  if (verify && ofP != nullptr && inode.h.status() == USERFILE) {
    if (snapId() == SNAPID_ROOT)
      ASSERT(ofP->beingRestriped || ofP->beenRestriped ||
             inodeCopiedSnapId >= sgP()->getMaxSnapId());
    else
      ASSERT(inodeDAm.getDiskAddr().isALLOC());
  }
  __atomic_add_fetch(&inodeDirtyCount, 1, __ATOMIC_ACQ_REL);
}

void FileMetadata::updateMaxStolenDoneLsn(int64_t lsn)
{
  if (lsn > maxStolenDoneLsn)
    maxStolenDoneLsn = lsn;
}

Errno FileMetadata::forceDoneRecords(unsigned skipChecks)
{
  StripeGroup* sg = sgP();
  long long lsn = inodeLogger.doneLsn;
  if (maxStolenDoneLsn > lsn)
    lsn = maxStolenDoneLsn;
  // The file's cached blocks too: a directory block written for this give
  // up whose done record stays in memory would have the replay of this
  // node's log redo the block's old changes over what the next holder
  // writes there (a directory losing that node's names).
  ofP->mutex.acquire();
  for (auto* b = static_cast<BufferDesc*>(ofP->firstBufP); b != nullptr; b = b->nextBgOnOpenFileP)
    lsn = std::max<long long>(lsn, b->dataUpdate.doneLsn);
  for (IndBlockLinks* l = ind.list.nextP; l != &ind.list; l = l->nextP) {
    long long d = indBlockDesc::ofLinks(l)->updateLogger.doneLsn;
    if (d > lsn)
      lsn = d;
  }
  ofP->mutex.release();
  stopAt(forceDoneRecordsBeforeforce, __FILE__, __LINE__);
  Errno e = E_OK;
  if (lsn != 0 && sg->lfP != nullptr) {
    sg->lfP->acquire();
    e = sg->lfP->forceHaveLock(lsn);
    sg->lfP->release();
  }
  stopAt(forceDoneRecordsAfterforce, __FILE__, __LINE__);
  if (!skipChecks && !sg->isPanicked()) {
    ASSERT(__atomic_load_n(&inodeDirtyCount, __ATOMIC_ACQUIRE) == 0);
    ASSERT(indirectUpdateChainP == nullptr);
  }
  return e;
}

namespace {

bool later(const InodeTime& a, const InodeTime& b)
{
  return a.sec > b.sec || (a.sec == b.sec && a.nsec > b.nsec);
}

// The local times win only when they are later (the file system's noatime
// keeps the record's access time).
void mergeTimes(InodeHeader* merged, const InodeHeader& local, bool noAtime)
{
  if (!noAtime && later(local.atime, merged->atime))
    merged->atime = local.atime;
  if (later(local.mtime, merged->mtime))
    merged->mtime = local.mtime;
  if (later(local.ctime, merged->ctime))
    merged->ctime = local.ctime;
}

}  // namespace

Errno FileMetadata::mergeInode()
{
  ASSERT(isInodeHeaderValid() && ofP->holdsFlushFlag());
  StripeGroup* sg = sgP();
  const StripeGroupDesc& d = sg->sgDesc;
  Buffer* b = nullptr;
  Inode rec(nullptr);
  Errno e = readRecordInto(&rec, &b);
  if (e == E_OK && (rec.status() == INODE_DELETED ||
                    !sameGeneration(rec.generation().value(), inode.h.generation.value())))
    e = E_NOENT;
  InodeGeometry geo;
  if (e == E_OK)
    e = checkInodeRecord(rec, d.inodeSize, inodeNum(), d, volumeOf(sg), InodeCheckMerge, &geo);
  if (e == E_OK && !sameGeometry(geo)) {
    LogFSError(FSErrInodeGeometry, volumeOf(sg), "4 2222 v", inodeNum(), geo.tree.dataPtrsPerInode,
               geo.tree.indPtrsPerInode, geo.tree.dataBlocksPerIndirectBlock,
               geo.tree.indPtrsPerIndirectBlock, rec.bytes(), d.inodeSize);
    e = E_VALIDATE;
  }
  if (e == E_OK && rec.indirectionLevel() >= 1)
    e = fillPseudoFromRecord(&rec, false);
  if (e == E_OK)
    e = mergeRecord(rec, geo);
  delete b;
  return e;
}

bool FileMetadata::sameGeometry(const InodeGeometry& geo) const
{
  return geo.subblocksPerFileBlock == subblocksPerFileBlock &&
         geo.tree.dataPtrsPerInode == dataPtrsPerInode &&
         geo.tree.indPtrsPerInode == indPtrsPerInode &&
         geo.tree.dataBlocksPerIndirectBlock == dataBlocksPerIndirectBlock &&
         geo.tree.indPtrsPerIndirectBlock == indPtrsPerIndirectBlock;
}

// The highest block of this node's own data: its buffers', the blocks it
// wrote whose size has not reached the disk yet, and the addresses it sent
// a metanode that may not have committed them.
int64_t FileMetadata::highestOwnBlock()
{
  int64_t high = std::max(ofP->highestBlockWithOwnData(),
                          __atomic_load_n(&ownWrittenBlock, __ATOMIC_ACQUIRE));
  chainMutex.acquire();
  for (IndUpdateRecord* r = indirectUpdateChainP; r != nullptr; r = r->nextP)
    for (int i = 0; i < r->count; i++)
      high = std::max(high, r->entries[i].dataBlockNum);
  chainMutex.release();
  return high;
}

// A larger size known here is kept only as far as this node's own data
// reaches: a size learned from a metanode that failed (a stat, a lookup)
// may cover blocks whose data that node never wrote, zeros if kept.  The
// size kept is only noted: taken now, it would leave the record's last
// block no longer last before this node's widening of it goes in (its
// fragment's subblock count stale, the full-block count one short), so
// the begin takes it once the addresses up to that block are in.
Errno FileMetadata::mergeRecord(const Inode& rec, const InodeGeometry& geo)
{
  StripeGroup* sg = sgP();
  const int64_t ownEnd = (highestOwnBlock() + 1) * (int64_t)dataBytesPerFileBlock;
  if (!fragmentChanged)
    fragmentSubblocks = (int16_t)rec.lastBlockSubblocks();
  else
    ASSERT(ofP->inodeLk.eff_token_mode >= LkObj::wa || !multiNode);
  ofP->mutex.acquire();
  if ((int32_t)rec.fileModifiedSnapId() > inodeCopiedSnapId) {
    inodeCopiedSnapId = (int32_t)rec.fileModifiedSnapId();
    inodeCopiedSnapIdValid = 0;
  }
  assignedInodeFlags |= inodeFlagsToMemory(rec.inodeFlags());
  InodeHeader local = inode.h;
  {
    AVLock av;
    inode.copyToInodeHeader(rec);
    lastDataBlock = geo.lastDataBlock;
    synchedFileSize = inode.h.fileSize;
    const int64_t kept = std::min(local.fileSize, std::max(ownEnd, inode.h.fileSize));
    mergedLocalSize = kept > inode.h.fileSize ? kept : 0;
    mergeTimes(&inode.h, local, sg->noAtime != 0);
  }
  __atomic_store_n(&inodeDirtyCount, 0, __ATOMIC_RELEASE);
  ASSERT(committedFileModifiedSnapId <= inode.h.fileModifiedSnapId);
  committedFileModifiedSnapId = inode.h.fileModifiedSnapId;
  fileModifiedSnapIdLsn = 0;
  atimeDirty = mtimeDirty = 0;
  ofP->beenRestriped = ofP->beingRestriped;
  ASSERT(local.status() == inode.h.status());
  if (local.fileModifiedSnapId > inode.h.fileModifiedSnapId) {
    ASSERT((int)local.fileModifiedSnapId == sg->getMaxSnapId());
    inode.h.fileModifiedSnapId = local.fileModifiedSnapId;
  }
  ofP->mutex.release();
  return E_OK;
}
