// Fuzz target: a message as the queue worker takes it off the daemon's
// queue (the text after the type word, at most the queue's message size):
// its header, and for a command request the copy the command thread gets
// and the request read from it.
#include <cstdlib>
#include <cstring>

#include "cfgmgr/CmdFormat.h"
#include "classes/basic/FuzzSupport.h"
#include "tasking/linux/MsgQueueFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size > (size_t)MSG_MAX_SIZE)
    return 0;
  int n = (int)size;
  // The worker's buffer: the header, then the payload behind it.
  struct {
    MessageHeader h;
    unsigned char payload[MSG_MAX_PAYLOAD];
  } buffer;
  buffer.h = decodeMessageHeader(data, n);
  if (n > MSG_HEADER_SIZE)
    std::memcpy(buffer.payload, data + MSG_HEADER_SIZE, (size_t)n - MSG_HEADER_SIZE);
  if (buffer.h.type != MsgCommand)
    return 0;
  // The command thread's copy has the queue's whole room, zero past the
  // message; the request is read from all of it.
  void* copy = std::calloc(1, MSG_MAX_SIZE);
  std::memcpy(copy, &buffer, (size_t)n);
  InitMessage m;
  if (decodeInitMessage(static_cast<unsigned char*>(copy), INIT_MSG_FIXED + INIT_MSG_NAME_MAX, &m))
    if (std::strlen(m.name) > (size_t)INIT_MSG_NAME_MAX)
      __builtin_trap();
  std::free(copy);
  return 0;
}
