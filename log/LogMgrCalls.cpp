// What moving a replica of this node's log asks of the file-system manager
// and of the descriptor, answered by the stripe group and the manager's
// senders.  The log's tests answer the same calls with a manager of their
// own, so nothing else may live in this file.
#include "log/LogFile.h"
#include "stripe/StripeGroup.h"

LogDiskFitness sgLogDiskFitness(StripeGroup* sgP, int disk, int* failureGroupP)
{
  const StripeGroupDesc& d = sgP->sgDesc;
  *failureGroupP = -1;
  if (disk < 1 || disk > d.nDiskDataItems)
    return logDiskUnfit;
  const SGDiskData* x = d.diskDataPP[disk - 1];
  *failureGroupP = x->failureGroupId;
  if ((x->status != DiskInUse && x->status != DiskReplacement) || x->availability == DiskUnavailable)
    return logDiskUnfit;
  return x->holdsMetadata ? logDiskFit : logDiskNoMetadata;
}

bool sgLogDiskUnavailable(StripeGroup* sgP, int disk)
{
  const StripeGroupDesc& d = sgP->sgDesc;
  return disk >= 1 && disk <= d.nDiskDataItems && d.diskDataPP[disk - 1]->availability == DiskUnavailable;
}

int sgLogDefaultReplicas(StripeGroup* sgP) { return sgP->sgDesc.defaultMetadataReplicas; }
bool sgLogMgrIsRemote(StripeGroup* sgP) { return !sgP->isSGMgr(); }

int sgLogItemSectors(StripeGroup* sgP, const DiskAddr48& da)
{
  sgP->sgMutex.acquire();
  int n = -1;
  const StripeGroupDesc& d = sgP->sgDesc;
  for (int i = 0; i < d.nLogDataItems && n < 0; i++)
    if (d.logDataP[i].da == da)
      n = d.logDataP[i].nSectors;
  sgP->sgMutex.release();
  return n;
}

Errno sgLogDiskFailed(StripeGroup* sgP, int disk, Errno err)
{
  int index = disk - 1;
  return sgP->SGDiskFailed(1, &index, &err);
}

Errno sgLogGetSpare(StripeGroup* sgP, unsigned create, unsigned reason1, unsigned reason2,
                    const DiskAddr48& oldLog, DiskAddr48* spareP)
{
  return sgP->SGGetSpareLogFile(create, reason1, reason2, oldLog, spareP);
}

Errno sgLogReleaseSpare(StripeGroup* sgP, const DiskAddr48& spare)
{
  return sgP->SGReleaseSpareLogFile(spare);
}

Errno sgLogChangeGroup(StripeGroup* sgP, const DiskAddr48& oldLog, const DiskAddr48& newLog)
{
  return sgP->SGChangeLogGroup(oldLog, newLog);
}
