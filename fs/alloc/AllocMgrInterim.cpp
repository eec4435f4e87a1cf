// Interim answers of the allocation manager's server object; the
// allocation manager replaces them.
#include "classes/vrcomm/Vrc.h"
#include "fs/alloc/AllocMgr.h"
#include "fs/alloc/AllocMgrInterim.h"

__attribute__((weak)) int64_t almTotalFreeSubblocks(AllocMgrServer*, unsigned) { return 0; }

__attribute__((weak)) int64_t almFreeLocalViewForDisk(AllocMgrServer*, int) { return 0; }

__attribute__((weak)) Errno almFreeBlockCounts(AllocMgrServer*, int64_t*, int, int*)
{
  return E_NODEV;
}

__attribute__((weak)) int almServerInfoVersion(AllocMgrServer*) { return 0; }

__attribute__((weak)) Errno almSetAllocDisksBitmap(AllocMgrServer*, short, unsigned, int)
{
  return E_OK;
}

// No sender of the allocation-manager service yet: nothing can be sent.
__attribute__((weak)) Errno almSendOwnerDealloc(AllocMgrServer*, int32_t, int, int,
                                                const deallocFuncshipElement*, int,
                                                VrcReply* replyP)
{
  replyP->status = VrcReply::send_failed;
  replyP->err = E_NOSYS;
  return E_NOSYS;
}
