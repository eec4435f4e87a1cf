// The mount catalogue over records linked by hand: lookups by unique id,
// the daemon's unbinding of every record of a file system, the binding's
// refusals, and the daemon's flush of mapped pages on a mount it finds
// ended or gone.
#include <gtest/gtest.h>

#include "kernext/KernelCalls.h"
#include "kernext/KernelNode.h"
#include "kernext/MemoryMap.h"
#include "kernext/MmapFlushRequest.h"
#include "kernext/MountCatalog.h"

namespace {

struct MountCatalog : ::testing::Test {
  zeltVfsData_t a{}, b{}, c{};
  int dummyOs = 0;
  void SetUp() override
  {
    for (zeltVfsData_t* v : {&a, &b, &c}) {
      v->osVfsP = &dummyOs;
      v->vfsFlags = VFS_MOUNTED;
      v->sgPtr = &dummyOs;
    }
    a.uniqueId = b.uniqueId = 0x1111;
    c.uniqueId = 0x2222;
    a.mountId = 101;
    b.mountId = 102;
    c.mountId = 103;
    a.next = &b;
    b.next = &c;
    karv_mount_list = &a;
  }
  void TearDown() override { karv_mount_list = nullptr; }
};

TEST_F(MountCatalog, LookupByUniqueId)
{
  zeltVfsData_t* v = nullptr;
  int err = -1;
  EXPECT_EQ(getVfsBySgUid(0x2222, &v, &err), E_OK);
  EXPECT_EQ(v, &c);
  EXPECT_EQ(err, 0);
  c.vfsFlags |= VFS_FORCED;   // its unmount is in progress
  EXPECT_EQ(getVfsBySgUid(0x2222, &v, &err), E_NOT_MOUNTED);
  EXPECT_EQ(v, &c) << "the record is stored all the same";
  EXPECT_EQ(err, 14);
  EXPECT_EQ(getVfsBySgUid(0x3333, &v, &err), E_NOENT);
  EXPECT_EQ(v, nullptr);
}

// A token revoke flushes the file's mapped pages first; on a mount being
// ended, or gone, the daemon gets the mount's code, which it takes for
// "nothing mapped", never the look-up's copy error 14, with which the
// revoke ended the file system's use on its node.
TEST_F(MountCatalog, MappedPageFlushOnAnEndedOrMissingMountGivesTheMountsCode)
{
  MmapFlushRequest r{};
  r.fsUid = 0x2222;
  r.last = -1;
  r.option = MMFLUSH_REVOKE;
  c.vfsFlags |= VFS_FORCED;
  EXPECT_EQ(kxMmapFlush(long(&r)), E_NOT_MOUNTED);
  r.fsUid = 0x3333;
  EXPECT_EQ(kxMmapFlush(long(&r)), E_NOENT);
}

TEST_F(MountCatalog, UnbindingClearsEveryRecordOfTheFileSystem)
{
  uint64_t uid = 0x1111;
  uint32_t before = a.mountVersions[5];
  EXPECT_EQ(kxSetMountInfoByID(0, 0, long(&uid), 0, 0), E_OK);
  for (zeltVfsData_t* v : {&a, &b}) {
    EXPECT_FALSE(v->vfsFlags & VFS_MOUNTED);
    EXPECT_EQ(v->sgPtr, nullptr);
  }
  EXPECT_EQ(a.mountVersions[5], before + 1);
  EXPECT_TRUE(c.vfsFlags & VFS_MOUNTED) << "another file system's record stays";
  EXPECT_NE(c.sgPtr, nullptr);
}

TEST_F(MountCatalog, BindingRefusals)
{
  uint64_t dev = 7, uid = 0x1111;
  MountBinding bind{1, 0, 0, 0};
  EXPECT_EQ(kxSetMountInfoByID(0, long(&dev), long(&uid), long(&bind), 0), E_INVAL) << "mount id 0";
  EXPECT_EQ(kxSetMountInfoByID(101, long(&dev), long(&uid), 0, 0), E_INVAL) << "no binding record";
  EXPECT_EQ(kxSetMountInfoByID(999, long(&dev), long(&uid), long(&bind), 0), E_NOENT) << "no such mount";
}

}  // namespace

namespace {

// The rename entry's own answers, which never reach the daemon.
TEST(RenameFileEntry, RefusalsAndTheRenameOntoItself)
{
  zeltNode_t src{}, dir{};
  char dot[] = ".", dotdot[] = "..", a[] = "a", b[] = "b";
  EXPECT_EQ(RenameFile(nullptr, &src, &dir, dot, nullptr, &dir, b, nullptr), E_INVAL);
  EXPECT_EQ(RenameFile(nullptr, &src, &dir, dotdot, nullptr, &dir, b, nullptr), E_INVAL);
  EXPECT_EQ(RenameFile(nullptr, &src, &dir, a, &src, &dir, b, nullptr), E_OK);
}

}  // namespace
