// The quota manager's work for the clients and the commands: shares granted
// against the limits (revoking from other clients when the allowance left
// is short), usage reports, shares given back, answers to a starting
// client, limits reported and set.  Limit changes run alone; share
// computations run side by side (the exclusive section).
#include <cstring>
#include <ctime>
#include <new>

#include "classes/basic/WaitReasons.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/quota/QuotaMgr.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

// Keeps the accounts behind the clients' shares. A request enters QuotaMgr::ComputeShare, which
// finds or creates the id's entry, locks it and lets QuotaEntry::ComputeShare decide; when the
// allowance is short, RevokeFromClients collects shares from the mounting nodes. A granted amount
// is added to the entry's in-doubt figure and comes off when it is given back. Changes to an entry
// are made under its mutex, which a revoke releases while it waits for the clients. SetLimits and
// SetSGDefLimits take the exclusive section, so no grant is computed while limits change.
constexpr int64_t MIN_BLOCK_SHARE = 640;
constexpr int32_t MIN_INODE_SHARE = 20;
constexpr int MAX_REVOKE_NODES = 1025;   // every node a file system can have, and one

// A hard limit of 0 means none, so the wish itself comes back and is never short. A negative
// in-doubt figure leaves nothing to grant. Otherwise with a limit of 10000, usage 8000 and 1500 in
// doubt, 500 are left.
int64_t available(int64_t hard, int64_t usage, int64_t inDoubt, int64_t wanted)
{
  if (hard == 0)
    return wanted;
  if (inDoubt < 0)
    return 0;
  int64_t left = hard - usage - inDoubt;
  return left > 0 ? left : 0;
}

// A returned share comes off the in-doubt amount, not below 0 when positive.
void takeBack(int64_t* inDoubt, int64_t returned)
{
  *inDoubt -= returned;
  // 640 returned against 500 in doubt leaves 0. A negative return of -100 raises the 500 to 600,
  // and a figure already negative stays so when nothing is returned.
  if (returned > 0 && *inDoubt < 0)
    *inDoubt = 0;
}

// Goes through 64 bits so that the subtraction cannot overflow.
void takeBack32(int32_t* inDoubt, int32_t returned)
{
  int64_t v = *inDoubt;
  takeBack(&v, returned);
  *inDoubt = (int32_t)v;
}

}  // namespace

// --- one entry's grant (manager side, entry mutex held)

Errno QuotaEntry::ComputeShare(QuotaShare* rq, QuotaShare* reply, unsigned* granted, QuotaMgr* mgr,
                               int singleRound)
{
  // The type indexes quotaOn below, so the caller must have checked it.
  int type = rq->type;
  bool blocksAsked = rq->blockShare > 0, inodesAsked = rq->inodeShare > 0;
  // Small wishes are raised to the minimum: 1 becomes 640, 5000 stays, and 0 stays 0 because no
  // blocks were asked for.
  int64_t wantB = blocksAsked ? (rq->blockShare > MIN_BLOCK_SHARE ? rq->blockShare : MIN_BLOCK_SHARE) : 0;
  int32_t wantI = inodesAsked ? (rq->inodeShare > MIN_INODE_SHARE ? rq->inodeShare : MIN_INODE_SHARE) : 0;
  // Soft limits alone do not make an entry unlimited: their grace is
  // enforced below like a hard limit's.
  bool limited = blockHardLimit != 0 || inodeHardLimit != 0 || blockSoftLimit != 0 || inodeSoftLimit != 0;
  // Nothing to enforce, so the raised wish is granted without a test. It is still counted in
  // doubt, because the client will give it back through the same accounts.
  if (quotaId == ROOT_ID || !limited || !mgr->quotaOn[type]) {
    *granted = 1;
    reply->blockShare = wantB;
    reply->inodeShare = wantI;
    blockInDoubt += wantB;
    inodeInDoubt += wantI;
    flags |= QuotaModified;
    return E_OK;
  }
  // A revoke below releases the entry mutex, so without this flag a second request for the id
  // could compute from the same allowance. The flag must be cleared and the waiters woken on each
  // way out.
  while (getShareIsActive)
    waitOnShareCond();
  getShareIsActive = 1;
  int64_t availB = available(blockHardLimit, blockUsage, blockInDoubt, wantB);
  int64_t availI = available(inodeHardLimit, inodeUsage, inodeInDoubt, wantI);
  bool shortB = false, shortI = false;
  Errno rc = E_OK;
  // The first round asks the clients for half of their uncharged shares, unforced; the second asks
  // for all of them, forced. A prefetch, which sets singleRound, stops after the first.
  for (int round = 0; round < 2; round++) {
    shortB = shortB || wantB > availB;
    shortI = shortI || wantI > availI;
    if (!shortB && !shortI)
      break;
    rc = mgr->RevokeFromClients(type, this, round == 0 ? 0.5f : 1.0f, round == 0 ? 0 : 1);
    if (rc != E_OK) {
      *granted = 0;
      getShareIsActive = 0;
      bcastShareCond();
      return rc;
    }
    // Shares and usage have changed during the revoke, so both figures are computed again.
    availB = available(blockHardLimit, blockUsage, blockInDoubt, wantB);
    availI = available(inodeHardLimit, inodeUsage, inodeInDoubt, wantI);
    if (singleRound)
      break;
  }
  getShareIsActive = 0;
  bcastShareCond();
  // The test uses the amount asked for, not the raised one: with 300 left, a request for 100
  // passes and gets 300, while one for 400 is refused. A refusal is granted = 0 with a return of
  // E_OK.
  if (rq->blockShare > availB || rq->inodeShare > availI) {
    *granted = 0;
    return rc;
  }
  // A grace time of 0 means no period is running. Past its end that figure's share becomes 0,
  // though the request counts as granted.
  int32_t now = (int32_t)time(nullptr);
  if (blocksAsked && blockGraceTime != 0 && now > blockGraceTime)
    availB = 0;
  if (inodesAsked && inodeGraceTime != 0 && now > inodeGraceTime)
    availI = 0;
  reply->blockShare = wantB < availB ? wantB : availB;
  reply->inodeShare = (int32_t)(wantI < availI ? wantI : availI);
  // What is handed out stays in doubt until the client gives it back.
  blockInDoubt += reply->blockShare;
  inodeInDoubt += reply->inodeShare;
  flags |= QuotaModified;
  *granted = 1;
  return E_OK;
}

// Type values come from messages, so they are tested here before they index a table.
static bool validType(const QuotaMgr* m, int type)
{
  return (type == 0 || type == 1) && m->entryTable[type] != nullptr;
}

// --- the exclusive section

void QuotaMgr::waitComputeShareCond()
{
  computeShareCond.wait(wrWaitOnComputeLocalShareForOnlineQuotacheckStart,
                        "wait on compute local share for online quotacheck start");
}

// waitersToCSandCom counts a limit change from its arrival until it leaves, which holds back new
// share computations at once. With 3 running, the change waits for the last to leave; then
// numInCSandCom goes from 0 to 1 to mark it inside.
void QuotaMgr::EnterCSandComCritSec()
{
  acquireComputeShareMutex();
  waitersToCSandCom++;
  while (numInCSandCom > 0)
    waitComputeShareCond();
  ASSERT_TEXT(numInCSandCom == 0, "numInCSandCom == 0");
  numInCSandCom = 1;
  releaseComputeShareMutex();
}

// The broadcast wakes everyone, but share computations go on waiting while another limit change is
// counted, so that one goes first.
void QuotaMgr::ExitCSandComCritSec()
{
  acquireComputeShareMutex();
  ASSERT_TEXT(numInCSandCom == 1, "numInCSandCom == 1");
  waitersToCSandCom--;
  numInCSandCom = 0;
  bcastComputeShareCond();
  releaseComputeShareMutex();
}

// Testing the waiters is enough, since a limit change in progress is still counted there. A thread
// inside the exclusive section must not come here: it would wait for itself.
static void enterShared(QuotaMgr* m)
{
  m->acquireComputeShareMutex();
  while (m->waitersToCSandCom > 0)
    m->waitComputeShareCond();
  m->numInCSandCom++;
  m->releaseComputeShareMutex();
}

// The last one out wakes a waiting limit change; earlier ones have nothing to signal.
static void exitShared(QuotaMgr* m)
{
  m->acquireComputeShareMutex();
  if (--m->numInCSandCom == 0 && m->waitersToCSandCom > 0)
    m->bcastComputeShareCond();
  m->releaseComputeShareMutex();
}

// --- grants and reports

Errno QuotaMgr::SetDefaultLimits(QuotaEntry* qe, int type)
{
  // Changes the entry in memory only; the caller holds its mutex and writes it. The type
  // qetDefault is what lets SetSGDefLimits find the entry when the defaults change.
  QuotaEntry* root = RootQuotaEntryP[type];
  if (root == nullptr)
    return E_NO_ROOT_QUOTA;
  qe->blockHardLimit = root->blockHardLimit;
  qe->blockSoftLimit = root->blockSoftLimit;
  qe->inodeHardLimit = root->inodeHardLimit;
  qe->inodeSoftLimit = root->inodeSoftLimit;
  qe->entryType = qetDefault;
  return E_OK;
}

Errno QuotaMgr::ComputeShare(QuotaShare* request, QuotaShare* reply, unsigned* granted, int32_t from,
                             unsigned singleRound)
{
  *granted = 0;
  // The type is checked before the shared section is entered, so that return needs no exit. Later
  // returns must leave the section.
  int type = request->type;
  if (!validType(this, type))
    return E_INVAL;
  enterShared(this);
  Errno err = E_OK;
  unsigned created = 0;
  QuotaEntry* qe = entryTable[type]->findInsertAndHold((int)request->quoId, &err, &created);
  if (qe == nullptr) {
    exitShared(this);
    return err;
  }
  std::memset(reply, 0, sizeof *reply);
  reply->quoId = request->quoId;
  reply->type = type;
  qe->acquireMutex();
  clean = 0;
  Errno rc = E_OK;
  // Defaults go to an entry made just now; one that existed keeps its limits.
  if (created && qe->quotaId != ROOT_ID && defaultQuotaOn[type])
    rc = SetDefaultLimits(qe, type);
  if (rc == E_OK)
    rc = qe->ComputeShare(request, reply, granted, this, (int)singleRound);
  // The grant is written before the client hears of it. If the write fails with anything but
  // E_PANIC, the grant is taken back and the answer is a share of 0 with E_OK.
  if (rc == E_OK && (qe->flags & QuotaModified)) {
    Errno we = WriteEntry(type, qe, 0);
    if (we == E_PANIC) {
      rc = we;
      *granted = 0;
    } else if (we != E_OK) {
      // The entry mutex is already held, hence the last argument 1. The reply's usage fields are
      // 0, so only the share is undone.
      if (*granted)
        Relinquish(reply, from, 1);
      reply->blockShare = 0;
      reply->inodeShare = 0;
      *granted = 0;
    }
  } else if (rc != E_OK) {
    *granted = 0;
  }
  qe->releaseMutex();
  exitShared(this);
  return rc;
}

// The quotacheck mutex covers both the test and the addition, so the table cannot be judged by a
// stale flag. With no check running the update is dropped and E_OK returned.
static Errno addShadowUsage(QuotaMgr* m, int type, const QuotaShare* s)
{
  Errno rc = E_OK;
  m->acquireOnlineQuotacheckMgrMutex();
  if (m->onlineQuotacheckRunning && m->shadowTable[type] != nullptr) {
    QuotaEntry* sh = m->shadowTable[type]->findInsertAndHold((int)s->quoId, &rc, nullptr);
    if (sh != nullptr)
      sh->addUsage(s->blockUsage, s->inodeUsage);
  }
  m->releaseOnlineQuotacheckMgrMutex();
  return rc;
}

// An id not seen before gets an entry. The change stays in memory here; unlike Relinquish, no
// WriteEntry follows.
Errno QuotaMgr::UpdateUsage(QuotaShare* update, QuotaShare* shadowUpdate, int32_t)
{
  int type = update->type;
  if (!validType(this, type))
    return E_INVAL;
  Errno err = E_OK;
  QuotaEntry* qe = entryTable[type]->findInsertAndHold((int)update->quoId, &err, nullptr);
  if (qe == nullptr)
    return err;
  qe->acquireMutex();
  clean = 0;
  qe->Update(update);
  qe->CheckGraceTime(blockGracePeriod[type], inodeGracePeriod[type]);
  qe->releaseMutex();
  return shadowUpdate != nullptr ? addShadowUsage(this, type, shadowUpdate) : E_OK;
}

// Touches the in-doubt figures alone. Usage sent with the share has to go through Update
// separately, and writing the entry is left to the caller.
void QuotaMgr::giveBackShare(QuotaEntry* qe, const QuotaShare* share)
{
  takeBack(&qe->blockInDoubt, share->blockShare);
  takeBack32(&qe->inodeInDoubt, share->inodeShare);
  qe->flags |= QuotaModified;
}

Errno QuotaMgr::SyncQuotaClt(QuotaShare* updates, int count, unsigned withShadow, int32_t)
{
  // With shadows the array holds pairs, a share and then its shadow update, so the loop steps by 2
  // and its bound keeps i + 1 inside. An error stops the loop, with the earlier records already
  // applied.
  int step = withShadow ? 2 : 1;
  for (int i = 0; i + step <= count; i += step) {
    QuotaShare* u = &updates[i];
    int type = u->type;
    if (!validType(this, type))
      return E_INVAL;
    Errno err = E_OK;
    QuotaEntry* qe = entryTable[type]->findInsertAndHold((int)u->quoId, &err, nullptr);
    if (qe == nullptr)
      return err;
    qe->acquireMutex();
    clean = 0;
    qe->Update(u);
    giveBackShare(qe, u);
    qe->CheckGraceTime(blockGracePeriod[type], inodeGracePeriod[type]);
    qe->releaseMutex();
    if (withShadow) {
      // While a quotacheck is still starting, the shadow half of the pair is left out.
      bool starting = onlineCheckStartingUp != 0;
      if (!starting) {
        Errno se = addShadowUsage(this, type, &updates[i + 1]);
        if (se != E_OK)
          return se;
      }
    }
  }
  return E_OK;
}

Errno QuotaMgr::Relinquish(QuotaShare* share, int32_t, unsigned haveMutex)
{
  int type = share->type;
  if (!validType(this, type))
    return E_INVAL;
  // Looks up without creating: a share for an unknown id gives E_INVAL and changes nothing.
  QuotaEntry* qe = entryTable[type]->find(share->quoId, 0);
  if (qe == nullptr)
    return E_INVAL;
  // ComputeShare undoes a grant with the mutex held and passes haveMutex; taking it again would
  // block on itself.
  if (!haveMutex)
    qe->acquireMutex();
  clean = 0;
  qe->Update(share);
  giveBackShare(qe, share);
  qe->CheckGraceTime(blockGracePeriod[type], inodeGracePeriod[type]);
  Errno rc = WriteEntry(type, qe, 0);
  if (!haveMutex)
    qe->releaseMutex();
  return rc;
}

Errno QuotaMgr::FreeClientNodeEntry(QuotaShare* share, QuotaShare* shadowUpdate, int32_t from)
{
  Errno rc = UpdateUsage(share, shadowUpdate, from);
  if (rc != E_OK)
    return rc;
  // UpdateUsage has already added the usage, and Relinquish applies usage too. Zeroing it here
  // keeps a change of 12 from counting as 24.
  QuotaShare rest = *share;
  rest.blockUsage = 0;
  rest.inodeUsage = 0;
  return Relinquish(&rest, from, 0);
}

// Takes no mutex itself.
void QuotaMgr::mergeUpdate(QuotaEntry* qe, QuotaShare* update, int32_t)
{
  clean = 0;
  qe->Update(update);
  if (update->blockShare != 0 || update->inodeShare != 0)
    giveBackShare(qe, update);
  // A usage report past a soft limit starts the grace period at once.
  if (validType(this, update->type))
    qe->CheckGraceTime(blockGracePeriod[update->type], inodeGracePeriod[update->type]);
}

// The arrays belong to the object and are released by its destructor, also after a failure here,
// so one object serves one send. E_OK says nothing about the nodes' answers; with no mounting node
// nothing is sent.
Errno QuotaClientBcast::send(StripeGroup* sg, int msg, const void* body, int len)
{
  dests = new (std::nothrow) int32_t[MAX_REVOKE_NODES];
  replies = new (std::nothrow) VrcReply[MAX_REVOKE_NODES];
  if (dests == nullptr || replies == nullptr)
    return E_NOMEM;
  quotaMountDests(sg, dests, &n);
  if (n > 0)
    vrcSendVa(QUOTA_SERVICE_WORD, msg, n, dests, replies, (int)std::strlen(sg->nameP) + 1,
              sg->nameP, len, body, -1);
  return E_OK;
}

Errno QuotaClientBcast::firstError() const
{
  Errno rc = E_OK;
  for (int i = 0; i < n; i++) {
    const VrcReply& r = replies[i];
    // A failed node without an error of its own counts as E_NODE_FAILED. Nodes where quota is not
    // enabled do not spoil the result.
    Errno e = r.status == VrcReply::success ? E_OK : r.err != E_OK ? r.err : E_NODE_FAILED;
    if (e != E_OK && e != E_QUOTA_NOT_ENABLED && rc == E_OK)
      rc = e;
  }
  return rc;
}

QuotaClientBcast::~QuotaClientBcast()
{
  // The reply data hangs on the array's elements, so it goes before the array.
  if (replies != nullptr)
    vrcFreeReplyData(n, replies);
  delete[] dests;
  delete[] replies;
}

Errno QuotaMgr::RevokeFromClients(int type, QuotaEntry* qe, float fraction, int forced)
{
  // The fraction travels as a percentage: 0.5 becomes 50.
  QuRevokeRequest rq{qe->quotaId, type, (uint32_t)(forced != 0), (int32_t)(fraction * 100)};
  QuotaClientBcast b;
  // The entry is open to other threads while the clients answer, for example to their own usage
  // reports. The caller must hold the mutex on entry and read the figures again afterwards; it is
  // held again on return, errors included.
  qe->releaseMutex();
  Errno rc = b.send(sgP, quotaMsgRevoke, &rq, (int)sizeof rq);
  qe->acquireMutex();
  if (rc != E_OK)
    return rc;
  for (int i = 0; i < b.n; i++) {
    VrcReply& r = b.replies[i];
    // A node that fails is passed over, and its share stays in doubt.
    if (r.status != VrcReply::success || r.err != E_OK || r.reply_data == nullptr)
      continue;
    // A reply that is not a share of this id is skipped, not trusted.
    auto* p = static_cast<uint8_t*>(r.reply_data);
    if (cnvQuotaReply(quotaMsgRevoke, p, r.reply_len, r.nodeCharP) != E_OK)
      continue;
    QuotaShare s;
    std::memcpy(&s, p, sizeof s);
    if (s.quoId != qe->quotaId || s.type != type)
      continue;
    // The reported usage counts even when the client had no share to return.
    qe->Update(&s);
    if (s.blockShare == 0 && s.inodeShare == 0)
      continue;
    giveBackShare(qe, &s);
  }
  // The usage the clients reported with their shares may take the id past
  // a soft limit: its grace starts now, as after any usage report.
  qe->CheckGraceTime(blockGracePeriod[type], inodeGracePeriod[type]);
  // One write covers all the replies.
  if (qe->flags & QuotaModified)
    rc = WriteEntry(type, qe, 0);
  return rc;
}

Errno QuotaMgr::ReplyForQueryMgr(StartQuotaCltReply* reply)
{
  std::memset(reply, 0, sizeof *reply);
  for (int t = 0; t < QUOTA_TYPES; t++) {
    reply->enabled[t] = quotaInstalled[t];
    reply->on[t] = quotaOn[t];
    reply->defaultOn[t] = defaultQuotaOn[t];
  }
  // Region, segment and position are read under one hold of the mutex so that they belong
  // together. Without a running check they stay 0 from the memset.
  acquireOnlineQuotacheckMgrMutex();
  if (onlineQuotacheckRunning) {
    reply->checkRunning = 1;
    reply->checkRegion = currCheckRegion;
    reply->checkSegment = currCheckSegment;
    reply->checkPosition = onlineCheckPosition;
  }
  releaseOnlineQuotacheckMgrMutex();
  return E_OK;
}

// --- the commands' figures

int64_t QuotaMgr::subblocksToKB(int64_t sb, bool roundUp) const
{
  // With subblocks of 512 bytes, 3 of them are 1536 bytes: 2 KB rounded up, 1 KB rounded down.
  // Usage is reported with the first, limits and in-doubt amounts with the second.
  int64_t bytes = sb * sgP->sgDesc.subblockSize;
  return roundUp ? (bytes + 1023) / 1024 : bytes / 1024;
}

int64_t QuotaMgr::bytesToLimit(int64_t bytes) const
{
  const StripeGroupDesc& d = sgP->sgDesc;
  int64_t block = (int64_t)d.subblockSize * d.subblocksPerFullBlock;
  if (bytes == 0 || block <= 0)
    return 0;
  // Limits become whole blocks, rounded up. With 8192-byte subblocks and 32 to a block, 1 byte
  // gives 32 subblocks and 300000 bytes give 2 blocks or 64. 0 stays 0, which means no limit.
  int64_t blocks = bytes < block ? 1 : (bytes + block - 1) / block;
  return blocks * d.subblocksPerFullBlock;
}

// An id without an entry shows the root entry's limits when defaults are on. Fields not set here
// keep what the caller put in, so out must be zeroed beforehand, and quoId is the caller's to
// fill.
void QuotaMgr::fillInfo(QuotaEntry* qe, int type, QuotaInfo* out)
{
  if (qe != nullptr) {
    out->blockUsage = subblocksToKB(qe->blockUsage, true);
    out->blockHardLimit = subblocksToKB(qe->blockHardLimit, false);
    out->blockSoftLimit = subblocksToKB(qe->blockSoftLimit, false);
    out->blockInDoubt = subblocksToKB(qe->blockInDoubt, false);
    out->inodeUsage = qe->inodeUsage;
    out->inodeHardLimit = qe->inodeHardLimit;
    out->inodeSoftLimit = qe->inodeSoftLimit;
    out->inodeInDoubt = qe->inodeInDoubt;
    out->entryType = (int32_t)qe->entryType;
    out->blockGraceTime = qe->blockGraceTime;
    out->inodeGraceTime = qe->inodeGraceTime;
  } else if (defaultQuotaOn[type] && RootQuotaEntryP[type] != nullptr) {
    QuotaEntry* root = RootQuotaEntryP[type];
    out->blockHardLimit = subblocksToKB(root->blockHardLimit, false);
    out->blockSoftLimit = subblocksToKB(root->blockSoftLimit, false);
    out->inodeHardLimit = root->inodeHardLimit;
    out->inodeSoftLimit = root->inodeSoftLimit;
    out->entryType = qetDefault;
  }
}

// Asking does not create entries. A status field is written only when that type is not installed,
// so the caller must preset both.
Errno QuotaMgr::GetQuotas(unsigned wantUser, unsigned uid, unsigned wantGroup, unsigned gid,
                          unsigned forceUpdate, QuotaInfo* userOut, QuotaInfo* groupOut,
                          OnOffReply* status)
{
  std::memset(userOut, 0, sizeof *userOut);
  std::memset(groupOut, 0, sizeof *groupOut);
  userOut->quoId = (int32_t)uid;
  groupOut->quoId = (int32_t)gid;
  const unsigned want[QUOTA_TYPES] = {wantUser, wantGroup};
  const unsigned ids[QUOTA_TYPES] = {uid, gid};
  QuotaInfo* outs[QUOTA_TYPES] = {userOut, groupOut};
  Errno* st[QUOTA_TYPES] = {&status->user, &status->group};
  for (int t = 0; t < QUOTA_TYPES; t++) {
    if (!want[t])
      continue;
    if (!quotaInstalled[t]) {
      *st[t] = E_QUOTA_NOT_ENABLED;
      continue;
    }
    QuotaEntry* qe = entryTable[t]->find(ids[t], 0);
    if (qe != nullptr) {
      qe->acquireMutex();
      if (forceUpdate)
        ForceUsageUpdate(t == 0, t == 1, qe, qe);
    }
    fillInfo(qe, t, outs[t]);
    if (qe != nullptr)
      qe->releaseMutex();
  }
  return E_OK;
}

Errno QuotaMgr::ReportQuotas(unsigned wantUser, unsigned wantGroup, unsigned forceUpdate,
                             unsigned* nUser, QuotaInfoList** userList, unsigned* nGroup,
                             QuotaInfoList** groupList, Errno* userStatus, Errno* groupStatus,
                             unsigned* userOn, unsigned* groupOn, unsigned* userDefaultOn,
                             unsigned* groupDefaultOn)
{
  const unsigned want[QUOTA_TYPES] = {wantUser, wantGroup};
  unsigned* counts[QUOTA_TYPES] = {nUser, nGroup};
  QuotaInfoList** lists[QUOTA_TYPES] = {userList, groupList};
  Errno* st[QUOTA_TYPES] = {userStatus, groupStatus};
  *userOn = quotaOn[0], *groupOn = quotaOn[1];
  *userDefaultOn = defaultQuotaOn[0], *groupDefaultOn = defaultQuotaOn[1];
  // Both lists are emptied before either is filled, because the failure path below frees both.
  for (int t = 0; t < QUOTA_TYPES; t++) {
    *counts[t] = 0;
    *lists[t] = nullptr;
    if (want[t] && !quotaInstalled[t])
      *st[t] = E_QUOTA_NOT_ENABLED;
  }
  for (int t = 0; t < QUOTA_TYPES; t++) {
    if (!want[t] || !quotaInstalled[t])
      continue;
    // tail points at the link to fill next, which keeps the list in the table's order. The caller
    // owns the finished lists.
    QuotaInfoList** tail = lists[t];
    QuotaHashTab* tab = entryTable[t];
    for (QuotaEntry* e = tab->get_first_entry(); e != nullptr; e = tab->get_next_entry(e->quotaId)) {
      auto* item = new (std::nothrow) QuotaInfoList{};
      if (item == nullptr) {
        *st[t] = E_NOMEM;
        // Running out of memory drops both reports, including a user list already complete.
        for (int k = 0; k < QUOTA_TYPES; k++) {
          freeQuotaInfoList(*lists[k]);
          *lists[k] = nullptr;
          *counts[k] = 0;
        }
        return E_NOMEM;
      }
      item->info.quoId = (int32_t)e->quotaId;
      e->acquireMutex();
      if (forceUpdate)
        ForceUsageUpdate(t == 0, t == 1, e, e);
      fillInfo(e, t, &item->info);
      e->releaseMutex();
      *tail = item;
      tail = &item->next;
      (*counts[t])++;
    }
  }
  return E_OK;
}

Errno QuotaMgr::SetLimits(int type, QuotaInfo* qi, unsigned takeEntryType, unsigned gracePeriodsOnly)
{
  if (type < 0 || type > 1 || !quotaInstalled[type])
    return E_QUOTA_NOT_ENABLED;
  EnterCSandComCritSec();
  int64_t hard = bytesToLimit(qi->blockHardLimit), soft = bytesToLimit(qi->blockSoftLimit);
  Errno err = E_OK;
  QuotaEntry* qe = entryTable[type]->findInsertAndHold(qi->quoId, &err, nullptr);
  if (qe == nullptr) {
    ExitCSandComCritSec();
    return err;
  }
  qe->acquireMutex();
  clean = 0;
  // All clients give back their uncharged shares before the limits change, so nothing granted
  // under the old ones stays in use unseen. If this fails, the limits stay as they were.
  Errno rc = RevokeFromClients(type, qe, 1.0f, 1);
  if (rc == E_OK) {
    if (gracePeriodsOnly != 1) {
      qe->blockHardLimit = hard;
      qe->blockSoftLimit = soft;
      qe->inodeHardLimit = qi->inodeHardLimit;
      qe->inodeSoftLimit = qi->inodeSoftLimit;
    }
    // The root entry keeps its type; others become explicit unless the caller supplies one.
    if (qe->quotaId != ROOT_ID)
      qe->entryType = takeEntryType == 1 ? (uint32_t)qi->entryType : (uint32_t)qetExplicit;
    qe->CheckGraceTime(blockGracePeriod[type], inodeGracePeriod[type]);
    // On the root entry these fields hold the periods themselves, not end times. They are set
    // after CheckGraceTime, so the values written are those given.
    if (qe->quotaId == ROOT_ID && gracePeriodsOnly == 1) {
      blockGracePeriod[type] = qe->blockGraceTime = qi->blockGraceTime;
      inodeGracePeriod[type] = qe->inodeGraceTime = qi->inodeGraceTime;
    }
    qe->flags |= QuotaModified;
    rc = WriteEntry(type, qe, 1);
  }
  qe->releaseMutex();
  ExitCSandComCritSec();
  return rc;
}

Errno QuotaMgr::SetSGDefLimits(int type, QuotaInfo* qi)
{
  if (type < 0 || type > 1 || !quotaInstalled[type])
    return E_QUOTA_NOT_ENABLED;
  // The defaults are the root entry's limits, so no other id is accepted.
  if (qi->quoId != 0)
    return E_INVAL;
  EnterCSandComCritSec();
  int64_t hard = bytesToLimit(qi->blockHardLimit), soft = bytesToLimit(qi->blockSoftLimit);
  QuotaEntry* root = entryTable[type]->find(ROOT_ID, 0);
  ASSERT_TEXT(root == RootQuotaEntryP[type], "root_qeP == RootQuotaEntryP[type]");
  root->acquireMutex();
  Errno rc = E_OK;
  // Unchanged limits skip both the write and the walk over the entries.
  bool same = root->blockHardLimit == hard && root->blockSoftLimit == soft &&
              root->inodeHardLimit == qi->inodeHardLimit && root->inodeSoftLimit == qi->inodeSoftLimit;
  if (!same) {
    clean = 0;
    root->blockHardLimit = hard, root->blockSoftLimit = soft;
    root->inodeHardLimit = qi->inodeHardLimit, root->inodeSoftLimit = qi->inodeSoftLimit;
    rc = WriteEntry(type, root, 1);
  }
  root->releaseMutex();
  // The root's mutex is released before the walk; the exclusive section keeps other limit changes
  // from altering the values being copied.
  if (!same && defaultQuotaOn[type]) {
    QuotaHashTab* t = entryTable[type];
    for (QuotaEntry* e = t->get_first_entry(); e != nullptr; e = t->get_next_entry(e->quotaId)) {
      if (e->quotaId == ROOT_ID)
        continue;
      e->acquireMutex();
      // Entries with explicit limits are left as they are. Shares already out are not revoked
      // here, unlike in SetLimits.
      if (e->entryType == qetDefault) {
        SetDefaultLimits(e, type);
        e->CheckGraceTime(blockGracePeriod[type], inodeGracePeriod[type]);
        rc = WriteEntry(type, e, 1);
      }
      e->releaseMutex();
    }
  }
  ExitCSandComCritSec();
  return rc;
}
