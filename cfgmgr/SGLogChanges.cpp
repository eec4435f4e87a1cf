// Changes to the log items on the file-system manager: a node moved a
// replica of its group, a group dissolved into spares, items removed with
// their disks or after a failed recovery, and the log list rebuilt after
// the checker made new logs; and the thread that moves this node's own
// log when the disks changed.
#include "cfgmgr/SGLogItems.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/basic/ThreadNames.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "tasking/Thread.h"
#include "tasking/TriggerPoint.h"

using namespace sglog;

namespace {

bool inGroup(const StripeGroupDesc& d, int item, int group)
{
  return item >= 0 && d.logDataP[item].logGroupNum == group;
}

}  // namespace

// The list records of the items at oldLog and newLog after a move: the
// spare at newLog now describes the old file, or goes; a new spare for
// the old file when there was none.
static void moveRecords(SGMgrData* m, int oldItem, SGLogInfo* spare, DiskAddr48 oldLog)
{
  if (oldItem >= 0 && spare != nullptr) {
    spare->index = oldItem;
    spare->da = oldLog;
    spare->nReplicas = 1;
    spare->state = SGLogInfo::logAvailable;
    spare->user = NodeIncarnation();
  } else if (oldItem >= 0) {
    SGLogInfo* rec = m->findLogInfo(SpareGroup, oldItem, 1);
    rec->da = oldLog;
    rec->nReplicas = 1;
    rec->state = SGLogInfo::logAvailable;
  } else if (spare != nullptr) {
    deleteRecord(&m->logList, spare);
  }
  m->logListChangeCount++;
}

Errno SGMgrData::change_log_group(const NodeIncarnation& node, int group, DiskAddr48 oldLog,
                                  DiskAddr48 newLog)
{
  StripeGroupDesc& d = sgP->sgDesc;
  sgP->sgMutex.acquire();
  bool oldValid = oldLog != DiskAddr48(), newValid = newLog != DiskAddr48();
  int oldItem = oldValid ? itemOf(d, oldLog) : -1;
  int newItem = newValid ? itemOf(d, newLog) : -1;
  SGLogInfo* rec = group >= 0 ? findLogInfo(group, -1, 0) : nullptr;
  SGLogInfo* spare = newItem >= 0 ? findLogInfo(SpareGroup, newItem, 0) : nullptr;
  Errno e = E_OK;
  bool done = (!newValid || inGroup(d, newItem, group)) && (!oldValid || !inGroup(d, oldItem, group));
  if (rec == nullptr || (rec->user.node != node.node && rec->user.node >= 0))
    e = E_INVAL;
  else if (done)
    e = E_OK;
  else if (newValid && (spare == nullptr || spare->state != SGLogInfo::logInUse || spare->user.node != node.node))
    e = E_INVAL;
  else if (oldValid && !inGroup(d, oldItem, group))
    e = E_INVAL;
  if (e != E_OK || done) {
    sgP->sgMutex.release();
    return e;
  }
  if (oldItem >= 0)
    d.logDataP[oldItem].logGroupNum = SpareGroup;
  if (newItem >= 0)
    d.logDataP[newItem].logGroupNum = group;
  e = writeLogItems(sgP);
  moveRecords(this, oldItem, spare, oldLog);
  sgP->sgMutex.release();
  return e;
}

Errno SGMgrData::dissolve_log_group(const NodeIncarnation& node, int group, int all)
{
  sgP->sgMutex.acquire();
  bool changed = false;
  Errno e = E_OK;
  if (all) {
    for (SGLogInfo* p = logList; p != nullptr;) {
      SGLogInfo* next = p->nextP;
      if (p->logGroupNum >= 0 && p->state == SGLogInfo::logBad) {
        dissolveLogGroup(p);
        changed = true;
      }
      p = next;
    }
  } else {
    SGLogInfo* rec = group >= 0 ? findLogInfo(group, -1, 0) : nullptr;
    bool mine = rec != nullptr && rec->state == SGLogInfo::logInUse && rec->user.node == node.node &&
                rec->user.failureCount == node.failureCount;
    if (rec == nullptr || !(mine || rec->state == SGLogInfo::logRecovering)) {
      e = E_INVAL;
    } else {
      dissolveLogGroup(rec);
      changed = true;
    }
  }
  if (changed)
    e = writeLogItems(sgP);
  sgP->sgMutex.release();
  return e;
}

// Which items go: type 0 those on deleted disks, type 1 those of bad logs.
static bool itemGoes(SGMgrData* m, int type, const SGLogData& item)
{
  const StripeGroupDesc& d = m->sgP->sgDesc;
  if (type == 0) {
    const SGDiskData* x = diskItem(d, diskOf(item.da));
    bool gone = x != nullptr && (x->status == DiskNotInUse || x->status == DiskBeingDeleted ||
                                 x->status == DiskBeingDeletedP);
    ASSERT(!gone || x->availability == DiskUnavailable);
    return gone;
  }
  SGLogInfo* rec = item.logGroupNum >= 0 ? m->findLogInfo(item.logGroupNum, -1, 0) : nullptr;
  return rec != nullptr && rec->state == SGLogInfo::logBad;
}

// The list follows the packed items: group replica counts recounted,
// spares re-indexed (those whose item went deleted), empty groups gone.
static void repackList(SGMgrData* m, const int* newIndex)
{
  const StripeGroupDesc& d = m->sgP->sgDesc;
  for (SGLogInfo* p = m->logList; p != nullptr;) {
    SGLogInfo* next = p->nextP;
    if (p->logGroupNum == SpareGroup) {
      if (p->index >= 0 && newIndex[p->index] >= 0)
        p->index = newIndex[p->index];
      else
        deleteRecord(&m->logList, p);
    } else if (p->logGroupNum >= 0) {
      p->nReplicas = 0;
      for (int i = 0; i < d.nLogDataItems; i++)
        if (d.logDataP[i].logGroupNum == p->logGroupNum) {
          if (p->nReplicas++ == 0)
            p->da = d.logDataP[i].da;
        }
      if (p->nReplicas == 0)
        deleteRecord(&m->logList, p);
    }
    p = next;
  }
  m->logListChangeCount++;
}

Errno SGMgrData::remove_logs(int badLogType)
{
  if (badLogType != 0 && badLogType != 1)
    return E_INVAL;
  StripeGroupDesc& d = sgP->sgDesc;
  sgP->sgMutex.acquire();
  int* newIndex = new int[d.nLogDataItems + 1];
  int kept = 0;
  for (int i = 0; i < d.nLogDataItems; i++) {
    bool goes = itemGoes(this, badLogType, d.logDataP[i]);
    newIndex[i] = goes ? -1 : kept;
    if (!goes)
      d.logDataP[kept++] = d.logDataP[i];
  }
  Errno e = E_OK;
  if (kept != d.nLogDataItems) {
    d.nLogDataItems = kept;
    if (badLogType == 1)
      for (SGLogInfo* p = logList; p != nullptr; p = p->nextP)
        if (p->state == SGLogInfo::logBad)
          p->state = SGLogInfo::logAvailable;
    repackList(this, newIndex);
    e = writeLogItems(sgP);
  }
  delete[] newIndex;
  sgP->sgMutex.release();
  return e;
}

Errno SGMgrData::redoLogList()
{
  for (SGLogInfo* p = logList; p != nullptr;) {
    SGLogInfo* next = p->nextP;
    delete p;
    p = next;
  }
  logList = nullptr;
  myLogGroupNum = -1;
  const StripeGroupDesc& d = sgP->sgDesc;
  for (int i = 0; i < d.nLogDataItems; i++) {
    const SGLogData& item = d.logDataP[i];
    SGLogInfo* rec = findLogInfo(item.logGroupNum, i, 1);
    if (rec->nReplicas++ == 0)
      rec->da = item.da;
    rec->state = SGLogInfo::logAvailable;
  }
  logListChangeCount++;
  status = recovered;
  NodeIncarnation self;
  self.init(myNodeAddr);
  int mine = -1;
  Errno e = getLogGroup(self, &mine);
  if (e == E_OK)
    myLogGroupNum = mine;
  return e;
}

namespace {

TriggerPoint delayBackgroundLogMigrate("delayBackgroundLogMigrate",
                                       "a background move of this node's log starts 5 s late");

}  // namespace

void SGMgrData::migrateSGMgrLogThread(void* arg)
{
  auto* sg = static_cast<StripeGroup*>(arg);
  if (delayBackgroundLogMigrate.fires())
    Thread::delayFor(HiResTime(5u, 0u), 0, "delay the background log move");
  if (sg->lfP != nullptr)
    (void)sg->lfP->migrate();
  sg->EndUse();
}

Errno sgStartLogMigrate(StripeGroup* sg)
{
  if (sg->lfP == nullptr)
    return E_OK;
  sg->BeginUse();
  sg->xferUseCount(thnSGMgrLogMigrate);
  if (newThread(thnSGMgrLogMigrate, SGMgrData::migrateSGMgrLogThread, sg, ThPoolNonCritical) == nullptr) {
    sg->EndUse();
    return E_NOMEM;
  }
  return E_OK;
}
