// The recovery logs of the mounting nodes on the file-system manager: a
// writing node gets a log group whose replicas lie in different failure
// groups, a node moving a replica gets a spare log file, and logs come
// back when nodes leave or fail.  The descriptor's log items are the
// persistent form; every change to them is written and broadcast.
#include "cfgmgr/SGLogItems.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrCalls.h"
#include "logger/Assert.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupDesc.h"

using namespace sglog;

namespace {

bool usedBy(const SGLogInfo* p, const NodeIncarnation& node)
{
  return p->user.node == node.node && p->user.failureCount == node.failureCount;
}

}  // namespace

SGMgrData::LogDiskSets::LogDiskSets(const StripeGroupDesc& desc)
    : a(desc.nDiskDataItems > 0 ? desc.nDiskDataItems : 1, ZeroBit),
      b(a.getSize(), ZeroBit), c(a.getSize(), ZeroBit), d(a.getSize(), ZeroBit)
{
  Bit old;
  for (int i = 0; i < desc.nDiskDataItems; i++) {
    if (logCapable(desc, i)) {
      a.setToOne(i, &old);
      b.setToOne(i, &old);
      c.setToOne(i, &old);
    }
    if (inUseForLogs(desc.diskDataPP[i]))
      d.setToOne(i, &old);
  }
}

void SGMgrData::LogDiskSets::used(const StripeGroupDesc& desc, int disk)
{
  Bit old;
  if (disk < 0 || disk >= b.getSize())
    return;
  b.setToZero(disk, &old);
  for (int i = 0; i < desc.nDiskDataItems; i++)
    if (sameFailureGroup(desc, disk, i))
      a.setToZero(i, &old);
}

void SGMgrData::LogDiskSets::failed(int disk)
{
  Bit old;
  for (Bitmap* s : {&a, &b, &c, &d})
    s->setToZero(disk, &old);
}

SGLogInfo* SGMgrData::findLogInfo(int group, int index, int create)
{
  SGLogInfo** pp = &logList;
  for (; *pp != nullptr; pp = &(*pp)->nextP)
    if ((*pp)->logGroupNum == group && (group != SpareGroup || (*pp)->index == index))
      return *pp;
  if (!create)
    return nullptr;
  SGLogInfo* rec = new SGLogInfo;
  rec->logGroupNum = group;
  rec->index = group == SpareGroup ? index : -1;
  *pp = rec;
  logListChangeCount++;
  return rec;
}

SGLogInfo* SGMgrData::findLogInfoByInodeDA(DiskAddr48 da)
{
  const StripeGroupDesc& d = sgP->sgDesc;
  for (SGLogInfo* p = logList; p != nullptr; p = p->nextP)
    if (p->logGroupNum == SpareGroup) {
      ASSERT(p->index >= 0 && p->index < d.nLogDataItems);
      if (d.logDataP[p->index].da == da)
        return p;
    }
  return nullptr;
}

bool SGMgrData::logGroupIsOk(int group)
{
  const StripeGroupDesc& d = sgP->sgDesc;
  int disks[MAX_DISKADDR_REPLICAS * 4];
  int n = 0, nFG = 0, nDisks = 0;
  for (int i = 0; i < d.nLogDataItems; i++) {
    if (d.logDataP[i].logGroupNum != group)
      continue;
    int disk = diskOf(d.logDataP[i].da);
    if (!logCapable(d, disk) || n == int(sizeof disks / sizeof disks[0]))
      return false;
    bool newFG = true, newDisk = true;
    for (int k = 0; k < n; k++) {
      newFG = newFG && !sameFailureGroup(d, disks[k], disk);
      newDisk = newDisk && disks[k] != disk;
    }
    nFG += newFG;
    nDisks += newDisk;
    disks[n++] = disk;
  }
  // The failure groups that hold log-capable disks.
  int capableFG = 0;
  for (int i = 0; i < d.nDiskDataItems; i++) {
    bool first = logCapable(d, i);
    for (int k = 0; k < i && first; k++)
      first = !(logCapable(d, k) && sameFailureGroup(d, k, i));
    capableFG += first;
  }
  return (nFG == n || nFG >= capableFG) && (nDisks == n || nDisks >= nLogCapableDisks(d));
}

void SGMgrData::dissolveLogGroup(SGLogInfo* rec)
{
  StripeGroupDesc& d = sgP->sgDesc;
  int group = rec->logGroupNum;
  SGLogInfo* at = rec;
  bool first = true;
  for (int i = 0; i < d.nLogDataItems; i++) {
    if (d.logDataP[i].logGroupNum != group)
      continue;
    d.logDataP[i].logGroupNum = SpareGroup;
    SGLogInfo* spare = first ? rec : new SGLogInfo;
    if (!first) {
      spare->nextP = at->nextP;
      at->nextP = spare;
    }
    spare->logGroupNum = SpareGroup;
    spare->index = i;
    spare->da = d.logDataP[i].da;
    spare->nReplicas = 1;
    spare->state = SGLogInfo::logAvailable;
    spare->user = NodeIncarnation();
    at = spare;
    first = false;
  }
  if (first)
    deleteRecord(&logList, rec);   // a group without items
  logListChangeCount++;
}

// Step 4 of an assignment: the replicas of a new group, collected as
// tentative spares; 223 when the list changed and it starts over.
static Errno collectReplicas(SGMgrData* m, bool remote, unsigned* changed)
{
  const StripeGroupDesc& d = m->sgP->sgDesc;
  SGMgrData::LogDiskSets sets(d);
  int target = d.defaultMetadataReplicas > 0 ? d.defaultMetadataReplicas : 1;
  if (target > MaxLogReplicas)
    target = MaxLogReplicas;
  int count = 0, flags = 0;
  while (count < target) {
    SGLogInfo* spare = nullptr;
    Errno e = m->addLogFile(flags, sets, &spare, changed);
    if (e == E_OK) {
      spare->logGroupNum = TentativeGroup;
      m->logListChangeCount++;
      count++;
    } else if (e == E_LOG_CHANGED) {
      return e;
    } else if (remote && !(flags & 8)) {
      flags |= 8;
    } else if (count >= 2) {
      break;
    } else if ((flags & 7) == 7) {
      return e;
    } else {
      flags |= !(flags & 4) ? 4 : !(flags & 2) ? 2 : 1;
    }
  }
  return E_OK;
}

// Tentative spares go back to being free.
static void untentative(SGMgrData* m)
{
  bool any = false;
  for (SGLogInfo* p = m->logList; p != nullptr; p = p->nextP)
    if (p->logGroupNum == TentativeGroup) {
      p->logGroupNum = SpareGroup;
      any = true;
    }
  if (any)
    m->logListChangeCount++;
}

// Step 5: the tentative spares become the new group of node.
static int formGroup(SGMgrData* m, const NodeIncarnation& node)
{
  StripeGroupDesc& d = m->sgP->sgDesc;
  int num = ++d.maxLogGroupNum;
  SGLogInfo* rec = nullptr;
  for (SGLogInfo* p = m->logList; p != nullptr;) {
    SGLogInfo* next = p->nextP;
    if (p->logGroupNum == TentativeGroup) {
      ASSERT(p->index >= 0 && p->index < d.nLogDataItems);
      d.logDataP[p->index].logGroupNum = num;
      if (rec == nullptr) {
        rec = p;
        rec->logGroupNum = num;
        rec->index = -1;
        rec->state = SGLogInfo::logInUse;
        rec->user = node;
      } else {
        rec->nReplicas++;
        deleteRecord(&m->logList, p);
      }
    }
    p = next;
  }
  m->logListChangeCount++;
  return num;
}

// Reuses an available group of the desired size; the others are dissolved.
static SGLogInfo* reuseGroup(SGMgrData* m, const NodeIncarnation& node, unsigned* changed)
{
  int desired = desiredNLogReplicas(m->sgP->sgDesc);
  for (SGLogInfo* p = m->logList; p != nullptr;) {
    SGLogInfo* next = p->nextP;
    if (p->logGroupNum >= 0 && p->state == SGLogInfo::logAvailable) {
      if (p->nReplicas == desired && m->logGroupIsOk(p->logGroupNum)) {
        p->state = SGLogInfo::logInUse;
        p->user = node;
        m->logListChangeCount++;
        return p;
      }
      m->dissolveLogGroup(p);
      *changed = 1;
    }
    p = next;
  }
  return nullptr;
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
    if (p->logGroupNum >= 0 && p->state == SGLogInfo::logInUse && usedBy(p, node)) {
      *group = p->logGroupNum;
      return E_OK;
    }
  acquireLogAssignFlag();
  sgP->sgMutex.acquire();
  unsigned changed = 0;
  Errno e;
  do {
    SGLogInfo* reused = reuseGroup(this, node, &changed);
    if (reused != nullptr) {
      *group = reused->logGroupNum;
      e = E_OK;
      break;
    }
    e = collectReplicas(this, node.node != myNodeAddr, &changed);
    if (e == E_LOG_CHANGED)
      untentative(this);
  } while (e == E_LOG_CHANGED);
  if (e == E_OK && *group < 0) {
    *group = formGroup(this, node);
    changed = 1;
  }
  untentative(this);
  if (changed) {
    Errno w = writeLogItems(sgP);
    e = w != E_OK ? w : e;
  }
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

void SGMgrData::releaseLog(int group, const NodeIncarnation& node)
{
  for (SGLogInfo* p = logList; p != nullptr; p = p->nextP)
    if (p->logGroupNum == group && p->user.node == node.node) {
      ASSERT(p->state == SGLogInfo::logInUse || node.hasFailed());
      p->state = SGLogInfo::logAvailable;
      p->user = NodeIncarnation();
      logListChangeCount++;
      return;
    }
  ASSERT(node.hasFailed());
}

// Step 2 of a spare request: the candidate sets without the disks and
// failure groups of the group's other replicas; 223 when oldLog is valid
// but no longer in the group.
static Errno spareCandidates(const StripeGroupDesc& d, int group, DiskAddr48 oldLog,
                             SGMgrData::LogDiskSets& sets)
{
  bool found = oldLog == DiskAddr48();
  for (int i = 0; i < d.nLogDataItems; i++) {
    const SGLogData& item = d.logDataP[i];
    if (item.logGroupNum != group || group < 0)
      continue;
    if (item.da == oldLog)
      found = true;
    else
      sets.used(d, diskOf(item.da));
  }
  return found ? E_OK : E_LOG_CHANGED;
}

// A spare log file for node to replace oldLog of its group: an existing
// free one first, then (with flag 8) a new one, widening with flags 4
// and 2.  The null address when there is none.
Errno SGMgrData::get_spare_log_file(const NodeIncarnation& node, int group, int flags, DiskAddr48 oldLog,
                                    DiskAddr48* newLog)
{
  *newLog = DiskAddr48();
  for (SGLogInfo* p = logList; p != nullptr; p = p->nextP)
    if (p->logGroupNum == SpareGroup && p->state == SGLogInfo::logInUse && usedBy(p, node)) {
      *newLog = p->da;
      return E_OK;
    }
  bool create = (flags & 8) != 0;
  if (create)
    acquireLogAssignFlag();
  sgP->sgMutex.acquire();
  unsigned changed = 0;
  SGLogInfo* found = nullptr;
  Errno e;
  bool again;
  do {
    LogDiskSets sets(sgP->sgDesc);
    e = spareCandidates(sgP->sgDesc, group, oldLog, sets);
    int tryFlags = create ? 8 : 0;
    again = false;
    while (e == E_OK && found == nullptr) {
      e = addLogFile(tryFlags, sets, &found, &changed);
      bool widen = e != E_OK && e != E_LOG_CHANGED;
      if (widen && (flags & 4) && !(tryFlags & 4))
        e = E_OK, tryFlags |= 4;
      else if (widen && (flags & 2) && !(tryFlags & 2))
        e = E_OK, tryFlags |= 2;
      again = e == E_LOG_CHANGED;
    }
  } while (again);
  if (e == E_NO_LOG)
    e = E_OK;   // none free: the null address
  if (e == E_OK && found != nullptr) {
    mountListMutex.acquire();
    bool mounted = mounts.find(node.node) >= 0;
    mountListMutex.release();
    if (node.hasFailed() || !mounted) {
      e = E_SENDER_FAILED;
    } else {
      found->state = SGLogInfo::logInUse;
      found->user = node;
      logListChangeCount++;
      *newLog = found->da;
    }
  }
  if (changed) {
    Errno w = writeLogItems(sgP);
    e = w != E_OK ? w : e;
  }
  sgP->sgMutex.release();
  if (create)
    releaseLogAssignFlag();
  return e;
}

void SGMgrData::release_spare(const NodeIncarnation& node, DiskAddr48 da)
{
  for (SGLogInfo* p = logList; p != nullptr; p = p->nextP)
    if (p->logGroupNum == SpareGroup && p->da == da && p->user.node == node.node) {
      ASSERT(p->state == SGLogInfo::logInUse);
      p->state = SGLogInfo::logAvailable;
      p->user = NodeIncarnation();
    }
}
