// Interim answers of the allocation manager's server object; the
// allocation manager replaces them.
#include "fs/AllocMgr.h"
#include "fs/AllocMgrInterim.h"
#include "fs/InodeAllocMap.h"
#include "classes/vrcomm/Vrc.h"

__attribute__((weak)) int64_t almTotalFreeSubblocks(AllocMgrServer*, unsigned) { return 0; }

__attribute__((weak)) int64_t almFreeLocalViewForDisk(AllocMgrServer*, int) { return 0; }

__attribute__((weak)) Errno almFreeBlockCounts(AllocMgrServer*, int64_t*, int, int*)
{
  return E_NODEV;
}

__attribute__((weak)) int almServerInfoVersion(AllocMgrServer*) { return 0; }

__attribute__((weak)) Bitmap* almAllocDisksBitmapP(AllocMgrServer*) { return nullptr; }

__attribute__((weak)) Errno almSetAllocDisksBitmap(AllocMgrServer*, short, unsigned, int)
{
  return E_OK;
}

__attribute__((weak)) Errno almResetAllocManager(AllocMgrServer*, unsigned, unsigned)
{
  return E_OK;
}

// No manager to report to yet: nothing sent and no segment offered.
__attribute__((weak)) Errno allocMgrSegmentsInfo(SGAllocMap*, int, int, int) { return E_OK; }

// The inode-allocation segments' client state: bound to its segment; no
// counts kept or reported until the manager is built.
__attribute__((weak)) Errno IAllocMgr::init(InodeAllocSegment* seg)
{
  iasP = seg;
  return E_OK;
}
__attribute__((weak)) void IAllocMgr::updateClient(unsigned) {}
__attribute__((weak)) void IAllocMgr::updateClientDelta(int) {}
__attribute__((weak)) Errno IAllocMgr::initIAllocClient() { return E_OK; }
__attribute__((weak)) void IAllocMgr::dump() {}
// No allocation-manager service yet: nothing can be sent.
__attribute__((weak)) Errno almSendOwnerDealloc(AllocMgrServer*, int32_t, int, int,
                                                const deallocFuncshipElement*, int,
                                                VrcReply* replyP)
{
  replyP->status = VrcReply::send_failed;
  replyP->err = E_NOSYS;
  return E_NOSYS;
}
