// The messages of the control-device connection between a calling thread and
// the host.  Every message in either direction is one fixed-size QdMsg; a Map
// message from the host carries one memory-file descriptor (SCM_RIGHTS).
// Shared by the client side (QdDevice) and the host's server.
#pragma once

#include <cstdint>

namespace qdwire {

constexpr uint32_t kHelloMagic = 0x51443030;  // sent once per connection

enum MsgType : uint32_t {
  // caller -> host
  Hello = 1,      // tid: the caller's thread id; arg: kHelloMagic
  Request = 2,    // code, arg: the request code and its argument word
  Interrupt = 3,  // the caller was interrupted by a signal while waiting
  MapDone = 4,    // result: 0 or the errno of the caller's mmap/munmap
  // host -> caller
  Reply = 10,     // result and err: the dispatcher's result and errno
  Map = 11,       // map the attached descriptor at arg for len bytes
  Unmap = 12,     // unmap arg for len bytes
};

struct QdMsg {
  uint32_t type;
  uint32_t code;
  uint64_t arg;
  uint64_t len;
  int64_t result;
  int32_t err;
  uint32_t tid;
};
static_assert(sizeof(QdMsg) == 40);

}  // namespace qdwire
