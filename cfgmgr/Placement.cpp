// Placement of file-system managers by load: the nodes' token-manager load
// as they answer the load query, the grade of each node for one file
// system, the reports of the file-system managers, and the search for a
// better home of a file system's manager.
#include <cstdlib>
#include <cstring>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/MgrCommands.h"
#include "logger/Assert.h"

void ClusterConfiguration::findNodeStats(SGInfo* sgi, Errno reason)
{
  ASSERT(chooseNewInProgress && nodeMutex.isLockedBySelf());
  if (reason == 0) {
    int32_t dests[MAX_NODES + 1];
    int n = 0;
    getBcastDestsPreferred(dests, &n);
    VrcReply* r = new (std::nothrow) VrcReply[n > 0 ? n : 1];
    ASSERT(r != nullptr);
    CCWriter w;
    w.u32(1);
    nodeMutex.release();
    if (n > 0)
      vrcSendVa(CC_SERVICE_WORD, ccMsgNewHomeLocate, n, dests, r, w.len(), w.data(), -1);
    nodeMutex.acquire();
    for (int i = 0; i < n; i++) {
      // A node that answers with an error or a misshapen load keeps the
      // load it had.
      if (r[i].status != VrcReply::success || r[i].reply_len != newHomeStats::SIZE)
        continue;
      NodeInfo* ni = info(dests[i]);
      ASSERT(ni != nullptr);
      CCReader rd(r[i].reply_data, r[i].reply_len, r[i].nodeCharP && r[i].nodeCharP->bigEndian);
      ni->stats = newHomeStats::decode(rd);
    }
    vrcFreeReplyData(n, r);
    delete[] r;
  }
  setNodeGrade(sgi);
}

// Whether a node would keep less free token space than the file system's
// manager node has now once it took the file system's tokens.  A node with
// less free space than the tokens need is short too (the plain unsigned
// difference would wrap and let the worst node escape the penalty).
static bool shortOfTokenSpace(uint64_t nodeFree, uint64_t tmSpace, uint64_t onePctFree,
                              uint64_t freeSpace)
{
  uint64_t need = tmSpace + onePctFree;
  return nodeFree < need || nodeFree - need < freeSpace;
}

void ClusterConfiguration::setNodeGrade(SGInfo* sgi)
{
  const SgNewHomeStats& s = sgi->stats;
  uint32_t onePctFree = (uint32_t)((uint64_t)s.freeSpace / 100);
  int32_t onePctReq = s.totalTmRequests / 100;
  for (int i = 0; i < nodeCount; i++) {
    NodeInfo* ni = nodeTable[i];
    if (ni->status != NodeInfo::up || ni->outsider || !ni->preferred)
      continue;
    newHomeStats& n = ni->stats;
    if (s.tmSpace != 0) {
      if (shortOfTokenSpace((uint64_t)n.freeTokenSpace, (uint64_t)s.tmSpace, onePctFree,
                            (uint64_t)s.freeSpace))
        n.grade++;
      if (!((int64_t)s.tmRequests + n.tokenRequests + onePctReq <= s.totalTmRequests &&
            n.tmTime <= s.cpuUsage / 2))
        n.grade++;
    } else {
      if (n.tmTime > 50)
        n.grade++;
      if (n.percentFree < 50)
        n.grade++;
    }
  }
}

void ClusterConfiguration::updateSgStats(const SgNewHomeStats* s, const newHomeStats* n,
                                         int32_t from)
{
  if (s->tmSpace != 0) {
    SGInfo* sgi;
    if (acquireSGInfo(nullptr, &s->uid, 0, &sgi, 0) == E_OK) {
      sgi->stats = *s;
      releaseSGInfo(sgi);
    }
  }
  if (n) {
    nodeMutex.acquire();
    if (NodeInfo* ni = info(from))
      ni->stats = *n;
    nodeMutex.release();
  }
}

Errno ClusterConfiguration::findNewHomeFor(const SgNewHomeStats* s)
{
  SGInfo* sgi;
  Errno e = acquireSGInfo(nullptr, &s->uid, 0, &sgi, 0);
  if (e)
    return e;
  nodeMutex.acquire();
  ccBeginChoice(this);
  NodeInfo** c = ccCopyNodes(this);
  if (c == nullptr) {
    ccEndChoice(this, nullptr);
    releaseSGInfo(sgi);
    return E_NOMEM;
  }
  findNodeStats(sgi, E_NODE_FAILED);
  qsort(c, nodeCount, sizeof(NodeInfo*), choose_new_mgr_cmp_stat);
  for (int i = 0; i < nodeCount; i++)
    c[i]->chooseBias = c[i]->stats.grade = 0;
  int32_t best = -1;
  for (int i = 0; i < nodeCount && best < 0; i++)
    if (c[i]->status != NodeInfo::down && c[i]->status != NodeInfo::failed && !c[i]->outsider)
      best = c[i]->nodeAddr;
  ccEndChoice(this, c);
  char name[256];
  snprintf(name, sizeof name, "%s", sgi->name);
  releaseSGInfo(sgi);
  return migrateMgrCmd(-1, name, best);
}
