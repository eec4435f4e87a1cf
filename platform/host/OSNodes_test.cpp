// The daemon's updates of an OS inode's attributes reach the kernel's copy
// only when they change what it shows and no answer of a request of the
// kernel's on the inode carries them; the module's own updates, made while
// it serves a request, never do.  An inode that the module frees while a request on it
// is being served lasts until that request is counted out.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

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
int findAny(cxiNode_t*, uint32_t, void*) { return 1; }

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
  enum Request { none, answering, silent };   // silent: a read, whose answer has no attributes
  struct Case {
    const char* what;
    host::Connection* conn;   // a connection's thread: the daemon's
    Request request;          // a request of the kernel's on the inode
    uint32_t mode;
    int told;                 // at the request's end, none before it
  } cases[] = {
      {"the daemon's change", daemon, none, 0100604, 1},
      {"the daemon's change while an attribute request is served", daemon, answering, 0100640, 0},
      {"the daemon's change while a read is served", daemon, silent, 0100644, 1},
      {"the module's change in a request", nullptr, none, 0100600, 0},
      {"the daemon's update that changes nothing", daemon, none, 0100600, 0},
  };
  for (const Case& c : cases) {
    told = 0;
    toldNode = nullptr;
    kt->conn = c.conn;
    if (c.request != none)
      host::beginNodeRequest(os);
    va.va_mode = c.mode;
    cxiUpdateInode(node, &va, 0x02);
    kt->conn = nullptr;
    if (c.request != none) {
      EXPECT_EQ(told, 0) << c.what << ": told before the request's end";
      host::endNodeRequest(os, c.request == answering);
    }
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
      host::endNodeRequest(os, false);
  }
  // Freed with no request under way, it goes at once.
  ASSERT_EQ(make(79), 0);
  host::beginNodeRequest(os);
  host::endNodeRequest(os, false);
  cxiPutOSNode(os);
  EXPECT_EQ(cxiCountOSNodes(&vfs), 0);
  cxiSetReleaseFn(nullptr);
}

std::atomic<bool> releaseBegun{false};

// The module's release of a node it keeps cached, answered late (the
// daemon is slow): the node may be found again once it is over.
void slowCachedRelease(void* vfs, void* osNodeP)
{
  releaseBegun = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int canCache = 1, unused = 0;
  cxiInactiveOSNode(vfs, cxiGetNodeP(osNodeP), osNodeP, &canCache, &unused);
}

struct Look {
  void* vfs;
  uint32_t extIno;
  cxiNode_t* node = nullptr;
  void* os = nullptr;
  int rc = -1;
};

void* lookUp(void* arg)
{
  auto* l = static_cast<Look*>(arg);
  l->rc = cxiNewOSNode(l->vfs, &l->node, &l->os, l->extIno, (int)sizeof(cxiNode_t), nullptr);
  return nullptr;
}

// A look for a node whose last release is being answered waits for its end
// and finds the cached node, however long the release takes, on a thread
// whose stack is as small as a kernel's (a look nested once per retry ran
// out of it).
TEST_F(OSNodes, ALookWaitsOutALongReleaseOnASmallStack)
{
  cxiRegisterNodeOps(readNode, findAny);
  cxiSetReleaseFn(slowCachedRelease);
  releaseBegun = false;
  ASSERT_EQ(make(80), 0);
  std::thread releaser(cxiPutOSNode, os);
  while (!releaseBegun)
    std::this_thread::yield();
  Look look{&vfs, 80};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, lookUp, &look), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  releaser.join();
  EXPECT_EQ(look.rc, 0);
  EXPECT_EQ(look.os, os) << "the cached node is found again";
  EXPECT_EQ(cxiCountOSNodes(&vfs), 1);
  cxiSetReleaseFn(freeAtRelease);
  cxiPutOSNode(os);
  EXPECT_EQ(cxiCountOSNodes(&vfs), 0);
  cxiSetReleaseFn(nullptr);
}

}  // namespace
