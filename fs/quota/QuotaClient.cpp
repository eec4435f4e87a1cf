// The quota client's local charges, confirmations and credits, and its
// answers to the quota manager (quota on and off, default quotas, usage
// queries, revokes, prefetched grants).
#include "fs/quota/QuotaClient.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/WaitReasons.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/names/Direct.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"

namespace {

// A share comes back only once its uncharged part passes the ABOVE mark, and then enough goes to
// leave KEEP. The gap stops small credits from causing a message each: after a return to 5120
// blocks, the free part must grow by at least 1281 before the next one.
constexpr int64_t BLOCK_SURPLUS_ABOVE = 6400, BLOCK_SURPLUS_KEEP = 5120;
constexpr int32_t INODE_SURPLUS_ABOVE = 200, INODE_SURPLUS_KEEP = 160;
constexpr int64_t MIN_KEPT_BLOCKS = 640;
constexpr int32_t MIN_KEPT_INODES = 20;
constexpr int ACL_DATA_INODE = 4;

// A caller without a Thread object gets no flags, so exempt() treats its charges as ordinary ones.
uint32_t threadQuotaFlags()
{
  Thread* t = Thread::currentThP();
  return t != nullptr ? (uint32_t)t->perThreadWord[PTW_PRIVILEGE] : 0;
}

bool validType(int type) { return type == 0 || type == 1; }

// What a revoke takes of an uncharged share: the percent asked, but an
// unforced revoke leaves the client its minimum uncharged share.  The part
// that charges in progress have reserved is never taken.
int64_t revokeAmount(int64_t share, int64_t charged, int percent, bool forced, int64_t minimum)
{
  // An exempt charge can reserve more than the share holds, and a confirmed one can leave the
  // share negative, so a share at or below the charged part has nothing to give.
  if (share <= charged)
    return 0;
  int64_t free = share - charged;
  int64_t give = free * percent / 100;
  // With 1000 free, 50 percent and a minimum of 640, give starts at 500, but that would leave only
  // 500, so it drops to 360. A forced revoke takes the 500. With 600 free, an unforced revoke
  // takes nothing.
  if (free - give < minimum && !forced)
    give = free > minimum ? free - minimum : 0;
  return give;
}

}  // namespace

QuotaClient::QuotaClient(StripeGroup* sg, Errno* err)
    : sgP(sg),
      onlineQuotacheckCltMutex(mtxOnlineClientQuotacheck),
      updQuoMgrMutex(mtxUpdatingQuotaManager),
      updQuoMgrCond(&updQuoMgrMutex, cvUpdatingQuotaManager),
      checkFetchCond(&onlineQuotacheckCltMutex, cvUpdatingQuotaManager)
{
  *err = E_OK;
  // A failed allocation leaves a null table and sets *err. The charging methods use entryTable
  // without a null test, so a client whose *err is not E_OK must not be charged against.
  for (int t = 0; t < QUOTA_TYPES; t++) {
    entryTable[t] = new (std::nothrow) QuotaHashTab(QUOTA_HASH_BUCKETS);
    if (entryTable[t] == nullptr)
      *err = E_NOMEM;
  }
}

QuotaClient::~QuotaClient()
{
  for (int t = 0; t < QUOTA_TYPES; t++) {
    delete entryTable[t];
    delete shadowTable[t];
  }
}

bool QuotaClient::isQuotaFile(int inodeNum, int snapId) const
{
  const StripeGroupDesc& d = sgP->sgDesc;
  // The values -1 and 0 in the descriptor never match an inode, so an unset quota file excludes
  // nothing from counting.
  auto named = [inodeNum](int32_t ino) { return ino != -1 && ino != 0 && ino == inodeNum; };
  return snapId == 0 && (named(d.userQFInode) || named(d.groupQFInode));
}

bool QuotaClient::NeedToCount(int inodeNum, int snapId) const
{
  if (isQuotaFile(inodeNum, snapId) || inodeNum == ACL_DATA_INODE)
    return false;
  if (snapId == 0 && inodeNum == sgP->sgDesc.xAttrFileInode)
    return false;
  return snapId == 0;
}

// Bit 2 marks work whose caller was never set: such a charge is not
// exempt, rather than stopping the daemon.
bool QuotaClient::exempt(int type) const
{
  // Bit 0 exempts charges of type 0 and bit 1 those of type 1, while bit 2 overrides both: flags
  // 0x1 exempt type 0 only, and 0x5 exempt neither.
  uint32_t f = threadQuotaFlags();
  if (f & 0x0004)
    return false;
  return (f & (type == 0 ? 1u : 2u)) != 0;
}

// The entry of a charge or a credit, found or made and locked, its idle
// countdown restarted: 0 and none for a type not enabled, 206 and none for
// an inode that is not counted.
Errno QuotaClient::chargedEntry(uint32_t id, int type, int inodeNum, int snapId, QuotaEntry** qeP)
{
  *qeP = nullptr;
  ASSERT(!(snapId == 0 && inodeNum >= 0 && inodeNum <= 2));
  // Success with a null entry means there is nothing to charge, so callers must test the pointer
  // and not the error code.
  if (!validType(type) || !quotaInstalled[type])
    return E_OK;
  if (!NeedToCount(inodeNum, snapId))
    return E_NOT_COUNTED;
  Errno err = E_OK;
  QuotaEntry* qe = entryTable[type]->findInsertAndHold((int)id, &err, nullptr);
  if (qe == nullptr)
    return err;
  // The entry is handed back with its mutex held. A caller that gets a non-null entry has to
  // release it on each return path.
  qe->acquireMutex();
  qe->syncdCounter = SYNCD_COUNTER_START;
  clean = 0;
  *qeP = qe;
  return E_OK;
}

// First half of a charge: it only raises blockNA and inodeNA, the amounts reserved but not yet
// confirmed. Usage and share stay put until FixLocalQuota is called with the same amounts. On an
// error nothing remains reserved, so there is nothing to cancel.
Errno QuotaClient::GetLocalQuota(uint32_t id, int type, int64_t nBlocks, int nInodes, int inodeNum,
                                 int snapId)
{
  ASSERT_TEXT(nBlocks >= 0 && nInodes >= 0, "nBlocks >= 0 && nInodes >= 0");
  QuotaEntry* qe = nullptr;
  Errno err = chargedEntry(id, type, inodeNum, snapId, &qe);
  if (qe == nullptr)
    return err;
  bool free = exempt(type);
  // One charge at a time may test, request and reserve on an entry. The test must be a loop,
  // because ReplyPrefetch broadcasts the same condition without clearing the flag.
  while (qe->getShareIsActive)
    qe->waitOnShareCond();
  qe->getShareIsActive = 1;
  // blockHardLimit is the share still held here, not the owner's quota limit. With a share of 100
  // and 80 reserved, a charge of 32 needs 112 and so goes to the manager, while a charge of 20
  // fits without a message.
  bool shortB = nBlocks > 0 && qe->blockNA + nBlocks > qe->blockHardLimit;
  bool shortI = nInodes > 0 && qe->inodeNA + nInodes > qe->inodeHardLimit;
  Errno rc = E_OK;
  if (shortB || shortI) {
    QuotaShare rq{id, type, 0, 0, 0, 0};
    // A negative share must be made good first: at -50, a charge of 32 asks for 82, which brings
    // the share to exactly 32. Otherwise the whole charge is asked for, not just the shortfall.
    if (shortB)
      rq.blockShare = qe->blockHardLimit < 0 ? nBlocks - qe->blockHardLimit : nBlocks;
    if (shortI)
      rq.inodeShare = qe->inodeHardLimit < 0 ? nInodes - qe->inodeHardLimit : nInodes;
    unsigned granted = 0;
    rc = sendQuotaShareRequest(qe, &rq, &granted);
  }
  // The fit is tested again because the request can succeed without bringing enough share. An
  // exempt caller skips this test and may reserve past the share, but an error from the request
  // itself stops it too.
  if (rc == E_OK && nBlocks > 0) {
    if (!free && qe->blockNA + nBlocks > qe->blockHardLimit)
      rc = E_QUOTA_EXCEEDED;
    else
      qe->blockNA += nBlocks;
  }
  if (rc == E_OK && nInodes > 0) {
    if (!free && qe->inodeNA + nInodes > qe->inodeHardLimit) {
      rc = E_QUOTA_EXCEEDED;
      // Blocks and inodes are reserved together or not at all, so a refusal for inodes takes back
      // the blocks added just above.
      if (nBlocks > 0)
        qe->blockNA -= nBlocks;
    } else {
      qe->inodeNA += nInodes;
    }
  }
  // Refusals come through here as well. A return that skipped this reset would leave later charges
  // on the entry waiting for good.
  qe->getShareIsActive = 0;
  qe->bcastShareCond();
  qe->releaseMutex();
  return rc;
}

// Second half of a charge. On success the reservation becomes usage and leaves the share: share
// 100, reserved 32 and usage 500 become 68, 0 and 532, so the uncharged part is 68 before and
// after. Any value of succeeded other than 1 cancels, dropping only the reservation.
Errno QuotaClient::FixLocalQuota(uint32_t id, int type, int64_t nBlocks, int nInodes,
                                 unsigned succeeded, bool prefetch)
{
  if (!validType(type) || !quotaInstalled[type])
    return E_OK;
  QuotaEntry* qe = entryTable[type]->find(id, 0);
  if (qe == nullptr)
    return E_INVAL;
  qe->acquireMutex();
  qe->blockNA -= nBlocks;
  qe->inodeNA -= nInodes;
  if (succeeded == 1) {
    qe->blockUsage += nBlocks;
    qe->inodeUsage += nInodes;
    qe->blockHardLimit -= nBlocks;
    qe->inodeHardLimit -= nInodes;
    // The inode share goes below zero when a charge was confirmed beyond it, as an exempt one can
    // be. The usage is then passed to UpdateUsage at once, with the entry still locked.
    if (qe->inodeHardLimit < 0)
      UpdateUsage(id, type, qe);
    if (prefetch)
      PrefetchLocalShare(qe, type);
  }
  qe->releaseMutex();
  return E_OK;
}

void QuotaClient::PrefetchAfterCharge(uint32_t id, int type)
{
  if (!validType(type) || !quotaInstalled[type])
    return;
  QuotaEntry* qe = entryTable[type]->find(id, 0);
  if (qe == nullptr)
    return;
  qe->acquireMutex();
  PrefetchLocalShare(qe, type);
  qe->releaseMutex();
}

Errno QuotaClient::FreeLocalQuota(uint32_t id, int type, int64_t nBlocks, int nInodes, int inodeNum,
                                  int snapId)
{
  QuotaEntry* qe = nullptr;
  Errno err = chargedEntry(id, type, inodeNum, snapId, &qe);
  if (qe == nullptr)
    return err;
  // A credit needs no reservation: what is freed turns straight back into share that later charges
  // can use without asking.
  qe->blockHardLimit += nBlocks;
  qe->blockUsage -= nBlocks;
  qe->inodeHardLimit += nInodes;
  qe->inodeUsage -= nInodes;
  // Reserved amounts are left out of the surplus, so charges in progress keep their cover. A share
  // of 7000 with nothing reserved gives back 1880, but with 1000 reserved only 6000 is free and
  // nothing is sent.
  int64_t freeB = qe->blockHardLimit - qe->blockNA;
  int32_t freeI = qe->inodeHardLimit - qe->inodeNA;
  QuotaShare s{id, type, 0, 0, 0, 0};
  if (freeB > BLOCK_SURPLUS_ABOVE)
    s.blockShare = freeB - BLOCK_SURPLUS_KEEP;
  if (freeI > INODE_SURPLUS_ABOVE)
    s.inodeShare = freeI - INODE_SURPLUS_KEEP;
  if (s.blockShare == 0 && s.inodeShare == 0) {
    qe->releaseMutex();
    return E_OK;
  }
  // The surplus leaves the entry before the lock is released, so no charge can reserve share that
  // is on its way back to the manager.
  qe->blockHardLimit -= s.blockShare;
  qe->inodeHardLimit -= s.inodeShare;
  // Unreported usage travels with the returned share, except while an online check is ending, when
  // the share goes back alone.
  if (!usageReportsHeld())
    qe->takeUnreportedUsage(&s);
  qe->releaseMutex();
  Errno rc = sendRelinquish(&s);
  if (rc != E_OK) {
    // Not given back: the share and the usage to report stay here.
    qe->acquireMutex();
    // The amounts are added back rather than old values restored, because other charges and
    // credits may have changed the entry while it was unlocked.
    qe->blockHardLimit += s.blockShare;
    qe->inodeHardLimit += s.inodeShare;
    qe->blockLastUsage -= s.blockUsage;
    qe->inodeLastUsage -= s.inodeUsage;
    qe->releaseMutex();
  }
  return rc;
}

// --- answers to the manager

Errno QuotaClient::QuotaOn(int type, QuotaShare** shares, int* count, unsigned* allocated)
{
  ASSERT_TEXT(count != nullptr && shares != nullptr, "numRoomsP != NULL && quSharesPP != NULL");
  *shares = nullptr;
  *count = 0;
  if (!validType(type) || !quotaInstalled[type])
    return E_OK;
  quotaOn[type] = 1;
  QuotaHashTab* t = entryTable[type];
  int n = 0;
  for (QuotaEntry* e = t->get_first_entry(); e != nullptr; e = t->get_next_entry(e->quotaId))
    n += e->NeedsToBeSent(nullptr, 0, 1);
  if (n == 0)
    return E_OK;
  // The array passes to the caller, which releases it with std::free as handleManagerMsg does. On
  // the other paths *shares stays null, which free accepts.
  auto* out = static_cast<QuotaShare*>(std::calloc((size_t)n, sizeof(QuotaShare)));
  if (out == nullptr)
    return E_NOMEM;
  *allocated = 1;
  int i = 0;
  // The bound on i keeps the writes inside the array if entries were added since the count.
  for (QuotaEntry* e = t->get_first_entry(); e != nullptr && i < n; e = t->get_next_entry(e->quotaId))
    e->FetchUpdate(&out[i++], type, 1);
  *shares = out;
  *count = i;
  return E_OK;
}

Errno QuotaClient::QuotaOff(int type)
{
  // Charges and credits test quotaInstalled and not quotaOn, so usage goes on being counted after
  // this.
  if (validType(type) && quotaInstalled[type])
    quotaOn[type] = 0;
  return E_OK;
}

Errno QuotaClient::DefQuotaOnOff(int type, unsigned on)
{
  if (validType(type) && quotaInstalled[type])
    defaultQuotaOn[type] = on == 1;
  return E_OK;
}

Errno QuotaClient::WantUpdate(int type, uint32_t id, QuotaShare* out)
{
  std::memset(out, 0, sizeof *out);
  out->quoId = id;
  out->type = type;
  QuotaEntry* qe = validType(type) ? entryTable[type]->find(id, 0) : nullptr;
  if (qe == nullptr)
    return E_INVAL;
  qe->FetchUpdate(out, type, 0);
  return E_OK;
}

Errno QuotaClient::Revoke(const QuRevokeRequest* rq, QuotaShare* reply)
{
  std::memset(reply, 0, sizeof *reply);
  reply->quoId = rq->quoId;
  reply->type = rq->type;
  QuotaEntry* qe = validType(rq->type) ? entryTable[rq->type]->find(rq->quoId, 0) : nullptr;
  if (qe == nullptr)
    return E_INVAL;
  // Clamping keeps the amount between nothing and the whole uncharged part: -5 counts as 0 and 150
  // as 100.
  int percent = rq->percent < 0 ? 0 : rq->percent > 100 ? 100 : rq->percent;
  qe->acquireMutex();
  int64_t giveB = revokeAmount(qe->blockHardLimit, qe->blockNA, percent, rq->forced, MIN_KEPT_BLOCKS);
  int64_t giveI = revokeAmount(qe->inodeHardLimit, qe->inodeNA, percent, rq->forced, MIN_KEPT_INODES);
  // Amounts are worked out and deducted under one hold of the mutex, so no charge can reserve in
  // between what the reply gives away.
  qe->blockHardLimit -= giveB;
  qe->inodeHardLimit -= (int32_t)giveI;
  reply->blockShare = giveB;
  reply->inodeShare = (int32_t)giveI;
  // While reports are held, the usage fields keep the zeros from the memset and only share is
  // returned.
  if (!usageReportsHeld())
    qe->takeUnreportedUsage(reply);
  qe->releaseMutex();
  return E_OK;
}

Errno QuotaClient::ReplyPrefetch(const QuotaShare* grant, unsigned granted)
{
  // The type comes from the message and is used as an index, so it is checked before the table is
  // touched.
  QuotaEntry* qe = validType(grant->type) ? entryTable[grant->type]->find(grant->quoId, 0) : nullptr;
  if (qe == nullptr)
    return E_INVAL;
  qe->acquireMutex();
  if (granted == 1) {
    qe->blockHardLimit += grant->blockShare;
    qe->inodeHardLimit += grant->inodeShare;
  }
  // Waiters are woken after a refusal too, though the share has not grown.
  qe->bcastShareCond();
  qe->releaseMutex();
  return E_OK;
}

Errno QuotaClient::handleManagerMsg(RpcContext* ctx, int type, uint8_t* body, uint32_t)
{
  // Fields are copied out with memcpy because a byte buffer need not be aligned for them. Where a
  // case returns an error, this method has sent no reply itself.
  int32_t word;
  switch (type) {
    case quotaMsgOn: {
      std::memcpy(&word, body, 4);
      QuotaShare* shares = nullptr;
      int n = 0;
      unsigned allocated = 0;
      Errno e = QuotaOn(word, &shares, &n, &allocated);
      // The reply is the count followed by that many shares. With nothing to send it is a count of
      // 0 and an empty second part.
      if (e == E_OK)
        vrcSendReplyVa(ctx, 4, &n, n * (int)sizeof(QuotaShare), shares, -1);
      std::free(shares);
      return e;
    }
    case quotaMsgOff:
      std::memcpy(&word, body, 4);
      QuotaOff(word);
      vrcSendReplyVa(ctx, -1);
      return E_OK;
    case quotaMsgDefaultOnOff: {
      FlagsDefClt f;
      std::memcpy(&f, body, sizeof f);
      DefQuotaOnOff(f.type, f.on);
      vrcSendReplyVa(ctx, -1);
      return E_OK;
    }
    case quotaMsgRevoke:
    case quotaMsgWantUpdate: {
      QuotaShare out;
      Errno e;
      if (type == quotaMsgRevoke) {
        QuRevokeRequest rq;
        std::memcpy(&rq, body, sizeof rq);
        e = Revoke(&rq, &out);
      } else {
        uint32_t id, t;
        std::memcpy(&id, body, 4);
        std::memcpy(&t, body + 4, 4);
        e = WantUpdate((int)t, id, &out);
      }
      if (e == E_OK)
        vrcSendReplyVa(ctx, (int)sizeof out, &out, -1);
      return e;
    }
    case quotaMsgReplyPrefetch: {
      QuotaShare g;
      uint32_t granted;
      std::memcpy(&g, body, sizeof g);
      // The granted word is read at a fixed offset behind the share, so a change to the size of
      // QuotaShare needs a matching change here.
      std::memcpy(&granted, body + 32, 4);
      ReplyPrefetch(&g, granted);
      uint32_t zero = 0;
      vrcSendReplyVa(ctx, 4, &zero, -1);
      return E_OK;
    }
    // These two are only acknowledged and change nothing in the client.
    case quotaMsgSLExceeded:
    case quotaMsgSLReleased: vrcSendReplyVa(ctx, -1); return E_OK;
    case quotaMsgOnlineQuotacheck: return serveOnlineCheckMsg(ctx, body);
    default: return E_INVAL;
  }
}

// The mutex is held just to flip the flag, so the holder can run a long exchange without it. Each
// acquire needs its release, and a thread that acquires twice waits for itself.
void QuotaClient::acquireUpdQuoMgrFlag()
{
  updQuoMgrMutex.acquire();
  while (updQuoMgrActive)
    updQuoMgrCond.wait(wrWaitingForTheUpdateOfQuotaInfToBeCompleted,
                       "waiting for the update of quota inf. to be completed");
  updQuoMgrActive = 1;
  updQuoMgrMutex.release();
}

void QuotaClient::releaseUpdQuoMgrFlag()
{
  updQuoMgrMutex.acquire();
  updQuoMgrActive = 0;
  // All waiters wake, but the loop in acquireUpdQuoMgrFlag lets one through and sends the others
  // back to sleep.
  updQuoMgrCond.broadcast(0);
  updQuoMgrMutex.release();
}

void QuotaClient::cleanupAfterSGMgrFailure() { CleanCheckStructures(); }

void QuotaClient::dump(unsigned cede)
{
  dprintf("\nDump Quota Client for SG %s\n", sgP->nameP);
  dprintf("  clean %d; onlineQuotacheckRunning %d; currCheckRegion %d; currCheckSegment %d\n", clean,
          onlineQuotacheckRunning, currCheckRegion, currCheckSegment);
  for (int t = 0; t < QUOTA_TYPES; t++) {
    dprintf("  quota type %d: enabled %d; on %d; default quotas %d\n", t, quotaInstalled[t],
            quotaOn[t], defaultQuotaOn[t]);
    // Either table may be absent: an entry table if its allocation failed, a shadow table because
    // it starts out null.
    if (entryTable[t] != nullptr) {
      dprintf("\n      quota entry table:\n");
      entryTable[t]->dump(0, cede);
    }
    if (shadowTable[t] != nullptr) {
      dprintf("\n      quota shadow entry table\n");
      shadowTable[t]->dump(0, cede);
    }
  }
  dprintf("\n");
}
