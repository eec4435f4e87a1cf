// The FUSE lock requests' side of the host: Linux lock descriptions into the
// module's fcntl operation and its answers back (the module's slot is a
// recorder here), the owner of each request, and BSD locks per open file.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <vector>

#include "classes/basic/Errno.h"
#include "platform/host/FuseLocks.h"

namespace {

// One call as the module's slot saw it. The lock is copied by value and the owner is read during
// the call, because lockCommand drops the owner again before a test can look.
struct Call {
  void* vfs;
  void* advObj;
  cxiNode_t* node;
  cxiFlock_t lck;
  int cmd;
  uint32_t owner;
};
std::vector<Call> calls;
// Set by a test before the call; while it is 0, F_GETLK also hands out holder.
int answer;             // the module's result, classic numbering
cxiFlock_t holder;      // F_GETLK's answer

// Stands in the module's fcntl slot, so its parameters must match zeltFcntlFunc, to which the
// slot's pointer is cast back. The request is recorded before holder overwrites *lck, so calls
// keeps what was asked, not what was answered.
int recordFcntl(void*, void* vfsP, void* vP, void* advObjP, cxiFlock_t* flP, cxiNode_t* node,
                int64_t, cxiFlock_t* lck, int cmd, cxiFcntlRetry_t retry, unsigned long*, void*)
{
  EXPECT_EQ(vP, nullptr);
  EXPECT_NE(flP, nullptr);
  EXPECT_EQ(retry, nullptr);
  calls.push_back({vfsP, advObjP, node, *lck, cmd, cxiGetFcntlOwner(nullptr)});
  if (cmd == CXI_F_GETLK && answer == 0) *lck = holder;
  return answer;
}

class FuseLocks : public ::testing::Test {
 protected:
  void SetUp() override
  {
    saved = zelt_ops[host::ZELT_FCNTL];
    // The operation table is global to the process, so TearDown puts the earlier entry back for
    // other tests.
    zelt_ops[host::ZELT_FCNTL] = reinterpret_cast<cxiOpFunc>(recordFcntl);
    calls.clear();
    answer = 0;
    holder = {};
  }
  void TearDown() override { zelt_ops[host::ZELT_FCNTL] = saved; }
  cxiOpFunc saved = nullptr;
  int vfs = 0;
  // Only an address: nodeWord is smaller than a cxiNode_t, so the calls tested here may pass the
  // node on and compare it, but not read its fields.
  cxiNode_t* node = reinterpret_cast<cxiNode_t*>(&nodeWord);
  long nodeWord = 0;
};

TEST_F(FuseLocks, ARequestReachesTheModuleAsItsOwnerOnTheNode)
{
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 100;
  // Length 0 reaches to the end of the file, however far it grows.
  fl.l_len = 0;
  uint32_t noRequestOwner = cxiGetFcntlOwner(nullptr);
  ASSERT_EQ(host::lockCommand(&vfs, node, 0xABCD, 4242, F_SETLKW, &fl), 0);
  ASSERT_EQ(host::lockCommand(&vfs, node, 0x1234, 4243, F_SETLK, &fl), 0);
  // Stops the test here if a call is missing, since the lines below index calls.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].cmd, CXI_F_SETLKW);
  EXPECT_EQ(calls[1].cmd, CXI_F_SETLK);
  EXPECT_EQ(calls[0].vfs, &vfs);
  EXPECT_EQ(calls[0].node, node);
  EXPECT_EQ(calls[0].advObj, static_cast<void*>(node)) << "the node carries its record locks";
  EXPECT_EQ(calls[0].lck.l_type, CXI_F_WRLCK);
  EXPECT_EQ(calls[0].lck.l_start, 100);
  EXPECT_EQ(calls[0].lck.l_len, 0);
  EXPECT_EQ(calls[0].lck.l_pid, 4242u);
  EXPECT_NE(calls[0].owner, calls[1].owner) << "each FUSE owner is an owner of its own";
  EXPECT_NE(calls[0].owner, noRequestOwner);
  EXPECT_EQ(cxiGetFcntlOwner(nullptr), noRequestOwner) << "and is forgotten after";
  fl.l_type = 9;
  EXPECT_EQ(host::lockCommand(&vfs, node, 1, 1, F_SETLK, &fl), EINVAL);
  EXPECT_EQ(calls.size(), 2u) << "a bad type never reaches the module";
}

TEST_F(FuseLocks, TheModulesAnswersBecomeLinuxOnes)
{
  // A read lock of pid 777 on 5 bytes from offset 10, so bytes 10 to 14.
  holder = {CXI_F_RDLCK, 0, 0, 777, 0, 10, 5, 0};
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_len = 0;
  ASSERT_EQ(host::lockCommand(&vfs, node, 7, 1, F_GETLK, &fl), 0);
  EXPECT_EQ(fl.l_type, F_RDLCK);
  EXPECT_EQ(fl.l_pid, 777);
  EXPECT_EQ(fl.l_start, 10);
  EXPECT_EQ(fl.l_len, 5);
  EXPECT_EQ(fl.l_whence, SEEK_SET);
  struct Case {
    int moduleRc;
    int linuxRc;
  } cases[] = {{E_AGAIN, EAGAIN}, {E_ACCES, EACCES}, {E_INTR, EINTR}, {E_INVAL, EINVAL}};
  for (const Case& c : cases) {
    answer = c.moduleRc;
    // The F_GETLK above left F_RDLCK in fl, so the type is set anew.
    fl.l_type = F_WRLCK;
    EXPECT_EQ(host::lockCommand(&vfs, node, 7, 1, F_SETLK, &fl), c.linuxRc) << c.moduleRc;
  }
}

TEST_F(FuseLocks, AClosingDescriptorDropsItsOwnersLocksOverTheWholeFile)
{
  ASSERT_EQ(host::releaseOwnerLocks(&vfs, node, 0x99, 5), 0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cmd, CXI_F_SETLK);
  EXPECT_EQ(calls[0].lck.l_type, CXI_F_UNLCK);
  EXPECT_EQ(calls[0].lck.l_start, 0);
  EXPECT_EQ(calls[0].lck.l_len, 0);
  // Owner values are compared, not spelled out: the same FUSE owner is set on this thread and must
  // read back as the recorded one. Setting 0 afterwards keeps it from later tests.
  cxiSetRequestLockOwner(0x99);
  EXPECT_EQ(calls[0].owner, cxiGetFcntlOwner(nullptr)) << "as the owner that set them";
  cxiSetRequestLockOwner(0);
}

}  // namespace
