// The recovery logs of the mounting nodes on the file-system manager: a
// writing node gets a log group whose replicas lie in different failure
// groups, a node moving a replica gets a spare log file, and logs come
// back when nodes leave or fail.  The descriptor's log items are the
// persistent form; every change to them is written and broadcast.
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrInternal.h"
#include "logger/Assert.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupDesc.h"

namespace {

constexpr Errno E_NO_LOG = 224;   // no log file can be found or made

int failureGroupOf(StripeGroup* sg, const DiskAddr48& da)
{
  int status = 0, fg = -1;
  if (!sgDiskItemState(sg, da.getDiskNum() - 1, &status, &fg))
    return -1;
  return fg;
}

int itemOf(const StripeGroupDesc& d, const DiskAddr48& da)
{
  for (int i = 0; i < d.nLogDataItems; i++)
    if (d.logDataP[i].da == da)
      return i;
  return -1;
}

bool isFreeSpare(const SGLogInfo* p)
{
  return p->logGroupNum == -1 && p->state == SGLogInfo::logAvailable && p->user.node < 0;
}

}  // namespace

// Forms a new group of free spares, one per failure group, up to the
// default metadata replication; its descriptor items get the new number.
static Errno formGroup(SGMgrData* m, const NodeIncarnation& node, int* group)
{
  StripeGroupDesc& d = m->sgP->sgDesc;
  int target = d.defaultMetadataReplicas > 0 ? d.defaultMetadataReplicas : 1;
  SGLogInfo* chosen[MaxLogReplicas] = {};
  int fgs[MaxLogReplicas];
  int n = 0;
  for (SGLogInfo* p = m->logList; p != nullptr && n < target && n < MaxLogReplicas; p = p->nextP) {
    if (!isFreeSpare(p))
      continue;
    int fg = failureGroupOf(m->sgP, p->da);
    bool used = false;
    for (int k = 0; k < n; k++)
      used = used || (fg >= 0 && fgs[k] == fg);
    if (!used) {
      fgs[n] = fg;
      chosen[n++] = p;
    }
  }
  if (n < target && n < 2)
    return E_NO_LOG;
  int num = ++d.maxLogGroupNum;
  for (int k = 0; k < n; k++) {
    int i = itemOf(d, chosen[k]->da);
    ASSERT(i >= 0);
    d.logDataP[i].logGroupNum = num;
  }
  SGLogInfo* rec = chosen[0];
  rec->logGroupNum = num;
  rec->nReplicas = n;
  rec->state = SGLogInfo::logInUse;
  rec->user = node;
  for (int k = 1; k < n; k++) {
    for (SGLogInfo** pp = &m->logList; *pp != nullptr; pp = &(*pp)->nextP)
      if (*pp == chosen[k]) {
        *pp = chosen[k]->nextP;
        delete chosen[k];
        break;
      }
  }
  m->logListChangeCount++;
  d.logDataVersion++;
  *group = num;
  return E_OK;
}

Errno SGMgrData::getLogGroup(const NodeIncarnation& node, int* group)
{
  ASSERT(status != state_unknown);
  *group = -1;
  if (node.node != myNodeAddr && myLogGroupNum < 0) {
    NodeIncarnation self;
    self.init(myNodeAddr);
    int mine = -1;
    if (getLogGroup(self, &mine) == E_OK)
      myLogGroupNum = mine;
  }
  for (SGLogInfo* p = logList; p != nullptr; p = p->nextP)
    if (p->logGroupNum >= 0 && p->state == SGLogInfo::logInUse && p->user.node == node.node &&
        p->user.failureCount == node.failureCount) {
      *group = p->logGroupNum;
      return E_OK;
    }
  acquireLogAssignFlag();
  sgP->sgMutex.acquire();
  Errno e = E_NO_LOG;
  for (SGLogInfo* p = logList; p != nullptr && e != E_OK; p = p->nextP)
    if (p->logGroupNum >= 0 && p->state == SGLogInfo::logAvailable && p->user.node < 0) {
      p->state = SGLogInfo::logInUse;
      p->user = node;
      *group = p->logGroupNum;
      e = E_OK;
    }
  if (e != E_OK && (e = formGroup(this, node, group)) == E_OK)
    e = sgWriteSGDescAndBcast(sgP, 0);
  sgP->sgMutex.release();
  releaseLogAssignFlag();
  return e;
}

int SGMgrData::releaseLog(const NodeIncarnation& node, int keep)
{
  int toRecover = 0;
  for (SGLogInfo* p = logList; p != nullptr; p = p->nextP) {
    if (p->user.node != node.node)
      continue;
    if (p->logGroupNum >= 0 && !keep) {
      p->state = SGLogInfo::logUnknown;
      toRecover = 1;
    } else {
      p->state = SGLogInfo::logAvailable;
      p->user = NodeIncarnation();
    }
  }
  if (toRecover)
    logListChangeCount++;
  return toRecover;
}

// A free spare outside the disks and failure groups of the node's group;
// the null address when there is none.
Errno SGMgrData::get_spare_log_file(const NodeIncarnation& node, int group, int, DiskAddr48 oldLog,
                                    DiskAddr48* newLog)
{
  *newLog = DiskAddr48();
  for (SGLogInfo* p = logList; p != nullptr; p = p->nextP)
    if (p->logGroupNum == -1 && p->state == SGLogInfo::logInUse && p->user.node == node.node) {
      *newLog = p->da;
      return E_OK;
    }
  const StripeGroupDesc& d = sgP->sgDesc;
  sgP->sgMutex.acquire();
  if (oldLog != DiskAddr48()) {
    int i = itemOf(d, oldLog);
    if (i < 0 || d.logDataP[i].logGroupNum != group) {
      sgP->sgMutex.release();
      return E_LOG_CHANGED;
    }
  }
  SGLogInfo* found = nullptr;
  for (SGLogInfo* p = logList; p != nullptr && found == nullptr; p = p->nextP) {
    if (!isFreeSpare(p))
      continue;
    int fg = failureGroupOf(sgP, p->da);
    bool clash = false;
    for (int i = 0; i < d.nLogDataItems && !clash; i++) {
      const SGLogData& item = d.logDataP[i];
      if (item.logGroupNum == group && item.da != oldLog)
        clash = item.da.getDiskNum() == p->da.getDiskNum() || (fg >= 0 && failureGroupOf(sgP, item.da) == fg);
    }
    if (!clash)
      found = p;
  }
  sgP->sgMutex.release();
  if (found == nullptr)
    return E_OK;
  mountListMutex.acquire();
  bool mounted = mounts.find(node.node) >= 0;
  mountListMutex.release();
  if (node.hasFailed() || !mounted)
    return E_SENDER_FAILED;
  found->state = SGLogInfo::logInUse;
  found->user = node;
  logListChangeCount++;
  *newLog = found->da;
  return E_OK;
}

void SGMgrData::release_spare(const NodeIncarnation& node, DiskAddr48 da)
{
  for (SGLogInfo* p = logList; p != nullptr; p = p->nextP)
    if (p->logGroupNum == -1 && p->da == da && p->user.node == node.node) {
      ASSERT(p->state == SGLogInfo::logInUse);
      p->state = SGLogInfo::logAvailable;
      p->user = NodeIncarnation();
    }
}
