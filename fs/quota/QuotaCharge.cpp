// Charged allocation: a file's new inode and blocks are charged to its
// owner's user and group ids through the file system's quota client before
// the allocation, confirmed after it or cancelled; frees are credited.  The
// client's start at mount, its sync and its end are here too.
#include <cstdio>

#include "cfgmgr/ExporterEvents.h"
#include "classes/basic/NodeAddr.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/cache/FsMount.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/meta/FileMetadata.h"
#include "fs/quota/QuotaCharge.h"
#include "fs/quota/QuotaClient.h"
#include "stripe/StripeGroup.h"

// Keeps a file system's quota client and routes inode and block charges through it. A charge
// reserves with GetLocalQuota, first for the user (type 0), then for the group (type 1);
// FixLocalQuota later confirms or cancels the reservation, and FreeLocalQuota credits freed space.
// Usage changes and the matching shadow update sit between beginUsageChange and endUsageChange.
// The client hangs on the StripeGroup only after a successful start, and without one the charging
// calls do nothing and succeed.
Errno sgStartQuotaClient(StripeGroup* sg)
{
  if (sg->quotaClientP != nullptr)
    return E_QUOTA_RUNNING;
  Errno e = E_OK;
  auto* c = new (std::nothrow) QuotaClient(sg, &e);
  if (c == nullptr)
    return E_NOMEM;
  if (e == E_OK)
    e = c->startQuotaClient();
  if (e != E_OK) {
    // The constructor reports failure through e, so the object exists and must be deleted on this
    // path too.
    delete c;
    return e;
  }
  sg->quotaClientP = c;
  char id[32];
  if (eventsExporterRunning() && sg->uid.asString(id, 31) == 0) {
    char line[400];
    std::snprintf(line, sizeof line, "_event_ QuoCltIsBorn _node_ %s _sg_ %s _sgId_ %s\n",
                  NodeAddr::tostringx(NodeAddr(myNodeAddr)), sg->nameP, id);
    appendExporterEvent(line);
  }
  return E_OK;
}

Errno quotaSyncClient(StripeGroup* sg)
{
  return sg->quotaClientP != nullptr ? sg->quotaClientP->SyncQuotaClt() : E_OK;
}

// The end of the client at the close: every share and usage delta goes
// back to the manager; what cannot be sent is lost to a quota check.
void quotaEndClient(StripeGroup* sg)
{
  QuotaClient* c = sg->quotaClientP;
  if (c == nullptr)
    return;
  // After a panic nothing is handed back; the client is just removed.
  if (!sg->isPanicked())
    c->endQuotaClient();
  sg->quotaClientP = nullptr;
  delete c;
}

Errno sgAllocInodeQuota(StripeGroup* sg, int inodeNum, uint32_t uid, uint32_t gid)
{
  QuotaClient* c = sg->quotaClientP;
  if (c == nullptr)
    return E_OK;
  Errno e = c->GetLocalQuota(uid, 0, 0, 1, inodeNum, 0);
  // An uncounted user ends the charge with success, and the group is not charged either.
  if (e == E_NOT_COUNTED)
    return E_OK;
  if (e != E_OK)
    return e;
  e = c->GetLocalQuota(gid, 1, 0, 1, inodeNum, 0);
  if (e != E_OK && e != E_NOT_COUNTED) {
    // The group was refused, so the user's reservation is cancelled (last argument 0); otherwise
    // it would stay reserved for an inode that is not created.
    c->FixLocalQuota(uid, 0, 0, 1, 0);
    return e;
  }
  bool group = e == E_OK;
  c->beginUsageChange();
  c->FixLocalQuota(uid, 0, 0, 1, 1, false);
  if (group)
    c->FixLocalQuota(gid, 1, 0, 1, 1, false);
  quotaFixShadow(sg, inodeNum, uid, gid, 0, 1);
  c->endUsageChange();
  c->PrefetchAfterCharge(uid, 0);
  if (group)
    c->PrefetchAfterCharge(gid, 1);
  return E_OK;
}

void sgFreeInodeQuota(StripeGroup* sg, int inodeNum, uint32_t uid, uint32_t gid)
{
  QuotaClient* c = sg->quotaClientP;
  if (c == nullptr)
    return;
  c->beginUsageChange();
  // The user's result decides for both: if the inode is not counted, the group and the shadow
  // entries stay as they are.
  if (c->FreeLocalQuota(uid, 0, 0, 1, inodeNum, 0) != E_NOT_COUNTED) {
    c->FreeLocalQuota(gid, 1, 0, 1, inodeNum, 0);
    quotaFixShadow(sg, inodeNum, uid, gid, 0, -1);
  }
  c->endUsageChange();
}

// The three block calls share this test, so a file whose blocks are not charged, such as a log
// file, is not confirmed or credited either.
static QuotaClient* chargedClient(FileMetadata* md)
{
  StripeGroup* sg = md->sgP();
  if (sg == nullptr || sg->quotaClientP == nullptr || md->inode.h.status() == LOGFILE)
    return nullptr;
  return sg->quotaClientP;
}

// E_OK does not mean that something was charged; *chargedP tells. When it is true,
// quotaConfirmBlocks must follow with the same number of subblocks, whether the allocation
// succeeded or not.
Errno quotaChargeBlocks(FileMetadata* md, int64_t subblocks, bool* chargedP)
{
  *chargedP = false;
  QuotaClient* c = chargedClient(md);
  if (c == nullptr || subblocks <= 0)
    return E_OK;
  uint32_t uid = md->inode.h.uid, gid = md->inode.h.gid;
  Errno e = c->GetLocalQuota(uid, 0, subblocks, 0, md->inodeNum(), md->snapId());
  if (e == E_NOT_COUNTED)
    return E_OK;
  if (e != E_OK)
    return e;
  e = c->GetLocalQuota(gid, 1, subblocks, 0, md->inodeNum(), md->snapId());
  if (e != E_OK && e != E_NOT_COUNTED) {
    c->FixLocalQuota(uid, 0, subblocks, 0, 0);
    return e;
  }
  *chargedP = true;
  return E_OK;
}

// The ids are read from the inode again, so the owner must not change between the charge and this
// call.
void quotaConfirmBlocks(FileMetadata* md, int64_t subblocks, bool allocated)
{
  QuotaClient* c = chargedClient(md);
  if (c == nullptr)
    return;
  c->beginUsageChange();
  c->FixLocalQuota(md->inode.h.uid, 0, subblocks, 0, allocated, false);
  c->FixLocalQuota(md->inode.h.gid, 1, subblocks, 0, allocated, false);
  // A cancelled charge was never usage, so the shadow entries change only for blocks really
  // allocated.
  if (allocated)
    quotaFixShadow(md->sgP(), md->inodeNum(), md->inode.h.uid, md->inode.h.gid, subblocks, 0);
  c->endUsageChange();
  if (allocated) {
    c->PrefetchAfterCharge(md->inode.h.uid, 0);
    c->PrefetchAfterCharge(md->inode.h.gid, 1);
  }
}

void quotaCreditBlocks(FileMetadata* md, const fsDiskAddr& da)
{
  QuotaClient* c = chargedClient(md);
  if (c == nullptr || !da.isALLOC())
    return;
  // Two valid replicas of 8 subblocks give a credit of 16. The cast comes first so that the
  // product is formed in 64 bits.
  int64_t credit = (int64_t)da.nValidDiskAddrs * da.getNSubblocks();
  if (credit <= 0)
    return;
  c->beginUsageChange();
  if (c->FreeLocalQuota(md->inode.h.uid, 0, credit, 0, md->inodeNum(), md->snapId()) !=
      E_NOT_COUNTED) {
    c->FreeLocalQuota(md->inode.h.gid, 1, credit, 0, md->inodeNum(), md->snapId());
    quotaFixShadow(md->sgP(), md->inodeNum(), md->inode.h.uid, md->inode.h.gid, -credit, 0);
  }
  c->endUsageChange();
}
