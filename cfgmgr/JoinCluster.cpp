// Joining the daemon group of core-quorum mode from a node that is not a
// quorum node: the search loop that pings the quorum nodes in turn and asks
// them to admit this node (message 25), the leader's answer to such a
// request, and the broken-connection handler with which the leader fails
// non-quorum members whose connection broke.
#include <cstdio>
#include <vector>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/ClusterConfigCalls.h"
#include "cfgmgr/DiskLease.h"
#include "cfgmgr/ShAllocHelpers.h"
#include "classes/basic/ErrnoMap.h"
#include "classes/basic/ThreadNames.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "quintal/Quintal.h"

using GP = ClusterConfiguration;

// Keeps a node outside the quorum attached to the group and lets the leader react to broken
// connections, with a background thread for each job. ConnectionBroke raises a flag under bchMutex
// and starts the matching thread if none runs; a running one sees the flag and goes round again.
// The search asks quorum nodes until this node is joined with a newer lease, while the manager's
// side marks the asking node and starts the group protocol. Where gpdMutex and nodeMutex are held
// together, gpdMutex is taken first.
constexpr uint32_t OUR_DAEMON_VERSION = 700;
// Seconds between the search's rounds; tests shorten them.
int joinClusterPauseSeconds = 5;
int joinClusterLongPauseSeconds = 30;

static void BrokenConnectionHandlerThreadBody(void* arg);
static void RunJoinClusterThreadBody(void* arg);

static void BCHThreadExitRtn(GP* cc) { cc->bchMutex.release(); }

// The threads clear their running flags under this same mutex, so a report either finds a thread
// that will still test the needed flag or starts a new one.
void GP::ConnectionBroke(int32_t node)
{
  bchMutex.acquire();
  if (IamGroupLeader) {
    bchConnScanNeeded = 1;
    if (!bchThreadRunning) {
      bchThreadRunning = 1;
      if (!quintalStartThread(thnBrokenConnectionHandlerThread, BrokenConnectionHandlerThreadBody,
                              this))
        LOGSHUTDOWN(0, E_NOMEM);
    }
  } else if (!IamAQuorumNode && node == ccMgr) {
    bchProbeNeeded = 1;
    if (!bchProbeRunning) {
      bchProbeRunning = 1;
      if (!quintalStartThread(thnGroupProtocolDriverThread, RunJoinClusterThreadBody, this))
        LOGSHUTDOWN(0, E_NOMEM);
    }
  }
  bchMutex.release();
}

// Treats silence for more than two lease periods as a broken connection to the manager. With
// leaseDuration 35 and the last lease at second 100, the search starts from second 171 on.
void GP::checkLeaseLoss(HiResTime now)
{
  ASSERT(useCoreQuorum && !IamAQuorumNode && "useCoreQuorum && !IamAQuorumNode");
  bchMutex.acquire();
  bool handler = bchThreadRunning != 0;
  bchMutex.release();
  int32_t mgr = ccMgr;
  if (mgr >= 0 && !handler && now.seconds > lastLease.seconds + 2u * (unsigned)leaseDuration)
    ConnectionBroke(mgr);
}

void GP::JoinCluster()
{
  bchMutex.acquire();
  // Set before the thread starts, because its body asserts the flag and ConnectionBroke reads it
  // to avoid starting a second search.
  bchProbeRunning = 1;
  bchMutex.release();
  if (!quintalStartThread(thnGroupProtocolDriverThread, RunJoinClusterThreadBody, this))
    LOGSHUTDOWN(0, E_NOMEM);
}

static void RunJoinClusterThreadBody(void* arg)
{
  GP* cc = static_cast<GP*>(arg);
  cc->bchMutex.acquire();
  ASSERT(cc->bchProbeRunning);
  do {
    // Cleared before the mutex is dropped, so a break reported during RunJoinCluster sets it again
    // and earns another pass.
    cc->bchProbeNeeded = 0;
    cc->bchMutex.release();
    cc->RunJoinCluster();
    cc->bchMutex.acquire();
  } while (cc->bchProbeNeeded);
  cc->bchProbeRunning = 0;
  cc->bchCond.broadcast();
  BCHThreadExitRtn(cc);
}

static void BrokenConnectionHandlerThreadBody(void* arg)
{
  GP* cc = static_cast<GP*>(arg);
  cc->bchMutex.acquire();
  ASSERT(cc->bchThreadRunning);
  cc->BrokenConnectionHandler();
  cc->bchThreadRunning = 0;
  cc->bchCond.broadcast();
  BCHThreadExitRtn(cc);
}

int llc_get_broken_connection_list(int32_t* nodes, int count, int max);

// Entered and left with bchMutex held, but drops it for the scan and for NodeFailed so that new
// breaks can be recorded meanwhile.
void GP::BrokenConnectionHandler()
{
  ASSERT(bchConnScanNeeded);
  do {
    bchConnScanNeeded = 0;
    bchMutex.release();
    std::vector<int32_t> broken(MAX_NODES);
    int n = llc_get_broken_connection_list(broken.data(), 0, MAX_NODES);
    // Quorum members are left to the core group.
    std::vector<int32_t> fail;
    nodeMutex.acquire();
    for (int i = 0; i < n; i++) {
      NodeInfo* ni = info(broken[i]);
      if (ni && !ni->quorumNode)
        fail.push_back(ni->nodeAddr);
    }
    nodeMutex.release();
    if (!fail.empty())
      NodeFailed((int)fail.size(), fail.data());
    bchMutex.acquire();
  } while (bchConnScanNeeded);
}

// The answer to a join request from `from` (both mutexes held).
JoinReply GP::joinRequestReply(int32_t from, const JoinRequest& rq)
{
  // A request with a group id comes from a node that believes it already belongs, and needs no
  // manager to answer it. One without an id is a fresh join, which only the manager takes up;
  // another node names ccMgr instead.
  JoinReply r;
  NodeInfo* ni = info(from);
  if (ni == nullptr)
    r.code = E_NOT_IN_NODE_TABLE;
  else if (gpdStatus == gpdNoQuorum)
    r.code = E_NO_QUORUM;
  else if (!rq.gid.isNone())
    r.code = !(rq.gid == groupId) || (ni->gpnStatus != NodeInfo::gpsJoining &&
                                       ni->gpnStatus != NodeInfo::gpsJoined)
                 ? (Errno)E_SENDER_FAILED : (Errno)E_OK;
  else if (!isMgr()) {
    r.code = E_NOT_CC_MGR;
    r.node = ccMgr;
  } else if (ni->gpnStatus != NodeInfo::gpsNone) {
    r.code = E_AGAIN;
    if (ni->gpnStatus == NodeInfo::gpsJoining)
      ni->leaseTime = HiResTime::now();
  } else if (rq.version < OUR_DAEMON_VERSION || rq.lowestVersion > OUR_DAEMON_VERSION) {
    // The sender's version range must include 700: version 710 with lowest 690 passes, version 690
    // is too old, and lowest 710 is too new.
    r.code = E_INCOMPATIBLE_VERSION;
  } else {
    ni->gpnTrans = NodeInfo::gptJoinWait;
  }
  return r;
}

Errno GP::CCHandleJoinRequest(RpcContext* ctx, void* data)
{
  GP* cc = theClusterCfg;
  if (cc == nullptr)
    return E_NOTREADY;
  ASSERT(ctx->msgP->msg_type == ccMsgJoinRequest);
  JoinRequest rq;
  bool big = ctx->nodeCharP && ctx->nodeCharP->bigEndian;
  Errno e = decodeJoinRequest(data, ctx->msgP->msg_len, big, &rq);
  if (e)
    return e;
  // The request always speaks for the connection's own, checked node.
  int32_t from = ctx->incarnationP->node;
  cc->gpdMutex.acquire();
  cc->nodeMutex.acquire();
  JoinReply r = cc->joinRequestReply(from, rq);
  cc->nodeMutex.release();
  // Only an accepted fresh join needs the protocol started. A refusal travels in the reply's code,
  // while the handler itself still returns E_OK.
  if (r.code == E_OK && rq.gid.isNone())
    cc->StartGroupProtocol();
  cc->gpdMutex.release();
  CCWriter w;
  encodeJoinReply(w, r);
  vrcSendReplyVa(ctx, w.len(), w.data(), -1);
  return E_OK;
}

// The next quorum node after `prev` in the node table, wrapping from the
// end to the start (node-table mutex held); -1 when there is none.
static int nextCandidate(GP* cc, int prev, int* wraps, bool* wrapped)
{
  // An unknown prev leaves -1, so the scan begins at index 0. With 5 nodes and prev at index 3 the
  // order is 4, 0, 1, 2, 3: prev comes last, so a sole candidate is found again, with wrapped set.
  int start = -1;
  for (int i = 0; i < cc->nodeCount; i++)
    if (cc->nodeTable[i]->nodeAddr == prev)
      start = i;
  *wrapped = false;
  for (int k = 1; k <= cc->nodeCount; k++) {
    int i = start + k;
    if (i >= cc->nodeCount) {
      i -= cc->nodeCount;
      if (!*wrapped) {
        *wrapped = true;
        (*wraps)++;
      }
    }
    if (cc->nodeTable[i]->quorumNode && cc->nodeTable[i]->nodeAddr != myNodeAddr)
      return cc->nodeTable[i]->nodeAddr;
  }
  return -1;
}

// Sends the join request to node; the result is the RPC error or the
// reply's code, *redirect the node named in the reply.
static Errno askToJoin(GP* cc, int32_t node, const GroupId& gid, int32_t* redirect)
{
  JoinRequest rq;
  rq.gid = gid;
  CCWriter w;
  encodeJoinRequest(w, rq);
  VrcReply r;
  vrcSendVa(CC_SERVICE_WORD, ccMsgJoinRequest, 1, &node, &r, w.len(), w.data(), -1);
  Errno e = ccReplyErr(r);
  JoinReply jr;
  *redirect = -1;
  if (e == E_OK) {
    bool big = r.nodeCharP && r.nodeCharP->bigEndian;
    e = decodeJoinReply(r.reply_data, r.reply_len, big, &jr);
    if (e == E_OK) {
      // Codes from a node with another osKind are translated first, since the caller compares them
      // with this node's own error numbers.
      e = r.nodeCharP && r.nodeCharP->osKind != 1 ? OruToLinuxErrno(jr.code) : jr.code;
      *redirect = jr.node;
    }
  }
  vrcFreeReplyData(1, &r);
  (void)cc;
  return e;
}

void GP::RunJoinCluster()
{
  int myNo = -1, myGs = -1;
  Errno e = GetMyNumbers(&myNo, &myGs);
  if (e != E_OK)
    LOGSHUTDOWN(0, e);
  gpdMutex.acquire();
  nodeMutex.acquire();
  NodeInfo* self = info(myNodeAddr);
  ASSERT(self != nullptr && (myNo == -1 || self->nodeNumber == myNo));
  unsigned startLease = lastLease.seconds;
  qtrace("RunJoinCluster: searching, joined %d\n", self->gpnStatus == NodeInfo::gpsJoined);
  // Being marked joined is not enough: a node that lost its manager may still be so marked, and
  // only a lease newer than the search's start proves contact.
  auto done = [&] { return self->gpnStatus == NodeInfo::gpsJoined && lastLease.seconds > startLease; };
  auto unlock = [&] {
    nodeMutex.release();
    gpdMutex.release();
  };
  auto relock = [&] {
    gpdMutex.acquire();
    nodeMutex.acquire();
  };
  Errno result = E_OK;
  int32_t candidate = myNodeAddr, redirect = -1;
  int wraps = 0;
  while (!done()) {
    bool wrapped = false;
    int32_t next = -1;
    // A manager named in the last reply is tried next, once. As wrapped stays false, a refusal
    // that redirects costs no pause.
    if (redirect >= 0 && isQuorumNode(redirect))
      next = redirect;
    else
      next = nextCandidate(this, candidate, &wraps, &wrapped);
    redirect = -1;
    ASSERT(next >= 0);
    candidate = next;
    // Pauses after an accepted request, to give the join time to complete, and after each pass
    // through the table. While the last result is an error, the eighth wrap and later ones use the
    // long pause.
    if (result == E_OK || wrapped) {
      unlock();
      int pause = result != E_OK && wraps > 7 ? joinClusterLongPauseSeconds : joinClusterPauseSeconds;
      quintalSleepMs(pause * 1000);   // "delayed"
      relock();
      if (done())
        break;
    }
    // Both mutexes are free during the ping and the request, so other threads can change the
    // membership; done() is therefore tested again after each relock.
    unlock();
    int answered = pingNode(candidate, HiResTime(0, 500000000));
    relock();
    if (done())
      break;
    if (!answered)
      continue;
    GroupId gid = groupId;
    unlock();
    result = askToJoin(this, candidate, gid, &redirect);
    relock();
    qtrace("RunJoinCluster: node %d answered %d\n", candidate, result);
    // Asking other nodes cannot cure these two refusals, so the search gives up; a code such as
    // E_AGAIN or E_NO_QUORUM just leads to the next candidate.
    if (result == E_INCOMPATIBLE_VERSION || result == E_NOT_IN_NODE_TABLE) {
      unlock();
      JoinIncompatMsg();
      LOGSHUTDOWN(0, result);
    }
    if (result == E_SENDER_FAILED) {
      unlock();
      ActToFailedStateChg();
    }
  }
  unlock();
  qtrace("RunJoinCluster: done\n");
}

void ClusterConfiguration_ConnectionBroke(int32_t node)
{
  if (theClusterCfg && useCoreQuorum == 1)
    theClusterCfg->ConnectionBroke(node);
}

void ClusterConfiguration_checkLeaseLoss()
{
  if (theClusterCfg && useCoreQuorum == 1 && !IamAQuorumNode)
    theClusterCfg->checkLeaseLoss(HiResTime::now());
}
