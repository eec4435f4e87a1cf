// Test support of the disk choice: a file system of file disks in given
// failure groups with its derived failure-group and disk bitmaps, a file
// allocator over it whose two disk bitmaps start as the data disks, and a
// map whose disks hold the free space a test gives them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "classes/basic/Bitmap.h"
#include "classes/basic/MutexNames.h"
#include "fs/alloc/BaseAllocMap.h"
#include "diskaddr/DiskAddr.h"
#include "fs/alloc/FileAllocator.h"
#include "fs/alloc/SGAllocMap.h"
#include "stripe/SGDescTestSupport.h"
#include "stripe/StripeGroup.h"

struct AllocTestFs {
  std::unique_ptr<StripeGroup> sg{new StripeGroup()};
  // Any object stands for the allocation manager: the program answers its
  // questions, with the interim answers or a test's own.
  SGAllocMap map{sg.get(), reinterpret_cast<AllocMgrServer*>(this)};
  FileAllocator fa;

  // One data disk per entry, in the failure group its id names.
  explicit AllocTestFs(std::vector<int> failureGroupIds, std::vector<int> nSectors = {})
  {
    if (SharedSegmentBase == nullptr)
      ccPrivateSegment();
    sg->sgMutex.init(mtxChangeSGDesc);
    std::vector<TestDisk> disks;
    for (int id : failureGroupIds)
      disks.push_back({"d", "file", id, 1, 1, DiskInUse, 1});
    StripeGroupDesc& d = sg->sgDesc;
    fillTestDesc(d, disks);
    d.diskConfigVersion = 3;
    testing::internal::CaptureStderr();
    Errno e = d.calcStripeGroupParms1(TestCmdFd);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(e, E_OK);
    for (size_t i = 0; i < nSectors.size(); i++)
      d.diskDataPP[i]->nSectors = nSectors[i];
    EXPECT_EQ(d.calcStripeGroupParms2(), E_OK);
    fa.sgP = sg.get();
    fa.allocMapP = &map;
    fa.availDisksBitmapP = newBitmap(d.dataDisksBitmapP->getSize(), ZeroBit);
    fa.allocDisksBitmapP = newBitmap(d.dataDisksBitmapP->getSize(), ZeroBit);
    Bitmap::COPY(d.dataDisksBitmapP, fa.availDisksBitmapP);
    Bitmap::COPY(d.dataDisksBitmapP, fa.allocDisksBitmapP);
  }
  ~AllocTestFs()
  {
    delete fa.availDisksBitmapP;
    delete fa.allocDisksBitmapP;
  }
  void allowAlloc(int disk, bool on)
  {
    Bit old;
    if (on)
      fa.allocDisksBitmapP->setToOne(disk, &old);
    else
      fa.allocDisksBitmapP->setToZero(disk, &old);
  }
};

// A map whose disks have the free subblocks given, counted down by each
// allocation; frees and the budgets handed in are recorded.
struct CountingMap : BaseAllocMap {
  std::vector<int> freeSpace;
  std::vector<int> capacity;   // each disk's subblocks: its free space at the start
  Bitmap* allocBits;
  std::vector<fsDiskAddr> freed;
  std::vector<int> budgets;
  std::vector<int> disksTried;
  uint32_t nextSector = 128;
  int bitmapResets = 0;
  std::function<void(int disk)> onAlloc;

  explicit CountingMap(std::vector<int> f)
      : freeSpace(f), capacity(f), allocBits(newBitmap((int)f.size(), OneBit))
  {
  }
  ~CountingMap() { delete allocBits; }
  Errno alloc(short d, int n, DiskAddr48* daP, long long*, int* b1, int*, unsigned) override
  {
    budgets.push_back(*b1);
    disksTried.push_back(d);
    if (onAlloc)
      onAlloc(d);
    if (freeSpace[d] < n)
      return E_NOSPC;
    freeSpace[d] -= n;
    *daP = DiskAddr48(d + 1, nextSector);
    nextSector += 16 * (uint32_t)n;
    return E_OK;
  }
  Errno dealloc(const fsDiskAddr& a, long long, int) override
  {
    freed.push_back(a);
    return E_OK;
  }
  int isFileSystemAlmostFull(unsigned, unsigned) const override { return 0; }
  int isDiskAlmostFull(short) const override { return 0; }
  int getDiskFreeSpace(short d) override { return freeSpace[d]; }
  int getDiskSubblocks(short d) const override { return capacity[d]; }
  Errno getAllocWeights(StripeMethod, unsigned, float* w, int* v) override
  {
    for (size_t i = 0; i < freeSpace.size(); i++)
      w[i] = 1;
    *v = 1;
    return E_OK;
  }
  Bitmap* getAllocDisksBitmapP() const override { return allocBits; }
  Errno resetAllocDisksBitmap() override
  {
    bitmapResets++;
    return E_OK;
  }
  int setAllocDisksBitmap(short d, unsigned on, int) override
  {
    Bit old;
    if (on)
      allocBits->setToOne(d, &old);
    else
      allocBits->setToZero(d, &old);
    return old == OneBit;
  }
};
