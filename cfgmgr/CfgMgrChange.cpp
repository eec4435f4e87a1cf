// Change of configuration manager: every node records the new manager and
// waits until it answers; the node that replaces another manager takes
// over, asking every node which file systems it manages and rebuilding the
// manager records before it serves manager requests.  Also the node side of
// the takeover query.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/DiskLease.h"
#include "cfgmgr/SGMgr.h"
#include "classes/basic/MsgCatalog.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"

static bool primaryConfigured()
{
  return !(vrcPrimary == IpAddr{{0, 0, 0, 0}}) && !(vrcPrimary == IpAddr{{255, 255, 255, 255}});
}

static Errno pingNode(int32_t node)
{
  VrcReply r;
  vrcSendVa(CC_SERVICE_WORD, ccMsgPing, 1, &node, &r, -1);
  Errno e = ccReplyErr(r);
  vrcFreeReplyData(1, &r);
  return e;
}

// How long wait_for_mgr waits after failed attempt k (from 1).
unsigned ccPrimaryDelay(int attempt) { return attempt < 2 ? 0 : attempt < 8 ? 5 : 30; }
unsigned (*ccSleep)(unsigned) = sleep;

Errno ClusterConfiguration::changeMgr(int32_t newMgr)
{
  nodeMutex.acquire();
  cfgMutex.acquire();
  while (pendingOps != 0)
    cfgCond.wait(cfgMutex, "cc takeover waiting for pending ops");
  if (newMgr == myNodeAddr && ccMgr != -1 && ccMgr != myNodeAddr)
    takeoverPending = 1;
  ccMgr = newMgr;
  cfgMutex.release();
  Errno e = E_OK;
  if (newMgr != myNodeAddr) {
    if (primaryConfigured())
      e = wait_for_mgr();
    else {
      nodeMutex.release();
      e = ::pingNode(newMgr);
      nodeMutex.acquire();
      if (e == E_OK && ccMgr == -1)
        e = E_NO_QUORUM;
    }
    if (e == E_OK) {
      nodeMutex.release();
      e = initCCMevrolaExport();
      nodeMutex.acquire();
    }
  }
  nodeCond.broadcast();
  nodeMutex.release();
  if (e == E_OK && takeoverPending)
    e = cc_mgr_takeover();
  cfgMutex.acquire();
  if (isMgr() && e == E_OK)
    (void)fillSGInfo();
  cfgMutex.release();
  return e;
}

Errno ClusterConfiguration::wait_for_mgr()
{
  if (isMgr() || getNodeStatus(ccMgr) != NodeInfo::unknown)
    return E_OK;
  int32_t m = ccMgr;
  nodeMutex.release();
  Errno e = E_OK;
  char t[64];
  for (int attempt = 1; attempt <= 16; attempt++) {
    e = ::pingNode(m);
    if (e == E_OK)
      break;
    if (attempt >= 2) {
      printf(CatGets(1, 2, "karvd waiting for primary node %s.\n"), getNodeString(m, t));
      fflush(stdout);
      ccSleep(ccPrimaryDelay(attempt));
    }
    vrcNodeRecovered(m);
  }
  nodeMutex.acquire();
  if (e)
    fprintf(stderr, CatGets(1, 3, "karvd timed out waiting for primary node %s.\n"),
            getNodeString(m, t));
  return e;
}

// One file system that a node reports in its takeover reply.
static Errno takeOneEntry(ClusterConfiguration* cc, int32_t from, const ccTakeoverSgEntry& en)
{
  SGInfo* s;
  Errno e = cc->acquireSGInfo(en.name, &en.uid, 1, &s, 1);
  if (e)
    return e;
  if (en.mgr == from) {
    ASSERT(s->sgMgr == NONE_APPOINTED);
    s->sgMgr = from;
    s->appointTime = HiResTime::now();
    if (en.hasDisp && s->dispositions)
      memcpy(s->dispositions, en.disp, sizeof(dmDisp));
    cc->nodeMutex.acquire();
    NodeInfo* ni = cc->info(from);
    ASSERT(ni != nullptr);
    ni->managedSGs++;
    cc->nodeMutex.release();
  }
  cc->releaseSGInfo(s);
  return E_OK;
}

static Errno takeOneReply(ClusterConfiguration* cc, int32_t from, const VrcReply& r)
{
  CCReader rd(r.reply_data, r.reply_len, r.nodeCharP && r.nodeCharP->bigEndian);
  if (!rd.has(4))
    return E_OK;
  int count = rd.i32();
  for (int i = 0; i < count; i++) {
    ccTakeoverSgEntry en;
    if (decodeTakeoverSgEntry(rd, &en) != E_OK)
      return E_OK;   // a short reply ends that node's entries
    Errno e = takeOneEntry(cc, from, en);
    if (e == E_NOT_CC_MGR)
      return e;
    if (e)
      return e;
  }
  return E_OK;
}

// Ends a takeover: clears the flag and wakes the threads waiting for it,
// on every exit.
static void endTakeover(ClusterConfiguration* cc, int32_t* dests, VrcReply* replies, int n)
{
  if (replies)
    vrcFreeReplyData(n, replies);
  delete[] replies;
  free(dests);
  cc->cfgMutex.acquire();
  cc->takeoverPending = 0;
  cc->cfgCond.broadcast();
  cc->cfgMutex.release();
}

Errno ClusterConfiguration::cc_mgr_takeover()
{
  int32_t* dests = (int32_t*)malloc((MAX_NODES + 1) * sizeof(int32_t));
  VrcReply* replies = new (std::nothrow) VrcReply[MAX_NODES + 1];
  ASSERT(dests != nullptr && replies != nullptr);
  int n = 0;
  getBcastDests(dests, &n);
  dests[n++] = myNodeAddr;
  vrcSendVa(CC_SERVICE_WORD, ccMsgTakeoverQuery, n, dests, replies, -1);
  for (int i = 0; i < n; i++) {
    if (replies[i].status != VrcReply::success)
      continue;
    Errno e = takeOneReply(this, dests[i], replies[i]);
    if (e == E_NOT_CC_MGR) {
      endTakeover(this, dests, replies, n);
      return e;
    }
    ASSERT(e == E_OK);
  }
  vrcFreeReplyData(n, replies);
  cfgMutex.acquire();
  HiResTime now = HiResTime::now();
  for (SGInfo* s = sgiListP; s; s = s->next) {
    if (s->sgMgr == NONE_APPOINTED) {
      s->sgMgr = MGR_FAILED;
      s->failureTime = now;
    }
  }
  cfgMutex.release();
  if (useDiskLease == 1)
    resetLeaseMapOnTakeover(this);
  endTakeover(this, dests, replies, 0);
  return E_OK;
}

namespace {
struct QueryBuf {
  CCWriter w;
  int count = 0;
};
void addEntry(void* arg, const char* name, DiskUID uid, int32_t mgr)
{
  QueryBuf* q = (QueryBuf*)arg;
  if (mgr == NONE_APPOINTED || mgr == MGR_FAILED)
    return;
  encodeTakeoverSgEntry(q->w, name, uid, mgr, nullptr);
  q->count++;
}
}  // namespace

int ClusterConfiguration::takeover_query(int32_t newMgr, int* count, char** buffer, int,
                                         int* length)
{
  nodeMutex.acquire();
  ccMgr = newMgr;
  nodeCond.broadcast();
  nodeMutex.release();
  QueryBuf q;
  sgmForEachManagedFS(addEntry, &q);
  *count = q.count;
  *length = q.w.len();
  *buffer = (char*)malloc(q.w.len() + 1);
  ASSERT(*buffer != nullptr);
  memcpy(*buffer, q.w.data(), q.w.len());
  return q.count;
}
