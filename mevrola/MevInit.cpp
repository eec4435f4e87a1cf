// Start-up of the metadata-controller interface (see MevInit.h): service 17
// carries the manager's storage-network requests (3-6, served by the
// file-system manager); the controller's own requests (0-2) come only from
// shared-storage clients and are refused.
#include "mevrola/MevInit.h"

#include <cstdlib>

#include "cfgmgr/SGMgr.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/ThreadNames.h"
#include "classes/basic/WaitReasons.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#include "mevrola/MevMdc.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Cleanup.h"
#include "tasking/Thread.h"

namespace {

constexpr int MevService = 17;
constexpr int MevServiceVersion = 1;
constexpr int MevMsgTypes = 7;
// Messages 0 to MevClientMsgs - 1 come only from shared-storage clients.
constexpr int MevClientMsgs = 3;

Errno refuseControllerRequest(RpcContext*, void*) { return E_NOSYS; }

// Once per lease period every exported file system drops the instances of
// clients whose lease ran out.
void instanceListCleanup(void*)
{
  while (!DaemonShuttingDown) {
    Thread::delayFor(HiResTime((unsigned)MevrolaLease, 0u), wrMevrolaInstanceListCleanup,
                     "Mevrola instance list cleanup");
    StripeGroup** all = nullptr;
    int n = 0;
    StripeGroupCfg::takeSGTableSnapshot(&all, &n);
    for (int i = 0; i < n; i++) {
      StripeGroup* sg = all[i];
      sg->mevrolaDataMutex.acquire();
      if (sg->mevMdcConfigP != nullptr)
        static_cast<mevMdcConfig*>(sg->mevMdcConfigP)->cleanupInstances();
      sg->mevrolaDataMutex.release();
      sg->EndUse();
    }
    std::free(all);
  }
}

}  // namespace

void RegisterTARNMevMailboxes() {}

Errno mevInitMevrola()
{
  static VrcMsgDesc table[MevMsgTypes];
  static const char* const names[MevClientMsgs] = {"mevMsgQueryLockedMap", "mevMsgUnlockMap",
                                                   "mevMsgFlushFile"};
  for (int t = 0; t < MevClientMsgs; t++)
    table[t] = {refuseControllerRequest, names[t], 0};
  sgmMevServiceEntries(table);
  if (newThread(thnMevrolaInstanceListCleanupThread, instanceListCleanup, nullptr,
                ThPoolNonCritical) == nullptr)
    return E_NOMEM;
  return vrcRegisterService(MevService, MevServiceVersion, MevMsgTypes, table);
}
