// Where commands run, as the cluster configuration decides: the manager
// commands on the configuration manager (forwarded to it with service-1
// message 11), the program's call-back at this node's own address.  The
// daemon program is built with this file, which replaces the command
// service's weak placement there.  A command that names a file system goes
// to that file system's manager (service-2 message 9).
#include <arpa/inet.h>

#include <cstring>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/CmdPlacement.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrFormat.h"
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

// Hands the request to node mgr in one message of the service; the reply's
// error, 233 when the node failed.
static Errno forwardTo(int32_t mgr, uint32_t service, int type, const InitMessage* request)
{
  if (mgr < 0)
    return E_NO_MGR;
  unsigned char buf[INIT_MSG_FIXED + INIT_MSG_NAME_MAX];
  int len = encodeInitMessage(*request, buf);
  VrcReply r;
  vrcSendVa(service, type, 1, &mgr, &r, len, buf, -1);
  Errno e = ccReplyErr(r);
  vrcFreeReplyData(1, &r);
  return e;
}

// The configuration manager (service-1 message 11), or the manager that the
// command service has just found for the file system (service-2 message 9).
Errno cmdForwardRequest(const InitMessage* request, StripeGroup* fs)
{
  if (fs == nullptr) {
    ClusterConfiguration* cc = theClusterCfg;
    cc->nodeMutex.acquire();
    int32_t mgr = cc->ccMgr;
    cc->nodeMutex.release();
    return forwardTo(mgr, CC_SERVICE_WORD, ccMsgCfgClientCmd, request);
  }
  SGMgrData* m = SGMgrData::of(fs);
  if (m == nullptr)
    return E_NOMEM;
  m->clientMutex.acquire();
  int32_t mgr = m->sgMgr;
  m->clientMutex.release();
  return forwardTo(mgr, SGM_SERVICE_WORD, sgmMsgSGClientCmd, request);
}
