// The FUSE requests of a mounted file system and the host's record of its
// session: each request runs the module's matching operation on the FUSE
// worker thread, which acts for the requester meanwhile.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <mutex>
#include <string>

#include "platform/host/Cxi.h"

namespace host {

struct HostSession {
  std::string device;
  std::string mountPoint;
  fuse_session* se = nullptr;
  bool served = false;           // mounted on its point (under the mounts lock)
  std::mutex lock;               // the fields below
  void* vfsP = nullptr;          // the module's mount record
  bool unmountStarted = false;   // the module's first phase ran
  bool finished = false;         // the module's second phase ran
};

// The module's operation in slot n of zelt_ops, as type F.
template <typename F>
F zeltSlot(int n)
{
  return reinterpret_cast<F>(zelt_ops[n]);
}

HostSession* sessionOf(fuse_req_t req);

// The operations of every session.
extern const fuse_lowlevel_ops fileOperations;

// The module's second phase of the session's unmount, once; the first phase
// runs forced before it when no unmount started it (the mount point was
// taken away from outside).
void finishSession(HostSession* s);

// The handlers of record locks (FuseLocks.cpp), entered into fileOperations.
void addLockOperations(fuse_lowlevel_ops* ops);

// The data requests of regular files (FuseData.cpp).
void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
             fuse_file_info* fi);

}  // namespace host
