// The quota client's exchanges with the manager: its start, share requests
// and prefetches, usage reports, the periodic sync that also gives idle
// shares back, and its end.  A report that does not reach the manager is
// kept to be sent again, never counted as made.
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/SGMgrData.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/cache/FileSystem.h"
#include "fs/quota/QuotaClient.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

// The file system's manager, looked up again after lastErr.
static Errno findManager(StripeGroup* sg, int32_t* nodeP, uint32_t* changeCountP, Errno lastErr)
{
  SGMgrData* mgr = SGMgrData::of(sg);
  if (mgr == nullptr)
    return E_NOMEM;
  // The manager's client mutex covers just the lookup and is let go before the caller sends
  // anything. On a first try lastErr is E_OK; on a retry it carries the error the previous send
  // ended with.
  mgr->clientMutex.acquire();
  Errno e = mgr->sgm_rpc_start(nodeP, changeCountP, lastErr, 0);
  mgr->clientMutex.release();
  return e;
}

// Sends one request to the manager and tries again, with a fresh lookup, while the answer is
// E_NOT_MANAGER or E_NODE_FAILED; there is no limit on the tries. The call can block, so callers
// let entry mutexes and the online-check mutex go first. On E_OK the reply data belongs to the
// caller, who must free it with vrcFreeReplyData.
Errno callQuotaMgr(StripeGroup* sg, int type, const void* part1, int len1, const void* part2,
                   int len2, VrcReply* reply)
{
  Errno last = E_OK;
  uint32_t changeCount = 0;
  int nameLen = (int)std::strlen(sg->nameP) + 1;
  for (;;) {
    int32_t node = -1;
    Errno e = findManager(sg, &node, &changeCount, last);
    if (e != E_OK)
      return e;
    *reply = VrcReply{};
    vrcSendVa(QUOTA_SERVICE_WORD, type, 1, &node, reply, nameLen, sg->nameP, len1, part1, len2,
              part2, -1);
    if (reply->status == VrcReply::success)
      return E_OK;
    // A send that did not succeed but carries no error of its own is treated as a node failure, so
    // it is retried instead of being returned as E_OK.
    e = reply->status == VrcReply::node_failed ? E_NODE_FAILED
        : reply->err != E_OK                   ? reply->err
                                               : E_NODE_FAILED;
    if (e == E_NODE_FAILED && sg->quotaClientP != nullptr)
      sg->quotaClientP->cleanupAfterSGMgrFailure();
    if (e != E_NOT_MANAGER && e != E_NODE_FAILED)
      return e;
    last = e;
  }
}

Errno QuotaClient::startQuotaClient()
{
  VrcReply r;
  Errno e = callQuotaMgr(sgP, quotaMsgQueryMgr, nullptr, 0, nullptr, 0, &r);
  if (e != E_OK)
    return e;
  auto* p = static_cast<uint8_t*>(r.reply_data);
  StartQuotaCltReply rep{};
  // The reply is converted and checked before it is copied, and copied before its buffer is freed;
  // rep is used only after both steps went well.
  e = cnvQuotaReply(quotaMsgQueryMgr, p, r.reply_len, r.nodeCharP);
  if (e == E_OK)
    std::memcpy(&rep, p, sizeof rep);
  vrcFreeReplyData(1, &r);
  if (e != E_OK)
    return e;
  for (int t = 0; t < QUOTA_TYPES; t++) {
    // The on and default flags are taken over just for installed types; for the others they keep
    // the values they had.
    quotaInstalled[t] = rep.enabled[t];
    if (quotaInstalled[t]) {
      quotaOn[t] = rep.on[t];
      defaultQuotaOn[t] = rep.defaultOn[t];
    }
  }
  return rep.checkRunning ? joinRunningCheck(rep) : E_OK;
}

// A check that runs while this node mounts: changes at inodes it has
// already passed are this node's to report, unless it has passed them all.
Errno QuotaClient::joinRunningCheck(const StartQuotaCltReply& rep)
{
  FileSystem* fs = sgP->getFsP();
  SGInodeMap* map = fs != nullptr ? fs->inodeAllocMapP : nullptr;
  Errno e = E_OK;
  onlineQuotacheckCltMutex.acquire();
  // The position is set under the online-check mutex before the check is marked running, so
  // whoever sees the flag under that mutex also finds a valid position and shadow tables.
  currCheckRegion = rep.checkRegion;
  currCheckSegment = rep.checkSegment;
  currCheckInodeIndex = rep.checkPosition;
  // Both the region and the segment must have reached the map's end. With 4 regions and 8
  // segments, region 4 in segment 8 is past the end, but region 4 in segment 7 is not. Without a
  // map the scan is taken to be still under way.
  bool pastEnd = map != nullptr && rep.checkRegion >= map->nRegions &&
                 rep.checkSegment >= map->nSegmentsPerIRegion;
  if (!pastEnd && (e = InitiateShadowTables()) == E_OK)
    onlineQuotacheckRunning = 1;
  onlineQuotacheckCltMutex.release();
  return e;
}

// Called with the entry's mutex held and returns with it held, but lets it go across the message,
// so the caller must look at the entry's values again. E_OK means only that the manager answered:
// whether a share was given is in *granted, which stays 0 on an error.
Errno QuotaClient::sendQuotaShareRequest(QuotaEntry* qe, QuotaShare* request, unsigned* granted)
{
  *granted = 0;
  VrcReply r;
  qe->releaseMutex();
  Errno e = callQuotaMgr(sgP, quotaMsgRequestShare, request, (int)sizeof *request, nullptr, 0, &r);
  qe->acquireMutex();
  if (e != E_OK)
    return e;
  auto* p = static_cast<uint8_t*>(r.reply_data);
  e = cnvQuotaReply(quotaMsgRequestShare, p, r.reply_len, r.nodeCharP);
  if (e == E_OK) {
    QuotaShare g;
    uint32_t flag;
    std::memcpy(&g, p, sizeof g);
    std::memcpy(&flag, p + 32, 4);
    if (flag == 1) {
      // Added to the limits, not stored over them, because charges and credits may have changed
      // the entry while its mutex was free.
      qe->blockHardLimit += g.blockShare;
      qe->inodeHardLimit += g.inodeShare;
    }
    *granted = flag;
  }
  vrcFreeReplyData(1, &r);
  return e;
}

// A report sent; 0 when the manager took it.
static Errno report(StripeGroup* sg, int type, const QuotaShare* recs, int n)
{
  VrcReply r;
  Errno e = callQuotaMgr(sg, type, recs, n * (int)sizeof(QuotaShare), nullptr, 0, &r);
  if (e == E_OK)
    vrcFreeReplyData(1, &r);
  return e;
}

// A record that was not taken: its usage deltas and share back on the entry.
static void putBack(QuotaEntry* qe, const QuotaShare& s)
{
  // Unreported usage is the usage less the last reported usage, so lowering the latter makes the
  // delta due again. With usage 100 and 30 of it in the lost record, the last usage goes from 100
  // back to 70; if usage has grown to 110 meanwhile, the next report carries 40.
  qe->acquireMutex();
  qe->blockLastUsage -= s.blockUsage;
  qe->inodeLastUsage -= s.inodeUsage;
  qe->blockHardLimit += s.blockShare;
  qe->inodeHardLimit += s.inodeShare;
  qe->releaseMutex();
}

// A shadow record that was not taken: back on the shadow entry while the
// check still runs.
static void putBackShadow(QuotaClient* c, int type, const QuotaShare& s)
{
  // The mutex keeps CleanCheckStructures from deleting the table during the lookup. If the check
  // has ended, the record is dropped together with its table.
  c->onlineQuotacheckCltMutex.acquire();
  if (c->onlineQuotacheckRunning && c->shadowTable[type] != nullptr)
    if (QuotaEntry* sh = c->shadowTable[type]->find(s.quoId, 0))
      putBack(sh, s);
  c->onlineQuotacheckCltMutex.release();
}

// A sync that was not taken: each entry's record back on it, and each
// shadow record on its shadow entry while the check still runs.
static void putBackSync(QuotaClient* c, QuotaEntry** from, const QuotaShare* recs, int rooms,
                        int step)
{
  // With step 2 the records come in pairs, the entry's at k and its shadow's at k + 1; from[k + 1]
  // is null where the pair was filled with a zero record.
  for (int k = 0; k < rooms; k += step) {
    putBack(from[k], recs[k]);
    if (step == 2 && from[k + 1] != nullptr)
      putBackShadow(c, recs[k + 1].type, recs[k + 1]);
  }
}

Errno QuotaClient::sendRelinquish(QuotaShare* share)
{
  Errno e = report(sgP, quotaMsgRelinquish, share, 1);
  // E_INVAL from the manager counts as done, so StartOnlineQuotacheck does not restore the share
  // and goes on to the next entry.
  return e == E_INVAL ? E_OK : e;
}

// Entered and left with the entry's mutex held, though it is free while the report is made.
void QuotaClient::UpdateUsage(uint32_t id, int type, QuotaEntry* qe)
{
  if (usageReportsHeld())
    return;   // reported after the check's reassignment
  QuotaShare s[2] = {{id, type, 0, 0, 0, 0}, {id, type, 0, 0, 0, 0}};
  qe->takeUnreportedUsage(&s[0]);
  // Let go before the update flag is asked for: holders of that flag, such as
  // StartOnlineQuotacheck, take entry mutexes, and waiting for it with one held could deadlock.
  qe->releaseMutex();
  acquireUpdQuoMgrFlag();
  QuotaEntry* shadow = nullptr;
  onlineQuotacheckCltMutex.acquire();
  if (onlineQuotacheckRunning && shadowTable[type] != nullptr &&
      (shadow = shadowTable[type]->find(id, 0)) != nullptr)
    shadow->FetchUpdate(&s[1], type, 0);
  onlineQuotacheckCltMutex.release();
  Errno e = report(sgP, quotaMsgUpdateUsage, s, shadow != nullptr ? 2 : 1);
  releaseUpdQuoMgrFlag();
  if (e != E_OK) {
    // putBack takes the entry's mutex itself, so this must come before the mutex is taken again
    // below.
    putBack(qe, s[0]);
    if (shadow != nullptr)
      putBackShadow(this, type, s[1]);
  }
  qe->acquireMutex();
}

// Asks for more share ahead of need when what is left beyond the reserved charges is low. The
// entry's mutex is held on entry and on return, but not during the message.
void QuotaClient::PrefetchLocalShare(QuotaEntry* qe, int type)
{
  if (qe->getShareIsActive)
    return;
  QuotaShare rq{qe->quotaId, type, 0, 0, 0, 0};
  if (qe->blockHardLimit - qe->blockNA < blockPrefetchThreshold)
    rq.blockShare = 640;
  if ((uint32_t)(qe->inodeHardLimit - qe->inodeNA) < (uint32_t)inodePrefetchThreshold)
    rq.inodeShare = 20;
  if (rq.blockShare == 0 && rq.inodeShare == 0)
    return;
  qe->releaseMutex();
  int32_t node = -1;
  uint32_t changeCount = 0;
  // One attempt only, with no retry and no error to the caller. The limits are not raised from
  // this reply.
  if (findManager(sgP, &node, &changeCount, E_OK) == E_OK) {
    VrcReply r;
    vrcSendVa(QUOTA_SERVICE_WORD, quotaMsgPrefetchShare, 1, &node, &r,
              (int)std::strlen(sgP->nameP) + 1, sgP->nameP, (int)sizeof rq, &rq, -1);
    if (r.status == VrcReply::node_failed)
      cleanupAfterSGMgrFailure();
    vrcFreeReplyData(1, &r);
  }
  qe->acquireMutex();
}

// The shadow entry of an entry while a check runs (made when missing):
// none when no check runs, or 12 into *e.
static QuotaEntry* shadowOf(QuotaClient* c, int type, uint32_t id, Errno* e)
{
  // The caller holds the online-check mutex, which keeps the table in place while the entry is
  // looked up or made.
  if (!c->onlineQuotacheckRunning || c->shadowTable[type] == nullptr)
    return nullptr;
  return c->shadowTable[type]->findInsertAndHold((int)id, e, nullptr);
}

Errno QuotaClient::SyncQuotaClt()
{
  if (usageReportsHeld())
    return E_OK;   // the next sync reports, after the check's reassignment
  acquireUpdQuoMgrFlag();
  // Held over both passes, so that the check cannot start or end between the counting and the
  // filling: withShadow, the step and the shadow tables stay as they were when the buffer was
  // sized.
  onlineQuotacheckCltMutex.acquire();
  bool withShadow = onlineQuotacheckRunning != 0;
  int n = 0;
  Errno rc = E_OK;
  for (int t = 0; t < QUOTA_TYPES && rc == E_OK; t++)
    for (QuotaEntry* e = entryTable[t]->get_first_entry(); e != nullptr && rc == E_OK;
         e = entryTable[t]->get_next_entry(e->quotaId)) {
      QuotaEntry* sh = shadowOf(this, t, e->quotaId, &rc);
      // This pass counts the entries to send and also steps each entry's sync counter, so it must
      // run exactly once per sync.
      n += e->NeedsToBeSent(sh, 0, e->decrSyncdCounter(0));
    }
  int step = withShadow ? 2 : 1;
  uint8_t* buf = nullptr;
  QuotaEntry** from = nullptr;
  int32_t rooms = 0;
  if (rc == E_OK && n > 0) {
    // Eight bytes of header, the record count and the shadow flag, come before the records. Three
    // entries to send during a check need room for six records.
    buf = static_cast<uint8_t*>(std::calloc(1, 8 + (size_t)(n * step) * sizeof(QuotaShare)));
    from = static_cast<QuotaEntry**>(std::calloc((size_t)(n * step), sizeof(QuotaEntry*)));
    if (buf == nullptr || from == nullptr)
      rc = E_NOMEM;
  }
  if (rc == E_OK && n > 0) {
    auto* recs = reinterpret_cast<QuotaShare*>(buf + 8);
    for (int t = 0; t < QUOTA_TYPES; t++)
      for (QuotaEntry* e = entryTable[t]->get_first_entry(); e != nullptr && rooms < n * step;
           e = entryTable[t]->get_next_entry(e->quotaId)) {
        if (!e->needsSend)
          continue;
        from[rooms] = e;
        // The last argument is true once the entry's counter has run down to 0, which marks it as
        // idle for this sync.
        e->FetchUpdate(&recs[rooms++], t, e->syncdCounter == 0);
        if (withShadow) {
          QuotaEntry* sh = shadowOf(this, t, e->quotaId, &rc);
          from[rooms] = sh;
          if (sh != nullptr)
            sh->FetchUpdate(&recs[rooms], t, 0);
          else
            recs[rooms] = QuotaShare{e->quotaId, t, 0, 0, 0, 0};
          rooms++;
        }
      }
  }
  // Let go before the message, while the update flag stays held until the outcome is settled.
  onlineQuotacheckCltMutex.release();
  if (rc == E_OK && rooms > 0) {
    uint32_t shadow = withShadow;
    std::memcpy(buf, &rooms, 4);
    std::memcpy(buf + 4, &shadow, 4);
    VrcReply r;
    rc = callQuotaMgr(sgP, quotaMsgSyncClt, buf, 8 + rooms * (int)sizeof(QuotaShare), nullptr, 0, &r);
    if (rc == E_OK)
      vrcFreeReplyData(1, &r);
    else
      putBackSync(this, from, reinterpret_cast<QuotaShare*>(buf + 8), rooms, step);
  }
  std::free(buf);
  std::free(from);
  releaseUpdQuoMgrFlag();
  return rc;
}

// Reports each entry and removes it once the manager has taken it. A failure stops the walk with
// that entry and the later ones still in the tables, so another call goes on from there.
Errno QuotaClient::endQuotaClient()
{
  acquireUpdQuoMgrFlag();
  Errno rc = E_OK;
  for (int t = 0; t < QUOTA_TYPES && rc == E_OK; t++) {
    QuotaHashTab* tab = entryTable[t];
    for (QuotaEntry* e = tab->get_first_entry(); e != nullptr && rc == E_OK;) {
      // Fetched first, since the entry is deleted before the loop moves on.
      QuotaEntry* next = tab->get_next_entry(e->quotaId);
      QuotaShare s[2] = {{}, {e->quotaId, t, 0, 0, 0, 0}};
      e->acquireMutex();
      s[0].blockShare = e->blockHardLimit;
      s[0].inodeShare = e->inodeHardLimit;
      e->releaseMutex();
      e->FetchUpdate(&s[0], t, 0);
      onlineQuotacheckCltMutex.acquire();
      // During a check two records are sent even when no shadow entry exists; the second then
      // holds zero usage.
      bool two = onlineQuotacheckRunning != 0;
      if (two && shadowTable[t] != nullptr)
        if (QuotaEntry* sh = shadowTable[t]->find(e->quotaId, 0))
          sh->FetchUpdate(&s[1], t, 0);
      onlineQuotacheckCltMutex.release();
      rc = report(sgP, quotaMsgEndClient, s, two ? 2 : 1);
      if (rc != E_OK) {
        e->acquireMutex();
        // Only the usage is put back. The limits were copied into the record without being
        // lowered, so putBack would count them twice: a limit of 900 would become 1800.
        e->blockLastUsage -= s[0].blockUsage;
        e->inodeLastUsage -= s[0].inodeUsage;
        e->releaseMutex();
        if (two)
          putBackShadow(this, t, s[1]);
        break;
      }
      tab->remove(e->quotaId);
      delete e;
      e = next;
    }
  }
  // Set only when both tables were emptied without an error, which includes tables that had no
  // entries.
  if (rc == E_OK)
    clean = 1;
  releaseUpdQuoMgrFlag();
  return rc;
}
