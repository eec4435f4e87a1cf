// For programs and tests of the configuration manager without file
// systems: service 2 answers the appointment and status requests as
// accepted and a request to give a file system up as not served (38).
// Such a program defines sgmInitService as sgmRegisterAcceptingService.
#pragma once

#include "cfgmgr/SGMgrFormat.h"
#include "classes/vrcomm/Vrc.h"

inline Errno sgmAcceptedReply(RpcContext* ctx, void*)
{
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}
inline Errno sgmNotServed(RpcContext*, void*) { return 38; }
inline Errno sgmRegisterAcceptingService()
{
  static VrcMsgDesc table[SGM_MSG_TYPES];
  table[sgmMsgManage] = {sgmAcceptedReply, "sgmMsgManage", 0};
  table[sgmMsgQuiesce] = {sgmNotServed, "sgmMsgQuiesce", 0};
  table[sgmMsgDispStatus] = {sgmAcceptedReply, "sgmMsgDispStatus", 0};
  return vrcRegisterService(2, 1, SGM_MSG_TYPES, table);
}
