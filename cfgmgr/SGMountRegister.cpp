// The file layer's registration of an open with the file system's manager:
// the manager's mount request (StripeGroup::SGMount), its free-space
// figures handed over in the layout that the open keeps.
#include <cstdlib>
#include <cstring>

#include "cfgmgr/SGMgrCalls.h"
#include "fs/cache/FsOpenCalls.h"
#include "stripe/StripeGroup.h"

Errno sgMountRegister(StripeGroup* sg, unsigned readOnly, int why, unsigned wantLog,
                      unsigned isMount, SGMountFreeInfo* infoP, int cmdSock)
{
  unsigned got = 0;
  AllocFreeInfo fi;
  Errno e = sg->SGMount(readOnly, why, wantLog, isMount, &got, &fi, cmdSock);
  infoP->haveSummary = e == E_OK && got;
  if (infoP->haveSummary) {
    infoP->total[0] = fi.total1;
    infoP->total[1] = fi.total2;
    infoP->count = fi.value;
    // One table entry per disk: the disk's two figures side by side.
    int n = fi.nDisks < infoP->perDiskRoom ? fi.nDisks : infoP->perDiskRoom;
    for (int i = 0; i < n; i++)
      std::memcpy(&infoP->perDiskP[i], &fi.perDisk[i], sizeof infoP->perDiskP[i]);
  }
  std::free(fi.perDisk);
  return e;
}
