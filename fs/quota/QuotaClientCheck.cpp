// The quota client's part in an online quota check: it gives its uncharged
// shares back when the check starts, follows the scan's region, records in
// shadow entries what changes at inodes the scan has already counted, and
// reports its usage and shadow usage when the scan is done.
#include <cstring>
#include <new>

#include "cfgmgr/SGMgrData.h"
#include "classes/basic/WaitReasons.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/cache/FileSystem.h"
#include "fs/quota/QuotaCharge.h"
#include "fs/quota/QuotaClient.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int CHECK_START = 0, CHECK_REGION = 1, CHECK_END = 2, CHECK_CLEAN = 3;

}  // namespace

Errno QuotaClient::InitiateShadowTables()
{
  QuotaHashTab* t[QUOTA_TYPES];
  for (int i = 0; i < QUOTA_TYPES; i++)
    t[i] = new (std::nothrow) QuotaHashTab(QUOTA_HASH_BUCKETS);
  if (t[0] == nullptr || t[1] == nullptr) {
    delete t[0];
    delete t[1];
    return E_NOMEM;
  }
  for (int i = 0; i < QUOTA_TYPES; i++) {
    delete shadowTable[i];
    shadowTable[i] = t[i];
  }
  return E_OK;
}

// The online-check mutex held.
Errno QuotaClient::AddToShadowTable(uint32_t id, int type, int64_t blocks, int inodes)
{
  if (type < 0 || type >= QUOTA_TYPES || shadowTable[type] == nullptr)
    return E_OK;
  Errno e = E_OK;
  QuotaEntry* s = shadowTable[type]->findInsertAndHold((int)id, &e, nullptr);
  if (s == nullptr)
    return e;
  s->addUsage(blocks, inodes);
  return E_OK;
}

Errno QuotaClient::LockInodeRegion(int region, int segment)
{
  onlineQuotacheckCltMutex.acquire();
  if (onlineQuotacheckRunning) {
    currCheckRegion = region;
    currCheckSegment = segment;
    currCheckInodeIndex = -1;
  }
  onlineQuotacheckCltMutex.release();
  return E_OK;
}

// Where the manager's scan stands, asked once; the online-check mutex is let
// go across the message.
Errno QuotaClient::askCheckPosition(int region, int segment, int index, int32_t pos[3])
{
  onlineQuotacheckCltMutex.release();
  SGMgrData* mgr = SGMgrData::of(sgP);
  int32_t node = -1;
  uint32_t changes = 0;
  mgr->clientMutex.acquire();
  Errno e = mgr->sgm_rpc_start(&node, &changes, E_OK, 0);
  mgr->clientMutex.release();
  if (e == E_OK) {
    int32_t body[3] = {region, segment, index};
    VrcReply r;
    vrcSendVa(QUOTA_SERVICE_WORD, quotaMsgGetQuotaCheckPos, 1, &node, &r,
              (int)std::strlen(sgP->nameP) + 1, sgP->nameP, (int)sizeof body, body, -1);
    if (r.status == VrcReply::node_failed) {
      e = E_NODE_FAILED;
      cleanupAfterSGMgrFailure();
    } else if (r.status != VrcReply::success) {
      e = r.err != E_OK ? r.err : E_NODE_FAILED;
    } else {
      auto* p = static_cast<uint8_t*>(r.reply_data);
      e = cnvQuotaReply(quotaMsgGetQuotaCheckPos, p, r.reply_len, r.nodeCharP);
      if (e == E_OK)
        std::memcpy(pos, p, 3 * sizeof(int32_t));
    }
    vrcFreeReplyData(1, &r);
  }
  onlineQuotacheckCltMutex.acquire();
  return e;
}

Errno QuotaClient::beforeCurrentQuotacheckPos(int region, int segment, int index,
                                              unsigned* notYetChecked, unsigned haveMutex)
{
  if (!haveMutex)
    onlineQuotacheckCltMutex.acquire();
  *notYetChecked = 1;
  Errno e = E_OK;
  bool behind = segment < currCheckSegment || (segment == currCheckSegment && region < currCheckRegion);
  bool ahead = segment > currCheckSegment || (segment == currCheckSegment && region > currCheckRegion);
  if (behind) {
    *notYetChecked = 0;
  } else if (!ahead && currCheckInodeIndex > index) {
    *notYetChecked = 0;
  } else if (!ahead) {
    int32_t pos[3];   // index, region, segment
    e = askCheckPosition(region, segment, index, pos);
    if (e == E_OK && onlineQuotacheckRunning)
      *notYetChecked = takeCheckAnswer(region, segment, index, pos);
  }
  if (!haveMutex)
    onlineQuotacheckCltMutex.release();
  return e;
}

namespace {

// Whether the place (segment, region, index) a comes after b in the scan.
bool scanAfter(int segA, int regA, int idxA, int segB, int regB, int idxB)
{
  if (segA != segB)
    return segA > segB;
  if (regA != regB)
    return regA > regB;
  return idxA > idxB;
}

}  // namespace

// The online-check mutex held.  It was let go across the question, and the
// manager may have told the next region meanwhile: the answer is judged
// against the inode's own place, not against the view it now finds.
unsigned QuotaClient::takeCheckAnswer(int region, int segment, int index, const int32_t pos[3])
{
  if (scanAfter(pos[2], pos[1], pos[0], currCheckSegment, currCheckRegion, currCheckInodeIndex)) {
    currCheckRegion = pos[1];
    currCheckSegment = pos[2];
    currCheckInodeIndex = pos[0];
  }
  return scanAfter(segment, region, index, pos[2], pos[1], pos[0]) ? 1 : 0;
}

// The online-check mutex held and a check running.
Errno QuotaClient::FixShadowTable(uint32_t uid, uint32_t gid, int64_t blocks, int inodes,
                                  int region, int segment, int index)
{
  unsigned notYet = 1;
  Errno e = beforeCurrentQuotacheckPos(region, segment, index, &notYet, 1);
  if (e != E_OK || notYet || !onlineQuotacheckRunning)
    return e;
  e = AddToShadowTable(uid, 0, blocks, inodes);
  Errno g = AddToShadowTable(gid, 1, blocks, inodes);
  return e != E_OK ? e : g;
}

Errno QuotaClient::StartOnlineQuotacheck()
{
  acquireUpdQuoMgrFlag();
  onlineQuotacheckCltMutex.acquire();
  if (onlineQuotacheckRunning) {
    onlineQuotacheckCltMutex.release();
    releaseUpdQuoMgrFlag();
    return E_OK;
  }
  Errno e = InitiateShadowTables();
  if (e == E_OK) {
    onlineQuotacheckRunning = 1;
    currCheckRegion = currCheckSegment = currCheckInodeIndex = -1;
  }
  onlineQuotacheckCltMutex.release();
  // The uncharged shares go back: the manager counts only what is charged.
  for (int t = 0; t < QUOTA_TYPES && e == E_OK; t++) {
    QuotaHashTab* tab = entryTable[t];
    for (QuotaEntry* q = tab->get_first_entry(); q != nullptr && e == E_OK;
         q = tab->get_next_entry(q->quotaId)) {
      QuotaShare s{q->quotaId, t, 0, 0, 0, 0};
      q->acquireMutex();
      if (q->blockHardLimit > q->blockNA)
        s.blockShare = q->blockHardLimit - q->blockNA;
      if (q->inodeHardLimit > q->inodeNA)
        s.inodeShare = q->inodeHardLimit - q->inodeNA;
      q->blockHardLimit -= s.blockShare;
      q->inodeHardLimit -= s.inodeShare;
      q->releaseMutex();
      if (s.blockShare == 0 && s.inodeShare == 0)
        continue;
      e = sendRelinquish(&s);
      if (e != E_OK) {
        q->acquireMutex();
        q->blockHardLimit += s.blockShare;
        q->inodeHardLimit += s.inodeShare;
        q->releaseMutex();
      }
    }
  }
  releaseUpdQuoMgrFlag();
  return e;
}

void QuotaClient::beginUsageChange()
{
  onlineQuotacheckCltMutex.acquire();
  while (checkFetching)
    checkFetchCond.wait(wrWaitingForTheUpdateOfQuotaInfToBeCompleted,
                        "waiting for the quota check's closing report");
  checkChangesInFlight++;
  onlineQuotacheckCltMutex.release();
}

void QuotaClient::endUsageChange()
{
  onlineQuotacheckCltMutex.acquire();
  if (--checkChangesInFlight == 0 && checkFetching)
    checkFetchCond.broadcast(E_OK);
  onlineQuotacheckCltMutex.release();
}

Errno QuotaClient::EndOnlineQuotacheck()
{
  // No change may fall between an entry's usage and its shadow usage as
  // they are taken; the update flag is asked for only once none is under
  // way, since a change may itself report under that flag.
  onlineQuotacheckCltMutex.acquire();
  if (onlineQuotacheckRunning)
    __atomic_store_n(&checkEnding, 1, __ATOMIC_RELEASE);
  checkFetching++;
  while (checkChangesInFlight > 0)
    checkFetchCond.wait(wrWaitingForTheUpdateOfQuotaInfToBeCompleted,
                        "waiting for quota usage changes under way");
  onlineQuotacheckCltMutex.release();
  acquireUpdQuoMgrFlag();
  onlineQuotacheckCltMutex.acquire();
  Errno result = E_OK;
  for (int t = 0; t < QUOTA_TYPES && onlineQuotacheckRunning; t++) {
    if (!quotaInstalled[t])
      continue;
    QuotaHashTab* tab = entryTable[t];
    for (QuotaEntry* q = tab->get_first_entry(); q != nullptr && onlineQuotacheckRunning;
         q = tab->get_next_entry(q->quotaId)) {
      QuotaShare rec[2] = {{q->quotaId, t, 0, 0, 0, 0}, {q->quotaId, t, 0, 0, 0, 0}};
      // The usage counted from here on starts again from the recount.
      q->acquireMutex();
      rec[0].blockUsage = q->blockUsage - q->blockLastUsage;
      rec[0].inodeUsage = q->inodeUsage - q->inodeLastUsage;
      q->blockUsage = q->blockLastUsage = 0;
      q->inodeUsage = q->inodeLastUsage = 0;
      q->releaseMutex();
      if (shadowTable[t] != nullptr)
        if (QuotaEntry* s = shadowTable[t]->find(q->quotaId, 0))
          s->FetchUpdate(&rec[1], t, 0);
      onlineQuotacheckCltMutex.release();
      VrcReply r;
      Errno e = callQuotaMgr(sgP, quotaMsgShadowUpdate, rec, (int)sizeof rec, nullptr, 0, &r);
      if (e == E_OK)
        vrcFreeReplyData(1, &r);
      onlineQuotacheckCltMutex.acquire();
      if (e != E_OK) {
        result = e;
        break;
      }
    }
  }
  if (--checkFetching == 0)
    checkFetchCond.broadcast(E_OK);
  onlineQuotacheckCltMutex.release();
  releaseUpdQuoMgrFlag();
  return result;
}

void QuotaClient::CleanCheckStructures()
{
  onlineQuotacheckCltMutex.acquire();
  onlineQuotacheckRunning = 0;
  __atomic_store_n(&checkEnding, 0, __ATOMIC_RELEASE);
  currCheckRegion = currCheckSegment = currCheckInodeIndex = -1;
  for (int t = 0; t < QUOTA_TYPES; t++) {
    delete shadowTable[t];
    shadowTable[t] = nullptr;
  }
  onlineQuotacheckCltMutex.release();
}

Errno QuotaClient::serveOnlineCheckMsg(RpcContext* ctx, const uint8_t* body)
{
  int32_t w[3];
  std::memcpy(w, body, 4);
  Errno e = E_INVAL;
  switch (w[0]) {
    case CHECK_START: e = StartOnlineQuotacheck(); break;
    case CHECK_REGION:
      std::memcpy(w + 1, body + 4, 8);
      e = LockInodeRegion(w[1], w[2]);
      break;
    case CHECK_END: e = EndOnlineQuotacheck(); break;
    case CHECK_CLEAN: CleanCheckStructures(); e = E_OK; break;
    default: break;
  }
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  return e;
}

// --- the charging paths' corrections

bool quotaInodePlace(StripeGroup* sg, int inodeNum, int* region, int* segment, int* index)
{
  FileSystem* fs = sg->getFsP();
  if (fs == nullptr || fs->inodeAllocMapP == nullptr)
    return false;
  IMapPos p = SGInodeMap::inode2IAllocSeg(fs->inodeAllocMapP->layout(), inodeNum);
  *region = p.r, *segment = p.s, *index = p.b;
  return true;
}

void quotaFixShadow(StripeGroup* sg, int inodeNum, uint32_t uid, uint32_t gid, int64_t blocks,
                    int inodes)
{
  QuotaClient* c = sg->quotaClientP;
  if (c == nullptr || !__atomic_load_n(&c->onlineQuotacheckRunning, __ATOMIC_ACQUIRE))
    return;
  int r, s, i;
  if (!quotaInodePlace(sg, inodeNum, &r, &s, &i))
    return;
  c->onlineQuotacheckCltMutex.acquire();
  if (c->onlineQuotacheckRunning)
    (void)c->FixShadowTable(uid, gid, blocks, inodes, r, s, i);
  c->onlineQuotacheckCltMutex.release();
}
