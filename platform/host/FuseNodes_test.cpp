// The host's node ids: one id names one file, so a file that another of its
// inode number replaced in the OS inode keeps its id apart, gone, until the
// kernel forgets it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/host/CxiNode.h"
#include "platform/host/FuseNodes.h"

namespace {

int readNode(void*, cxiNode_t*, uint32_t, void*) { return 0; }
int findNone(cxiNode_t*, uint32_t, void*) { return 0; }

TEST(FuseNodeIds, ALaterFileOfTheInodeNumberHasItsOwnIdAndTheEarlierIsGone)
{
  cxiRegisterNodeOps(readNode, findNone);
  host::HostSession s;
  int osVfs = 0;
  cxiNode_t* node = nullptr;
  void* os = nullptr;
  ASSERT_EQ(cxiNewOSNode(&osVfs, &node, &os, 92, (int)sizeof(cxiNode_t), nullptr), 0);
  ASSERT_EQ(cxiRefOSNode(nullptr, node, os, 3), 1);   // one reference per lookup below
  fuse_entry_param e{};
  e.generation = 7;
  e.attr.st_ino = 92;
  e.attr.st_mode = S_IFDIR | 0755;
  e.attr.st_nlink = 2;
  fuse_ino_t removed = host::countLookup(&s, os, e);
  EXPECT_EQ(host::countLookup(&s, os, e), removed);
  EXPECT_NE(removed, fuse_ino_t(FUSE_ROOT_ID));
  e.generation = 8;
  fuse_ino_t made = host::countLookup(&s, os, e);
  EXPECT_NE(made, removed);

  bool gone = false;
  EXPECT_EQ(host::nodeOf(&s, removed, &gone), nullptr);
  EXPECT_TRUE(gone);
  EXPECT_EQ(host::heldNodeOf(&s, removed), node);   // its opens still close there
  EXPECT_EQ(host::nodeOf(&s, made, &gone), node);
  EXPECT_FALSE(gone);
  EXPECT_EQ(host::kernelId(&s, os), made);   // notices name the file there now
  struct stat st {};
  ASSERT_TRUE(host::goneAttrs(&s, removed, &st));
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_ino, 92u);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(host::goneAttrs(&s, made, &st));

  // Forgets free the ids; a forget past the count gives back only what was
  // counted, and an id is never given again.
  host::forgetNode(&s, removed, 5);
  EXPECT_EQ(host::nodeOf(&s, removed, &gone), nullptr);
  EXPECT_FALSE(gone);
  EXPECT_EQ(host::kernelId(&s, os), made);
  host::forgetNode(&s, made, 1);
  EXPECT_EQ(host::kernelId(&s, os), 0u);
  EXPECT_TRUE(s.nodes.empty());
  fuse_ino_t again = host::countLookup(&s, os, e);
  EXPECT_NE(again, made);
  EXPECT_NE(again, removed);
  host::forgetNode(&s, again, 1);
  EXPECT_TRUE(s.current.empty());
  cxiFreeOSNode(&osVfs, node, os);
  cxiFreeNodeMem(node);
}

TEST(FuseNodeIds, AnIdNotTheKernelsHasNoNode)
{
  host::HostSession s;
  bool gone = true;
  EXPECT_EQ(host::nodeOf(&s, 12345, &gone), nullptr);
  EXPECT_FALSE(gone);
  EXPECT_EQ(host::heldNodeOf(&s, 12345), nullptr);
  host::forgetNode(&s, 12345, 1);   // no entry: nothing to give back
}

}  // namespace
