// An inode record written to the inode file, read back from disk and taken
// in by the cached-file checks: a good record gives its geometry, and a
// well-sealed but inconsistent record or one whose addresses name no disk
// of the file system is refused with 214.
#include <gtest/gtest.h>

#include <vector>

#include "classes/basic/Checksum.h"
#include "fs/meta/InodeCheck.h"
#include "fs/ll/LLTestEnv.h"

namespace {

constexpr int InodeSize = 512;
constexpr int InodeNum = 5;

class InodeRecord : public LLTestEnv {
 protected:
  void SetUp() override { ASSERT_TRUE(setUpLL()); }
  void TearDown() override
  {
    delete inodeFileP;
    tearDownLL();
  }
  void makeInodeFile() { createInodeFile(8, &inodeFileP); }
  // The live file, changed, written as the record of InodeNum.
  void writeInode(void (*change)(InodeHeader&), int firstDisk = 2)
  {
    InodeHeader h = liveLevel1Header();
    if (change)
      change(h);
    writeInodeRecord(inodeFileP, InodeNum, h, firstDisk);
  }
  // Reads the record from disk, as a cached file without it does, and
  // checks it.
  Errno readAndCheck(InodeCheckMode mode, InodeGeometry* g)
  {
    Buffer* b = newBuffer(InodeSize, btLLData, 0, nullptr, 0);
    Errno rc = inodeFileP->readInodeRecord(InodeNum, b, 0, 1, nullptr);
    if (rc == E_OK) {
      Inode rec(b->getDataAddr());
      rc = checkInodeRecord(rec, InodeSize, InodeNum, sg()->sgDesc, "fs1", mode, g);
      if (rc == E_OK)
        rc = checkInodeDiskAddrs(rec, nInodeDAs(InodeSize, 6), 6, sg()->sgDesc.nDiskDataItems,
                                 "fs1");
    }
    delete b;
    return rc;
  }

  LLOpenFile* inodeFileP = nullptr;
};

}  // namespace

TEST_F(InodeRecord, WrittenRecordIsReadBackAndTakenIn)
{
  makeInodeFile();
  writeInode(nullptr);
  InodeGeometry g;
  ASSERT_EQ(readAndCheck(InodeCheckRead, &g), E_OK);
  EXPECT_EQ(g.dataBytesPerFileBlock, 512);
  EXPECT_EQ(g.lastDataBlock, 2);
  EXPECT_EQ(g.fragmentSubblocks, 1);
  EXPECT_EQ(g.tree.capacity(), 68);
  EXPECT_FALSE(g.tree.needIndirectionLevelIncrease(67));
}

TEST_F(InodeRecord, InconsistentRecordsFromDiskAreRefused)
{
  makeInodeFile();
  struct {
    const char* what;
    void (*change)(InodeHeader&);
    int firstDisk;
    InodeCheckMode mode;
    Errno rc;
  } cases[] = {
      {"data replicas above their maximum",
       [](InodeHeader& h) { h.bytes32to39[inode_off::currentDataReplicas - inode_off::dmOpaque] = 2; },
       2, InodeCheckRead, E_VALIDATE},
      {"empty with full blocks", [](InodeHeader& h) { h.fileSize = 0; }, 2, InodeCheckRead,
       E_VALIDATE},
      {"surplus full blocks, read", [](InodeHeader& h) { h.nFullBlocks = 20; }, 2, InodeCheckRead,
       E_OK},
      {"surplus full blocks, merged", [](InodeHeader& h) { h.nFullBlocks = 20; }, 2,
       InodeCheckMerge, E_VALIDATE},
      {"an address on disk 0", nullptr, 0, InodeCheckRead, E_VALIDATE},
      {"an address past the last disk", nullptr, MemDisks::nDisks + 1, InodeCheckRead,
       E_VALIDATE},
  };
  for (auto& c : cases) {
    writeInode(c.change, c.firstDisk);
    InodeGeometry g;
    EXPECT_EQ(readAndCheck(c.mode, &g), c.rc) << c.what;
  }
}
