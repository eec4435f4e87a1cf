// The metadata files' test environment: the lock layer's private segment
// with the indirect-block table, a page pool over ordinary memory, a stripe
// group whose descriptor gives small blocks (512-byte blocks and indirect
// blocks, 512-byte inodes), three disks kept in memory behind the files'
// block I/O, and an allocator that places replicas on different disks.
#pragma once

#include <unistd.h>

#include <array>
#include <functional>
#include <vector>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "bufmgr/PoolTestFixture.h"
#include "classes/basic/Checksum.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/alloc/FileAllocator.h"
#include "fs/meta/IndBlockTestEnv.h"
#include "fs/ll/LLDiskIO.h"
#include "fs/ll/LLOpenFile.h"

struct MemDisks {
  static constexpr int nDisks = 3;
  std::map<std::pair<int, uint32_t>, std::array<char, 512>> sectors;
  std::set<int> downDisks;
  int writes = 0;

  int fd = -1;   // a file that holds the disks instead, shared by processes

  static off_t fileOffset(int disk, uint32_t sector)
  {
    constexpr off_t sectorsPerDisk = 1 << 20;
    return (disk * sectorsPerDisk + sector) * 512;
  }
  Errno readCopy(const DiskAddr48& a, int n, char* out)
  {
    if (downDisks.count(a.getDiskNum()))
      return E_IO;
    if (fd >= 0) {
      ssize_t got = pread(fd, out, (size_t)n * 512, fileOffset(a.getDiskNum(), a.getSector()));
      if (got < 0)
        return E_IO;
      std::memset(out + got, 0, (size_t)n * 512 - (size_t)got);
      return E_OK;
    }
    for (int s = 0; s < n; s++) {
      auto it = sectors.find({a.getDiskNum(), a.getSector() + s});
      if (it == sectors.end())
        std::memset(out + s * 512, 0, 512);
      else
        std::memcpy(out + s * 512, it->second.data(), 512);
    }
    return E_OK;
  }
  Errno writeCopy(const DiskAddr48& a, int n, const char* in)
  {
    if (fd >= 0) {
      ssize_t put = pwrite(fd, in, (size_t)n * 512, fileOffset(a.getDiskNum(), a.getSector()));
      return put == (ssize_t)n * 512 ? E_OK : E_IO;
    }
    for (int s = 0; s < n; s++)
      std::memcpy(sectors[{a.getDiskNum(), a.getSector() + s}].data(), in + s * 512, 512);
    return E_OK;
  }
};

inline MemDisks* memDisksP = nullptr;

// The allocator: sector after sector, copy i on disk (turn + i) % 3 + 1,
// or every copy on onlyDisk while a file restricted to it allocates.
struct TestAllocMap {
  uint32_t nextSector = 1000;
  int turn = 0;
  int onlyDisk = -1;
  int allocs = 0;
  long long allocLsn = 0;   // the log position reported, as of a logged allocation
  std::vector<fsDiskAddr> freed;
  // Called on every free before it is counted.
  std::function<void(const fsDiskAddr&)> onFree;
  // Called on every allocation through the map as an allocator, and on
  // every such allocator given back.
  std::function<void()> onAlloc, onGiveBack;
};
inline TestAllocMap* testAllocP = nullptr;
// A real block map that a test makes a file system's in place of the
// environment's map: frees go to it, allocators still come from the map.
inline BaseAllocMap* testStandInMapP = nullptr;

// The RPC layer's service and pending-message tables, made once per test
// program: services registered by one test stay registered for the next.
inline bool vrcTablesForTests()
{
  static const bool made = vrcInitTables() == E_OK;
  return made;
}

struct LLTestEnv : IndBlockTestEnv, PagePoolTest {
  MemDisks disks;
  TestAllocMap map;
  LLDiskIO savedIO{};
  bool hostedEnv = false;

  // hosted: the test process already runs as a host's daemon, with the
  // shared segment, page pool and thread system, which the files then use.
  bool setUpLL(bool hosted = false)
  {
    hostedEnv = hosted;
    if (hosted) {
      if (IndBlockCacheInit(0) != E_OK)
        return false;
    } else {
      if (!setUpCache())
        return false;
      PagePoolTest::SetUp();
      makePool(8192);
    }
    StripeGroupDesc& d = sg()->sgDesc;
    d.sectorSize = 512;
    d.subblockSize = 512;
    d.sectorsPerSubblock = 1;
    d.inodeSize = 512;
    d.sectorsPerInode = 1;
    d.indirectBlockSize = 512;
    d.sectorsPerIndBlock = 1;
    d.subblocksPerIndBlock = 1;
    d.diskAddrSize = 6;
    d.diskAddrsPerInode = nInodeDAs(512, 6);
    d.diskAddrsPerIndBlock = indBlockSlots(512, 6);
    d.curFmtVersion = 900;
    d.inodesPerBlock = 1;
    sg()->mountId = 3;
    sg()->sgMutex.init(mtxChangeSGDesc);
    sg()->llMetadataMutex.init(mtxLowLevelMetadataMutex);
    sg()->llLockSync.init();
    for (int i = 0; i < MemDisks::nDisks; i++) {
      SGDiskData* item = StripeGroupDesc::allocDiskItem();
      item->availability = DiskOK;
      d.diskDataPP[i] = item;
    }
    d.nDiskDataItems = MemDisks::nDisks;
    memDisksP = &disks;
    testAllocP = &map;
    savedIO = llDiskIO;
    llDiskIO.readRep = readRep;
    llDiskIO.writeRep = writeRep;
    llDiskIO.readOne = [](StripeGroup*, DiskAddr48 da, int n, Buffer& buf, int) {
      return memDisksP->readCopy(da, n, buf.getDataAddr());
    };
    return true;
  }
  void tearDownLL()
  {
    llDiskIO = savedIO;
    sg()->sgDesc.recycle();
    memDisksP = nullptr;
    testAllocP = nullptr;
    if (hostedEnv) {
      IndBlockCacheTerm();
      return;
    }
    PagePoolTest::TearDown();
    tearDownCache();
  }
  // An inode file of nBlocks one-inode blocks on disk in 2 copies, open for
  // its records; its block 0 is the descriptor's inode-0 address.
  void createInodeFile(int nBlocks, LLOpenFile** filePP)
  {
    Errno e;
    LLOpenFile* f = new LLOpenFile(sg(), nullptr, &e);
    *filePP = f;
    ASSERT_EQ(e, E_OK);
    ASSERT_EQ(f->create(0, 0, allocMap(), 1, 2, 2, 1, -1), E_OK);
    int size = sg()->sgDesc.inodeSize;
    Buffer* zero = newBuffer(size, btLLData, 0, nullptr, 0);
    std::memset(zero->getDataAddr(), 0, size);
    Inode(zero->getDataAddr()).setChecksum(NoChecksum);
    for (int i = 0; i < nBlocks; i++) {
      RepDiskAddr da;
      ASSERT_EQ(f->append(zero, &da), E_OK);
      if (i == 0) {
        sg()->sgDesc.inode0Addr = da;
        f->llInode0DA = da;
      }
    }
    delete zero;
    ASSERT_EQ(f->sync(), E_OK);
    ASSERT_EQ(f->open(0, 0, size, *RepDiskAddr::nullRepDA), E_OK);
  }
  // A live level-1 file of 1500 bytes (three 512-byte blocks), one copy.
  static InodeHeader liveLevel1Header()
  {
    InodeHeader h = {};
    h.setStatus(USERFILE);
    h.setIndirectionLevel(1);
    h.fileSize = 1500;
    h.nFullBlocks = 2;
    h.lastBlockSubblocks = 1;
    h.mode = 0100644;
    h.nlink = 1;
    h.bytes32to39[inode_off::currentMetadataReplicas - inode_off::dmOpaque] = 1;
    h.bytes32to39[inode_off::currentDataReplicas - inode_off::dmOpaque] = 1;
    h.bytes32to39[inode_off::maxMetadataReplicas - inode_off::dmOpaque] = 1;
    h.bytes32to39[inode_off::maxDataReplicas - inode_off::dmOpaque] = 1;
    return h;
  }
  // Writes the record of inode from h, its three addresses on disk 2 (the
  // first on firstDisk).
  void writeInodeRecord(LLOpenFile* f, int inode, const InodeHeader& h, int firstDisk = 2)
  {
    int size = sg()->sgDesc.inodeSize;
    std::vector<DiskAddr48> addrs(nInodeDAs(size, 6));
    for (int i = 0; i < 3; i++)
      addrs[i] = DiskAddr48(i == 0 ? firstDisk : 2, 2000 + i);
    InodeBody body = {addrs.data(), 0, {0, 0}};
    Buffer* b = newBuffer(size, btLLData, 0, nullptr, 0);
    ASSERT_EQ(produceInodeRecord(h, body, (uint8_t*)b->getDataAddr(), size, size, 6), E_OK);
    LLCachedRecAddr rec;
    ASSERT_EQ(f->writeRecord(inode, b, size, &rec, nullptr, LLInodeBlock, 0), E_OK);
    rec.setToNULL();
    delete b;
  }
  BaseAllocMap* allocMap() { return reinterpret_cast<BaseAllocMap*>(&map); }

  static Errno readRep(StripeGroup*, const RepDiskAddr& rda, int n, Buffer& buf, int, int off,
                       int, long long, BlockValidator v, void* arg)
  {
    Errno last = E_DISK_UNAVAIL + 1;   // no usable replica
    for (int i = 0; i < rda.nValidDiskAddrs; i++) {
      char* p = buf.getDataAddr() + off;
      last = memDisksP->readCopy(rda.extract(i), n, p);
      if (last == E_OK && v != nullptr)
        last = v(p, arg);
      if (last == E_OK)
        return E_OK;
    }
    return last;
  }
  static Errno writeRep(StripeGroup*, const RepDiskAddr& rda, int n, Buffer& buf, int, int off,
                        int, long long)
  {
    int ok = 0;
    for (int i = 0; i < rda.nValidDiskAddrs; i++) {
      DiskAddr48 a = rda.extract(i);
      if (memDisksP->downDisks.count(a.getDiskNum()))
        continue;
      if (memDisksP->writeCopy(a, n, buf.getDataAddr() + off) == E_OK)
        ok++;
    }
    memDisksP->writes++;
    if (ok == 0)
      return E_DISK_UNAVAIL + 1;
    return ok < rda.nValidDiskAddrs ? Errno(E_DISK_UNAVAIL) : Errno(E_OK);
  }
};
