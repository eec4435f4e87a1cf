// Fuzz target: the 32-byte message header as the receiver takes it off a
// connection (in either byte order, the first byte picks it): the checks
// that break the connection, then the receive class, handler flags,
// registration and name that the header selects, against a register that
// holds the test service.
#include "classes/basic/FuzzSupport.h"
#include "classes/vrcomm/ServiceRegister.h"
#include "classes/vrcomm/TestSvc.h"
#include "classes/vrcomm/VrcFormat.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  services = new ServiceRegister;
  return testsvc_initialize();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzInput in{data, size};
  bool big = in.take() & 1;
  if (in.size < (size_t)VrcMsgHeader::SIZE)
    return 0;
  VrcMsgHeader h = VrcMsgHeader::decode(in.data, big);
  if (h.magic != VRCOMM_MAGIC || h.msg_len > MAX_MSG_LEN)
    return 0;
  int cls = vrcClassify(h);
  if (cls < 0 || cls > MAX_RCV_CLASS)
    __builtin_trap();
  (void)vrcGetMsgHandlerFlags(h);
  (void)services->find(h.service, h.version);
  const char* name = vrcMsgName(h.service, h.msg_type);
  if (name == nullptr)
    __builtin_trap();
  return 0;
}
