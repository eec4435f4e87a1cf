// Test support of the disk choice: a file system of file disks in given
// failure groups with its derived failure-group and disk bitmaps, and a
// file allocator over it whose two disk bitmaps start as the data disks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "classes/basic/Bitmap.h"
#include "classes/basic/MutexNames.h"
#include "fs/FileAllocator.h"
#include "fs/SGAllocMap.h"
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
