// The control device: a UNIX-domain stream socket at the device path.  Each
// connection is one calling thread; the host serves it on a kernel thread of
// its own, which takes requests from the connection's call area and runs the
// dispatcher with the caller's identity.  One device thread accepts callers
// and watches every connection's socket for interrupts and its end.
#pragma once

#include "tasking/linux/QdWire.h"

#include <cstdint>
#include <memory>
#include <string>

namespace host {

// The dispatcher the connections call: qd_ioctl_op slot 0 in the host.
typedef int (*DispatchFunc)(unsigned code, unsigned long arg);

// Connections a caller other than the super-user may hold: each costs the
// host a thread, so these bound what ordinary users can make it run.
constexpr int kMaxConnectionsPerUser = 64;
constexpr int kMaxUserConnections = 256;

struct DeviceState;
struct KernelThread;

class QdServer {
 public:
  // Binds and listens at path; a path where another server answers is
  // refused (EADDRINUSE), a stale one is replaced.  0 or an errno.
  int open(const std::string& path);
  // Starts accepting callers.  0 or an errno.
  int serve(DispatchFunc dispatch);
  // Stops accepting and removes the path; connections in progress finish.
  void close();
  const std::string& path() const { return path_; }

 private:
  int listenFd_ = -1;
  std::string path_;
  std::shared_ptr<DeviceState> state_;
};

// Answers the request that kt's connection is running with result, before
// the request returns (see cxiWaitAnswerAll); its own return then answers
// nothing.
void answerRequest(KernelThread* kt, long result);

// Asks the current caller's process to map a memory file at addr (Map) or to
// unmap (memfd -1).  0, or the errno of the caller's mmap; ESRCH when the
// current thread serves no caller or the caller went away.
int askCallerToMap(uint64_t addr, uint64_t len, int memfd);

}  // namespace host
