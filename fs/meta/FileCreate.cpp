// A new file's cached inode: prepared from a deleted inode with its kind,
// block size, replicas, times, owner and ACLs (and its device number or
// the pseudo indirect block over its own pointers), made live with the next
// generation or with a full attribute record, or taken back to deleted
// when the creation fails.  The namespace operations drive the creation.
#include <cstring>

#include "classes/basic/Atomvar.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/GenNum.h"
#include "fs/meta/BlockTree.h"
#include "fs/names/Direct.h"
#include "fs/meta/FileCreate.h"
#include "fs/meta/FileMetadata.h"
#include "fs/cache/OpenFile.h"
#include "lockmgr/LockModes.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr uint8_t HAS_XATTRS_BIT = 0x02;   // byte 34: the file has extended attributes
constexpr int DEVICE_FILE_SIZE = 4;

int log2Of(int n)
{
  int l = 0;
  while ((1 << (l + 1)) <= n)
    l++;
  return l;
}

void assertInodeLocked(OpenFile* ofP)
{
  ASSERT_TEXT(ofP->inodeLk.lock_state & (lsXwLock | lsLxLock),
              "ofP->inodeLk.get_lock_state() & (lsXwLock | lsLxLock)");
}

// Replica counts an inode can be read back with: the descriptor's
// defaults come from its disk copy or its manager, which check no lower
// bound, and a file of no copies has no block tree to walk.
bool replicasUsable(int cur, int max)
{
  return cur >= 1 && max >= cur && max <= MAX_DISKADDR_REPLICAS;
}

}  // namespace

uint32_t deviceNumberOf(uint16_t dev) { return (uint32_t)(dev >> 8) << 16 | (dev & 0xFF); }

void FileMetadata::setCreatedGeometry(int fblockSize, int maxDataReplicas, int maxMetaReplicas)
{
  StripeGroup* sg = sgP();
  const StripeGroupDesc& d = sg->sgDesc;
  InodeGeometry geo;
  geo.subblocksPerFileBlock = 1 << fblockSize;
  geo.dataBytesPerFileBlock = d.subblockSize << fblockSize;
  geo.log2DataBytesPerFileBlock = log2Of(geo.dataBytesPerFileBlock);
  ASSERT_TEXT(1 << geo.log2DataBytesPerFileBlock == geo.dataBytesPerFileBlock,
              "1 << log2DataBytesPerFileBlock == dataBytesPerFileBlock");
  geo.tree = BlockTreeShape::fromSlots(inode.h.indirectionLevel(), d.diskAddrsPerInode,
                                       d.diskAddrsPerIndBlock, maxDataReplicas, maxMetaReplicas);
  geo.lastDataBlock = inode.h.indirectionLevel() == INDIRECTION_INODE ? 0 : -1;
  geo.fragmentSubblocks = 0;
  applyGeometry(geo);
  synchedFileSize = inode.h.fileSize;
}

// A directory shares the file system's layout when its blocks are the
// file system's directory blocks, else gets one of its own.
Errno FileMetadata::setCreatedDirLayout()
{
  StripeGroup* sg = sgP();
  dropDirLayout();
  Errno e = deriveFileKind();
  if (e == E_OK && (inode.h.mode & S_TYPEMASK) == S_TYPEDIR) {
    long long maxBlocks = (long long)indPtrsPerInode * dataBlocksPerIndirectBlock;
    int level = calcMaxHashLevel(&sg->sgDesc, subblocksPerFileBlock, maxBlocks);
    inode.h.dirHashLevel = (uint8_t)((inode.h.dirHashLevel & ~0x1F) | (level & 0x1F));
  }
  return e;
}

Errno FileMetadata::createFilePrepare(int fblockSize, int curMetaReplicas, int maxMetaReplicas,
                                      int curDataReplicas, int maxDataReplicas,
                                      const HiResTime& time, uint32_t uid, uint32_t gid, int,
                                      uint32_t mode, void* device, uint32_t aclIndex,
                                      uint32_t defaultAclIndex)
{
  ASSERT_TEXT((unsigned)fblockSize < MAX_FILE_BLOCK_SIZES,
              "(unsigned int)fblockSize < MAX_FILE_BLOCK_SIZES");
  if (!replicasUsable(curMetaReplicas, maxMetaReplicas) ||
      !replicasUsable(curDataReplicas, maxDataReplicas))
    return E_INVAL;
  bool isDevice = isDeviceMode(mode);
  int level = isDevice ? INDIRECTION_INODE : INDIRECTION_DIRECT;
  GenNum gen = inode.h.generation.next();
  if (level == INDIRECTION_DIRECT) {
    Errno e = makePseudoIndirect(INDIRECTION_DIRECT, gen, 1);
    if (e != E_OK) {
      ASSERT_TEXT(e == E_NOMEM, "err == E_NOMEM");
      return e;
    }
    indBlockDesc* p = ind.pseudoIbdP;
    p->setValid(true);
    ASSERT_TEXT(p->indLockMode != LkObj::nl, "indLockMode != LkObj::nl");
    p->unlock();
  }
  ofP->mutex.acquire();
  assertInodeLocked(ofP);
  ASSERT_TEXT(ofP->inodeLk.status == LkObj::valid,
              "ofP->inodeLk.get_obj_status() == LkObj::valid");
  ASSERT_TEXT(inode.h.status() == INODE_DELETED, "inode.status == INODE_DELETED");
  uint32_t type = mode & S_TYPEMASK;
  if (type == S_TYPEDIR || type == S_TYPELNK)
    ASSERT(curDataReplicas == curMetaReplicas && maxDataReplicas == maxMetaReplicas);
  InodeHeader& h = inode.h;
  h.setIndirectionLevel(level);
  h.dirHashLevel = 0;
  clearInodeFlags();
  h.flagsBlockSize = (uint8_t)((h.flagsBlockSize & 0x1F) | fblockSize << 5);
  h.lastBlockSubblocks = 0;
  {
    AVLock av;
    h.fileSize = isDevice ? DEVICE_FILE_SIZE : 0;
    h.nFullBlocks = 0;
  }
  uint8_t* b = h.bytes32to39;   // bytes 32 to 39 of the record
  b[0] = 0;
  b[1] = (uint8_t)curMetaReplicas;
  b[2] &= HAS_XATTRS_BIT;
  b[3] = (uint8_t)maxMetaReplicas;
  b[4] = 0;
  b[5] = (uint8_t)curDataReplicas;
  b[6] = 0;
  b[7] = (uint8_t)maxDataReplicas;
  h.atime = h.mtime = h.ctime = InodeTime{time.seconds, time.nanoseconds};
  h.mode = mode;
  h.uid = uid;
  h.gid = gid;
  h.dataRate = 0;
  h.carried86 = 0;
  h.nlink = type == S_TYPEDIR ? 2 : 1;
  // The newest snapshot id ever given: the cached latest one may not be
  // known (-1).
  h.fileModifiedSnapId = h.dataCopiedSnapId = (uint32_t)sgP()->getMaxSnapId();
  committedFileModifiedSnapId = h.fileModifiedSnapId;
  h.extendedAcl = aclIndex;
  h.defaultAcl = defaultAclIndex;
  if (isDevice) {
    std::memset(inode.ptrArea, 0, sizeof inode.ptrArea);
    putBE32(inode.ptrArea, deviceNumberOf(*static_cast<const uint16_t*>(device)));
  }
  setCreatedGeometry(fblockSize, maxDataReplicas, maxMetaReplicas);
  Errno e = setCreatedDirLayout();
  ofP->mutex.release();
  return e;
}

void FileMetadata::finishCreation()
{
  inode.h.objectVersion++;
  mtimeUpdate = HiResTime::now().seconds;
  mtimeDirty = 1;
  atimeDirty = 1;
  setInodeDirtyAndVerify(1);
}

void FileMetadata::createFileFinish(int status)
{
  ofP->mutex.acquire();
  assertInodeLocked(ofP);
  inode.h.setStatus(status);
  inode.h.generation = inode.h.generation.next();
  finishCreation();
  ofP->mutex.release();
}

void FileMetadata::createInodeFinish(int status, const zelt_iattr* attr)
{
  ofP->mutex.acquire();
  assertInodeLocked(ofP);
  ASSERT_TEXT(attr->ia_inode == (uint64_t)inodeNum(), "ia_inode == inodeNum");
  inode.h.setStatus(status);
  inode.h.generation = GenNum::of(attr->ia_gen);
  inode.h.uid = attr->ia_uid;
  inode.h.gid = attr->ia_gid;
  inode.h.nlink = (uint16_t)attr->ia_nlink;
  if (ind.pseudoIbdP != nullptr)
    std::memcpy(ind.pseudoIbdP->data() + ib_off::generation, &inode.h.generation.raw, 4);
  finishCreation();
  ofP->mutex.release();
}

void FileMetadata::createFileCancel()
{
  ASSERT_TEXT(inode.h.status() == INODE_DELETED, "inode.status == INODE_DELETED");
  ASSERT_TEXT(inode.h.indirectionLevel() <= INDIRECTION_DIRECT,
              "inode.indirectionLevel <= INDIRECTION_DIRECT");
  if (ofP->AcquireFlushFlag(0, 0) == E_OK) {
    ofP->DiscardData(1, 0);
    ofP->ReleaseFlushFlag(0);
  }
  indBlockDesc* p = ind.pseudoIbdP;
  if (p != nullptr && p->lockLx(0) == E_OK) {
    std::memcpy(p->data() + ib_off::generation, &inode.h.generation.raw, 4);
    auto* slots = reinterpret_cast<DiskAddr48*>(p->data() + INDBLOCK_HEADER_SIZE);
    int diskAddrSize = sgP()->sgDesc.diskAddrSize;
    int R = inode.h.maxDataReplicas();
    fsDiskAddr da;
    da.getFromArray(slots, 0, R, diskAddrSize);
    if (da.isALLOC()) {
      ASSERT_TEXT(lastDataBlock == 0, "lastDataBlock == 0");
      int n = inode.h.lastBlockSubblocks != 0 ? inode.h.lastBlockSubblocks : subblocksPerFileBlock;
      da.setNSubblocks(n);
      deallocDiskAddr(da, 0, 0);
      RepDiskAddr::nullRepDA->putIntoArray(slots, 0, R, diskAddrSize);
    }
    (void)p->setDirty(false);   // counts itself out of dirtyIndBufs
    p->unlock();
  }
  {
    AVLock av;
    inode.h.fileSize = 0;
    inode.h.nFullBlocks = 0;
  }
  inode.h.lastBlockSubblocks = 0;
  ASSERT_TEXT(dirtyIndBufs == 0, "dirtyIndBufs == 0");
}
