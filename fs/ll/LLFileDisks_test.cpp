// A low-level metadata file on three "file" disks of a stripe group, read
// and written through the stripe group's replicated block I/O: a file of two
// replicas grows a tree of indirect blocks, syncs, reopens through its
// inode-file record and reads every block back, each copy of every block is
// found in the disks' backing files, and a lost disk leaves the other copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bufmgr/Buffer.h"
#include "disk/DiskTestEnv.h"
#include "fs/ll/LLTestEnv.h"
#include "karvd/StripeGroupHooks.h"
#include "log/LogFileTestSupport.h"
#include "stripe/SGDiskListTestSupport.h"
#include "stripe/StripeGroupTable.h"

using namespace logtest;

namespace {

constexpr int kBlock = 512;
constexpr long DISK_BYTES = 4L << 20;

struct LLOnFileDisks : public LLTestEnv {
  void SetUp() override
  {
    static bool once = false;
    if (!once) {
      StripeGroupCfg::init();
      registerStripeGroupHooks();
      once = true;
    }
    for (int i = 0; i < 3; i++)
      files.push_back(diskTestFile(("ll" + std::to_string(i + 1)).c_str(), DISK_BYTES));
    ASSERT_EQ(StripeGroupCfg::useStripeGroup(&diskSG, "llfs", nullptr, 0, SG_USE_CREATE, 0), 0);
    DiskList l{files[0] + ":file:512:1:1:1", files[1] + ":file:512:2:1:1",
               files[2] + ":file:512:3:1:1"};
    int ss = -1;
    ASSERT_EQ(diskSG->makeDisks(l.out.fd(), &l.list, &ss, 0, 0), 0) << l.out.take();
    diskSG->sgDesc.sectorsPerSubblock = 1;
    diskSG->sgDesc.fullBlockSize = kBlock;
    ASSERT_TRUE(setUpLL(true));
    useLogDisksForFiles(diskSG);
    map.nextSector = 64;
  }
  void TearDown() override
  {
    delete fileP;
    delete inodeFileP;
    tearDownLL();
    if (diskSG != nullptr)
      diskSG->EndUse();
  }
  void TestBody() override {}

  Buffer* blockBuffer(int fill)
  {
    Buffer* b = newBuffer(kBlock, btLLData, 0, nullptr, 0);
    std::memset(b->getDataAddr(), fill, kBlock);
    return b;
  }
  void reopen(int inode)
  {
    delete fileP;
    Errno e;
    fileP = new LLOpenFile(sg(), inodeFileP, &e);
    ASSERT_EQ(e, E_OK);
    ASSERT_EQ(fileP->open(inode, 0, -1, *RepDiskAddr::nullRepDA), E_OK);
    ASSERT_EQ(fileP->useAllocator(allocMap()), E_OK);
  }
  // The sector as the disk's backing file holds it.
  std::string backing(const DiskAddr48& da)
  {
    std::string s(kBlock, '\0');
    int fd = open(files.at(da.getDiskNum() - 1).c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, s.data(), kBlock, off_t(da.getSector()) * kBlock), kBlock);
    close(fd);
    return s;
  }

  std::vector<std::string> files;
  StripeGroup* diskSG = nullptr;
  LLOpenFile* inodeFileP = nullptr;
  LLOpenFile* fileP = nullptr;
};

TEST_F(LLOnFileDisks, ATwoReplicaFileGrowsSyncsAndReadsBackFromItsDisks)
{
  createInodeFile(8, &inodeFileP);
  Errno e;
  fileP = new LLOpenFile(sg(), inodeFileP, &e);
  ASSERT_EQ(e, E_OK);
  ASSERT_EQ(fileP->create(5, 0, allocMap(), 1, 2, 2, 1, -1), E_OK);
  for (int i = 0; i < 200; i++) {
    Buffer* b = blockBuffer(i & 0xFF);
    ASSERT_EQ(fileP->append(b, nullptr), E_OK) << i;
    delete b;
  }
  EXPECT_EQ(fileP->inode().indirectionLevel(), 2);   // past the inode's own pointers
  ASSERT_EQ(fileP->sync(), E_OK);

  reopen(5);
  EXPECT_EQ(fileP->inode().fileSize(), 200 * kBlock);
  Buffer* b = blockBuffer(0xCC);
  std::vector<int> disksUsed(4, 0);
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(fileP->readBlock(i, b, LLREAD_LOCK, nullptr, nullptr), E_OK) << i;
    EXPECT_EQ((uint8_t)b->getDataAddr()[kBlock - 1], (uint8_t)i) << i;
    RepDiskAddr da;
    ASSERT_EQ(fileP->getBlockAddr(i, &da, gbaWait), E_OK);
    ASSERT_EQ(da.nValidDiskAddrs, 2) << i;
    EXPECT_NE(da.diskAddr[0].getDiskNum(), da.diskAddr[1].getDiskNum()) << i;
    for (int r = 0; r < 2; r++) {
      EXPECT_EQ((uint8_t)backing(da.diskAddr[r])[kBlock - 1], (uint8_t)i) << i << " " << r;
      disksUsed.at(da.diskAddr[r].getDiskNum())++;
    }
  }
  EXPECT_EQ(fileP->readBlock(200, b, LLREAD_LOCK, nullptr, nullptr), E_HOLE);
  for (int d = 1; d <= 3; d++)
    EXPECT_GT(disksUsed[d], 0) << "disk " << d;

  // With disk 2 unavailable and its file wiped, every block still reads
  // from its other copy.
  diskSG->diskItem(1)->availability = DiskUnavailable;
  ASSERT_EQ(truncate(files[1].c_str(), 0), 0);
  ASSERT_EQ(truncate(files[1].c_str(), DISK_BYTES), 0);
  reopen(5);
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(fileP->readBlock(i, b, 0, nullptr, nullptr), E_OK) << i;
    EXPECT_EQ((uint8_t)b->getDataAddr()[kBlock - 1], (uint8_t)i) << i;
  }
  diskSG->diskItem(1)->availability = DiskOK;
  delete b;
}

}  // namespace
