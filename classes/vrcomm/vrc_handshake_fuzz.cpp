// Fuzz target: the connection handshake as a connecting peer sends it (the
// request and its extension items) and as an accepting peer answers it (the
// reply and its items).  The first byte picks the side.
#include <unistd.h>

#include <ctime>

#include "classes/basic/FuzzSupport.h"
#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/VrcFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzInput in{data, size};
  bool request = in.take() & 1;
  int fixed = request ? ConnRequest::SIZE : ConnReply::SIZE;
  if (in.size < (size_t)fixed)
    return 0;
  uint32_t extLen, maxTotal = UINT32_MAX;
  if (request) {
    ConnRequest r = ConnRequest::decode(in.data);
    if (r.magic != VRCOMM_MAGIC)
      return 0;
    extLen = r.extLen;
    maxTotal = HS_ACCEPT_MAX_EXT;
  } else {
    extLen = ConnReply::decode(in.data).extLen;
  }
  int peer;
  int s = fuzzSocketWith(in.data + fixed, in.size - fixed, &peer);
  if (s < 0)
    return 0;
  uint32_t chars = 0;
  bool oversize = false;
  (void)vrcReadHsItems(nullptr, s, extLen, maxTotal, time(nullptr) + 1, &chars, &oversize);
  close(s);
  close(peer);
  return 0;
}
