// The name thread's invalidations reach only directories the kernel still
// knows: once it forgot one, whose node id may then name another inode, the
// names under it that were waiting to be invalidated are dropped.  A node's
// attributes notice that the kernel refused for want of the inode goes
// again, and an entry of a node invalidated meanwhile keeps no attributes.
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/CxiMmap.h"
#include "platform/host/CxiNode.h"
#include "platform/host/FuseNodes.h"
#include "platform/host/FuseNotify.h"

namespace {

// What the session wrote: the names invalidated or expired, in order, with
// each notice's flags; the first one waits until the gate opens, holding the
// name thread.
struct Written {
  std::mutex m;
  std::condition_variable changed;
  bool gateOpen = false;
  bool held = false;
  std::vector<std::pair<fuse_ino_t, std::string>> names;
  std::vector<uint32_t> flags;
} written;

// The attribute notices of each node id, and how many of them the kernel
// still refuses (it has no inode of the id yet).
struct InodeNotices {
  std::mutex m;
  std::condition_variable changed;
  std::map<fuse_ino_t, int> refuse, tries, taken;
} inodes;

ssize_t recordWritev(int, iovec* iov, int count, void*)
{
  std::string msg;
  for (int i = 0; i < count; i++)
    msg.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  fuse_out_header h{};
  std::memcpy(&h, msg.data(), sizeof h);
  if (h.unique == 0 && h.error == FUSE_NOTIFY_INVAL_INODE) {
    fuse_notify_inval_inode_out n{};
    std::memcpy(&n, msg.data() + sizeof h, sizeof n);
    std::lock_guard<std::mutex> g(inodes.m);
    inodes.tries[n.ino]++;
    inodes.changed.notify_all();
    if (inodes.refuse[n.ino] > 0) {
      inodes.refuse[n.ino]--;
      errno = ENOENT;
      return -1;
    }
    inodes.taken[n.ino]++;
    return ssize_t(msg.size());
  }
  if (h.unique == 0 && h.error == FUSE_NOTIFY_INVAL_ENTRY) {
    fuse_notify_inval_entry_out e{};
    std::memcpy(&e, msg.data() + sizeof h, sizeof e);
    std::unique_lock<std::mutex> g(written.m);
    written.held = true;
    written.changed.notify_all();
    written.changed.wait(g, [] { return written.gateOpen; });
    written.names.emplace_back(e.parent, msg.substr(sizeof h + sizeof e, e.namelen));
    written.flags.push_back(e.flags);
    written.changed.notify_all();
  }
  return ssize_t(msg.size());
}
ssize_t noRead(int, void*, size_t, void*) { return 0; }

int readNode(void*, cxiNode_t*, uint32_t, void*) { return 0; }
int findNone(cxiNode_t*, uint32_t, void*) { return 0; }

// A session past its INIT with a kernel that can expire names, whose
// notices are recorded instead of reaching a kernel (prunes go to fd, or
// to /dev/null).
fuse_session* recordingSession(int fd = -1)
{
  static fuse_lowlevel_ops ops{};
  char name[] = "karv-test";
  char* argv[] = {name};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  fuse_custom_io io{};
  io.read = noRead;
  io.writev = recordWritev;
  if (fd < 0)
    fd = ::open("/dev/null", O_WRONLY);
  if (se == nullptr || fuse_session_custom_io(se, &io, fd) != 0)
    return nullptr;
  struct {
    fuse_in_header h;
    fuse_init_in init;
  } in{};
  in.h.len = sizeof in;
  in.h.opcode = FUSE_INIT;
  in.h.unique = 1;
  in.init.major = 7;
  in.init.minor = 38;
  in.init.flags = FUSE_INIT_EXT;
  in.init.flags2 = uint32_t(FUSE_HAS_EXPIRE_ONLY >> 32);
  fuse_buf buf{};
  buf.size = sizeof in;
  buf.mem = &in;
  fuse_session_process_buf(se, &buf);
  return se;
}

TEST(FuseNotify, NamesUnderAForgottenDirectoryAreNotSent)
{
  cxiRegisterNodeOps(readNode, findNone);
  fuse_session* se = recordingSession();
  ASSERT_NE(se, nullptr);
  host::HostSession s;
  s.se = se;
  host::startKernelNames(&s);
  cxiNode_t* dirNode = nullptr;
  cxiNode_t* fileNode = nullptr;
  void* dirOs = nullptr;
  void* fileOs = nullptr;
  ASSERT_EQ(cxiNewOSNode(se, &dirNode, &dirOs, 90, (int)sizeof(cxiNode_t), nullptr), 0);
  ASSERT_EQ(cxiNewOSNode(se, &fileNode, &fileOs, 91, (int)sizeof(cxiNode_t), nullptr), 0);
  fuse_entry_param e{};
  fuse_ino_t dir = host::countLookup(&s, dirOs, e);
  fuse_ino_t file = host::countLookup(&s, fileOs, e);
  auto queue = [&](fuse_ino_t parent, const char* name) {
    host::recheckName(&s, parent, name, host::invalidations(&s) + 1, false);
  };

  // The name thread is held while the names queue up behind it.
  queue(FUSE_ROOT_ID, "first");
  {
    std::unique_lock<std::mutex> g(written.m);
    ASSERT_TRUE(written.changed.wait_for(g, std::chrono::seconds(10), [] { return written.held; }));
  }
  host::rememberName(&s, dir, "f", file, false);
  host::rememberName(&s, FUSE_ROOT_ID, "link", file, false);   // a hard link outside dir
  queue(dir, "queued");
  host::forgetNames(&s, dir);
  cxiNodeStale(fileNode);   // queues the names the kernel holds of the file
  queue(FUSE_ROOT_ID, "last");
  {
    std::unique_lock<std::mutex> g(written.m);
    written.gateOpen = true;
    written.changed.notify_all();
    ASSERT_TRUE(written.changed.wait_for(g, std::chrono::seconds(10), [] {
      return !written.names.empty() && written.names.back().second == "last";
    }));
  }
  using Name = std::pair<fuse_ino_t, std::string>;
  EXPECT_EQ(written.names, (std::vector<Name>{
                               {FUSE_ROOT_ID, "first"}, {FUSE_ROOT_ID, "link"}, {FUSE_ROOT_ID, "last"}}));

  host::stopKernelNames(&s);
  cxiSetStaleFn(nullptr);
  cxiSetAttrsStaleFn(nullptr);
  cxiSetMmapFlushFn(nullptr);
  cxiFreeOSNode(se, dirNode, dirOs);
  cxiFreeNodeMem(dirNode);
  cxiFreeOSNode(se, fileNode, fileOs);
  cxiFreeNodeMem(fileNode);
  fuse_session_destroy(se);
}

// A host session with the kernel's names and notices, and OS inodes of
// it, which it frees at its end.
struct NoticeSession {
  fuse_session* se;
  host::HostSession s;
  std::vector<std::pair<cxiNode_t*, void*>> made;

  explicit NoticeSession(int pruneFd = -1) : se(recordingSession(pruneFd))
  {
    cxiRegisterNodeOps(readNode, findNone);
    s.se = se;
    host::startKernelNames(&s);
  }
  ~NoticeSession()
  {
    host::stopKernelNames(&s);
    cxiSetStaleFn(nullptr);
    cxiSetAttrsStaleFn(nullptr);
    cxiSetMmapFlushFn(nullptr);
    for (auto& [node, os] : made) {
      cxiFreeOSNode(se, node, os);
      cxiFreeNodeMem(node);
    }
    fuse_session_destroy(se);
  }
  cxiNode_t* node(uint32_t extIno)
  {
    cxiNode_t* n = nullptr;
    void* os = nullptr;
    EXPECT_EQ(cxiNewOSNode(se, &n, &os, extIno, (int)sizeof(cxiNode_t), nullptr), 0);
    made.emplace_back(n, os);
    return n;
  }
};

// The kernel makes a node id's inode only after the entry that gave the id
// reached its requester, and refuses a notice of it before: an invalidation
// between the two must reach the inode once it is there, or the entry's
// attributes would stand for their whole timeout.
TEST(FuseNotify, AnAttributesNoticeRefusedForWantOfTheInodeGoesAgainUntilTaken)
{
  NoticeSession t;
  ASSERT_NE(t.se, nullptr);
  cxiNode_t* node = t.node(94);
  fuse_entry_param e{};
  fuse_ino_t id = host::countLookup(&t.s, node->osNodeP, e);
  {
    std::lock_guard<std::mutex> g(inodes.m);
    inodes.refuse[id] = 3;
  }
  cxiNodeStale(node);
  std::unique_lock<std::mutex> g(inodes.m);
  EXPECT_TRUE(inodes.changed.wait_for(g, std::chrono::seconds(5),
                                      [&] { return inodes.taken[id] == 1; }));
  EXPECT_EQ(inodes.tries[id], 4);
}

// The mark is the node's own: an entry of a node that was not invalidated
// since its request began keeps the timeout, whatever else went stale.
TEST(FuseNotify, AnEntryOfANodeInvalidatedSinceItsRequestBeganKeepsNoAttributes)
{
  NoticeSession t;
  ASSERT_NE(t.se, nullptr);
  cxiNode_t* node = t.node(95);
  cxiNode_t* other = t.node(96);
  struct Case {
    const char* what;
    cxiNode_t* stale;   // invalidated after the request began
    double timeout;
  } cases[] = {{"nothing stale", nullptr, host::kAttrTimeout},
               {"another node stale", other, host::kAttrTimeout},
               {"this node stale", node, 0}};
  for (const Case& c : cases) {
    uint64_t since = host::attrInvalidations();
    if (c.stale != nullptr)
      cxiNodeStale(c.stale);
    fuse_entry_param e{};
    e.attr_timeout = host::kAttrTimeout;
    host::expireIfInvalidated(&e, node->osNodeP, since);
    EXPECT_EQ(e.attr_timeout, c.timeout) << c.what;
  }
}

// A flush's range goes to the kernel as a length, 0 for "to the end": a
// whole-file range up to the largest offset has no length that fits.
TEST(FuseNotify, APageRangeToTheLargestOffsetRunsToTheEnd)
{
  struct Case {
    int64_t first, last;
    off_t len;
  } cases[] = {{0, 4095, 4096},
               {8192, 8192, 1},
               {0, -1, 0},
               {4096, -1, 0},
               {0, INT64_MAX, 0},
               {-1, INT64_MAX, 0},
               {4096, INT64_MAX, INT64_MAX - 4095},
               {0, INT64_MAX - 1, INT64_MAX}};
  for (const Case& c : cases)
    EXPECT_EQ(host::pageRangeLength(c.first, c.last), c.len) << c.first << ".." << c.last;
}

// A name looked up again after an invalidation ran beside its request: a
// directory's is expired, so that a process working in it keeps its path
// while the name still names it; a file's goes.
TEST(FuseNotify, ARecheckedDirectoryNameIsExpiredAndAFileNameInvalidated)
{
  NoticeSession t;
  ASSERT_NE(t.se, nullptr);
  {
    std::lock_guard<std::mutex> g(written.m);
    written.gateOpen = true;
    written.names.clear();
    written.flags.clear();
  }
  uint64_t moved = host::invalidations(&t.s) + 1;
  host::recheckName(&t.s, FUSE_ROOT_ID, "dir", moved, true);
  host::recheckName(&t.s, FUSE_ROOT_ID, "file", moved, false);
  host::recheckName(&t.s, FUSE_ROOT_ID, "unmoved", host::invalidations(&t.s), true);
  std::unique_lock<std::mutex> g(written.m);
  ASSERT_TRUE(written.changed.wait_for(g, std::chrono::seconds(10),
                                       [] { return written.names.size() >= 2; }));
  using Name = std::pair<fuse_ino_t, std::string>;
  EXPECT_EQ(written.names, (std::vector<Name>{{FUSE_ROOT_ID, "dir"}, {FUSE_ROOT_ID, "file"}}));
  EXPECT_EQ(written.flags, (std::vector<uint32_t>{FUSE_EXPIRE_ONLY, 0}));
}

// The node ids of the prunes the session wrote to the pipe fd, in order.
std::vector<fuse_ino_t> prunesIn(int fd)
{
  struct {
    fuse_out_header h;
    uint32_t count, padding;
    uint64_t spare, nodeid;
  } n;
  std::vector<fuse_ino_t> ids;
  while (::read(fd, &n, sizeof n) == ssize_t(sizeof n))
    ids.push_back(n.nodeid);
  return ids;
}

// A directory given under another parent than the kernel holds it by (one
// that another node moved) has the kernel first let go of the unused names
// of it and of all below it, the deepest first, so that a rename looking
// it up finds no name of it to move.  While the kernel still has its inode
// the entry goes apart and the name stays recorded; once it has none, the
// name is forgotten.  Under the parent recorded, or where a rename of the
// kernel's own moved it, nothing goes.
TEST(FuseNotify, ADirectoryGivenUnderAnotherParentHasTheKernelsNamesBelowItPrunedFirst)
{
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_NONBLOCK), 0);
  NoticeSession t(pipeFds[1]);
  ASSERT_NE(t.se, nullptr);
  const fuse_ino_t c = 10, e = 11, moved = 20, sub = 21, file = 22;
  const std::vector<fuse_ino_t> none, all{file, sub, moved};
  host::rememberName(&t.s, c, "a", moved, true);
  host::rememberName(&t.s, moved, "x", sub, true);
  host::rememberName(&t.s, sub, "y", file, false);

  EXPECT_FALSE(host::dropMovedNames(&t.s, c, moved));
  EXPECT_EQ(prunesIn(pipeFds[0]), none);
  EXPECT_TRUE(host::dropMovedNames(&t.s, e, moved));   // the kernel still has the inode
  EXPECT_EQ(prunesIn(pipeFds[0]), all);
  {
    std::lock_guard<std::mutex> g(inodes.m);
    inodes.refuse[moved] = 1;   // the kernel has no inode of it now
  }
  EXPECT_FALSE(host::dropMovedNames(&t.s, e, moved));
  EXPECT_EQ(prunesIn(pipeFds[0]), all);
  EXPECT_FALSE(host::dropMovedNames(&t.s, e, moved));
  EXPECT_EQ(prunesIn(pipeFds[0]), none);

  host::rememberName(&t.s, e, "f", moved, true);
  host::renameName(&t.s, e, "f", c, "b", moved, true);
  EXPECT_FALSE(host::dropMovedNames(&t.s, c, moved));
  EXPECT_EQ(prunesIn(pipeFds[0]), none);
  ::close(pipeFds[0]);
}

}  // namespace
