// Fuzz target: the file-system descriptor and the disk descriptor as a read
// from disk hands them to their decoders.  The first byte picks the record;
// the rest is the record as read, in a buffer of its own length.
#include <cstdlib>
#include <cstring>

#include "cfgmgr/CCTestSegment.h"
#include "classes/basic/FuzzSupport.h"
#include "stripe/DiskDesc.h"
#include "stripe/StripeGroupDesc.h"

namespace {
// The decoder's messages would go to the command program; here nowhere.
constexpr int NoCmdFd = -1;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ccPrivateSegment();   // descriptor items come from the segment's pool
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzInput in{data, size};
  bool fsDesc = in.take() % 2 == 0;
  char* rec = (char*)std::malloc(in.size ? in.size : 1);
  std::memcpy(rec, in.data, in.size);
  if (fsDesc) {
    StripeGroupDesc* d = new StripeGroupDesc;
    fuzzKeep(d->readFromBuf(rec, int(in.size), NoCmdFd, nullptr));
    d->recycle();
    delete d;
  } else {
    fuzzKeep(DiskDescValid(reinterpret_cast<const unsigned char*>(rec), int(in.size)));
  }
  std::free(rec);
  return 0;
}
