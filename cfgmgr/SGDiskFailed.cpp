// This node's report of disks it found failed to the file system's
// manager, which marks them unavailable, unless too few failure groups
// would be left; alone in its file so that tests of the disk layers can
// keep their own.
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrFormat.h"
#include "cfgmgr/SGMgrInternal.h"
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
Errno StripeGroup::SGDiskFailed(int n, const int* indices, const int* errors)
{
  for (int i = 0; i < n; i++)
    sgReportDiskFailure(this, errors != nullptr ? Errno(errors[i]) : E_IO,
                        sgDesc.diskDataPP[indices[i]]->devNameHintP);
  Errno first = n > 0 && errors != nullptr && errors[0] != 0 ? Errno(errors[0]) : E_IO;
  if (panicOnDiskFail)
    return first;
  bool held = sgMutex.isLockedBySelf();
  if (!held)
    sgMutex.acquire();
  int down = sgFailureGroupsDown(this, n, indices);
  int replicas = sgDesc.maxAllowedReplicas != 0 ? sgDesc.maxAllowedReplicas
                                                : sgDesc.inode0Addr.nValidDiskAddrs;
  int groups = sgDesc.nFailureGroups;
  if (!held)
    sgMutex.release();
  if (down >= replicas || (groups > 0 && down >= groups))
    return first;
  CCWriter w;
  w.uid(uid);
  w.u32(0);   // not suspended
  w.u32(uint32_t(n));
  for (int i = 0; i < n; i++)
    w.u32(uint32_t(indices[i]));
  Failed f{n, indices};
  return sgmSendToMgr(this, sgmMsgSGDiskFailed, w.data(), w.len(), 0, failedHere, &f);
}
