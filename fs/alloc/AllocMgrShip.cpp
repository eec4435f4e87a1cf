// The shipping of a segment's queued frees to the node that owns it
// (almMsgOwnerDealloc).  Alone in its file, so that tests can play the
// owner.
#include <cstring>
#include <new>

#include "classes/vrcomm/Vrc.h"
#include "fs/alloc/AllocMgr.h"
#include "fs/alloc/AllocMgrMsg.h"
#include "fs/alloc/AllocMgrServer.h"
#include "stripe/StripeGroup.h"

using llmsg::st32;
using namespace almmsg;

namespace {
// Not used by the receiver; the frees have travelled one hop.
constexpr int32_t shippedHop = 2;
}  // namespace

Errno almSendOwnerDealloc(AllocMgrServer* sv, int32_t target, int s, int r,
                          const deallocFuncshipElement* elements, int n, VrcReply* replyP)
{
  *replyP = VrcReply{};
  uint8_t hdr[odLen];
  std::memcpy(hdr + hFsUID, sv->sgP->uidBytes(), 8);
  st32(hdr, odHop, shippedHop);
  st32(hdr, odS, s);
  st32(hdr, odR, r);
  st32(hdr, odN, n);
  uint8_t* body = new (std::nothrow) uint8_t[size_t(n > 0 ? n : 1) * deLen];
  if (body == nullptr) {
    replyP->status = VrcReply::internal_error;
    replyP->err = E_NOMEM;
    return E_NOMEM;
  }
  for (int i = 0; i < n; i++) {
    st32(body + i * deLen, deDisk, elements[i].diskIndex);
    st32(body + i * deLen, deN, elements[i].nSubblocks);
    st32(body + i * deLen, dePos, elements[i].subblock);
  }
  vrcSendVa(ALM_SERVICE_WORD, almMsgOwnerDealloc, 1, &target, replyP, odLen, hdr, n * deLen, body,
            -1);
  delete[] body;
  if (replyP->status == VrcReply::success) {
    vrcFreeReplyData(1, replyP);
    return E_OK;
  }
  return replyP->err != E_OK ? replyP->err : E_NODE_FAILED;
}
