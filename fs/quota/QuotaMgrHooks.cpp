// The quota manager as the file system's manager and the file layer see it:
// its start at the manager's recovery, its syncs, its end when the manager
// moves or the file system closes, and which files are the quota files.
#include "cfgmgr/SGMgrCalls.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/quota/QuotaCharge.h"
#include "fs/quota/QuotaMgr.h"
#include "stripe/StripeGroup.h"

Errno sgRemoveDeinstalledQuotaFiles(StripeGroup* sg)
{
  uint32_t enabled[QUOTA_TYPES];
  return StripeGroupRemoveDeinstalledQuotaFiles(sg, enabled);
}

Errno sgProcessQuotas(StripeGroup* sg)
{
  uint32_t enabled[QUOTA_TYPES];
  Errno e = quotaTypesEnabled(sg->mountOptionsP, enabled);
  return e != E_OK ? e : StripeGroupProcessQuotas(sg, enabled);
}

bool sgQuotaMgrNeedsQuiesce(StripeGroup* sg) { return sg->quotaMgrP != nullptr; }

void sgSyncQuotaMgr(StripeGroup* sg, Errno* errP)
{
  *errP = sg->quotaMgrP != nullptr ? sg->quotaMgrP->SyncQuotaMgr(1) : E_OK;
}

void sgDestroyQuotaMgr(StripeGroup* sg)
{
  QuotaMgr* m = sg->quotaMgrP;
  if (m == nullptr)
    return;
  Errno e = m->EndQuotaMgr();
  if (e != E_OK && !sg->isPanicked())
    sg->SGPanic(__FILE__, __LINE__, e, 0, {});
  m->DeleteOpenInstances();
  sg->quotaMgrP = nullptr;
  delete m;
}

Errno quotaSyncMgr(StripeGroup* sg)
{
  return sg->quotaMgrP != nullptr ? sg->quotaMgrP->SyncQuotaMgr(0) : E_OK;
}

bool sgIsActiveQuotaFile(StripeGroup* sg, int64_t inodeNum, int snapId)
{
  const StripeGroupDesc& d = sg->sgDesc;
  auto named = [inodeNum](int32_t ino) { return ino != -1 && ino != 0 && ino == inodeNum; };
  return snapId == 0 && (named(d.userQFInode) || named(d.groupQFInode));
}

// The close of the file system on this node ends its quota client, then
// the manager held here.
void quotaEndFS(StripeGroup* sg)
{
  quotaEndClient(sg);
  sgDestroyQuotaMgr(sg);
}

bool quotaEnded(StripeGroup* sg) { return sg->quotaMgrP == nullptr && sg->quotaClientP == nullptr; }
