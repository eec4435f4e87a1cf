// Test support of the FUSE sessions of the module's tests: mount points of
// a test that go at its end, and the host's mount calls made directly.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/host/MountService.h"

void reset_zelt_operations();

// Mount points of a test, taken away at its end whatever happened: a failed
// check must not leave a mount behind this process.
struct MountPoints {
  explicit MountPoints(int n)
  {
    for (int i = 0; i < n; i++) {
      dirs.push_back("/tmp/karv-mnt-" + std::to_string(getpid()) + "-" + std::to_string(i));
      mkdir(dirs.back().c_str(), 0755);
    }
  }
  ~MountPoints()
  {
    for (const std::string& d : dirs) {
      umount2(d.c_str(), MNT_DETACH);
      rmdir(d.c_str());
    }
    reset_zelt_operations();
  }
  std::vector<std::string> dirs;
};

// One of the host's two mount calls with its three argument words.
inline int hostCall(unsigned code, long w0, long w1, long w2)
{
  long w[5] = {w0, w1, w2, 0, 0};
  return host::serveMountCall(code, reinterpret_cast<unsigned long>(w));
}
