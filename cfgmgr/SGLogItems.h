// What the manager's log-group code shares about the descriptor's log
// items and disks: which disks can hold a log file, the failure group of a
// disk, the item of an address, and the four candidate disk sets of one
// assignment.
#pragma once

#include "cfgmgr/SGMgrData.h"
#include "classes/basic/Bitmap.h"
#include "diskaddr/DiskAddr.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupDesc.h"

namespace sglog {

constexpr Errno E_NO_LOG = 224;   // no log file can be found or made
// Group numbers of the log list beside real ones.
constexpr int SpareGroup = -1;
constexpr int TentativeGroup = -2;

inline const SGDiskData* diskItem(const StripeGroupDesc& d, int disk)
{
  return disk >= 0 && disk < d.nDiskDataItems ? d.diskDataPP[disk] : nullptr;
}
inline int diskOf(const DiskAddr48& da) { return int(da.getDiskNum()) - 1; }
inline bool inUseForLogs(const SGDiskData* x)
{
  return x != nullptr && (x->status == DiskInUse || x->status == DiskReplacement) &&
         x->availability != DiskUnavailable;
}
// The disk can hold a log file.
inline bool logCapable(const StripeGroupDesc& d, int disk)
{
  const SGDiskData* x = diskItem(d, disk);
  return inUseForLogs(x) && x->holdsMetadata;
}
// Two disks share a failure group only when both name the same one; a
// disk without one is a group of its own.
inline bool sameFailureGroup(const StripeGroupDesc& d, int a, int b)
{
  const SGDiskData* x = diskItem(d, a);
  const SGDiskData* y = diskItem(d, b);
  if (x == nullptr || y == nullptr)
    return false;
  return a == b || (x->failureGroupId != -1 && x->failureGroupId == y->failureGroupId);
}
inline bool isFreeSpare(const SGLogInfo* p)
{
  return p->logGroupNum == SpareGroup && p->state == SGLogInfo::logAvailable;
}
inline int itemOf(const StripeGroupDesc& d, const DiskAddr48& da)
{
  for (int i = 0; i < d.nLogDataItems; i++)
    if (d.logDataP[i].da == da)
      return i;
  return -1;
}
inline int nLogCapableDisks(const StripeGroupDesc& d)
{
  int n = 0;
  for (int i = 0; i < d.nDiskDataItems; i++)
    n += logCapable(d, i);
  return n;
}
// The smaller of the default metadata replication and the disks for logs.
inline int desiredNLogReplicas(const StripeGroupDesc& d)
{
  int n = nLogCapableDisks(d);
  return d.defaultMetadataReplicas < n ? d.defaultMetadataReplicas : n;
}

// The log items changed: their version goes up, and the descriptor is
// written and broadcast.
inline Errno writeLogItems(StripeGroup* sg)
{
  sg->sgDesc.logDataVersion++;
  return sgWriteSGDescAndBcast(sg, 0);
}
inline void deleteRecord(SGLogInfo** head, SGLogInfo* rec)
{
  for (SGLogInfo** pp = head; *pp != nullptr; pp = &(*pp)->nextP)
    if (*pp == rec) {
      *pp = rec->nextP;
      delete rec;
      return;
    }
}

}  // namespace sglog

// The candidate disks of one assignment: c the log-capable ones; a those
// of failure groups the group does not use yet, b those it does not use
// yet (both start as c); d every disk in use and available, data-only
// ones too.
struct SGMgrData::LogDiskSets {
  Bitmap a, b, c, d;
  explicit LogDiskSets(const StripeGroupDesc& desc);
  // A disk got a replica: it leaves b, its failure group leaves a.
  void used(const StripeGroupDesc& desc, int disk);
  // Creating a log file on the disk failed: it leaves all four.
  void failed(int disk);
};
