// The removal of disks that leave a file system, run by the manager after a
// delete, add or replace command and at its recovery: the recovery logs on
// them destroyed, the allocation maps rewritten without them, their states
// walked to NotInUse and their disk objects freed.  Each step is chosen by
// the disks' statuses, so an interrupted removal goes on from where it was.
#include <cstring>
#include <new>

#include "cfgmgr/DiskCommands.h"
#include "cfgmgr/SGLogItems.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrCalls.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/alloc/AllocMgrMsg.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/cache/FileSystem.h"
#include "fs/meta/Inode.h"
#include "fs/mnode/Metanode.h"
#include "karvd/ConfigSettings.h"
#include "log/LogFile.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"

namespace {

constexpr Errno E_TRIGGER_EXIT = 4;

bool fires(const char* name)
{
  TriggerPoint* tp = TriggerPoint::find(name);
  return tp != nullptr && tp->fires();
}

void stopIfFires(const char* name)
{
  TriggerPoint* tp = TriggerPoint::find(name);
  if (tp != nullptr)
    stopAt(*tp, __FILE__, __LINE__);
}

// The disks to remove, by what their statuses still need.
struct DeleteLists {
  int* toNotInUse = nullptr;
  int* toBeingDeleted = nullptr;
  int* toRefsRemoved = nullptr;
  int* emptied = nullptr;
  int nNotInUse = 0, nBeingDeleted = 0, nRefsRemoved = 0, nEmptied = 0;
  explicit DeleteLists(int n)
  {
    size_t room = size_t(n > 0 ? n : 1);
    toNotInUse = new (std::nothrow) int[room];
    toBeingDeleted = new (std::nothrow) int[room];
    toRefsRemoved = new (std::nothrow) int[room];
    emptied = new (std::nothrow) int[room];
  }
  ~DeleteLists()
  {
    delete[] toNotInUse;
    delete[] toBeingDeleted;
    delete[] toRefsRemoved;
    delete[] emptied;
  }
  bool ok() const { return toNotInUse && toBeingDeleted && toRefsRemoved && emptied; }
  bool empty() const { return nNotInUse + nBeingDeleted + nRefsRemoved + nEmptied == 0; }
};

void collect(StripeGroup* sg, DeleteLists* l)
{
  sg->sgMutex.acquire();
  for (int i = 0; i < sg->getNDisks(); i++) {
    const SGDiskData* x = sg->sgDesc.diskDataPP[i];
    if (x->reserved != 0)   // a delete command of this node works on it
      continue;
    switch (x->status) {
      case DiskBeingFormatted:
      case DiskBeingAdded:
        l->toBeingDeleted[l->nBeingDeleted++] = i;
        l->toNotInUse[l->nNotInUse++] = i;
        break;
      case DiskBeingEmptied: l->emptied[l->nEmptied++] = i; break;
      case DiskBeingDeleted: l->toNotInUse[l->nNotInUse++] = i; break;
      case DiskBeingDeletedP: l->toRefsRemoved[l->nRefsRemoved++] = i; break;
      default: break;
    }
  }
  sg->sgMutex.release();
}

}  // namespace

// The allocation maps without the leaving disks, on every node.
Errno sgDropLeavingDisksFromMaps(StripeGroup* sg, unsigned forceLog)
{
  Errno e = sg->removeLogsFromDisks(forceLog);
  FileSystem* fs = sg->getFsP();
  if (e == E_OK && fs != nullptr && fs->blockAllocMapP != nullptr)
    e = static_cast<SGAllocMap*>(fs->blockAllocMapP)->rewriteAllocMaps(-1);
  if (e == E_OK)
    e = sgReinitAllocMaps(sg, 1);
  return e;
}

Errno sgShipDeallocations(StripeGroup* sg)
{
  if (!multiNode)
    return E_OK;
  int32_t* dests = new (std::nothrow) int32_t[MaxWorkerNodes + 1];
  VrcReply* replies = new (std::nothrow) VrcReply[MaxWorkerNodes + 1];
  Errno e = dests == nullptr || replies == nullptr ? E_NOMEM : E_OK;
  if (e == E_OK) {
    int n = 0;
    SGMgrData::of(sg)->getMountDests(dests, &n);
    dests[n++] = myNodeAddr;
    vrcSendVa(ALM_SERVICE_WORD, almMsgDeallocFuncship, n, dests, replies, int(sizeof sg->uid),
              static_cast<const void*>(&sg->uid), -1);
    // A node that could not ship its pending frees may still free blocks
    // of the leaving disks: the removal must not go on past it.
    for (int i = 0; i < n && e == E_OK; i++)
      if (replies[i].status != VrcReply::success && replies[i].status != VrcReply::node_failed)
        e = replies[i].err != E_OK ? replies[i].err : E_IO;
  }
  delete[] dests;
  delete[] replies;
  return e;
}

Errno StripeGroup::removeLogsFromDisks(unsigned forceLog)
{
  if (forceLog && fsP != nullptr && lfP != nullptr) {
    stopIfFires("completeDeleteDisksBeforeforce");
    Errno e = mnForceLog(this, lfP->getLastLsn());
    if (e != E_OK)
      return e;
    stopIfFires("completeDeleteDisksAfterforce");
  }
  sgMutex.acquire();
  int n = sgDesc.nLogDataItems;
  SGLogData* items = new (std::nothrow) SGLogData[n > 0 ? n : 1];
  if (items == nullptr) {
    sgMutex.release();
    return E_NOMEM;
  }
  int nGoing = 0;
  for (int i = 0; i < n; i++) {
    const SGDiskData* x = sglog::diskItem(sgDesc, sglog::diskOf(sgDesc.logDataP[i].da));
    if (x != nullptr && (x->status == DiskNotInUse || x->status == DiskBeingDeleted ||
                         x->status == DiskBeingDeletedP))
      items[nGoing++] = sgDesc.logDataP[i];
  }
  sgMutex.release();
  Errno e = E_OK;
  for (int i = 0; i < nGoing && e == E_OK; i++) {
    FileUID fid{items[i].logInodeNum, GenNum{GenNum::any}, 0};
    e = LogFile::destroy(this, fid);
  }
  delete[] items;
  if (e == E_OK)
    e = SGMgrData::of(this)->remove_logs(0);
  return e;
}

Errno StripeGroup::completeDeleteDisks(unsigned forceLog)
{
  if (!isMountableRW())
    return E_OK;
  DeleteLists l(getNDisks());
  if (!l.ok())
    return E_NOMEM;
  collect(this, &l);
  if (l.empty())
    return E_OK;
  Errno e = sgShipDeallocations(this);
  if (e == E_OK && l.nBeingDeleted > 0)
    e = changeDiskStates(l.nBeingDeleted, l.toBeingDeleted, DiskBeingDeleted, DiskUnavailable, 1, 0);
  // Invalidating the descriptors of disks that did not finish their add
  // may fail on a disk that is gone; it keeps no data of the file system.
  if (e == Errno(249))
    e = E_OK;
  if (e == E_OK && fires("compDelDisksAfterBeingDeleted"))
    e = E_TRIGGER_EXIT;
  if (e == E_OK)
    stopIfFires("compDelDisksStopAfterBeingDeleted");
  if (e == E_OK && l.nNotInUse + l.nRefsRemoved > 0)
    e = sgDropLeavingDisksFromMaps(this, forceLog);
  if (e == E_OK && l.nNotInUse > 0)
    e = changeDiskStates(l.nNotInUse, l.toNotInUse, DiskNotInUse, DiskUnavailable, 0, 0);
  if (e == E_OK && l.nRefsRemoved > 0)
    e = changeDiskStates(l.nRefsRemoved, l.toRefsRemoved, DiskReferencesBeingRemoved,
                         DiskAvailUnchanged, 0, 0);
  // An emptying that did not finish leaves its disks suspended; the change
  // is written at once, so that every node takes it.
  if (e == E_OK && l.nEmptied > 0)
    e = changeDiskStates(l.nEmptied, l.emptied, DiskSuspended, DiskAvailUnchanged, 0, 0);
  for (int k = 0; e == E_OK && k < l.nNotInUse; k++)
    if (sgDesc.diskDataPP[l.toNotInUse[k]]->status == DiskNotInUse)
      destroyDisk(l.toNotInUse[k]);
  return e;
}

Errno sgCompleteDeleteDisks(StripeGroup* sg) { return sg->completeDeleteDisks(0); }
