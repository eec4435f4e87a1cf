// The generic sender of metanode messages whose reply carries no body.
#include "fs/cache/KernelRequests.h"
#include "classes/vrcomm/Vrc.h"

Errno MNodeMgr::sendSimpleDSMNMsg(int32_t* nodeP, unsigned svcVersion, unsigned short msgType,
                                  VrcReply* replyP, int len1, const void* data1, int len2,
                                  const void* data2)
{
  Errno e = sendDSMNMsg(nodeP, svcVersion, msgType, replyP, len1, data1, len2, data2);
  if (e == E_OK)
    vrcFreeReplyData(1, replyP);
  return e;
}
