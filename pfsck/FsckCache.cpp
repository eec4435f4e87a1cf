// The checker's inode-block and indirect-block caches: one block each in a
// page-pool buffer of their own, the hit tests, the replica re-read of an
// inode that fails its check, the pseudo block of an inode's own array and
// the walk down a block tree, and the write-back of what was changed.
#include "pfsck/FsckCache.h"

#include <cstring>
#include <new>

#include "bufmgr/Buffer.h"
#include "classes/basic/Checksum.h"
#include "fs/ll/BlockValidate.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/IndBlock.h"
#include "fs/meta/Inode.h"
#include "logger/Assert.h"
#include "pfsck/BlockCompare.h"
#include "pfsck/fsck.h"
#include "stripe/StripeGroup.h"

namespace {


// Tests the magic number alone; getIndirect hands it to readRepDA as the check on the block.
Errno validateIndirect(const char* block, void*)
{
  return getBE32(reinterpret_cast<const uint8_t*>(block) + ib_off::magic) == INDBLOCK_MAGIC
             ? E_OK
             : E_VALIDATE;
}

}  // namespace

// A count outside 1..2 is read as the 1 its repair will set, so that the
// scan walks the tree as it will be after the repair.
int fsckMaxReplicas(const uint8_t* ip, bool meta)
{
  int n = ip[meta ? inode_off::maxMetadataReplicas : inode_off::maxDataReplicas];
  // Counts of 0 and 3 both become 1, which also keeps getIndFanout from dividing by 0.
  return n >= 1 && n <= 2 ? n : 1;
}
static int maxMeta(const uint8_t* ip) { return fsckMaxReplicas(ip, true); }
static int maxData(const uint8_t* ip) { return fsckMaxReplicas(ip, false); }

// Level 1 points to data and higher levels to metadata, which decides the divisor; level top lies
// in the inode, the others in indirect blocks. With 128 addresses per indirect block and two data
// replicas, level 1 below a higher top has 128 / 2 = 64 pointers.
int getIndFanout(StripeGroup* sgP, const uint8_t* ip, int level)
{
  const StripeGroupDesc& d = sgP->sgDesc;
  const int top = ip[inode_off::statusLevel] >> 3;
  if (top == 1)
    return d.diskAddrsPerInode / maxData(ip);
  if (level == top)
    return d.diskAddrsPerInode / maxMeta(ip);
  if (level == 1)
    return d.diskAddrsPerIndBlock / maxData(ip);
  return d.diskAddrsPerIndBlock / maxMeta(ip);
}

// ---- InodeCache

InodeCache::InodeCache(Fsck* f, StripeGroup* sg, LLOpenFile* file, unsigned ro, Errno* errP)
    : readOnly(ro), sgP(sg), fsckP(f), llFileP(file)
{
  const StripeGroupDesc& d = sg->sgDesc;
  inodesPerBlock = d.inodesPerBlock > 0 ? d.inodesPerBlock : 1;
  inodeSize = d.inodeSize;
  snapId = file != nullptr ? file->snapId : -1;
  int bytes = inodesPerBlock * inodeSize;
  int ss = sg->getSectorSize();
  bytes = (bytes + ss - 1) / ss * ss;
  bufferP = newBuffer(bytes, btInode, 0, nullptr, 0);
  if (bufferP == nullptr) {
    *errP = E_NOMEM;
    return;
  }
  dataP = reinterpret_cast<uint8_t*>(bufferP->getDataAddr());
  *errP = E_OK;
}

// Frees the buffer without writing, so changes must be flushed before.
InodeCache::~InodeCache() { delete bufferP; }

void InodeCache::forget()
{
  firstInode = -1;
  nInodesCached = 0;
  modified = 0;
  // Without a Fsck the file is fixed and getInode refuses a snapshot other than snapId, so
  // clearing it would make later lookups of that snapshot fail.
  if (fsckP != nullptr)
    snapId = -1;
}

// Finds the inode file of the snapshot in the run's table.
static LLOpenFile* snapshotFile(Fsck* f, int snapId)
{
  for (int i = 0; i < f->nInode0Files; i++)
    if (f->inode0[i].snapId == snapId)
      return f->inode0[i].fileP;
  return nullptr;
}

Errno InodeCache::readInto(int iNum, int blockNum, int mode)
{
  // This inode comes from the open file. The count of 1 is what flushCache goes by to write it to
  // the descriptor's addresses. snapId must already be set.
  if (iNum == 0 && snapId == 0) {
    llFileP->getInode(dataP);
    nInodesCached = 1;
    readMode = 0;
    return E_OK;
  }
  // Set before the read, so a failed block counts as cached and a repeated request in the same
  // mode gets readErr without another read.
  nInodesCached = inodesPerBlock;
  readMode = uint32_t(mode);
  if (inodesPerBlock > 1)
    return llFileP->readBlock(blockNum, bufferP, mode ? LLREAD_FROM_NEWER : 0, nullptr, nullptr);
  if (mode)
    return llFileP->readInodeRecord(iNum, bufferP, 0, 0, nullptr);
  return llFileP->readRecord(iNum, bufferP, 0, inodeSize, nullptr, nullptr, nullptr);
}

Errno InodeCache::mendFromReplica(int iNum, int mode)
{
  // Only the failing inode is read again, into its own place: inode 37 in a block starting at 32,
  // with 512-byte inodes, goes to offset 2560.
  int off = (iNum - firstInode) * inodeSize;
  if (mode)
    return llFileP->readInodeRecord(iNum, bufferP, off, 1, nullptr);
  return llFileP->readRecord(iNum, bufferP, off, inodeSize, Inode::validateInode,
                             inodeSizeArg(inodeSize), nullptr);
}

// The pointer returned leads into the cache's buffer, which the next miss overwrites. An inode
// that fails its check is still returned, with *errP set, so a caller must look at both.
uint8_t* InodeCache::getInode(int iNum, int snap, int flags, Errno* errP)
{
  ASSERT(bufferP != nullptr);
  const int blockNum = iNum / inodesPerBlock;
  const uint32_t mode = (flags & GetInodeReadThrough) ? 1 : 0;
  *errP = E_OK;
  // Inode 0 of the active file system lives at the descriptor's address,
  // not in block 0 of its file.
  bool hit = firstInode >= 0 && iNum >= firstInode && iNum < firstInode + nInodesCached &&
             snap == snapId && (readMode == mode || readMode == 1);
  if (iNum == 0 && snap == 0 && nInodesCached > 1)
    hit = false;
  if (hit) {
    // A block that was read through answers a plain request with E_NOT_IN_SNAPSHOT without reading
    // again.
    Errno e = readMode == mode ? readErr : E_NOT_IN_SNAPSHOT;
    if (e != E_OK) {
      *errP = e;
      return nullptr;
    }
  } else {
    // The buffer is about to be reused. If the flush fails, the old block stays cached with its
    // changes.
    Errno e = flushCache();
    if (e != E_OK) {
      *errP = e;
      return nullptr;
    }
    firstInode = blockNum * inodesPerBlock;
    nInodesCached = 0;
    if (fsckP != nullptr) {
      // The run may switch to the file system's own inode file: look the
      // file up on every miss.
      llFileP = snapshotFile(fsckP, snap);
      if (llFileP == nullptr) {
        snapId = -1;
        *errP = E_SNAPFILE_MISSING;
        return nullptr;
      }
    } else if (snap != snapId) {
      snapId = -1;
      *errP = E_SNAPFILE_MISSING;
      return nullptr;
    }
    snapId = snap;
    readErr = readInto(iNum, blockNum, int(mode));
    if (iNum == 0 && snap == 0)
      firstInode = 0;
    if (readErr != E_OK) {
      *errP = readErr;
      return nullptr;
    }
  }
  uint8_t* ip = dataP + (iNum - firstInode) * inodeSize;
  if (Inode::validateInode(reinterpret_cast<const char*>(ip), inodeSizeArg(inodeSize)) != E_OK) {
    *errP = E_VALIDATE;
    // Another copy is tried only when the file allows more than one metadata replica. Success
    // gives E_OK unless the caller passed GetInodeReportFix, and mending alone does not set
    // modified.
    if (llFileP->maxMetaReplicas > 1 && !(iNum == 0 && snap == 0)) {
      Errno e = mendFromReplica(iNum, int(mode));
      *errP = e == E_OK ? ((flags & GetInodeReportFix) ? E_REPLICA_MENDED : E_OK) : e;
    }
  }
  return ip;
}

Errno InodeCache::flushCache()
{
  // A block that was read through may hold inodes of newer versions, which must not go into the
  // snapshot; it is skipped with E_OK and modified stays set.
  if (!modified || readOnly || nInodesCached == 0 || readMode == 1)
    return E_OK;
  if (firstInode == 0 && snapId == 0 && nInodesCached == 1) {
    // The inode file's own inode: written replica by replica, and a write
    // counts only when some replica took it.
    putBE32(dataP + inode_off::checksum, CalcChecksum(dataP, inodeSize, inode_off::checksum));
    const RepDiskAddr& rda = sgP->sgDesc.inode0Addr;
    const int sectors = inodeSize / sgP->getSectorSize();
    int written = 0;
    Errno last = E_DISK_UNAVAIL;
    for (int i = 0; i < rda.nValidDiskAddrs; i++) {
      // When no replica takes the write, an error other than E_DISK_UNAVAIL is the one reported.
      // With no valid address at all the result is E_DISK_UNAVAIL.
      Errno e = sgP->writeDA(rda.diskAddr[i], sectors, *bufferP, 0);
      if (e == E_OK)
        written++;
      else if (e != E_DISK_UNAVAIL)
        last = e;
    }
    if (written == 0)
      return last;
    modified = 0;
    return E_OK;
  }
  ASSERT(llFileP != nullptr);
  // No checksum is computed here, unlike above: IndirectCache::flushCache, for one, refreshes it
  // before it calls this method.
  Errno e = inodesPerBlock > 1
                ? llFileP->writeBlock(firstInode / inodesPerBlock, bufferP)
                : llFileP->writeRecord(firstInode, bufferP, inodeSize, nullptr, nullptr,
                                       DiskBlockType(0), 0);
  if (e == E_OK)
    modified = 0;
  return e;
}

int InodeCache::isDataAlloc(const uint8_t* ip) const
{
  if (snapId == 0)
    return 1;
  if (readMode == 1 || bufferP == nullptr || ip == nullptr)
    return 0;
  const int n = sgP->sgDesc.diskAddrsPerInode;
  for (int i = 0; i < n; i++) {
    DiskAddr48 a;
    std::memcpy(a.bytes, ip + inode_off::diskAddrs + i * DISKADDR48_SIZE, DISKADDR48_SIZE);
    // One real address is enough; invalid, ditto and broken entries do not count.
    if (a != *DiskAddr48::invalidDiskAddrP && a != *DiskAddr48::dittoDiskAddrP &&
        a != *DiskAddr48::brokenDiskAddrP)
      return 1;
  }
  return 0;
}

// ---- IndirectCache

IndirectCache::IndirectCache(StripeGroup* sg, InodeCache* ic, unsigned ro, Errno* errP)
    : inodeCacheP(ic), readOnly(ro), sgP(sg)
{
  const StripeGroupDesc& d = sg->sgDesc;
  const int ss = sg->getSectorSize();
  nSectors = d.indirectBlockSize > 0 ? d.indirectBlockSize / ss : 512 / ss;
  int bytes = nSectors * ss;
  int pseudo = pseudoIndBlockSize(DISKADDR48_SIZE, d.diskAddrsPerInode);
  if (pseudo > bytes)
    bytes = (pseudo + ss - 1) / ss * ss;
  bufferP = newBuffer(bytes, btIndBlock, 0, nullptr, 0);
  if (bufferP == nullptr) {
    *errP = E_NOMEM;
    return;
  }
  dataP = reinterpret_cast<uint8_t*>(bufferP->getDataAddr());
  *errP = E_OK;
}

IndirectCache::~IndirectCache() { delete bufferP; }

// Level -1 makes valid() false and a null inodeP keeps getIndirect from flushing, so unwritten
// changes are dropped.
void IndirectCache::forget()
{
  iNum = snapId = -1;
  level = -1;
  blockNum = -1;
  modified = 0;
  inodeP = nullptr;
}

uint8_t* IndirectCache::slotP(int i) const { return dataP + INDBLOCK_HEADER_SIZE + i * DISKADDR48_SIZE; }

// A miss starts again at the inode and goes down level by level through the same buffer. iP must
// stay valid while its block is cached, since the next miss flushes through it.
uint8_t* IndirectCache::getIndirect(int ino, int snap, uint8_t* iP, int reqLevel,
                                    long long reqBlockNum, int* levelP, long long* blockNumP,
                                    Errno* errP)
{
  *errP = E_OK;
  *levelP = -1;
  *blockNumP = -1;
  const int top = iP[inode_off::statusLevel] >> 3;
  ASSERT(reqLevel >= 1 && reqLevel <= top);
  ASSERT(reqLevel != top || reqBlockNum == 0);
  if (valid() && iNum == ino && snapId == snap && level == reqLevel && blockNum == reqBlockNum &&
      inodeP == iP) {
    *levelP = reqLevel;
    *blockNumP = reqBlockNum;
    return dataP;
  }
  if (inodeP != nullptr) {
    Errno e = flushCache(inodeP);
    if (e != E_OK) {
      *errP = e;
      return nullptr;
    }
  }
  long long num[INDIRECTION_INDIRECT_MAX + 2] = {};
  num[reqLevel] = reqBlockNum;
  // Block numbers are worked out from the bottom up. For block 700 of level 1 and a fanout of 64
  // at level 2, the parent is 700 / 64 = 10, and the loop below takes slot 700 - 640 = 60 in it.
  for (int l = reqLevel; l < top; l++)
    num[l + 1] = num[l] / getIndFanout(sgP, iP, l + 1);
  // The pseudo block of the inode's own array heads the path.
  const StripeGroupDesc& d = sgP->sgDesc;
  std::memset(dataP, 0, INDBLOCK_HEADER_SIZE);
  std::memcpy(slotP(0), iP + inode_off::diskAddrs, size_t(d.diskAddrsPerInode) * DISKADDR48_SIZE);
  putBE32(dataP + ib_off::magic, INDBLOCK_MAGIC);
  std::memcpy(dataP + ib_off::generation, iP + inode_off::generation, 4);
  putBE64(dataP + ib_off::blockIndex, 0);
  putBE32(dataP + ib_off::inodeNum, uint32_t(ino));
  putBE32(dataP + ib_off::checksum, NoChecksum);
  dataP[ib_off::levelMinus1] = uint8_t(top - 1);
  // The pseudo block has no disk address; isInodeLevel makes flushCache write it through the inode
  // instead.
  blockDA = RepDiskAddr();
  isInodeLevel = 1;
  modified = 0;
  level = top;
  blockNum = 0;
  *levelP = top;
  *blockNumP = 0;
  iNum = ino;
  snapId = snap;
  inodeP = iP;
  for (int l = top - 1; l >= reqLevel; l--) {
    const int fan = getIndFanout(sgP, iP, l + 1);
    const long long idx = num[l] - num[l + 1] * fan;
    ASSERT(idx >= 0 && idx < fan);
    const int nMeta = maxMeta(iP);
    DiskAddrContainer c;
    c.init(slotP(0), DISKADDR48_SIZE, isInodeLevel ? d.diskAddrsPerInode : d.diskAddrsPerIndBlock);
    RepDiskAddr next;
    next.getFromArray(&c, int(idx), nMeta);
    // The path ends here. The last block reached stays cached and is returned along with the
    // error, and *levelP and *blockNumP tell which one it is.
    if (next.nValidDiskAddrs < 1 || next.isBroken() ||
        next.diskAddr[0] == *DiskAddr48::dittoDiskAddrP) {
      *errP = E_NOT_IN_SNAPSHOT;
      return dataP;
    }
    blockDA = next;
    // The read overwrites the buffer, so the entry is invalid until it succeeds; otherwise a
    // failed read could later pass for a hit.
    level = -1;
    blockNum = -1;
    *levelP = -1;
    *blockNumP = -1;
    Errno e = sgP->readRepDA(next, nSectors, *bufferP, 0, validateIndirect, nullptr);
    if (e != E_OK) {
      inodeP = nullptr;
      *errP = e;
      return nullptr;
    }
    isInodeLevel = 0;
    modified = 0;
    level = l;
    blockNum = num[l];
    *levelP = l;
    *blockNumP = num[l];
  }
  return dataP;
}

Errno IndirectCache::flushCache(uint8_t* iP)
{
  if (!modified || readOnly || !valid())
    return E_OK;
  ASSERT(iP == inodeP);
  const StripeGroupDesc& d = sgP->sgDesc;
  if (isInodeLevel) {
    // The array is copied before the checksum is taken over it. Marking the inode cache modified
    // only helps if iP lies in its buffer. On failure modified stays set here for another try.
    std::memcpy(iP + inode_off::diskAddrs, slotP(0), size_t(d.diskAddrsPerInode) * DISKADDR48_SIZE);
    putBE32(iP + inode_off::checksum, CalcChecksum(iP, d.inodeSize, inode_off::checksum));
    inodeCacheP->modified = 1;
    Errno e = inodeCacheP->flushCache();
    if (e == E_OK)
      modified = 0;
    return e;
  }
  if (blockDA.nValidDiskAddrs == 1 && blockDA.diskAddr[0] == *DiskAddr48::dittoDiskAddrP)
    return E_NOT_IN_SNAPSHOT;
  putBE32(dataP + ib_off::checksum, NoChecksum);
  Errno e = sgP->writeRepDA(blockDA, nSectors, *bufferP, 0);
  if (e == E_OK)
    modified = 0;
  return e;
}

// ---- FsckCache

FsckCache::FsckCache(Fsck* f, StripeGroup* sg, unsigned ro, unsigned withCompare, Errno* errP)
{
  // With no file given, the inode cache looks one up per snapshot in f. It is made first because
  // both indirect caches share it. If a step fails, the later pointers stay null and the
  // destructor still works.
  inodeCacheP = new (std::nothrow) InodeCache(f, sg, nullptr, ro, errP);
  if (inodeCacheP == nullptr) {
    *errP = E_NOMEM;
    return;
  }
  if (*errP != E_OK)
    return;
  indCacheP = new (std::nothrow) IndirectCache(sg, inodeCacheP, ro, errP);
  if (indCacheP == nullptr)
    *errP = E_NOMEM;
  if (*errP != E_OK)
    return;
  indCache2P = new (std::nothrow) IndirectCache(sg, inodeCacheP, ro, errP);
  if (indCache2P == nullptr)
    *errP = E_NOMEM;
  if (*errP != E_OK || !withCompare)
    return;
  blockCompareP = new (std::nothrow) BlockCompare(sg, sg->sgDesc.bytesPerAllocSegment, errP);
  if (blockCompareP == nullptr)
    *errP = E_NOMEM;
}

FsckCache::~FsckCache()
{
  delete blockCompareP;
  delete indCache2P;
  delete indCacheP;
  delete inodeCacheP;
}

// Drops unwritten changes, so flush first. The null tests cover a set that was default-constructed
// or only partly built.
void FsckCache::reinit()
{
  if (inodeCacheP != nullptr)
    inodeCacheP->forget();
  if (indCacheP != nullptr)
    indCacheP->forget();
  if (indCache2P != nullptr)
    indCache2P->forget();
}
