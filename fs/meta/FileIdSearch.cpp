// The file-identification search (see FileIdSearch.h): the lists built from
// a request, the walk over one file's fragment and block tree against them,
// and KVLCheckFS, which searches the metadata files here and hands the user
// files to the parallel inode traversal.  Nothing on disk changes.
#include "fs/meta/FileIdSearch.h"

#include <climits>

#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/InodeTraverse.h"
#include "cfgmgr/InodeTraverseFormat.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrFidu.h"
#include "cfgmgr/SGMgrCalls.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpen.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/BrokenAddrMsg.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileRepair.h"
#include "fs/meta/IndBlock.h"
#include "fs/meta/Inode.h"
#include "fs/meta/RepairFS.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int MsgSet = 8;
constexpr Errno E_CORRUPTED = 228;

// The bound matters because sector numbers are cast to int before they enter the range trees.
bool sectorFits(int64_t s) { return s >= 0 && s <= INT32_MAX; }

// The sector lengths of the file's blocks.
struct SearchGeometry {
  int dataSectors, indSectors;
};

SearchGeometry geometryOf(const FileMetadata& m, const StripeGroupDesc& d)
{
  int sector = fiduSectorSize(d.sectorSize);
  bool dir = (m.inode.h.mode & 0xF000) == 0x4000;
  int perBlock = dir ? d.subblocksPerDirBlock : d.subblocksPerFullBlock;
  // For example, subblocks of 8192 bytes, 32 to a block, with a sector size of 512 give 8192 * 32
  // / 512 = 512 sectors. Directories use their own subblock count.
  return {d.subblockSize * perBlock / sector, d.sectorsPerIndBlock};
}

class FileSearch {
 public:
  // The inode header must already be valid, because geometryOf reads its mode here. The search
  // borrows all its pointers and frees none of them.
  FileSearch(FileMetadata* m, SGMgrData* g, BrokenAddrMsg* msg)
      : md(*m), mgr(g), msgP(msg), sgP(m->sgP()), geo(geometryOf(*m, sgP->sgDesc))
  {
  }
  Errno run();

 private:
  Errno fragment(bool* doneP);
  Errno level(int L);
  void report(const fsDiskAddr& found)
  {
    msgP->addDA(md.inodeNum(), md.snapId(), md.inode.h.status(), 0, found);
  }

  FileMetadata& md;
  SGMgrData* mgr;
  BrokenAddrMsg* msgP;
  StripeGroup* sgP;
  // Has to stay declared after sgP: members are initialised in declaration order, and geo is
  // computed from sgP.
  SearchGeometry geo;
  // Set by fragment() and read by level(1), so fragment() has to run first.
  bool hasFragment = false;
  // Counts replica slots from the start of the file, not blocks.
  int64_t fragmentSlot = -1;
};

// The last block when it is a fragment: its replicas are compared over the
// fragment's own length.  A match ends the file's search when it is reported.
Errno FileSearch::fragment(bool* doneP)
{
  int last = md.inode.h.lastBlockSubblocks;
  // Zero subblocks or a full block's worth means there is no fragment, and level 1 then compares
  // the last block at full length.
  if (last < 1 || last >= md.subblocksPerFileBlock)
    return E_OK;
  fsDiskAddr da;
  unsigned ditto = 1;
  int64_t block = __atomic_load_n(&md.lastDataBlock, __ATOMIC_ACQUIRE);
  Errno e = md.retrieveDataBlockDiskAddr(block, &ditto, &da, nullptr);
  if (e == E_HOLE)
    return E_OK;
  if (e != E_OK || !da.isALLOC())
    return e;
  hasFragment = true;
  // Block 1025 with two replicas starts at slot 2050.
  fragmentSlot = block * md.inode.h.maxDataReplicas();
  // Three subblocks of 8192 bytes with 512-byte sectors compare 48 sectors, not the full block's
  // length.
  int sectors = sgP->sgDesc.subblockSize * da.getNSubblocks() / fiduSectorSize(sgP->sgDesc.sectorSize);
  fsDiskAddr found;
  // Replicas are tested one by one, so the report names only those that hit a requested range.
  for (int i = 0; i < da.nValidDiskAddrs; i++) {
    const DiskAddr48& r = da.diskAddr[i];
    if (mgr->CheckDiskAddress(md.inodeNum(), r.getDiskNum(), (int)r.getSector(), sectors) == E_EXIST)
      found.append(r);
  }
  if (found.nValidDiskAddrs > 0 && msgP != nullptr) {
    found.setNSubblocks(da.getNSubblocks());
    report(found);
    *doneP = true;
  }
  return E_OK;
}

// Walks one level of the tree, handing each block's slots to the manager's lists. A null
// descriptor ends the level, and whatever way a block is left, its descriptor is released.
Errno FileSearch::level(int L)
{
  int fan = md.treeShape().fanOut(L);
  // Level 1 entries point at data blocks and higher ones at indirect blocks, so the replica count
  // differs. A fan-out of 100 with two replicas makes 200 slots.
  int perEntry = L == 1 ? md.inode.h.maxDataReplicas() : md.inode.h.maxMetadataReplicas();
  int64_t slots = (int64_t)fan * perEntry;
  for (int64_t index = 0;;) {
    indBlockDesc* d = nullptr;
    Errno e = md.accessNextIndBlock(L, index, 1, &d);
    if (e != E_OK || d == nullptr)
      return e;
    // The next index comes from the descriptor, not from a plain increment, because the block
    // handed back may lie beyond the one asked for.
    index = (int64_t)d->getIndIndex() + 1;
    if ((e = md.makeIndBufferValid(d)) != E_OK) {
      md.releaseIndirectBlock(d);
      return e;
    }
    if (d->bufferP == nullptr) {
      md.releaseIndirectBlock(d);
      continue;
    }
    diskAddr_par par;
    par.inode = md.inodeNum();
    par.nSlots = (int)slots;
    par.sectorsPerBlock = L == 1 ? geo.dataSectors : geo.indSectors;
    // index has already moved on, hence the minus one. For block 10 with 200 slots, firstSlot is
    // 2000, and a fragment at slot 2050 gets fragmentSlotIndex 50.
    int64_t firstSlot = (index - 1) * slots;
    if (L == 1 && hasFragment && fragmentSlot >= firstSlot && fragmentSlot < firstSlot + slots) {
      par.fragmentFlag = 1;
      par.fragmentSlotIndex = fragmentSlot - firstSlot;
    }
    par.slots.init(indSlotsOf(d), sgP->sgDesc.diskAddrSize, par.nSlots);
    fsDiskAddr found;
    e = mgr->CheckDiskAddress(&par, &found);
    // Released only after the check, which reads the slots out of this block's buffer; found is a
    // local and stays usable.
    md.releaseIndirectBlock(d);
    // E_EXIST is a match, not a failure: it is reported and the walk goes on, so one file can give
    // several reports.
    if (e == E_EXIST) {
      if (found.isALLOC() && msgP != nullptr)
        report(found);
    } else if (e != E_OK) {
      return e;
    }
  }
}

Errno FileSearch::run()
{
  // The inode file's own blocks and the ACL data file are searched as
  // metadata files, by the low-level walk.
  if (md.inodeNum() == 5 || md.inodeNum() == 6)
    return E_OK;
  bool done = false;
  Errno e = fragment(&done);
  // A file with no indirect levels gets the fragment check alone. A reported fragment sets done
  // and skips the tree.
  for (int L = 1; e == E_OK && !done && L <= md.inode.h.indirectionLevel(); L++)
    e = level(L);
  return e;
}

// The metadata walks of steps 5-7; false when one ends the search.
class CheckFS {
 public:
  CheckFS(StripeGroup* sg, int fix, int fd) : sgP(sg), whatToFix(fix), fd(fd) {}
  Errno run(const int32_t* nodes, int nNodes, PIT_workerPacket* packetP);

 private:
  bool buildLists(PIT_workerPacket* packetP);
  bool inodeFiles();
  bool mapFile(LLOpenFile* f, int num, const char* text);

  StripeGroup* sgP;
  int whatToFix, fd;
  // The helpers return false with the reason left here, and run() hands it back.
  Errno r = E_OK;
  // True from the creation of the lists until the traversal takes them over; while it is true,
  // run() must destroy them.
  bool ownsLists = false;
  ErrorDetails summary;
};

bool CheckFS::buildLists(PIT_workerPacket* packetP)
{
  SGMgrData* mgr = SGMgrData::of(sgP);
  if ((r = mgr->createFIDUDiskAddrList(sgP->sgDesc.nDiskDataItems)) != E_OK)
    return false;
  ownsLists = true;
  int sectorSize = fiduSectorSize(sgP->sgDesc.sectorSize);
  int sysSectors = sgP->sgDesc.sgDescAreaSize / sectorSize;
  for (int i = 0; i < packetP->nDiskAddr && i < MAX_FIDU_DISK_ADDRESSES; i++) {
    // Disk numbers in the packet start at 1, disk items at 0.
    const SGDiskData* dd = sgP->diskItem(packetP->diskAddr[i].disk - 1);
    int64_t first = packetP->diskAddr[i].physAddr1;
    // With inode0Sector 64 and a system area of 2048 sectors, a range starting below sector 2112
    // is refused with E_EXIST.
    if (dd != nullptr && first < (int64_t)dd->inode0Sector + sysSectors) {
      eprintf(fd, MsgSet, 157,
              "Disk address %ld contains data in the system area of the disk. This is not a user "
              "file.\n",
              (long)first);
      r = E_EXIST;
      return false;
    }
  }
  r = fiduAddPacketRanges(sgP, packetP);
  if (r == E_NOMEM)
    printErrnoMsg(fd, r, sgP);
  return r == E_OK;
}

bool CheckFS::inodeFiles()
{
  for (int i = -1; i < sgP->sgDesc.nSGSnapItems; i++) {
    bool skip = false;
    LLOpenFile* f = inodeFileOfIndex(sgP, i, &skip);
    if (skip)
      continue;
    // A missing inode file counts as corruption and stops the search, whereas mapFile passes over
    // a missing map. Other errors here go into the summary and the loop continues.
    Errno e = f != nullptr ? f->traverseIndBlock(whatToFix, nullptr, nullptr, fd) : E_CORRUPTED;
    if (e == E_CORRUPTED) {
      eprintf(fd, MsgSet, 99, "Unable to access vital system metadata. File system corrupted.\n");
      r = E_CORRUPTED;
      return false;
    }
    summary.update(e);
  }
  return true;
}

bool CheckFS::mapFile(LLOpenFile* f, int num, const char* text)
{
  Errno e = f != nullptr ? f->traverseIndBlock(whatToFix, nullptr, nullptr, fd) : E_OK;
  if (!summary.update(e))
    return true;
  eprintf(fd, MsgSet, num, "%s", text);
  printErrnoMsg(fd, e, sgP);
  r = e;
  return false;
}

Errno CheckFS::run(const int32_t* nodes, int nNodes, PIT_workerPacket* packetP)
{
  if ((r = openForScan(sgP, OpenForMgmnt, fd)) != E_OK)
    return r;
  SGMgrData* mgr = SGMgrData::of(sgP);
  FileSystem* fs = sgP->getFsP();
  auto* blockMap = static_cast<SGAllocMap*>(fs->blockAllocMapP);
  SGInodeMap* inodeMap = fs->inodeAllocMapP;
  // The lists must exist before a walk can compare against them. The && chain stops at the first
  // failure, which keeps that step's error in r.
  bool ok = buildLists(packetP) && inodeFiles() &&
            mapFile(blockMap ? blockMap->allocFileP : nullptr, 80,
                    "Error processing allocation map.\n") &&
            mapFile(inodeMap ? inodeMap->llFileP : nullptr, 81,
                    "Error processing inode allocation map.\n");
  // A negative fd means there is no client to check for.
  if (ok && fd >= 0 && (r = chk_for_client_term(fd)) != E_OK)
    ok = false;
  if (ok && (r = sgBcastWaitForReplicatedWrites(sgP)) != E_OK)
    ok = false;
  if (ok) {
    // From here the lists are the traversal's: its worker here destroys
    // them when it ends.
    ownsLists = false;
    r = ParallelInodeTraverse(sgP, PIT_FOR_REPAIR, whatToFix, nodes, nNodes, &summary, fd,
                              reinterpret_cast<const uint8_t*>(packetP),
                              fiduPacketBytes(packetP->nDiskAddr));
    if (r != E_OK) {
      eprintf(fd, MsgSet, 83, "Error processing user file metadata.\n");
      printErrnoMsg(fd, r, sgP);
    }
  }
  // Reached with ownsLists still set when a step failed after the lists were made but before the
  // traversal took them.
  if (ownsLists)
    mgr->destroyFIDUDiskAddrList();
  return r;
}

}  // namespace

Errno fiduAddPacketRanges(StripeGroup* sgP, const PIT_workerPacket* packetP)
{
  SGMgrData* mgr = SGMgrData::of(sgP);
  int n = packetP->nDiskAddr;
  if (n < 0 || n > MAX_FIDU_DISK_ADDRESSES)
    return E_INVAL;
  for (int i = 0; i < n; i++) {
    const auto& a = packetP->diskAddr[i];
    // Both ends may be equal, giving a range of one address. This test has to precede the casts to
    // int below.
    if (a.disk < 1 || a.disk > sgP->sgDesc.nDiskDataItems || !sectorFits(a.physAddr1) ||
        !sectorFits(a.physAddr2) || a.physAddr1 > a.physAddr2)
      return E_INVAL;
    FIDUDiskAddr* d = mgr->getFIDUReference(a.disk);
    if (d == nullptr)
      return E_NOMEM;
    // Ranges added before a later entry fails stay in the lists; for KVLCheckFS, run() then
    // destroys the lists as a whole.
    d->treeP->addRange((int)a.physAddr1, (int)a.physAddr2);
  }
  return E_OK;
}

Errno fileTraverseIndBlock(FileMetadata* mdP, int, FSOperation*, unsigned*, BrokenAddrMsg* msgP)
{
  SGMgrData* mgr = SGMgrData::of(mdP->sgP());
  // Pairs with resetFiduRefCount below. There is no return between the two, so a failed search
  // also gives its count back.
  Errno e = mgr->setFiduRefCount();
  if (e != E_OK)
    return e;
  ASSERT(mdP->isInodeHeaderValid());
  FileSearch search(mdP, mgr, msgP);
  // E_OK says that the walk finished, not that nothing matched; matches travel only through msgP.
  e = search.run();
  mgr->resetFiduRefCount();
  return e;
}

Errno KVLCheckFS(StripeGroup* sgP, int whatToFix, int fd, const int32_t* nodes, int nNodes,
                 PIT_workerPacket* packetP)
{
  CheckFS check(sgP, whatToFix, fd);
  return check.run(nodes, nNodes, packetP);
}
