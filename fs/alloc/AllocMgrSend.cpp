// The sending of a node's report to the file-system manager: found again
// while the manager changes, and every answer that is not a reply an error
// of the report.  Alone in its file, so that tests can play the manager.
#include "cfgmgr/SGMgrData.h"
#include "fs/alloc/AllocMgrMsg.h"
#include "stripe/StripeGroup.h"

Errno almSendReport(StripeGroup* sgP, const struct iovec* parts, int nParts, VrcReply* replyP,
                    int32_t* mgrNodeP)
{
  SGMgrData* mgr = SGMgrData::of(sgP);
  if (mgr == nullptr)
    return E_NOMEM;
  Errno last = E_OK;
  uint32_t changeCount = 0;
  for (;;) {
    int32_t node = -1;
    mgr->clientMutex.acquire();
    Errno e = mgr->sgm_rpc_start(&node, &changeCount, last, 0);
    mgr->clientMutex.release();
    if (e != E_OK)
      return e;
    *replyP = VrcReply{};
    vrcSendVa(ALM_SERVICE_WORD, almMsgServerSegments, 1, &node, replyP,
              int(parts[0].iov_len), parts[0].iov_base, nParts > 1 ? int(parts[1].iov_len) : 0,
              nParts > 1 ? parts[1].iov_base : nullptr, nParts > 2 ? int(parts[2].iov_len) : 0,
              nParts > 2 ? parts[2].iov_base : nullptr, nParts > 3 ? int(parts[3].iov_len) : 0,
              nParts > 3 ? parts[3].iov_base : nullptr, nParts > 4 ? int(parts[4].iov_len) : 0,
              nParts > 4 ? parts[4].iov_base : nullptr, -1);
    // Any status other than success is an error of this report, never an
    // assertion: it comes from a peer.
    if (replyP->status == VrcReply::success)
      e = replyP->reply_data != nullptr ? E_OK : E_INVAL;
    else if (replyP->status == VrcReply::node_failed)
      e = E_NODE_FAILED;
    else
      e = replyP->err != E_OK ? replyP->err : E_NODE_FAILED;
    if (e == E_OK) {
      *mgrNodeP = node;
      return E_OK;
    }
    if (replyP->status == VrcReply::success)
      vrcFreeReplyData(1, replyP);
    if (e != E_NOT_MANAGER && !(e == E_PANIC && node != myNodeAddr))
      return e;
    last = e;
  }
}
