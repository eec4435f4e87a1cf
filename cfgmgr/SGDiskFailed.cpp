// This node's report of disks it found failed to the file system's
// manager, which marks them unavailable, unless too few failure groups
// would be left; the stripe group's SGDiskFailed runs it through the hook
// that the manager sets, and tests of the disk layers set their own.
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrFormat.h"
#include "cfgmgr/SGMgrHooks.h"
#include "cfgmgr/SGMgrCalls.h"
#include "karvd/ConfigSettings.h"
#include "stripe/StripeGroup.h"

namespace {

struct Failed {
  int n;
  const int* indices;
};

Errno failedHere(StripeGroup* sg, void* arg)
{
  const Failed* f = static_cast<Failed*>(arg);
  return sgChangeDiskStates(sg, -1, f->n, f->indices, DiskUnavailable);
}

}  // namespace

// Disks are marked down only while the failure groups left up still hold
// a copy of everything: a node that reaches too few of them (an unreachable
// server, say) panics the file system here instead of taking the disks
// from the nodes that can still use them.
Errno sgMgrDiskFailed(StripeGroup* sg, int n, const int* indices, const int* errors)
{
  for (int i = 0; i < n; i++)
    sgReportDiskFailure(sg, errors != nullptr ? Errno(errors[i]) : E_IO,
                        sg->sgDesc.diskDataPP[indices[i]]->devNameHintP);
  Errno first = n > 0 && errors != nullptr && errors[0] != 0 ? Errno(errors[0]) : E_IO;
  if (panicOnDiskFail)
    return first;
  bool held = sg->sgMutex.isLockedBySelf();
  if (!held)
    sg->sgMutex.acquire();
  int down = sgFailureGroupsDown(sg, n, indices);
  int replicas = sg->sgDesc.maxAllowedReplicas != 0 ? sg->sgDesc.maxAllowedReplicas
                                                    : sg->sgDesc.inode0Addr.nValidDiskAddrs;
  int groups = sg->sgDesc.nFailureGroups;
  if (!held)
    sg->sgMutex.release();
  if (down >= replicas || (groups > 0 && down >= groups))
    return first;
  CCWriter w;
  w.uid(sg->uid);
  w.u32(0);   // not suspended
  w.u32(uint32_t(n));
  for (int i = 0; i < n; i++)
    w.u32(uint32_t(indices[i]));
  Failed f{n, indices};
  return sgmSendToMgr(sg, sgmMsgSGDiskFailed, w.data(), w.len(), 0, failedHere, &f);
}
