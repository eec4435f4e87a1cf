// Test support of the tests that read and write file-system descriptors
// on "file" disks of a host of their own: a file system of n labelled
// disks registered in the table, with helpers to forget, read and zero its
// descriptor copies.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bufmgr/Buffer.h"
#include "disk/Disk.h"
#include "disk/DiskTestEnv.h"
#include "karvd/StripeGroupHooks.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "stripe/DiskDesc.h"
#include "stripe/SGDescReplica.h"
#include "stripe/SGDescTestSupport.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

constexpr int AreaStart = 8;
constexpr int AreaSectors = 64;

// A file system of n "file" disks (one failure group each unless given),
// every disk labelled with its item's id, registered in the table; named
// and placed in the test folder unless a name and folder are given.
struct TestFS {
  StripeGroup* sg = nullptr;
  std::vector<std::string> paths;
  static inline int serial = 0;

  explicit TestFS(int n, std::vector<int> groups = {}, const char* fsName = nullptr,
                  const char* dir = nullptr)
  {
    static bool tableReady = StripeGroupCfg::init() == E_OK && (registerStripeGroupHooks(), true);
    EXPECT_TRUE(tableReady);
    char name[48];
    snprintf(name, sizeof name, "karvt41_%d_%d", int(getpid()), serial++);
    if (fsName != nullptr)
      snprintf(name, sizeof name, "%s", fsName);
    EXPECT_EQ(StripeGroupCfg::useStripeGroup(&sg, name, nullptr, 0, SG_USE_CREATE, -1), E_OK);
    std::vector<TestDisk> disks;
    for (int i = 0; i < n; i++) {
      char f[96];
      snprintf(f, sizeof f, "%s_d%d", name, i);
      paths.push_back(diskTestFile(f, 1 << 20, dir));
      // As long as the descriptor says (fillTestDesc), the rest a hole: a
      // shorter disk is a failed one.
      EXPECT_EQ(truncate(paths.back().c_str(), 64 << 20), 0);
    }
    for (int i = 0; i < n; i++)
      disks.push_back({paths[i].c_str(), "file", groups.empty() ? i + 1 : groups[i], 1, 1, DiskInUse, 0});
    StripeGroupDesc& d = sg->sgDesc;
    fillTestDesc(d, disks);
    delete[] d.nameP;
    d.nameP = heapCopy(name);
    d.uid.word[1] += uint32_t(serial);
    sg->uid = d.uid;
    for (int i = 0; i < n; i++)
      d.diskDataPP[i]->inode0Sector = AreaStart + AreaSectors;
    EXPECT_EQ(d.calcStripeGroupParms2(), E_OK);
    EXPECT_EQ(d.assignQuorums(), E_OK);
    for (int i = 0; i < n; i++)
      label(i);
    d.configVersion = 1;
  }
  ~TestFS()
  {
    closeDisks();
    unlink(devicePath().c_str());
  }
  void closeDisks()
  {
    for (int i = 0; i < sg->getNDisks(); i++)
      if (sg->diskP[i] != nullptr)
        sg->destroyDisk(i);
  }
  std::string devicePath() const { return std::string("/dev/") + sg->nameP; }
  // Leaves the object as a node that has not read the descriptor finds it,
  // with the device special file and the mount options of its disks= seeds.
  void forgetDescriptor(const std::string& disks, bool charDevice = true)
  {
    closeDisks();
    sg->sgDesc.recycle();
    if (charDevice)
      ASSERT_EQ(mknod(devicePath().c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    else
      fclose(fopen(devicePath().c_str(), "w"));
    std::free(sg->mountOptionsP);
    sg->mountOptionsP = strdup(("rw,disks=" + disks).c_str());
    sg->mountPointP = static_cast<char*>(shAlloc(8, LongLived, muGeneral, nullptr, "test mount point"));
    std::strcpy(sg->mountPointP, "/mnt");
  }
  // The configuration version of the copy on disk i.
  uint32_t copyVersion(int i)
  {
    StripeGroupDesc d;
    return d.readFromOneDisk(sg->diskP[i], TestCmdFd, nullptr) == E_OK ? d.configVersion : 0;
  }
  // Writes the disk descriptor and opens the disk into the table.
  void label(int i)
  {
    Disk* d = diskTestNew(paths[i], "file");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->devOpen(nullptr, DEVOPEN_QUIET, nullptr), E_OK);
    DiskDesc dd{};
    dd.magic.set(DISK_DESC_MAGIC);
    dd.version.set(DISK_DESC_VERSION);
    dd.length.set(DISK_DESC_LEN);
    dd.setUid(sg->sgDesc.diskDataPP[i]->uid);
    dd.areaStart.set(AreaStart);
    dd.areaSectors.set(AreaSectors);
    ASSERT_EQ(WriteDiskDesc(d, &dd), E_OK);
    ASSERT_EQ(d->devOpen(nullptr, DEVOPEN_HAS_LABEL | DEVOPEN_QUIET, nullptr), E_OK);
    d->sgP = sg;
    d->diskNum = i;
    sg->diskP[i] = d;
  }
  // Zeroes the descriptor area of disk i.
  void zeroCopy(int i)
  {
    Buffer* b = diskTestBuffer(AreaSectors * 512);
    std::memset(b->getDataAddr(), 0, AreaSectors * 512);
    ASSERT_EQ(sg->diskP[i]->doIO(diskWrite, AreaStart, AreaSectors, b, nullptr, nullptr, 0, 2, 0), E_OK);
    delete b;
  }
  int replicas() const
  {
    int n = 0;
    for (int i = 0; i < sg->getNDisks(); i++)
      n += sg->sgDesc.diskDataPP[i]->quorumWeight[0] > 0;
    return n;
  }
  struct Read {
    Errno rc;
    int outFlags;
    uint32_t version;
    std::string messages;
  };
  Read readFrom(int seed, unsigned flags = 0)
  {
    StripeGroupDesc d;
    StripeGroupDesc::SeedDiskInfo s{const_cast<char*>(paths[seed].c_str()), const_cast<char*>("file"), 512};
    int out = -1;
    testing::internal::CaptureStderr();
    Errno rc = d.readSGDesc(1, &s, nullptr, flags, &out, TestCmdFd);
    return {rc, out, d.configVersion, testing::internal::GetCapturedStderr()};
  }
};
