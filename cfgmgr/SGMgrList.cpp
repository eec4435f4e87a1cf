// The file systems whose manager this node knows, for the configuration
// manager's takeover answer.
#include <cstdlib>

#include "cfgmgr/SGMgr.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

void sgmForEachManagedFS(void (*fn)(void*, const char*, DiskUID, int32_t), void* arg)
{
  StripeGroup** all = nullptr;
  int n = 0;
  StripeGroupCfg::takeSGTableSnapshot(&all, &n);
  for (int i = 0; i < n; i++) {
    SGMgrData* m = all[i]->mgrDataP;
    if (m != nullptr && m->sgMgr >= 0)
      fn(arg, all[i]->nameP, all[i]->uid, m->sgMgr);
    all[i]->EndUse();
  }
  std::free(all);
}
