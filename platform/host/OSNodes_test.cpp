// The daemon's updates of an OS inode's attributes reach the kernel's copy
// only when they change what it shows and no request of the kernel's is
// being served on the inode; the module's own updates, made while it serves
// a request, never do.  An inode that the module frees while a request on it
// is being served lasts until that request is counted out.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/host/CxiNode.h"
#include "platform/host/FuseNodes.h"
#include "platform/host/KernelThread.h"

namespace {

int told = 0;
void* toldNode = nullptr;

void noteAttrs(void*, void* osNodeP)
{
  told++;
  toldNode = osNodeP;
}
int readNode(void*, cxiNode_t*, uint32_t, void*) { return 0; }
int findNone(cxiNode_t*, uint32_t, void*) { return 0; }

// A mount of the layer's own (its OS mount is vfs) and the OS inodes made in it.
class OSNodes : public ::testing::Test {
 protected:
  void SetUp() override { cxiRegisterNodeOps(readNode, findNone); }
  int make(uint32_t extIno)
  {
    return cxiNewOSNode(&vfs, &node, &os, extIno, (int)sizeof(cxiNode_t), nullptr);
  }

  int vfs = 0;
  cxiNode_t* node = nullptr;
  void* os = nullptr;
};

TEST_F(OSNodes, OnlyUnaskedChangesReachTheKernel)
{
  cxiSetAttrsStaleFn(noteAttrs);
  ASSERT_EQ(make(77), 0);
  cxiVattr_t va{};
  va.va_mode = 0100644;
  cxiSetOSNode(&vfs, node, &va);
  host::KernelThread* kt = host::currentKernelThread();
  auto* daemon = reinterpret_cast<host::Connection*>(&vfs);
  struct Case {
    const char* what;
    host::Connection* conn;   // a connection's thread: the daemon's
    bool inRequest;           // a request of the kernel's on the inode
    uint32_t mode;
    int told;
  } cases[] = {
      {"the daemon's change", daemon, false, 0100604, 1},
      {"the daemon's change while a request is served", daemon, true, 0100640, 0},
      {"the module's change in a request", nullptr, false, 0100600, 0},
      {"the daemon's update that changes nothing", daemon, false, 0100600, 0},
  };
  for (const Case& c : cases) {
    told = 0;
    toldNode = nullptr;
    kt->conn = c.conn;
    if (c.inRequest)
      host::beginNodeRequest(os);
    va.va_mode = c.mode;
    cxiUpdateInode(node, &va, 0x02);
    if (c.inRequest)
      host::endNodeRequest(os);
    kt->conn = nullptr;
    EXPECT_EQ(told, c.told) << c.what;
    EXPECT_EQ(toldNode, c.told != 0 ? os : nullptr) << c.what;
    cxiOSNodeInfo info{};
    cxiGetOSNodeInfo(os, &info);
    EXPECT_EQ(info.attr.va_mode, c.mode) << c.what << ": the layer's copy";
  }
  cxiSetAttrsStaleFn(nullptr);
  cxiFreeOSNode(&vfs, node, os);
  cxiFreeNodeMem(node);
}

// The module's release of a node it does not keep: it frees the OS inode.
void freeAtRelease(void* vfs, void* osNodeP)
{
  cxiNode_t* node = cxiGetNodeP(osNodeP);
  cxiFreeOSNode(vfs, node, osNodeP);
  cxiFreeNodeMem(node);
}

// A release's own reference is the last when the kernel, let go by the
// release's answer, has forgotten the node meanwhile: the inode is freed
// inside the request, which the worker counts out after it (under the
// address sanitizer a use of freed memory before the inode outlived it).
TEST_F(OSNodes, AnInodeFreedDuringARequestLastsUntilTheRequestEnds)
{
  cxiSetReleaseFn(freeAtRelease);
  for (int inFlight : {1, 2}) {
    ASSERT_EQ(make(78), 0);
    for (int i = 0; i < inFlight; i++)
      host::beginNodeRequest(os);
    cxiPutOSNode(os);
    EXPECT_EQ(cxiCountOSNodes(&vfs), 0) << inFlight << " requests: the module freed it";
    for (int i = 0; i < inFlight; i++)
      host::endNodeRequest(os);
  }
  // Freed with no request under way, it goes at once.
  ASSERT_EQ(make(79), 0);
  host::beginNodeRequest(os);
  host::endNodeRequest(os);
  cxiPutOSNode(os);
  EXPECT_EQ(cxiCountOSNodes(&vfs), 0);
  cxiSetReleaseFn(nullptr);
}

}  // namespace
