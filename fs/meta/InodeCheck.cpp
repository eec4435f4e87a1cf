// The inode record checks of a cached file's header and address array.
#include "fs/meta/InodeCheck.h"

#include "fs/ll/FSError.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/Trace.h"

namespace {

// Rounds down: 512 gives 9, and 0 or 1 gives 0.
int log2Of(int32_t v)
{
  int l = 0;
  while (v > 1) {
    v >>= 1;
    l++;
  }
  return l;
}

// The maxima are bounded only from below here. A maximum too large for the slots, such as 100 data
// replicas in 68 slots, passes and is caught by the fan-out check in checkInodeRecord.
Errno checkReplicas(const Inode& rec, int inodeSize, int inodeNum, const char* volume)
{
  int cm = rec.currentMetadataReplicas(), cd = rec.currentDataReplicas();
  int mm = rec.maxMetadataReplicas(), md = rec.maxDataReplicas();
  if (cm >= 1 && cm <= MAX_DISKADDR_REPLICAS && cd >= 1 && cd <= MAX_DISKADDR_REPLICAS &&
      mm >= cm && md >= cd)
    return E_OK;
  LogFSError(FSErrInodeValue, volume, "4 v", inodeNum, rec.bytes(), inodeSize);
  return E_VALIDATE;
}

// Needs dataBytesPerFileBlock above zero, and sets lastDataBlock even when it then refuses the
// record.
Errno checkSizes(const Inode& rec, int inodeSize, int inodeNum, const char* volume,
                 InodeCheckMode mode, InodeGeometry* g)
{
  int64_t size = rec.fileSize(), full = rec.nFullBlocks();
  bool hyper = mevHyperAllocated(rec);
  bool ok;
  if (size > 0) {
    // Subtracting 1 keeps an exact multiple in its own block: with 4096-byte blocks, size 8192
    // ends in block 1 and 8193 in block 2.
    g->lastDataBlock = (size - 1) / g->dataBytesPerFileBlock;
    // The full-block count includes the replicas, so half of it is compared to allow for two
    // copies. With 4096 bytes and 10 full blocks, 5 exceeds 1 and is a surplus; 2 full blocks are
    // not.
    bool surplus = full / 2 > g->lastDataBlock + 1;
    ok = full >= 0 && (mode == InodeCheckRead || !surplus || hyper);
    if (ok && surplus)
      TRACE_X(TRACE_FS, 2, 0x1A0D0001, "inode %d: %lld full blocks beyond last block %lld\n",
              inodeNum, (long long)full, (long long)g->lastDataBlock);
  } else {
    g->lastDataBlock = -1;
    // An empty file may own neither full blocks nor a fragment. Hyper-allocation lifts both
    // conditions but still refuses a negative count.
    ok = (full == 0 && rec.lastBlockSubblocks() == 0) || (hyper && full >= 0);
  }
  if (ok)
    return E_OK;
  int64_t perReplica = rec.currentDataReplicas() > 0 ? full / rec.currentDataReplicas() : full;
  LogFSError(FSErrInodeCheck, volume, "4 882 v", inodeNum, perReplica, g->lastDataBlock,
             rec.lastBlockSubblocks(), rec.bytes(), inodeSize);
  return E_VALIDATE;
}

}  // namespace

Errno checkInodeRecord(const Inode& rec, int inodeSize, int inodeNum, const StripeGroupDesc& d,
                       const char* volume, InodeCheckMode mode, InodeGeometry* g)
{
  *g = InodeGeometry();
  // The geometry has just been reset, so a deleted inode yields lastDataBlock -1 and not values
  // left from an earlier call.
  if (rec.status() == INODE_DELETED)
    return E_OK;
  g->subblocksPerFileBlock = FileBlockSizes[rec.fblockSize()];
  g->dataBytesPerFileBlock = g->subblocksPerFileBlock * d.subblockSize;
  // Adding the block size code works because the table entry is 2 to that power: code 3 means 8
  // subblocks, and with 512-byte subblocks 3 + 9 = 12, or 4096 bytes.
  g->log2DataBytesPerFileBlock =
      rec.fblockSize() + (d.subblockSize > 0 ? log2Of(d.subblockSize) : 0);
  // Comes before the fan-outs are derived, so that both maxima passed to fromSlots are at least 1.
  Errno rc = checkReplicas(rec, inodeSize, inodeNum, volume);
  if (rc != E_OK)
    return rc;
  g->tree = BlockTreeShape::fromSlots(rec.indirectionLevel(), d.diskAddrsPerInode,
                                      d.diskAddrsPerIndBlock, rec.maxDataReplicas(),
                                      rec.maxMetadataReplicas());
  if (!g->tree.fanOutsValid()) {
    LogFSError(FSErrInodeGeometry, volume, "4 2222 v", inodeNum, g->tree.dataPtrsPerInode,
               g->tree.indPtrsPerInode, g->tree.dataBlocksPerIndirectBlock,
               g->tree.indPtrsPerIndirectBlock, rec.bytes(), inodeSize);
    return E_VALIDATE;
  }
  // Must precede checkSizes, which divides by this value.
  if (g->dataBytesPerFileBlock <= 0)
    return E_VALIDATE;
  rc = checkSizes(rec, inodeSize, inodeNum, volume, mode, g);
  if (rc != E_OK)
    return rc;
  g->fragmentSubblocks = rec.lastBlockSubblocks();
  return E_OK;
}

Errno checkInodeDiskAddrs(const Inode& rec, int nAddrs, int diskAddrSize, int nDisks,
                          const char* volume)
{
  DiskAddrContainer c;
  c.init(rec.bytes() + inode_off::diskAddrs, diskAddrSize, nAddrs);
  for (int i = 0; i < nAddrs; i++) {
    DiskAddr48 a = c[i];
    int disk = a.getDiskNum();
    if (disk == -1)
      continue;   // null, ditto or broken
    // Disks are numbered from 1, so 0 is refused like a number past the end. The first bad address
    // ends the scan.
    if (disk < 1 || disk > nDisks) {
      LogFSError(FSErrBadDiskNum, volume, "d 2", &a, i);
      return E_VALIDATE;
    }
  }
  return E_OK;
}

// The order of the tests decides: a device keeps its slots whatever the other flags say, and a
// deleted file keeps them only if it passed the metanode and hyper-allocation test first.
KeptInodePtrs planKeptInodePtrs(bool isDevice, bool metanodeWithPseudo, bool hyperAllocated,
                                bool deleted, int level, int64_t lastDataBlock,
                                int maxDataReplicas, int R, const DiskAddrContainer& array,
                                int nDAs)
{
  if (isDevice)
    return {KEPT_SLOTS, 0};
  if (!metanodeWithPseudo || hyperAllocated)
    return {KEPT_NOTHING, 0};
  if (deleted)
    return {KEPT_SLOTS, 0};
  int free = KEPT_SLOT_COUNT - R;
  // A small direct file fits in the slots beside the record's own addresses.
  if (level == INDIRECTION_DIRECT && (lastDataBlock + 1) * maxDataReplicas <= free)
    return {KEPT_SLOTS, 0};
  // Addresses below free fit in the slots anyway, so the search for the highest one in use starts
  // there. A ditto address differs from the null one and counts.
  int highest = -1;
  for (int i = free; i < nDAs; i++)
    if (array[i] != *DiskAddr48::invalidDiskAddrP)
      highest = i;
  if (highest < 0)
    return {KEPT_SLOTS, 0};
  // The record's own R addresses lead chunk 0, so array index i is kept at i + R. Index 70 with R
  // 1 gives 71 / 12 + 1 = 6 chunks; index 71 would need a seventh.
  int nChunks = (highest + R) / KEPT_CHUNK_ADDRS + 1;
  if (nChunks > KEPT_MAX_CHUNKS)
    return {KEPT_NOTHING, 0};
  return {KEPT_CHUNKS, nChunks};
}
