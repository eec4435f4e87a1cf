// The host's node ids: one id names one file, so a file that another of its
// inode number replaced in the OS inode keeps its id apart, gone, until the
// kernel forgets it; a directory given apart has two live ids.  A removal's child: what the daemon tells of it during
// the request, and its end as an unlinked inode's.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/host/CxiNode.h"
#include "platform/host/FuseNodes.h"
#include "platform/host/KernelThread.h"
#include "tasking/Mailbox.h"

namespace {

int readNode(void*, cxiNode_t*, uint32_t, void*) { return 0; }
int findNone(cxiNode_t*, uint32_t, void*) { return 0; }

// A session and one OS inode with a reference for each lookup the test
// counts, freed at its end.
struct OneNode {
  host::HostSession s;
  int osVfs = 0;
  cxiNode_t* node = nullptr;
  void* os = nullptr;

  OneNode(uint32_t extIno, int lookups)
  {
    cxiRegisterNodeOps(readNode, findNone);
    EXPECT_EQ(cxiNewOSNode(&osVfs, &node, &os, extIno, (int)sizeof(cxiNode_t), nullptr), 0);
    EXPECT_EQ(cxiRefOSNode(nullptr, node, os, lookups), 1);
  }
  ~OneNode()
  {
    cxiFreeOSNode(&osVfs, node, os);
    cxiFreeNodeMem(node);
  }
};

TEST(FuseNodeIds, ALaterFileOfTheInodeNumberHasItsOwnIdAndTheEarlierIsGone)
{
  OneNode t(92, 3);
  host::HostSession& s = t.s;
  cxiNode_t* node = t.node;
  void* os = t.os;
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
}

// A directory given apart (the kernel still holds it by a name that it
// cannot move) has a second id for the same file, and the earlier one goes
// on serving, not gone, until the kernel forgets it.
TEST(FuseNodeIds, ADirectoryGivenApartHasASecondIdAndTheEarlierStillServes)
{
  OneNode t(93, 2);
  host::HostSession& s = t.s;
  void* os = t.os;
  fuse_entry_param e{};
  e.generation = 7;
  e.attr.st_mode = S_IFDIR | 0755;
  fuse_ino_t earlier = host::countLookup(&s, os, e);
  fuse_ino_t apart = host::countLookup(&s, os, e, true);
  EXPECT_NE(apart, earlier);
  bool gone = true;
  EXPECT_EQ(host::nodeOf(&s, earlier, &gone), t.node);
  EXPECT_FALSE(gone);
  EXPECT_EQ(host::nodeOf(&s, apart, &gone), t.node);
  EXPECT_EQ(host::kernelId(&s, os), apart);   // notices name the file there now
  host::forgetNode(&s, earlier, 1);
  EXPECT_EQ(host::kernelId(&s, os), apart);
  host::forgetNode(&s, apart, 1);
  EXPECT_TRUE(s.nodes.empty());
  EXPECT_TRUE(s.current.empty());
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

// The module of a removal: the child's lookup, and a removal during which the
// daemon's connection updates the child's attributes (its link count) when
// the link goes.
struct Removal {
  static inline cxiNode_t* child = nullptr;
  static inline void* childOs = nullptr;
  static inline uint32_t nlink = 1;
  static inline bool takesLink = false;
  static inline int answer = 0;
  static inline int told = 0;

  static int access(void*, cxiNode_t*, unsigned, int, ext_cred_t*) { return 0; }
  static int lookup(void*, void*, cxiNode_t*, void*, const char*, void** osNodePP,
                    cxiNode_t** nodePP, int64_t*, cxiVattr_t*, unsigned*, ext_cred_t*)
  {
    cxiRefOSNode(nullptr, child, childOs, 1);
    *osNodePP = childOs;
    *nodePP = child;
    return 0;
  }
  static int remove(void*, cxiNode_t* node, cxiNode_t*, const char*, ext_cred_t*)
  {
    if (takesLink) {
      nlink = 0;
      static int daemonConnection;
      host::KernelThread* kt = host::currentKernelThread();
      kt->conn = reinterpret_cast<host::Connection*>(&daemonConnection);
      cxiVattr_t va{};
      va.va_mode = 0100644;
      va.va_nlink = nlink;
      cxiUpdateInode(node, &va, 0x21);   // as a link count change updates it
      kt->conn = nullptr;
    }
    return answer;
  }
  static int getattr(void*, cxiNode_t*, cxiVattr_t* va, int)
  {
    va->va_mode = 0100644;
    va->va_nlink = nlink;
    return 0;
  }
  static void noteAttrs(void*, void*) { told++; }
};

TEST(FuseRemoval, TheChildsChangeIsTheRequestsOwnAndALinklessChildEndsAsUnlinked)
{
  cxiRegisterNodeOps(readNode, findNone);
  cxiOpFunc saved[4] = {zelt_ops[ZELT_ACCESS], zelt_ops[ZELT_LOOKUP],
                        zelt_ops[ZELT_REMOVE], zelt_ops[ZELT_GETATTR]};
  zelt_ops[ZELT_ACCESS] = reinterpret_cast<cxiOpFunc>(Removal::access);
  zelt_ops[ZELT_LOOKUP] = reinterpret_cast<cxiOpFunc>(Removal::lookup);
  zelt_ops[ZELT_REMOVE] = reinterpret_cast<cxiOpFunc>(Removal::remove);
  zelt_ops[ZELT_GETATTR] = reinterpret_cast<cxiOpFunc>(Removal::getattr);
  cxiSetAttrsStaleFn(Removal::noteAttrs);
  struct Case {
    const char* what;
    bool takesLink;
    int answer;
    int told;       // attribute notices of the child
    int unlinked;   // marked to end as an unlinked inode's
  } cases[] = {
      {"the last link removed", true, 0, 0, 1},
      {"the last link removed, then a failed post-event", true, 13, 1, 1},
      {"a failed removal", false, 2, 0, 0},
  };
  int osVfs = 0;
  cxiNode_t dir{};
  dir.nType = cxiVDIR;
  ext_cred_t cred{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(cxiNewOSNode(&osVfs, &Removal::child, &Removal::childOs, 93, (int)sizeof(cxiNode_t),
                           nullptr),
              0);
    cxiVattr_t va{};
    va.va_mode = 0100644;
    va.va_nlink = 1;
    cxiSetOSNode(&osVfs, Removal::child, &va);
    Removal::nlink = 1;
    Removal::takesLink = c.takesLink;
    Removal::answer = c.answer;
    Removal::told = 0;
    EXPECT_EQ(host::removeChild(&osVfs, &dir, "f", &cred, ZELT_REMOVE), c.answer);
    cxiOSNodeInfo info{};
    cxiGetOSNodeInfo(Removal::childOs, &info);
    EXPECT_EQ(Removal::told, c.told);
    EXPECT_EQ(info.unlinked, c.unlinked);
    EXPECT_EQ(info.refs, 1);   // the removal gave its own reference back
    cxiFreeOSNode(&osVfs, Removal::child, Removal::childOs);
    cxiFreeNodeMem(Removal::child);
  }
  cxiSetAttrsStaleFn(nullptr);
  zelt_ops[ZELT_ACCESS] = saved[0];
  zelt_ops[ZELT_LOOKUP] = saved[1];
  zelt_ops[ZELT_REMOVE] = saved[2];
  zelt_ops[ZELT_GETATTR] = saved[3];
}

}  // namespace
