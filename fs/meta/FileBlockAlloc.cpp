// A file's replication and the allocation of its blocks: the strictness
// its flags allow, data and indirect blocks from the file's allocators,
// the change of its replication factors, and freeing an address.  The
// block tree's growth (FileBlockTree.cpp) and the block cache's commit
// call these.
#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "fs/alloc/BaseAllocMap.h"
#include "fs/alloc/FileAllocator.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/meta/FileMetadata.h"
#include "fs/quota/QuotaCharge.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/FileSystem.h"
#include "fs/meta/InodeAttrs.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/FsOpenCalls.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"

namespace {

TriggerPoint unbalancedAlloc("unbalancedAlloc",
                             "simulate E_NOBALAVAIL from the allocation of a file's block");

constexpr int STRICT_ANY = 0, STRICT_FULL = 1, STRICT_BALANCED = 2;
constexpr int ALLOWED_BY_DESC = 2;   // userFilesIllReplicated / userFilesExposed
constexpr int REPLICA_LIMIT = 2;     // when the descriptor sets none
constexpr uint32_t UNDER_REPLICATED = MIF_UNBALANCED | MIF_ILLREPLICATED | MIF_EXPOSED;
// The replica counts in the header's bytes 32-39.
constexpr int CUR_META = 1, MAX_META = 3, CUR_DATA = 5, MAX_DATA = 7;

bool isUnbalancedResult(Errno e) { return e == E_UNBALANCED || e == E_UNBALANCED_REPLACED; }
bool isFewReplicasResult(Errno e) { return e == E_FEW_FAILURE_GROUPS || e == E_NO_REPLICA_SPACE; }

// The allocation loop shared by data and indirect blocks: lowers the
// strictness as far as the file system allows, and says which inode flags
// the block's placement calls for.  A result that the trigger point put in
// (*injectedP) is taken as the allocator's without its strictness checks.
template <class AllocFn>
Errno allocWithStrictness(const StripeGroupDesc& d, int strict, fsDiskAddr* daP,
                          uint32_t* flagsP, const bool* injectedP, BaseAllocMap* mapP,
                          AllocFn allocOnce)
{
  *flagsP = 0;
  bool drained = false;
  for (;;) {
    *daP = fsDiskAddr();
    Errno e = allocOnce(strict, daP);
    if (daP->isALLOC()) {
      if (e == E_OK)
        return E_OK;
      if (isUnbalancedResult(e)) {
        ASSERT(strict <= STRICT_FULL || *injectedP);
        *flagsP = MIF_UNBALANCED;
      } else {
        ASSERT_TEXT(isFewReplicasResult(e), "unexpected error code from alloc");
        ASSERT(strict == STRICT_ANY);
        *flagsP = UNDER_REPLICATED;
      }
      return E_OK;
    }
    if (isUnbalancedResult(e)) {
      ASSERT(strict == STRICT_BALANCED);
      strict = STRICT_FULL;
    } else if (isFewReplicasResult(e) && (d.userFilesIllReplicated == ALLOWED_BY_DESC ||
                                          d.userFilesExposed == ALLOWED_BY_DESC)) {
      ASSERT(strict >= STRICT_FULL);
      strict = STRICT_ANY;
    } else if ((e == E_NOSPC || e == E_NO_ALLOC_DISKS) && !drained && mapP != nullptr) {
      // Space freed here waits in the deallocation queue until the log
      // holds its frees; a lack of space drains the queue once before it
      // is believed.
      drained = true;
      sgAllocMapFlushDeallocQueue(mapP, ALLOC_FLUSH_FAKE_SYNC);
    } else {
      *daP = fsDiskAddr();
      return e;
    }
  }
}

int replicaLimit(const StripeGroupDesc& d)
{
  return d.maxAllowedReplicas != 0 ? d.maxAllowedReplicas : REPLICA_LIMIT;
}

Errno refuse(vrfattrReasonCodeInfo* r, int code, int v1, int v2)
{
  if (r != nullptr) {
    r->words[0] = code;
    r->words[1] = v1;
    r->words[2] = v2;
  }
  return E_INVAL;
}

}  // namespace

int FileMetadata::strictAlloc() const
{
  if (assignedInodeFlags & (MIF_EXPOSED | MIF_ILLREPLICATED))
    return STRICT_ANY;
  if (assignedInodeFlags & MIF_UNBALANCED)
    return STRICT_FULL;
  return STRICT_BALANCED;
}

// The file's last allocation LSN rises to an allocation's log record: the
// log is forced past it before an inode or indirect block, on this node or
// on the metanode, points at the new block.
void raiseLastAllocLsn(OpenFile* of, long long lsn)
{
  int64_t cur = __atomic_load_n(&of->lastAllocLsn, __ATOMIC_ACQUIRE);
  while (lsn > cur && !__atomic_compare_exchange_n(&of->lastAllocLsn, &cur, (int64_t)lsn, false,
                                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
}

// An allocator is refused (28) while no disk looks allocatable; that view
// may be older than frees made here or on other nodes, so the deallocation
// queue is drained and the manager's figures asked anew once before the
// refusal is believed.
template <class MakeFn>
FileAllocator* allocatorOrRefresh(FileSystem* fsP, Errno* eP, MakeFn make)
{
  FileAllocator* a = make(eP);
  BaseAllocMap* mapP = fsBlockAllocMapP(fsP);
  if (a == nullptr && *eP == E_NOSPC && mapP != nullptr) {
    sgAllocMapFlushDeallocQueue(mapP, ALLOC_FLUSH_FAKE_SYNC);
    *eP = E_OK;
    a = make(eP);
  }
  return a;
}

// A block of a metadata file comes from the file system's metadata pool,
// borrowed by this thread for this call only.  The allocator is asked for
// nSubblocks: the block number only names the block.
Errno FileMetadata::allocDataBlock(int64_t blockNum, int nSubblocks, fsDiskAddr* daP)
{
  // Every replica is charged to the owner's quotas before it is taken.
  int64_t charge = (int64_t)nSubblocks * inode.h.bytes32to39[metadataFile ? CUR_META : CUR_DATA];
  bool charged = false;
  Errno e = quotaChargeBlocks(this, charge, &charged);
  if (e != E_OK) {
    *daP = fsDiskAddr();
    return e;
  }
  e = allocChargedBlock(blockNum, nSubblocks, daP);
  if (charged)
    quotaConfirmBlocks(this, charge, e == E_OK);
  return e;
}

Errno FileMetadata::allocChargedBlock(int64_t blockNum, int nSubblocks, fsDiskAddr* daP)
{
  (void)blockNum;
  StripeGroup* sg = sgP();
  // The file's allocator is taken out of the file while it serves this
  // block: a close that hands the file's allocator back meanwhile finds
  // none to give, and an allocation beside this one takes another.
  FileAllocator* a = __atomic_exchange_n(&dataAllocP, nullptr, __ATOMIC_ACQ_REL);
  bool borrowed = false, owned = a != nullptr;
  Errno e = E_OK;
  if (a == nullptr && metadataFile) {
    a = allocatorOrRefresh(ofP->fsP, &e, [&](Errno* eP) { return fileMetaAllocator(sg, eP); });
    if (a == nullptr)
      return e != E_OK ? e : E_NOMEM;
    ASSERT(_MetadataAllocOwnerP == nullptr);
    _MetadataAllocP = a;
    _MetadataAllocOwnerP = (void*)LkObj::myWriterId();
    borrowed = true;
  } else if (a == nullptr) {
    a = allocatorOrRefresh(ofP->fsP, &e, [&](Errno* eP) { return fileDataAllocator(sg, eP); });
    if (a == nullptr)
      return e != E_OK ? e : E_NOMEM;
    owned = true;
  }
  int replicas = inode.h.bytes32to39[metadataFile ? CUR_META : CUR_DATA];
  uint32_t flags = 0;
  long long lsn = __atomic_load_n(&ofP->lastAllocLsn, __ATOMIC_ACQUIRE);
  bool injected = false;
  e = allocWithStrictness(sg->sgDesc, strictAlloc(), daP, &flags, &injected,
                          fsBlockAllocMapP(ofP->fsP), [&](int strict, fsDiskAddr* out) {
                            Errno r = fileAllocatorAlloc(a, replicas, nSubblocks, strict, out, &lsn);
                            injected = unbalancedAlloc.fires();
                            if (injected) {
                              unbalancedAlloc.remaining = -1;
                              r = E_UNBALANCED_REPLACED;
                            }
                            return r;
                          });
  raiseLastAllocLsn(ofP, lsn);
  if (e == E_OK && flags != 0) {
    e = ::forceInodeFlags(this, (int)flags, 0, 1);
    if (e != E_OK) {
      deallocDiskAddr(*daP, 0, DEALLOC_NOT_CHARGED);   // its charge is cancelled by the caller
      *daP = fsDiskAddr();
    }
  }
  if (borrowed) {
    _MetadataAllocOwnerP = nullptr;
    _MetadataAllocP = nullptr;
    fileMetaAllocatorDone(sg, a);
  }
  if (owned)
    keepDataAllocator(a);
  return e;
}

// The allocator back in the file, unless another took its place meanwhile.
void FileMetadata::keepDataAllocator(FileAllocator* a)
{
  FileAllocator* none = nullptr;
  if (!__atomic_compare_exchange_n(&dataAllocP, &none, a, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    freeDataAllocator(sgP(), a);
}

Errno FileMetadata::allocIndirect(fsDiskAddr* daP)
{
  StripeGroup* sg = sgP();
  Errno e = E_OK;
  FileAllocator* a = fileMetaAllocator(sg, &e);
  if (a == nullptr)
    return e != E_OK ? e : E_NOMEM;
  ASSERT(_MetadataAllocOwnerP == nullptr);
  _MetadataAllocP = a;
  _MetadataAllocOwnerP = (void*)LkObj::myWriterId();
  int replicas = inode.h.bytes32to39[CUR_META];
  int nSubblocks = sg->sgDesc.subblocksPerIndBlock;
  uint32_t flags = 0;
  long long lsn = __atomic_load_n(&ofP->lastAllocLsn, __ATOMIC_ACQUIRE);
  const bool injected = false;
  e = allocWithStrictness(sg->sgDesc, strictAlloc(), daP, &flags, &injected,
                          fsBlockAllocMapP(ofP->fsP), [&](int strict, fsDiskAddr* out) {
                            return fileAllocatorAlloc(a, replicas, nSubblocks, strict, out, &lsn);
                          });
  raiseLastAllocLsn(ofP, lsn);
  if (e == E_OK && flags != 0) {
    e = ::forceInodeFlags(this, (int)flags, 0, 1);
    if (e != E_OK) {
      BaseAllocMap* mapP = fsBlockAllocMapP(ofP->fsP);
      if (mapP != nullptr)
        allocMapDealloc(mapP, *daP, 0, 0);
      *daP = fsDiskAddr();
    }
  }
  ASSERT(_MetadataAllocOwnerP != nullptr);
  _MetadataAllocOwnerP = nullptr;
  _MetadataAllocP = nullptr;
  fileMetaAllocatorDone(sg, a);
  return e;
}

// The replicas go to the block allocation map, which keeps a free with an
// LSN until the log is forced past it, and are credited to the owner's
// quotas unless they were never charged.  Only this node knows of a free
// in that queue: were it to fail before a sync drains the queue, the space
// would stay allocated with no file pointing at it, so the queue is
// drained now, on a thread of its own.
Errno FileMetadata::deallocDiskAddr(const fsDiskAddr& da, int64_t lsn, int flag)
{
  if (!da.isALLOC())
    return E_OK;
  BaseAllocMap* mapP = fsBlockAllocMapP(ofP->fsP);
  if (mapP == nullptr)
    return E_OK;
  Errno e = allocMapDealloc(mapP, da, lsn, flag & ~DEALLOC_NOT_CHARGED);
  sgAllocMapKickDeallocQueue(mapP);
  if (e == E_OK && !(flag & DEALLOC_NOT_CHARGED))
    quotaCreditBlocks(this, da);
  return e;
}

Errno FileMetadata::changeReplicationFactors(int dataReplicas, int maxDataReplicas,
                                             int metadataReplicas, int maxMetadataReplicas,
                                             vrfattrReasonCodeInfo* reasonP)
{
  ASSERT(isInodeHeaderValid());
  Errno e = ofP->AcquireFlushFlag(0, 0);
  if (e != E_OK)
    return e;
  uint8_t* r = inode.h.bytes32to39;
  const int curD = r[CUR_DATA], curMD = r[MAX_DATA], curM = r[CUR_META], curMM = r[MAX_META];
  int d = dataReplicas != 0 ? dataReplicas : curD;
  int md = maxDataReplicas != 0 ? maxDataReplicas : curMD;
  int m = metadataReplicas != 0 ? metadataReplicas : curM;
  int mm = maxMetadataReplicas != 0 ? maxMetadataReplicas : curMM;
  StripeGroup* sg = sgP();
  const int L = replicaLimit(sg->sgDesc);
  const bool hasData = inode.h.fileSize != 0;
  const bool maximaChange = md != curMD || mm != curMM;

  if (d == curD && md == curMD && m == curM && mm == curMM)
    e = E_OK;
  else if (md < 1 || md > L)
    e = refuse(reasonP, RC_MAX_DATA_REPLICAS, 1, L);
  else if (mm < 1 || mm > L)
    e = refuse(reasonP, RC_MAX_META_REPLICAS, 1, L);
  else if (maximaChange && hasData)
    e = refuse(reasonP, RC_MAX_NEEDS_EMPTY_FILE, 0, 0);
  else if (d < 1)
    e = refuse(reasonP, RC_DATA_REPLICAS, 1, md);
  else if (d > md)
    e = d != curD ? refuse(reasonP, RC_DATA_REPLICAS, 1, md)
                  : refuse(reasonP, RC_MAX_DATA_REPLICAS, d, L);
  else if (m < 1)
    e = refuse(reasonP, RC_META_REPLICAS, 1, mm);
  else if (m > mm)
    e = m == curM ? refuse(reasonP, RC_MAX_META_REPLICAS, m, L)
                  : refuse(reasonP, RC_META_REPLICAS, 1, mm);
  else if (d > sg->sgDesc.nDataFailureGroups || m > sg->sgDesc.nMetadataFailureGroups)
    e = refuse(reasonP, RC_FAILURE_GROUPS, sg->sgDesc.nMetadataFailureGroups,
               sg->sgDesc.nDataFailureGroups);
  else
    e = storeReplicationFactors(d, md, m, mm, d < curD || m < curM);
  ofP->ReleaseFlushFlag(0);
  return e;
}

Errno fileChangeReplicationFactors(FileMetadata* mdP, int a, int b, int c, int d,
                                   vrfattrReasonCodeInfo* reasonsP)
{
  return mdP->changeReplicationFactors(a, b, c, d, reasonsP);
}

// The checked factors: a file with data is marked for restriping, which
// fixes its copies later; an empty one loses its surplus now.
Errno FileMetadata::storeReplicationFactors(int d, int md, int m, int mm, bool fewer)
{
  const bool hasData = inode.h.fileSize != 0;
  uint8_t* r = inode.h.bytes32to39;
  if (hasData) {
    uint32_t f = MIF_UNBALANCED | MIF_ILLREPLICATED | (fewer ? MIF_EXPOSED : 0);
    ofP->mutex.acquire();
    assignedInodeFlags |= f;
    int disk = inode.h.inodeFlags() | inodeFlagsToDisk(f);
    inode.h.flagsBlockSize = (uint8_t)((inode.h.flagsBlockSize & 0xE0) | disk);
    ofP->mutex.release();
    setInodeDirtyAndVerify(0);
  } else {
    Errno e = ridSurplus(FLUSH_HOLDS_FLAG);
    if (e != E_OK)
      return e;
  }
  ofP->mutex.acquire();
  r[CUR_DATA] = (uint8_t)d;
  r[CUR_META] = (uint8_t)m;
  if (md != r[MAX_DATA] || mm != r[MAX_META]) {
    r[MAX_DATA] = (uint8_t)md;
    r[MAX_META] = (uint8_t)mm;
    const StripeGroupDesc& sd = sgP()->sgDesc;
    BlockTreeShape s = BlockTreeShape::fromSlots(inode.h.indirectionLevel(), sd.diskAddrsPerInode,
                                                 sd.diskAddrsPerIndBlock, md, mm);
    dataPtrsPerInode = s.dataPtrsPerInode;
    indPtrsPerInode = s.indPtrsPerInode;
    dataBlocksPerIndirectBlock = s.dataBlocksPerIndirectBlock;
    indPtrsPerIndirectBlock = s.indPtrsPerIndirectBlock;
  }
  InodeTimeValue now = InodeTimeValue::now();
  inode.h.ctime = InodeTime{getBE32(now.be), getBE32(now.be + 4)};
  ofP->mutex.release();
  setInodeDirtyAndVerify(0);
  return hasData ? writeInode(nullptr, 0) : E_OK;
}

// The data blocks of the whole file are written, then the tree is trimmed
// to the end of the file unless the file keeps its space beyond it.
Errno FileMetadata::ridSurplus(int flags)
{
  bool took = false;
  if (!(flags & FLUSH_HOLDS_FLAG)) {
    Errno e = ofP->AcquireFlushFlag(0, 0);
    if (e != E_OK)
      return e;
    took = true;
  }
  Errno e = E_OK;
  if (isInodeHeaderValid() && inode.h.status() != 0 && inode.h.indirectionLevel() >= 1) {
    e = flushAllBuffers(ofP, flags | FLUSH_SURPLUS, 0, FLUSH_TO_END);
    if (isActiveMetanode()) {
      Errno t = ::fixIndirects(this);
      if (t != E_OK)
        e = t;
    }
  }
  if (took)
    ofP->ReleaseFlushFlag(0);
  return e;
}
