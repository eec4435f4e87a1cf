// The configuration-manager service (RPC service 1): its message table and
// what this daemon does with each message.  The two messages that run a
// command or end the daemon are taken only from the nodes that may send
// them (see peerMayAsk).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/DiskLease.h"
#include "cfgmgr/RemoteCmd.h"
#include "cfgmgr/CmdService.h"
#include "cfgmgr/SGMgr.h"
#include "classes/basic/ErrnoMap.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"

static const VrcMsgDesc ccMsgTable[CC_MSG_COUNT] = {
    {ClusterConfiguration::CCHandleMsg, "ccMsgPing", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgQuerySGMgr", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgResignSGMgr", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgTakeoverQuery", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgNoMgr", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgListAllSGMgr", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgGetAllSGNames", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgSGMgrRecovered", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgUpdateSgId", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgNewHomeForSg", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgNewHomeLocate", 0},
    {CCHandleCmd, "ccMsgCfgClientCmd", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgSetSgStats", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgSendSgStats", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgQXRemote", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgUpdateHTInfo", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgDiskLease", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgChangeDiskLease", 0},
    {nullptr, "", 0},
    {nullptr, "", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgQueryMevrolaExport", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgSetMevrolaExport", 0},
    {nullptr, "", 0},
    {ClusterConfiguration::CCHandleMsg, "ccMsgSetmaxFeatureLevelAllowed", 0},
    {ClusterConfiguration::CCHandleAssert, "ccMsgAssert", 0},
    {ClusterConfiguration::CCHandleJoinRequest, "ccMsgJoinRequest", 6},
    {ClusterConfiguration::CCHandleFailureNotify, "ccMsgFailureNotify", 4},
    {ClusterConfiguration::CCHandleGroupChange, "ccMsgGroupChange", 6},
};

Errno ClusterConfiguration::init_cc_comm()
{
  Errno e = vrcRegisterService(CC_SERVICE, 1, CC_MSG_COUNT, ccMsgTable);
  if (e == E_OK)
    e = sgmInitService();
  return e;
}

static int32_t senderOf(RpcContext* ctx) { return ctx->incarnationP->node; }
static bool senderBig(RpcContext* ctx) { return ctx->nodeCharP && ctx->nodeCharP->bigEndian; }
static Errno mapReason(RpcContext* ctx, Errno e)
{
  return ctx->nodeCharP && ctx->nodeCharP->osKind != 1 ? OruToLinuxErrno(e) : e;
}

// A node that may ask this daemon to run a command or to fail an assertion:
// this node, or a node of this nodeset in the node table that is up.  The
// RPC layer accepts a connection only from the address the peer claims, so
// the sender's node address is the connection's checked address.
static bool peerMayAsk(int32_t from)
{
  ClusterConfiguration* cc = theClusterCfg;
  if (from == myNodeAddr)
    return true;
  NodeInfo* ni = cc->info(from);
  return ni && !ni->outsider && ni->status == NodeInfo::up;
}

static Errno replyNode(RpcContext* ctx, int32_t node)
{
  CCWriter w;
  w.u32((uint32_t)node);
  vrcSendReplyVa(ctx, w.len(), w.data(), -1);
  return E_OK;
}

static Errno replyEmpty(RpcContext* ctx)
{
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

Errno ClusterConfiguration::CCHandleMsg(RpcContext* ctx, void* data)
{
  if (theClusterCfg == nullptr)
    return 125;
  return theClusterCfg->handleCCMsg(ctx, (char*)data);
}

static Errno handleTakeoverQuery(ClusterConfiguration* cc, RpcContext* ctx)
{
  int count = 0, length = 0;
  char* buf = nullptr;
  cc->takeover_query(senderOf(ctx), &count, &buf, 2048, &length);
  CCWriter w;
  w.u32((uint32_t)count);
  w.bytes(buf, length);
  w.u32(0);   // no data-management sessions
  free(buf);
  vrcSendReplyVa(ctx, w.len(), w.data(), -1);
  return E_OK;
}

static Errno handleNames(ClusterConfiguration* cc, RpcContext* ctx)
{
  char** names = (char**)calloc(cc->sgiCount + 1, sizeof(char*));
  if (names == nullptr)
    return E_NOMEM;
  int n = 0;
  cc->get_all_sg_names(&n, names, nullptr);
  std::string s;
  for (int i = 0; i < n; i++) {
    s += names[i];
    s += ',';
    free(names[i]);
  }
  free(names);
  vrcSendReplyVa(ctx, (int)s.size() + 1, s.c_str(), -1);
  return E_OK;
}

static Errno handleStats(ClusterConfiguration* cc, RpcContext* ctx, int type, const char* d)
{
  uint32_t len = ctx->msgP->msg_len;
  CCReader rd(d, len, senderBig(ctx));
  if (len < SgNewHomeStats::SIZE || (type == ccMsgSetSgStats && len < CCMin::SetSgStats))
    return E_INVAL;
  SgNewHomeStats s = SgNewHomeStats::decode(rd);
  if (type == ccMsgNewHomeForSg)
    (void)cc->findNewHomeFor(&s);
  else if (type == ccMsgSetSgStats) {
    newHomeStats n = newHomeStats::decode(rd);
    cc->updateSgStats(&s, &n, senderOf(ctx));
  } else
    cc->updateSgStats(&s, nullptr, senderOf(ctx));
  return replyEmpty(ctx);
}

Errno ClusterConfiguration::handleCCMsg(RpcContext* ctx, char* d)
{
  int type = ctx->msgP->msg_type;
  uint32_t len = ctx->msgP->msg_len;
  bool big = senderBig(ctx);
  int32_t node = -1;
  Errno e = E_OK;
  switch (type) {
    case ccMsgPing:
      return replyEmpty(ctx);
    case ccMsgQuerySGMgr: {
      ccMsgQuerySGMgrRec r;
      if ((e = decodeQuerySGMgr(d, len, big, &r)) || (e = query_sgmgr(r.name, r.appoint, &node)))
        return e;
      return replyNode(ctx, node);
    }
    case ccMsgResignSGMgr: {
      ccMsgResignSGMgrRec r;
      if ((e = decodeResignSGMgr(d, len, big, &r)))
        return e;
      e = resign_sgmgr(r.name, senderOf(ctx), r.chooseNew, &node, mapReason(ctx, r.reason));
      return e ? e : replyNode(ctx, node);
    }
    case ccMsgTakeoverQuery:
      return handleTakeoverQuery(this, ctx);
    case ccMsgNoMgr: {
      ccMsgNoMgrRec r;
      if ((e = decodeNoMgr(d, len, big, &r)))
        return e;
      (void)sgmNoMgr(r.name, r.flag, r.prevMgr, mapReason(ctx, r.reason));
      return replyEmpty(ctx);
    }
    case ccMsgGetAllSGNames:
      return handleNames(this, ctx);
    case ccMsgSGMgrRecovered: {
      CCReader rd(d, len, big);
      const char* name = rd.name();
      dmDisp disp;
      if (name == nullptr)
        return E_INVAL;
      if ((e = recovered_sgmgr(name, senderOf(ctx), &disp)))
        return e;
      vrcSendReplyVa(ctx, (int)sizeof disp, &disp, -1);
      return E_OK;
    }
    case ccMsgUpdateSgId: {
      if (len < 9)
        return E_INVAL;
      CCReader rd(d, len, big);
      DiskUID id = rd.uid();
      const char* name = rd.name();
      if (name == nullptr)
        return E_INVAL;
      return (e = update_sgid(name, senderOf(ctx), id)) ? e : replyEmpty(ctx);
    }
    case ccMsgNewHomeForSg:
    case ccMsgSetSgStats:
    case ccMsgSendSgStats:
      return handleStats(this, ctx, type, d);
    case ccMsgNewHomeLocate: {
      // The token manager's load figures are not gathered yet: the start values.
      newHomeStats s{0, 0, 100, 0, 0, 0};
      CCWriter w;
      s.encode(w);
      vrcSendReplyVa(ctx, w.len(), w.data(), -1);
      return E_OK;
    }
    case ccMsgQueryMevrolaExport: {
      CCWriter w;
      w.u32(ccMevrolaExport != 0);
      vrcSendReplyVa(ctx, w.len(), w.data(), -1);
      return E_OK;
    }
    case ccMsgSetMevrolaExport: {
      uint32_t v;
      if ((e = decodeBoolean(d, len, &v)))
        return e;
      ccMevrolaExport = v;
      return replyEmpty(ctx);
    }
    case ccMsgSetmaxFeatureLevelAllowed: {
      int32_t v;
      if ((e = decodeInt32(d, len, big, &v)))
        return e;
      maxFeatureLevelAllowed = v;
      return replyEmpty(ctx);
    }
    case ccMsgDiskLease: {
      e = renewDiskLease(senderOf(ctx), 0);
      if (e != E_OK && e != E_NO_QUORUM && e != E_NOTREADY)
        return e;
      CCWriter w;
      w.u32((uint32_t)e);
      vrcSendReplyVa(ctx, w.len(), w.data(), -1);
      return E_OK;
    }
    case ccMsgChangeDiskLease: {
      uint32_t v;
      if ((e = decodeBoolean(d, len, &v)))
        return e;
      signalLeaseThreads(v);
      CCWriter w;
      w.u32(0);
      vrcSendReplyVa(ctx, w.len(), w.data(), -1);
      return E_OK;
    }
    case ccMsgQXRemote:
      return handleQXRemote(ctx, d, len);
    case ccMsgListAllSGMgr:
      return handleListAllSGMgr(ctx, d, len, big);
    case ccMsgUpdateHTInfo:
      return handleCCMsgUpdateHTInfo(ctx, d);
  }
  ASSERT(type <= ccMsgSetmaxFeatureLevelAllowed && !"message without a case");
  return E_INVAL;
}

Errno CCHandleCmd(RpcContext* ctx, void* data)
{
  ClusterConfiguration* cc = theClusterCfg;
  if (cc == nullptr)
    return 125;
  if (ctx->msgP->msg_type != ccMsgCfgClientCmd)
    return E_INVAL;
  // Commands are forwarded only to the configuration manager, and only a
  // node of this cluster may forward one.
  if (!cc->isMgr())
    return E_NOT_CC_MGR;
  int32_t from = senderOf(ctx);
  if (!peerMayAsk(from))
    return E_PERM;
  ccMsgCfgClientCmdRec r;
  Errno e = decodeCfgClientCmd(data, ctx->msgP->msg_len, senderBig(ctx), &r);
  if (e)
    return e;
  // The command connects back to its program, which runs on the sending node.
  NodeInfo* ni = cc->info(from);
  if (ni == nullptr || memcmp(&r.listener.sin_addr, ni->addr.b, 4) != 0)
    return E_PERM;
  vrcSendReplyVa(ctx, -1);
  cnvInitMessage(static_cast<uint8_t*>(data), senderBig(ctx));
  (void)RunClientCmd(static_cast<InitMessage*>(data), -1, nullptr);
  return E_OK;
}

Errno ClusterConfiguration::CCHandleAssert(RpcContext* ctx, void* data)
{
  ClusterConfiguration* cc = theClusterCfg;
  if (cc == nullptr)
    return 125;
  ASSERT(ctx->msgP->msg_type == ccMsgAssert);
  int32_t from = senderOf(ctx);
  if (!peerMayAsk(from))
    return E_PERM;
  ccMsgAssertRec r;
  Errno e = decodeAssert(data, ctx->msgP->msg_len, senderBig(ctx), &r);
  if (e)
    return e;
  if (!(r.flags & 1))
    vrcSendReplyVa(ctx, -1);
  char text[1024];
  snprintf(text, sizeof text, "Remote ASSERT from node %s: %s",
           NodeAddr::tostringx(NodeAddr(from)), r.text);
  logAssertFailed(0, r.file, (int)r.line, r.a, r.b, 0, nullptr, text);
}
