// A control-device connection made by hand for tests: it speaks the wire of
// QdWire.h itself, so that a test can do what the kernel-call wrappers never
// do (write anything into the call area, keep a connection across fork,
// open many) and look at what the host answers.
#pragma once

#include "tasking/linux/QdWire.h"

#include <chrono>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

struct RawQdConnection {
  int fd = -1;
  qdwire::QdCallArea* area = nullptr;
  qdwire::QdMsg welcome{};
  uint32_t seq = 0;
  uint32_t lastEvent = 0;

  RawQdConnection() = default;
  RawQdConnection(const RawQdConnection&) = delete;
  RawQdConnection& operator=(const RawQdConnection&) = delete;
  ~RawQdConnection() { close(); }

  // Connects without the hello.  0 or an errno.
  int dial(const std::string& path)
  {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return errno;
    return 0;
  }

  // Connects and says hello: 0, the errno the host refused with, or EPROTO.
  int open(const std::string& path)
  {
    if (int e = dial(path))
      return e;
    qdwire::QdMsg hello{};
    hello.type = qdwire::Hello;
    hello.arg = qdwire::kHelloMagic;
    hello.tid = uint32_t(::syscall(SYS_gettid));
    int areaFd = -1;
    // A refusal at accept time can close the socket before the hello goes.
    bool sent = qdwire::sendMsg(fd, hello);
    if (!qdwire::recvMsg(fd, &welcome, &areaFd) || (!sent && welcome.type != qdwire::Refused))
      return ECONNRESET;
    if (welcome.type == qdwire::Refused)
      return welcome.err;
    if (welcome.type != qdwire::Welcome || areaFd < 0)
      return EPROTO;
    void* a = ::mmap(nullptr, qdwire::kCallAreaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, areaFd, 0);
    ::close(areaFd);
    if (a == MAP_FAILED)
      return errno;
    area = static_cast<qdwire::QdCallArea*>(a);
    return 0;
  }

  // Publishes request number n (the next one by default) without waiting.
  void post(unsigned code, unsigned long arg)
  {
    seq = qdwire::nextRequest(seq);
    qdwire::storeRelaxed(&area->slot[seq & 1].code, uint32_t(code));
    qdwire::storeRelaxed(&area->slot[seq & 1].arg, uint64_t(arg));
    qdwire::publish(&area->request, seq, &area->hostSleeping, qdwire::kHostOnRequest);
  }

  // Waits up to timeoutMs for the reply to the latest request: true with
  // *result and *err, false when none came.
  bool reply(long* result, int* err, int timeoutMs = 5000)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (qdwire::load(&area->event) != lastEvent &&
          qdwire::loadRelaxed(&area->kind) == qdwire::ReplyReady &&
          qdwire::loadRelaxed(&area->replySeq) == seq) {
        lastEvent = qdwire::load(&area->event);
        *result = long(qdwire::loadRelaxed(&area->result));
        *err = qdwire::loadRelaxed(&area->err);
        return true;
      }
      qdwire::futexWait(&area->event, lastEvent, 10);
    }
    return false;
  }

  // One call: the result, with *err; -2 when no reply came.
  long call(unsigned code, unsigned long arg, int* err)
  {
    post(code, arg);
    long result;
    return reply(&result, err) ? result : -2;
  }

  // Whether the host has ended the connection.
  bool ended() const
  {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  }

  void close()
  {
    if (area)
      ::munmap(area, qdwire::kCallAreaBytes);
    if (fd >= 0)
      ::close(fd);
    area = nullptr;
    fd = -1;
  }
};
