// An application's hint-and-directive request: its length is checked before
// anything is allocated, the whole block copied into pinned memory, handled,
// and copied back when the handling asks for it.
#include "kernext/FcntlRequest.h"

#include <cstdint>

#include "platform/host/Cxi.h"

Errno processFcntlRequest(KernelOperation* kop, zeltVfsData_t* mount, cxiNode_t* node,
                          OpenInstance* instance, void* userBlock, bool callerMayWrite)
{
  int32_t len = 0;
  if (int rc = cxiCopyIn(userBlock, &len, sizeof len)) return Errno(rc);
  if (len > FCNTL_REQUEST_MAX_BYTES) return E_2BIG;
  // A block shorter than its own header would be read past its end.
  if (len < FCNTL_REQUEST_HEADER_BYTES) return E_INVAL;
  char* block = static_cast<char*>(cxiMallocPinned(size_t(len)));
  if (!block) return E_NOMEM;
  Errno rc = Errno(cxiCopyIn(userBlock, block, size_t(len)));
  if (rc == E_OK) {
    int copyBack = 0;
    rc = kKVLFcntl(kop, mount, node, instance, block, &copyBack, callerMayWrite);
    if (copyBack) {
      if (int crc = cxiCopyOut(block, userBlock, size_t(len))) rc = Errno(crc);
    }
  }
  cxiFreePinned(block);
  return rc;
}
