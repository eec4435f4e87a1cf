// Interim client of network shared disks (declared in disk/DiskNsd.h),
// until the network-shared-disk layer is built: no NSD is configured, so no
// client object is ever made and the calls on one are never reached.
#include "cfgmgr/SGMgrInternal.h"
#include "disk/DiskNsd.h"
#include "nsd/NsdInfoInterim.h"

#include <cstdio>

__attribute__((weak)) Errno nsdOpen(const char*, NsdClientDisk** clientPP)
{
  *clientPP = nullptr;
  return E_NODEV;
}
__attribute__((weak)) void nsdClose(NsdClientDisk*) {}
__attribute__((weak)) bool nsdLocalServer(NsdClientDisk*) { return false; }
__attribute__((weak)) void nsdGetLocalDevName(NsdClientDisk*, char* buf, int len)
{
  if (len > 0)
    buf[0] = '\0';
}
__attribute__((weak)) Errno nsdGetNsdInfo(NsdClientDisk*, int*, int*, unsigned int*, int*, int*)
{
  return E_NODEV;
}
__attribute__((weak)) Errno nsdDoIO(NsdClientDisk*, DiskOperation, int, int, Buffer*, char*,
                                    cxiXmem_t*, int)
{
  return E_NODEV;
}
__attribute__((weak)) int nsdServerCount(NsdClientDisk*) { return 0; }
__attribute__((weak)) int nsdLocalDevType(NsdClientDisk*) { return 4; }
__attribute__((weak)) void nsdDump(NsdClientDisk*) {}
// The disk servers forget the requests of failed nodes (see
// cfgmgr/SGMgrInternal.h); with no disk server nothing is held for them.
__attribute__((weak)) Errno nsdPurgeFailedNodes(const int32_t*, int) { return E_OK; }
__attribute__((weak)) void eeNsdDiskInfoDump(char* buf, const char* name, int size)
{
  std::snprintf(buf, (size_t)size,
                "_nsddisk_ _name_ %s _dstatus_ unknown _iocnt_ 0 _size_ 0 _addrpri_ 0.0.0.0 "
                "_statpri_ inactive _addrbak_ 0.0.0.0 _statbak_ inactive\n",
                name);
}
__attribute__((weak)) Errno nsdPoolBlocksizeChange(int) { return E_OK; }
