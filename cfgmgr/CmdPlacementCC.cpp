// Where commands run, as the cluster configuration decides: the manager
// commands on the configuration manager (forwarded to it with service-1
// message 11), the program's call-back at this node's own address.  The
// daemon program is built with this file, which replaces the command
// service's weak placement there.  Forwarding to a file system's manager
// needs the file-system manager (38).
#include <arpa/inet.h>

#include <cstring>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/CmdPlacement.h"
#include "classes/vrcomm/Vrc.h"

in_addr_t cmdLocalAddress()
{
  ClusterConfiguration* cc = theClusterCfg;
  NodeInfo* ni = cc ? cc->info(myNodeAddr) : nullptr;
  if (ni == nullptr)
    return htonl(INADDR_LOOPBACK);
  in_addr_t a;
  memcpy(&a, ni->addr.b, 4);
  return a;
}

bool cmdIsConfigManager()
{
  return theClusterCfg == nullptr || theClusterCfg->isMgr();
}

// Hands the request to the configuration manager (service-1 message 11).
static Errno cmdForwardToCfgMgr(const InitMessage* request)
{
  ClusterConfiguration* cc = theClusterCfg;
  cc->nodeMutex.acquire();
  int32_t mgr = cc->ccMgr;
  cc->nodeMutex.release();
  if (mgr == -1)
    return E_NO_MGR;
  unsigned char buf[INIT_MSG_FIXED + INIT_MSG_NAME_MAX];
  int len = encodeInitMessage(*request, buf);
  VrcReply r;
  vrcSendVa(CC_SERVICE_WORD, ccMsgCfgClientCmd, 1, &mgr, &r, len, buf, -1);
  Errno e = ccReplyErr(r);
  vrcFreeReplyData(1, &r);
  return e;
}

Errno cmdForwardRequest(const InitMessage* request, StripeGroup* fs)
{
  return fs == nullptr ? cmdForwardToCfgMgr(request) : 38;
}
