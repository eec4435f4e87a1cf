// The generic sender of metanode messages that carry one or two body parts
// and a reply (the kernel-request handlers' truncate, clear and remove):
// no message to an unknown metanode, and a failed or panicked metanode is
// 235 so that the caller looks for the new one.  Alone in its file so that
// a program may put its own sender in place.
#include "fs/cache/KernelRequests.h"
#include "fs/mnode/Metanode.h"
#include "lockmgr/MNodeToken.h"

Errno MNodeMgr::sendDSMNMsg(int32_t* nodeP, unsigned svcVersion, unsigned short msgType,
                            VrcReply* replyP, int len1, const void* data1, int len2,
                            const void* data2)
{
  if (*nodeP == mnodeAddrUnknown)
    return E_NO_MNODE;
  uint32_t word = (uint32_t)MN_SERVICE << 16 | svcVersion;
  if (len2 > 0)
    vrcSendVa(word, msgType, 1, nodeP, replyP, len1, data1, len2, data2, -1);
  else
    vrcSendVa(word, msgType, 1, nodeP, replyP, len1, data1, -1);
  if (replyP->status == VrcReply::node_failed || replyP->err == E_PANIC)
    return E_NO_MNODE;
  if (replyP->status != VrcReply::success)
    return replyP->err != E_OK ? replyP->err : E_NODE_FAILED;
  return E_OK;
}
