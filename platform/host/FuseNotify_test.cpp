// The name thread's invalidations reach only directories the kernel still
// knows: once it forgot one, whose node id may then name another inode, the
// names under it that were waiting to be invalidated are dropped.
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/uio.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/CxiMmap.h"
#include "platform/host/CxiNode.h"
#include "platform/host/FuseNodes.h"
#include "platform/host/FuseNotify.h"

namespace {

// What the session wrote: the names invalidated, in order; the first one
// waits until the gate opens, holding the name thread.
struct Written {
  std::mutex m;
  std::condition_variable changed;
  bool gateOpen = false;
  bool held = false;
  std::vector<std::pair<fuse_ino_t, std::string>> names;
} written;

ssize_t recordWritev(int, iovec* iov, int count, void*)
{
  std::string msg;
  for (int i = 0; i < count; i++)
    msg.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  fuse_out_header h{};
  std::memcpy(&h, msg.data(), sizeof h);
  if (h.unique == 0 && h.error == FUSE_NOTIFY_INVAL_ENTRY) {
    fuse_notify_inval_entry_out e{};
    std::memcpy(&e, msg.data() + sizeof h, sizeof e);
    std::unique_lock<std::mutex> g(written.m);
    written.held = true;
    written.changed.notify_all();
    written.changed.wait(g, [] { return written.gateOpen; });
    written.names.emplace_back(e.parent, msg.substr(sizeof h + sizeof e, e.namelen));
    written.changed.notify_all();
  }
  return ssize_t(msg.size());
}
ssize_t noRead(int, void*, size_t, void*) { return 0; }

int readNode(void*, cxiNode_t*, uint32_t, void*) { return 0; }
int findNone(cxiNode_t*, uint32_t, void*) { return 0; }

// A session past its INIT whose notices are recorded instead of reaching a
// kernel (prunes go to /dev/null).
fuse_session* recordingSession()
{
  static fuse_lowlevel_ops ops{};
  char name[] = "karv-test";
  char* argv[] = {name};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  fuse_custom_io io{};
  io.read = noRead;
  io.writev = recordWritev;
  if (se == nullptr || fuse_session_custom_io(se, &io, ::open("/dev/null", O_WRONLY)) != 0)
    return nullptr;
  struct {
    fuse_in_header h;
    fuse_init_in init;
  } in{};
  in.h.len = sizeof in;
  in.h.opcode = FUSE_INIT;
  in.h.unique = 1;
  in.init.major = 7;
  in.init.minor = 31;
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
    host::recheckName(&s, parent, name, host::invalidations(&s) + 1);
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

}  // namespace
