// Ending the host's own FUSE connections through the kernel's control file
// system.  A host that ends while one of its threads sleeps in a notice
// the kernel cannot finish (a page invalidation waiting on a page whose
// writeback is a request no thread will answer any more) keeps its device
// referenced for ever: only an abort ends those requests and that sleep.
#include "platform/host/MountService.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace host {
namespace {

// The connection id of each served mount, or 0: a fixed table that a fatal
// path reads without a lock.
constexpr int kConnectionSlots = 256;
std::atomic<unsigned> connections[kConnectionSlots];

constexpr const char* kControlDir = "/sys/fs/fuse/connections";

bool abortIn(const char* dir, unsigned id)
{
  std::string path = std::string(dir) + "/" + std::to_string(id) + "/abort";
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  bool done = fd >= 0 && ::write(fd, "1", 1) == 1;
  if (fd >= 0)
    ::close(fd);
  return done;
}

// The ids not yet aborted through the system's own control directory; true
// if any is left.
bool abortVisible(unsigned* ids, int n)
{
  bool left = false;
  for (int i = 0; i < n; i++) {
    if (ids[i] != 0 && abortIn(kControlDir, ids[i]))
      ids[i] = 0;
    left = left || ids[i] != 0;
  }
  return left;
}

// Where the node's namespace has no control file system mounted, a thread
// of ours mounts one in a mount namespace of its own, so that nobody else
// ever sees it, and it goes with the thread.
void abortPrivately(unsigned* ids, int n)
{
  std::thread t([ids, n] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return;
    auto mountAt = [](const char* dir) {
      return ::mount("fusectl", dir, "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
    };
    if (mountAt(kControlDir)) {
      abortVisible(ids, n);
      return;
    }
    // No sysfs here: a directory of our own, unseen by others but for its name.
    char dir[] = "/tmp/karvhost-fusectl.XXXXXX";
    if (!::mkdtemp(dir))
      return;
    if (mountAt(dir)) {
      for (int i = 0; i < n; i++)
        if (ids[i] != 0)
          abortIn(dir, ids[i]);
      ::umount2(dir, MNT_DETACH);
    }
    ::rmdir(dir);
  });
  t.join();
}

}  // namespace

void noteConnection(unsigned id, int device, const std::string& mountPoint)
{
  keeperHold(id, device, mountPoint);
  for (auto& slot : connections) {
    unsigned empty = 0;
    if (slot.compare_exchange_strong(empty, id))
      return;
  }
}

void forgetConnection(unsigned id)
{
  keeperDrop(id);
  for (auto& slot : connections) {
    unsigned mine = id;
    if (slot.compare_exchange_strong(mine, 0))
      return;
  }
}

void abortConnections(const unsigned* given, int count)
{
  unsigned ids[kConnectionSlots];
  int n = 0;
  for (int i = 0; i < count && n < kConnectionSlots; i++)
    if (given[i] != 0)
      ids[n++] = given[i];
  if (n > 0 && abortVisible(ids, n))
    abortPrivately(ids, n);
}

void abortOwnConnections()
{
  unsigned ids[kConnectionSlots];
  for (int i = 0; i < kConnectionSlots; i++)
    ids[i] = connections[i].load();
  abortConnections(ids, kConnectionSlots);
}

}  // namespace host
