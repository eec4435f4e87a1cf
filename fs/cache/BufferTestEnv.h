// The block cache's test environment: a file system of two "file" disks
// of the stripe group, read and written through its replicated I/O, the
// file-system layer's state, and one cached file whose blocks the helpers
// cache as the block fetch leaves them.  This process is the daemon of a
// host of its own (diskTestMain); include this header from one source file
// of a program.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/EFOptions.h"
#include "classes/vrcomm/Vrc.h"
#include "disk/DiskTestEnv.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "karvd/StripeGroupHooks.h"
#include "lockmgr/SharedHashTab.h"
#include "pagemgr/SharedAlloc.h"
#include "stripe/SGDiskListTestSupport.h"
#include "stripe/StripeGroupTable.h"

// The file system's site options, in place of the administration script.
Errno getEFOptions(const char* device, char* options, int, char* mountPoint)
{
  snprintf(options, EF_OPTIONS_MAX, "rw,disks=%s", device);
  if (mountPoint != nullptr)
    std::strcpy(mountPoint, "/mnt");
  return E_OK;
}

// The module's simple lock of a cached file is not served yet.
extern "C" int __wrap__Z15kxGetSimpleLockll(long, long) { return 0; }

namespace buftest {

constexpr int SECTOR = 512;
constexpr int SUBBLOCKS = 16;
constexpr int BLOCK = SUBBLOCKS * SECTOR;
constexpr long DISK_BYTES = 4L << 20;

fsDiskAddr twoCopies(uint32_t sector, int nSubblocks = SUBBLOCKS)
{
  fsDiskAddr a;
  a.nValidDiskAddrs = 2;
  a.diskAddr[0] = DiskAddr48(1, sector);
  a.diskAddr[1] = DiskAddr48(2, sector);
  a.setNSubblocks(nSubblocks);
  return a;
}

// The byte that diskTestFile put at a byte of a disk.
char diskByte(uint32_t sector) { return (char)(sector & 0xFF); }

// The file-system manager accepts every disk-failure report.
inline Errno acceptDiskFailure(StripeGroup*, int, const int*, const int*) { return E_OK; }

struct BufferTestEnv {
  static inline StripeGroup* sg = nullptr;
  static inline GlobalFS* g = nullptr;
  static inline std::string files[2];
  OpenFile* of = nullptr;
  std::vector<BufferDesc*> descs;

  static void setUpFS()
  {
    StripeGroupCfg::init();
    registerStripeGroupHooks();
    sgDiskFailedHook = acceptDiskFailure;
    ASSERT_EQ(StripeGroupCfg::useStripeGroup(&sg, "bcfs", nullptr, 0, SG_USE_CREATE, 0), 0);
    files[0] = diskTestFile("bc1", DISK_BYTES);
    files[1] = diskTestFile("bc2", DISK_BYTES);
    DiskList l{files[0] + ":file:512:1:1:1", files[1] + ":file:512:2:1:1"};
    int ss = -1;
    ASSERT_EQ(sg->makeDisks(l.out.fd(), &l.list, &ss, 0, 0), 0) << l.out.take();
    sg->sgDesc.sectorsPerSubblock = 1;
    sg->sgDesc.subblockSize = SECTOR;
    sg->sgDesc.fullBlockSize = BLOCK;
    ASSERT_EQ(vrcInitTables(), E_OK);   // the layer registers its services
    g = new GlobalFS(FileCacheBudgetIn{20 << 20, 256 << 20, 64, 64, 1000, -1, 32});
    setGblFS(g);
    BufferDesc::classInit();
  }
  static void tearDownFS()
  {
    sg->EndUse();
    sg = nullptr;
  }
  void setUpFile()
  {
    void* p = shAlloc(sizeof(OpenFile), 3, 0, nullptr, "test OpenFile");
    ASSERT_NE(p, nullptr);
    of = new (p) OpenFile;
    of->setClassByte(ocFile, lruNoList);
    of->sgP = sg;
    of->cached = 1;
    FileMetadata& md = of->metadata;
    md.inode.hdrComplete = 1;
    md.subblocksPerFileBlock = SUBBLOCKS;
    md.dataBytesPerFileBlock = BLOCK;
    md.restrictedAllocationDisk = -1;
    setFile(10 * BLOCK);
    for (int i = 0; i < 2; i++)
      sg->diskItem(i)->availability = DiskOK;
  }
  void tearDownFile()
  {
    for (BufferDesc* d : descs) {
      d->markClean();
      d->addrDirty = 0;
      d->clearStale();
      d->cleanBuffer(0);
    }
    of->~OpenFile();
    shFree(of, 0);
  }
  void setFile(int64_t size)
  {
    of->metadata.inode.h.fileSize = size;
    of->metadata.lastDataBlock = size > 0 ? (size - 1) / BLOCK : -1;
  }
  // A cached descriptor of block n at the address, as the fetch leaves it.
  BufferDesc* block(int64_t n, const fsDiskAddr& a)
  {
    CacheObj* c = nullptr;
    ObjKey key{{7, 10, (uint32_t)(n >> 32), (uint32_t)n}};
    EXPECT_EQ(g->BufferHTP->lookupAndHold(&c, key, sg, LO_CREAT), E_OK);
    auto* d = static_cast<BufferDesc*>(c);
    d->cached = 1;
    d->cacheObjHoldM();   // the cached state's hold
    d->mutex.release();
    d->ofP = of;
    d->bufferdataBlockNum = n;
    d->nextBgOnOpenFileP = static_cast<BufferDesc*>(of->firstBufP);
    if (of->firstBufP != nullptr)
      static_cast<BufferDesc*>(of->firstBufP)->prevBgOnOpenFileP = d;
    of->firstBufP = d;
    of->nBufs++;
    __atomic_add_fetch(&g->nBufferDescsCached, 1, __ATOMIC_ACQ_REL);
    d->setAddr(a);
    descs.push_back(d);
    // the look-up's hold
    d->mutex.acquire();
    d->cacheObjReleM();
    return d;
  }
  static std::string onDisk(int disk, uint32_t sector, int len)
  {
    std::string s(len, '\0');
    int fd = open(files[disk - 1].c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, s.data(), len, off_t(sector) * SECTOR), len);
    close(fd);
    return s;
  }
  static bool allBytes(const char* p, int len, char c)
  {
    for (int i = 0; i < len; i++)
      if (p[i] != c)
        return false;
    return true;
  }
  FilePosition at(int64_t blockNum, int off)
  {
    return FilePosition{blockNum * BLOCK + off, blockNum, off};
  }
};


}  // namespace buftest
