// The control device: a UNIX-domain stream socket at the device path.  Each
// connection is one calling thread; the host serves it on a kernel thread of
// its own, which runs the dispatcher with the caller's identity, while a
// reader thread takes the caller's interrupts and map answers.
#pragma once

#include "tasking/linux/QdWire.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace host {

// The dispatcher the connections call: qd_ioctl_op slot 0 in the host.
typedef int (*DispatchFunc)(unsigned code, unsigned long arg);

class QdServer {
 public:
  // Binds and listens at path; a path where another server answers is
  // refused (EADDRINUSE), a stale one is replaced.  0 or an errno.
  int open(const std::string& path);
  // Starts accepting callers.
  void serve(DispatchFunc dispatch);
  // Stops accepting and removes the path; connections in progress finish.
  void close();
  const std::string& path() const { return path_; }

 private:
  void acceptLoop();
  int listenFd_ = -1;
  std::string path_;
  DispatchFunc dispatch_ = nullptr;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
};

// Asks the current caller's process to map a memory file at addr (Map) or to
// unmap (memfd -1).  0, or the errno of the caller's mmap; ESRCH when the
// current thread serves no caller or the caller went away.
int askCallerToMap(uint64_t addr, uint64_t len, int memfd);

}  // namespace host
