// The configuration manager's file-system manager records: creation and
// lookup, the reference and exclusive-access protocol, the choice of a new
// manager among the nodes (sort and refusal rules) and the appointment
// message that makes the chosen node the manager.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/ExporterEvents.h"
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/ShAllocHelpers.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "tasking/SharedSeg.h"
#include "tasking/linux/Pipe.h"

dmDisp::dmDisp()
{
  for (auto& x : e)
    x = {0, -1, 0};
}

SGInfo::SGInfo(const char* n, DiskUID id, Errno& err) : uid(id)
{
  ASSERT(n != nullptr && n[0] != 0);
  err = E_OK;
  name = strdup(n);
  if (name == nullptr)
    err = E_NOMEM;
  if (SharedSegmentBase && SharedSegmentBase->dmapienable) {
    void* p = ccAlloc(sizeof(dmDisp), "dmDisp");
    if (p == nullptr)
      err = E_NOMEM;
    else
      dispositions = new (p) dmDisp();
  }
}

SGInfo::~SGInfo()
{
  free(name);
  ccFree(dispositions);
}

void SGInfo::acquireAccessM()
{
  ASSERT(theClusterCfg->cfgMutex.isLockedBySelf());
  ASSERT(sgiHold >= 1);
  while (exAccess)
    accessCond.wait(theClusterCfg->cfgMutex, "waiting for SGInfo access");
  ASSERT(exHolderP == nullptr);
  exAccess = 1;
  exHolderP = ccSelf();
}

void SGInfo::releseAccessM()
{
  ASSERT(theClusterCfg->cfgMutex.isLockedBySelf());
  ASSERT(exAccess && exHolderP == ccSelf());
  exAccess = 0;
  exHolderP = nullptr;
  accessCond.broadcast();
}

SGInfo* ClusterConfiguration::findSGInfo(const char* name, const DiskUID* id, unsigned create)
{
  ASSERT(cfgMutex.isLockedBySelf());
  ASSERT(isMgr());
  ASSERT(name != nullptr || id != nullptr);
  SGInfo* last = nullptr;
  for (SGInfo* s = sgiListP; s; last = s, s = s->next) {
    if (s->migrateResult == E_FS_DELETED)
      continue;
    if (name ? strcmp(s->name, name) == 0 : s->uid == *id)
      return s;
  }
  if (!create || name == nullptr)
    return nullptr;
  void* p = ccAlloc(sizeof(SGInfo), "SGInfo");
  if (p == nullptr)
    return nullptr;
  Errno err;
  SGInfo* s = new (p) SGInfo(name, id ? *id : DiskUID{{0, 0}}, err);
  if (err) {
    s->~SGInfo();
    ccFree(p);
    return nullptr;
  }
  s->sgiHold = 1;
  if (last)
    last->next = s;
  else
    sgiListP = s;
  sgiCount++;
  return s;
}

void ClusterConfiguration::delSGInfo(SGInfo* sgi)
{
  for (SGInfo** pp = &sgiListP; *pp; pp = &(*pp)->next)
    if (*pp == sgi) {
      *pp = sgi->next;
      sgi->next = nullptr;
      return;
    }
}

bool ClusterConfiguration::dropHold(SGInfo* sgi)
{
  ASSERT(cfgMutex.isLockedBySelf());
  if (--sgi->sgiHold > 0)
    return false;
  delSGInfo(sgi);
  sgi->~SGInfo();
  ccFree(sgi);
  return true;
}

Errno ClusterConfiguration::acquireSGInfo(const char* name, const DiskUID* id, unsigned create,
                                          SGInfo** out, unsigned noWait)
{
  *out = nullptr;
  cfgMutex.acquire();
  while (!noWait && isMgr() && takeoverPending)
    cfgCond.wait(cfgMutex, "waiting for cc takeover");
  if (!isMgr()) {
    cfgMutex.release();
    return E_NOT_CC_MGR;
  }
  SGInfo* s = findSGInfo(name, id, create);
  if (s == nullptr) {
    cfgMutex.release();
    return create ? E_NOMEM : E_NOENT;
  }
  s->sgiHold++;
  s->acquireAccessM();
  if (!isMgr()) {
    s->releseAccessM();
    dropHold(s);
    cfgMutex.release();
    return E_NOT_CC_MGR;
  }
  pendingOps++;
  *out = s;
  cfgMutex.release();
  return E_OK;
}

void ClusterConfiguration::releaseSGInfo(SGInfo* sgi)
{
  cfgMutex.acquire();
  sgi->releseAccessM();
  dropHold(sgi);
  ASSERT(pendingOps > 0);
  if (--pendingOps == 0)
    cfgCond.broadcast();
  cfgMutex.release();
}

// The choice's sort: the requested target first and the previous manager
// last, quorum nodes, preferred nodes, fewer managed file systems, lower
// grade, lower node address.
static int cmpKeys(const NodeInfo* a, const NodeInfo* b, bool gradeFirst)
{
  if (a->chooseBias != b->chooseBias)
    return a->chooseBias < b->chooseBias ? -1 : 1;
  if (a->quorumNode != b->quorumNode)
    return a->quorumNode ? -1 : 1;
  if (a->preferred != b->preferred)
    return a->preferred ? -1 : 1;
  int k1a = gradeFirst ? a->stats.grade : a->managedSGs, k1b = gradeFirst ? b->stats.grade : b->managedSGs;
  if (k1a != k1b)
    return k1a < k1b ? -1 : 1;
  int k2a = gradeFirst ? a->managedSGs : a->stats.grade, k2b = gradeFirst ? b->managedSGs : b->stats.grade;
  if (k2a != k2b)
    return k2a < k2b ? -1 : 1;
  return a->nodeAddr < b->nodeAddr ? -1 : a->nodeAddr > b->nodeAddr;
}

int choose_new_mgr_cmp(const void* a, const void* b)
{
  return cmpKeys(*(NodeInfo* const*)a, *(NodeInfo* const*)b, false);
}

int choose_new_mgr_cmp_stat(const void* a, const void* b)
{
  return cmpKeys(*(NodeInfo* const*)a, *(NodeInfo* const*)b, true);
}

// The candidate list: every entry of the node table, with the manager
// choice's marks reset afterwards.
NodeInfo** ccCopyNodes(ClusterConfiguration* cc)
{
  NodeInfo** c = (NodeInfo**)malloc((cc->nodeCount + 1) * sizeof(NodeInfo*));
  if (c)
    memcpy(c, cc->nodeTable, cc->nodeCount * sizeof(NodeInfo*));
  return c;
}

void ccBeginChoice(ClusterConfiguration* cc)
{
  ASSERT(cc->nodeMutex.isLockedBySelf());
  while (cc->chooseNewInProgress)
    cc->nodeCond.wait(cc->nodeMutex, "waiting for choose_new_mgr");
  cc->chooseNewInProgress = 1;
}

void ccEndChoice(ClusterConfiguration* cc, NodeInfo** cands)
{
  cc->chooseNewInProgress = 0;
  cc->nodeCond.broadcast();
  cc->nodeMutex.release();
  free(cands);
}

Errno SGInfo::refuseCandidate(const NodeInfo& c, int32_t previous, Errno reason, int32_t*)
{
  if (c.status == NodeInfo::down || c.status == NodeInfo::failed)
    return E_NODE_FAILED;
  if (c.outsider)
    return E_INVAL;
  if (c.nodeAddr == previous && reason != 0)
    return reason;
  return E_OK;
}

Errno SGInfo::choose_new_mgr(unsigned appointFlag, int32_t previous, Errno reason,
                             SGInfo* statsFrom, int32_t* out)
{
  ClusterConfiguration* cc = theClusterCfg;
  if (out == nullptr) {
    recoveryDone = 0;
    appointTime = realNever;
  }
  cc->nodeMutex.acquire();
  ccBeginChoice(cc);
  NodeInfo** cands = ccCopyNodes(cc);
  if (cands == nullptr) {
    ccEndChoice(cc, nullptr);
    return E_NOMEM;
  }
  int n = cc->nodeCount;
  for (int i = 0; i < n; i++) {
    if (cands[i]->nodeAddr == previous)
      cands[i]->chooseBias = 1;
    else if (migrationPending() && cands[i]->nodeAddr == migrateTarget)
      cands[i]->chooseBias = -1;
  }
  cc->findNodeStats(statsFrom, reason);
  qsort(cands, n, sizeof(NodeInfo*), choose_new_mgr_cmp);
  for (int i = 0; i < n; i++)
    cands[i]->chooseBias = cands[i]->stats.grade = 0;

  Errno result = E_NO_MGR;
  int32_t chosen = -1;
  for (int i = 0; i < n && chosen < 0; i++) {
    NodeInfo* c = cands[i];
    Errno e = refuseCandidate(*c, previous, reason, out);
    if (e == E_OK && out) {
      *out = c->nodeAddr;
      ccEndChoice(cc, cands);
      return E_OK;
    }
    if (e == E_OK) {
      cc->nodeMutex.release();
      e = appoint_mgr(c->nodeAddr, appointFlag, previous);
      cc->nodeMutex.acquire();
    }
    if (e == E_OK) {
      chosen = c->nodeAddr;
      result = E_OK;
    } else if (migrationPending() && c->nodeAddr == migrateTarget) {
      char t[64];
      ccCmdPrint(cmdFd, 1, 221, "Failed to appoint node %s as manager for %s.\n",
                 cc->getNodeString(c->nodeAddr, t), name);
      ccCmdErrno(cmdFd, e);
    }
  }
  if (result == E_OK) {
    if (eventsExporterRunning()) {
      char line[512];
      snprintf(line, sizeof line, "_event_ takeover _type_ sgmgr _node_ %s _prevnode_ %s _fs_ %s\n",
               NodeAddr::tostringx(NodeAddr(chosen)), NodeAddr::tostringx(NodeAddr(previous)),
               name);
      appendExporterEvent(line);
    }
    if (NodeInfo* ni = cc->info(chosen))
      ni->managedSGs++;
    lastAppointed = chosen;
    statsFrom->appointTime = HiResTime::now();
    if (statsFrom->migrationPending())
      statsFrom->recoveryDone = 1;
  }
  if (migrationPending()) {
    char t[64];
    if (result)
      ccCmdPrint(cmdFd, 1, 222, "Failed to appoint new manager for %s.\n", name);
    else
      ccCmdPrint(cmdFd, 1, 220, "Node %s appointed as manager for %s.\n",
                 cc->getNodeString(chosen, t), name);
    cc->cfgMutex.acquire();
    migrateState = mrsComplete;
    migrateResult = result;
    accessCond.broadcast();
    cc->cfgMutex.release();
  }
  ccEndChoice(cc, cands);
  return result;
}

Errno SGInfo::appoint_mgr(int32_t node, unsigned appointFlag, int32_t previous)
{
  uint32_t word = appointFlag ? 1 : 0;
  if (previous != -1) {
    word |= 2;
    if (previous != MGR_FAILED && theClusterCfg->getNodeStatus(previous) != NodeInfo::failed)
      word |= 4;
  }
  CCWriter w;
  w.u32(word);
  w.name(name);
  VrcReply r;
  vrcSendVa(SGM_SERVICE_WORD, sgmMsgManage, 1, &node, &r, w.len(), w.data(), -1);
  // Whatever the node answers fails this appointment at most: an answer
  // with data, or one that says we are no manager, is an error here.
  Errno e = ccReplyErr(r);
  if (e == E_OK && r.reply_len != 0)
    e = EBADMSG;
  vrcFreeReplyData(1, &r);
  if (e)
    return e;
  sgMgr = node;
  char t[64];
  printf(CatGets(1, 220, "Node %s appointed as manager for %s.\n"),
         theClusterCfg->getNodeString(node, t), name);
  fflush(stdout);
  return E_OK;
}

Errno ClusterConfiguration::fillSGInfo()
{
  ASSERT(isMgr() && cfgMutex.isLockedBySelf());
  char cmd[512];
  snprintf(cmd, sizeof cmd, "%s/bin/qxcommon", vrcSettings_installDir());
  const char* const argv[] = {cmd, "getFSNames", nullptr};
  FILE* f = nullptr;
  int pid = pipeRunArgv(argv, &f);
  if (pid < 0)
    return E_NOENT;
  char line[262];
  while (fgets(line, sizeof line, f)) {
    size_t k = strlen(line);
    if (k && line[k - 1] == '\n')
      line[k - 1] = 0;
    if (strncmp(line, "/dev/", 5) == 0 && line[5] && findSGInfo(line + 5, nullptr, 1) == nullptr)
      break;
  }
  return pipeRunClose(pid, f);
}
