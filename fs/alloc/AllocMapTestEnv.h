// The block allocation map's test environment: the metadata files' memory
// disks and page pool, the allocation segments' table in single-node mode,
// a descriptor of three disks with 4 regions of 128 subblocks (areas at 48,
// 152 and 256 of segment 0), open disk objects, an inode file and the map
// file of 4 records, the allocation manager's free-space view, and the map
// bound to them without a log.
#pragma once

#include <memory>

#include "classes/basic/RandomInteger.h"
#include "classes/basic/Suballocator.h"
#include "disk/Disk.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/ll/LLAllocMap.h"
#include "fs/ll/LLTestEnv.h"
#include "fs/alloc/SGAllocMap.h"
#include "lockmgr/SharedHashTab.h"
#include "stripe/StripeGroupTable.h"

struct AllocMapTestEnv : LLTestEnv {
  static constexpr int nRegions = 4;
  static constexpr int bitsPerRegion = 128;
  static constexpr int diskSectors = 500;   // the map reaches past the end
  static constexpr int descStart = 8;
  static constexpr int descSectors = 16;
  static constexpr int inode0Sector = 40;
  static constexpr int recordSize = 512;

  LLOpenFile* inodeFileP = nullptr;
  LLOpenFile* mapFileP = nullptr;
  std::unique_ptr<SGAllocMap> mapP;
  std::unique_ptr<AllocMgrServer> almsvP;
  Disk diskObjs[MemDisks::nDisks]{};

  static int areaOffset(int disk) { return ALLOC_SEG_HEADER_SIZE + 104 * disk; }

  // Formats the map as a new file system would, every disk free past its
  // descriptor area.
  Errno formatWholeDisks()
  {
    Errno e;
    LLAllocMap ll(MemDisks::nDisks, 32, 1, &e);
    if (e != E_OK)
      return e;
    for (int i = 0; i < MemDisks::nDisks; i++)
      ll.setDiskExtents(i, descStart + descSectors, diskSectors - 1, 0);
    return mapP->format(&ll, 0);
  }

  // ioHook, when given, puts the disks' I/O elsewhere before any is done;
  // hosted as for setUpLL.
  bool setUpMap(int mapType, void (*ioHook)() = nullptr, bool hosted = false)
  {
    if (!setUpLL(hosted))
      return false;
    if (ioHook != nullptr)
      ioHook();
    multiNode = 0;
    RandomInteger::classInit();   // scatter maps free their chunks in random order
    AllocHashTabInit();
    StripeGroupDesc& d = sg()->sgDesc;
    d.blockMapType = mapType;
    d.nAllocRegions = nRegions;
    d.nSegmentsPerRegion = 1;
    d.bytesPerAllocSegment = recordSize;
    d.subblocksPerFullBlock = 32;
    for (int i = 0; i < MemDisks::nDisks; i++) {
      SGDiskData* x = d.diskDataPP[i];
      x->status = DiskInUse;
      x->holdsData = x->holdsMetadata = 1;
      x->nSectors = diskSectors;
      x->inode0Sector = inode0Sector;
      x->allocBitsPerRegion = bitsPerRegion;
      x->allocSegNum = 0;
      x->allocSegOffset = areaOffset(i);
      Disk& o = diskObjs[i];
      o.isOpen = 1;
      o.descAreaStart = descStart;
      o.descAreaSectors = descSectors;
      sg()->diskP[i] = &o;
    }
    Errno e;
    inodeFileP = new LLOpenFile(sg(), nullptr, &e);
    if (e != E_OK || inodeFileP->create(0, 0, allocMap(), 1, 2, 2, 1, -1) != E_OK)
      return false;
    Buffer* b = newBuffer(512, btLLData, 0, nullptr, 0);
    std::memset(b->getDataAddr(), 0, 512);
    Inode(b->getDataAddr()).setChecksum(NoChecksum);
    for (int i = 0; i < 4 && e == E_OK; i++) {
      RepDiskAddr da;
      e = inodeFileP->append(b, &da);
      if (i == 0)
        sg()->sgDesc.inode0Addr = inodeFileP->llInode0DA = da;
    }
    if (e != E_OK || inodeFileP->sync() != E_OK ||
        inodeFileP->open(0, 0, 512, *RepDiskAddr::nullRepDA) != E_OK)
      return false;
    mapFileP = new LLOpenFile(sg(), inodeFileP, &e);
    if (e != E_OK || mapFileP->create(1, 0, allocMap(), 1, 2, 2, 1, -1) != E_OK)
      return false;
    std::memset(b->getDataAddr(), 0, 512);
    for (int i = 0; i < nRegions && e == E_OK; i++)
      e = mapFileP->append(b, nullptr);
    delete b;
    if (e != E_OK || mapFileP->sync() != E_OK)
      return false;
    delete mapFileP;
    mapFileP = new LLOpenFile(sg(), inodeFileP, &e);
    if (e != E_OK || mapFileP->open(1, 0, recordSize, *RepDiskAddr::nullRepDA) != E_OK)
      return false;
    sg()->almServerMutex.init(mtxAlmServerMutex);
    // The use counts' mutex, as the daemon's table init makes it: a helper
    // thread's end of use can meet the test's look at the counts.
    StripeGroupCfg::SGTableMutex.init(mtxStripeGroupTable);
    almsvP.reset(new AllocMgrServer(sg()));
    if (almsvP->resetAllocDisks() != E_OK)
      return false;
    mapP.reset(new SGAllocMap(sg(), almsvP.get()));
    return mapP->initSegments(mapFileP, nullptr) == E_OK;
  }
  void tearDownMap()
  {
    if (mapP)
      mapP->releaseSegments();
    mapP.reset();
    almsvP.reset();
    delete mapFileP;
    delete inodeFileP;
    for (Disk*& p : sg()->diskP)
      p = nullptr;
    AllocHashTabTerm();
    tearDownLL();
  }

  // The record of region r as it lies on disk.
  std::vector<char> record(int r)
  {
    std::vector<char> out(recordSize);
    Buffer* b = newBuffer(recordSize, btLLData, 0, nullptr, 0);
    LLCachedRecAddr recda;
    Errno e = mapFileP->readRecord(r, b, 0, recordSize, nullptr, nullptr, &recda);
    EXPECT_EQ(e, E_OK);
    std::memcpy(out.data(), b->getDataAddr(), recordSize);
    delete b;
    return out;
  }
  // Whether the subblock of the disk is free in the map on disk.
  bool isFreeOnDisk(int disk, int subblock)
  {
    unsigned r;
    int p;
    SGAllocMap::diskSector2AllocSubblk(subblock * sg()->sgDesc.sectorsPerSubblock, disk + 1,
                                       &sg()->sgDesc, r, p);
    std::vector<char> rec = record((int)r);
    unsigned type = sg()->sgDesc.blockMapType == 0 ? 1 : 0;
    std::unique_ptr<Suballocator> sa(newSuballocator(
        bitsPerRegion, type,
        reinterpret_cast<SuballocData*>(rec.data() + areaOffset(disk) + AREA_TAG_SIZE)));
    Bit free = ZeroBit;
    EXPECT_EQ(sa->testSubblock(p, &free), E_OK);
    return free == OneBit;
  }
};
