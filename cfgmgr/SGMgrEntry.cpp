// The request loop of every sender to a file system's manager, and the
// entry points that the configuration manager, the stripe-group layer and
// the console's tests call.
#include "cfgmgr/SGMgr.h"
#include "stripe/SGDescReplica.h"
#include "stripe/SGTestCalls.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

// Finds the manager through sgm_rpc_start, then runs the request here or sends it there. A failure
// goes back into sgm_rpc_start as the last error, and only its own error return ends the loop
// without success. clientMutex covers just that lookup, not the request. The other functions
// forward to the file system's SGMgrData.
Errno sgmSendToMgr(StripeGroup* sg, int type, const void* body, int len, int flags,
                   Errno (*local)(StripeGroup*, void*), void* arg, VrcReply* replyP, bool service17,
                   uint32_t* changeCountP)
{
  SGMgrData* m = SGMgrData::of(sg);
  Errno prev = 0;
  uint32_t count = 0;
  for (;;) {
    int32_t mgr = -1;
    m->clientMutex.acquire();
    Errno e = m->sgm_rpc_start(&mgr, &count, prev, flags);
    m->clientMutex.release();
    if (e != E_OK)
      return e;
    if (changeCountP != nullptr)
      *changeCountP = count;
    if (mgr == myNodeAddr) {
      if ((prev = local(sg, arg)) == E_OK)
        return E_OK;
      continue;
    }
    VrcReply r;
    vrcSendVa(service17 ? SGM_MEV_SERVICE_WORD : SGM_SERVICE_WORD, type, 1, &mgr, &r, len, body, -1);
    if (r.status == VrcReply::success) {
      // With replyP the reply data passes to the caller, who must free it.
      if (replyP != nullptr)
        *replyP = r;
      else
        vrcFreeReplyData(1, &r);
      return E_OK;
    }
    // A failure without an error code becomes E_IO, since 0 would look like a first attempt.
    prev = r.status == VrcReply::node_failed ? E_NODE_FAILED : (r.err ? r.err : E_IO);
    vrcFreeReplyData(1, &r);
  }
}

bool sgmNoMgr(const char* name, unsigned, int32_t prevMgr, Errno reason)
{
  StripeGroup* sg = nullptr;
  if (name == nullptr || StripeGroupCfg::useStripeGroup(&sg, name, nullptr, 0, 0, -1) != E_OK)
    return false;
  // Runs under the use taken above, which EndUse drops.
  SGMgrData::of(sg)->no_mgr(-1, prevMgr, reason);
  sg->EndUse();
  return true;
}

void sgMgrCleanup(StripeGroup* sg)
{
  // Tests the pointer directly because SGMgrData::of would create the state just to clean it.
  if (sg->mgrDataP != nullptr)
    sg->mgrDataP->cleanup();
}

Errno sgResignMgr(StripeGroup* sg, int reason)
{
  SGMgrData* m = SGMgrData::of(sg);
  if (m->iAmMgr())
    m->sg_resign_mgr(reason);
  return E_OK;
}

Errno sgTestOp(StripeGroup* sg, int level, int delay)
{
  static int nextId;
  return SGMgrData::of(sg)->sg_test_op(++nextId, level, delay);
}
