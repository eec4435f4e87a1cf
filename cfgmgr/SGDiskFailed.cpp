// This node's report of disks it found failed to the file system's
// manager, which marks them unavailable; alone in its file so that tests
// of the disk layers can keep their own.
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrFormat.h"
#include "cfgmgr/SGMgrInternal.h"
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

Errno StripeGroup::SGDiskFailed(int n, const int* indices, const int*)
{
  CCWriter w;
  w.uid(uid);
  w.u32(0);   // not suspended
  w.u32(uint32_t(n));
  for (int i = 0; i < n; i++)
    w.u32(uint32_t(indices[i]));
  Failed f{n, indices};
  return sgmSendToMgr(this, sgmMsgSGDiskFailed, w.data(), w.len(), 0, failedHere, &f);
}
