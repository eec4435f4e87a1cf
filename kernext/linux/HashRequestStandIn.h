// Test support: the daemon's side of the kernel's shared-hash requests, as
// far as the module's lock tests need it.  It records each request; a
// look-up is answered with daemonAnswer (held once more), a fetch by
// fetchAnswer when one is set (else with success).  The module itself runs
// in the test process, started by the suite that needs it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "kernext/KernelCalls.h"
#include "kernext/ModulePhase.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/HashRequestParms.h"
#include "lockmgr/LkObj.h"
#include "platform/host/Host.h"

extern "C" int init_module();
extern "C" void cleanup_module();

struct Sent {
  int type;
  CacheObj* cP;
  int lockMode;
  int kernelTid;
  int flags = 0;
  int argLen = 0;
};
extern std::vector<Sent> sent;
extern CacheObj* daemonAnswer;   // the object the stand-in "creates"
extern std::function<Errno(MBHashFetchParms*)> fetchAnswer;

// Starts the module in this process unless it runs already; it is unloaded
// when the calling suite ends.
void startModuleOnce();

// The daemon's fetch: the object's content made valid and the lock in the
// asked mode given to the kernel thread, with the hold that comes with it.
inline Errno handOver(MBHashFetchParms* p)
{
  CacheObj* cP = p->cP;
  EXPECT_EQ(cP->mutex.kAcquire(), E_OK);
  LkObj* lk = cP->lkObjP(p->obj_type);
  lk->status = LkObj::valid;
  lk->eff_token_mode = LkObj::xw;
  lk->lock_state += ls_update_table[p->lockMode];
  if (lmIsSemiExclusive[p->lockMode])
    lk->writer = p->kernelTid;
  cP->holdCount++;
  cP->mutex.release();
  return E_OK;
}
