// The access rights of event tokens on the session's node: the records a
// token holds (each with the file's DMAPI lock, an open of the file and a
// pin of its file system), the five right calls, the check made before
// the attribute, event-list and allocation calls, the answer to other
// nodes that fetch a token's rights (message 21) and the updates sent to
// them (message 23).
#include <cstring>
#include <new>

#include "dm/DmFile.h"
#include "dm/DmRights.h"
#include "dm/DmSessionRecords.h"
#include "dm/DmWire.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"

namespace {

constexpr int DMS = LkObj::wf, DMX = LkObj::xw;
constexpr uint32_t DM_RR_WAIT_FLAG = 1;
// The operation context of the right calls: its row of the DMAPI lock table
// gives dms for a read lock and dmx for a write lock.
constexpr int DM_RIGHT_CONTEXT = 8;
constexpr OperationLockMode GetDmLockModeFromAR[3] = {olmNone, olmRead, olmWrite};

int modeOf(dm_right_t r) { return r == DM_RIGHT_EXCL ? DMX : DMS; }

void addRightsCount(const DiskUID& fsid, int delta)
{
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &fsid, 0, 0, -1) != E_OK)
    return;
  __atomic_fetch_add(&sg->nDmapiAccessRights, delta, __ATOMIC_SEQ_CST);
  sg->EndUse();
}

// The file's DMAPI lock of a record given up, and its file system's count.
void unlockRecord(const FileAccessRight& ar)
{
  ar.ofP->dmapiLk.unlock_pelor(ar.ofP, ar.dmLockMode);
  addRightsCount(ar.handle.fsid, -1);
}

// One more open of the file for the right, counted as an open is.
void holdFile(OpenFile* of)
{
  of->mutex.acquire();
  bool first = of->openInstCount++ == 0;
  of->mutex.release();
  if (first) {
    GlobalFS* g = gblFS();
    g->mutex.acquire();
    g->openFiles++;
    g->openFileMemUsed += of->charge();
    g->mutex.release();
  }
}

// The right's open given up (the file's last close when it was the last),
// then the file system's pin.
void dmCleanupAccessRight(OpenFile* of, const DiskUID& fsid)
{
  of->mutex.acquire();
  if (of->openInstCount == 1) {
    (void)of->releaseOpenFile();
  } else {
    of->openInstCount--;
    of->mutex.release();
  }
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &fsid, 0, 0, -1) == E_OK) {
    sg->EndUse();
    sg->EndUse();
  }
}


// The local session's valid event, with the session's mutex held.
Errno findEvent(dm_sessid_t sid, dm_scalar128 token, dmSessInfoLocal** sP,
                dmEventQueueElement** qP)
{
  dmSessionMutex().acquire();
  dmSessInfoLocal* s = dmFindLocal(sid, dmsValid);
  if (s == nullptr) {
    dmSessionMutex().release();
    return E_INVAL;
  }
  s->qMutex.acquire();
  dmSessionMutex().release();
  Errno e = dmValidElementAfterBcast(s, token, qP);
  if (e != E_OK)
    s->qMutex.release();
  else
    *sP = s;
  return e;
}

// The session's mutex released; a change first told to the caching nodes.
Errno finishChange(bool changed, ARUpdateType type, dmSessInfoLocal* s, dmEventQueueElement* q,
                   dm_sessid_t sid, dm_scalar128 token, const dmFileHandle& h, dm_right_t r)
{
  if (changed && q->rights.nCachedNodes > 0)
    return bcastUpdateAR(type, s, token, sid, h, r);
  s->qMutex.release();
  return E_OK;
}

// The file locked for a new right (the session's mutex not held): 0 with
// the DMAPI lock in the right's mode, or the call's error with nothing held.
// Without wait a conflict here fails at once; the tokens are still taken
// back from other nodes that hold them unused, and one that uses them keeps
// them (EAGAIN).  The inode is read either way, so its token is taken in ro
// either way (without one the read cannot be trusted).
Errno lockForRight(const dmFileHandle& h, dm_right_t right, bool wait, DmPreparedFile* pf)
{
  DmContextScope ctx(DM_RIGHT_CONTEXT);
  const DmLockAs as{GetDmLockModeFromAR[right], LkObj::ro, false, E_BADF,
                    wait ? 0 : LO_NONBLOCK | LF_TRYTOKEN};
  Errno e = dmPrepareFile(0, _dmNoToken, h, DM_RIGHT_NULL, as, 0, pf);
  if (e != E_OK)
    return e;
  // A file system without data management has no DMAPI lock to hold.
  if (pf->op.dmLockMode != modeOf(right)) {
    dmReleaseFile(pf);
    return E_BADF;
  }
  return E_OK;
}

}  // namespace

FileAccessRight* AccessRights::FindAccessRight(const dmFileHandle& h)
{
  for (int i = 0; i < count && i < 2; i++)
    if (dmSameFile(inl[i].handle, h))
      return &inl[i];
  for (linkedFileAccessRight* l = head; l; l = l->next)
    if (dmSameFile(l->ar.handle, h))
      return &l->ar;
  return nullptr;
}

Errno AccessRights::CheckAccessRight(const dmFileHandle& h, dm_right_t needed)
{
  FileAccessRight* ar = FindAccessRight(h);
  return ar == nullptr || ar->right < needed ? E_ACCES : E_OK;
}

Errno AccessRights::AddToList(const dmFileHandle& h, dm_right_t r, int mode, OpenFile* ofP)
{
  FileAccessRight rec{h, r, mode, ofP};
  if (count >= DM_MAX_TOKEN_RIGHTS)
    return E_NOMEM;
  if (count < 2) {
    inl[count++] = rec;
    return E_OK;
  }
  auto* l = new (std::nothrow) linkedFileAccessRight{rec, nullptr, tail};
  if (l == nullptr)
    return E_NOMEM;
  if (tail)
    tail->next = l;
  else
    head = l;
  tail = l;
  count++;
  return E_OK;
}

// Later records move up; the list's first fills a freed inline slot.
void AccessRights::RemoveAt(FileAccessRight* ar)
{
  linkedFileAccessRight* l = head;
  if (ar == &inl[0] || ar == &inl[1]) {
    if (ar == &inl[0])
      inl[0] = inl[1];
    if (l != nullptr) {
      inl[1] = l->ar;
    } else {
      inl[count - 1] = FileAccessRight{};
      count--;
      return;
    }
  } else {
    while (&l->ar != ar)
      l = l->next;
  }
  if (l->prev)
    l->prev->next = l->next;
  else
    head = l->next;
  if (l->next)
    l->next->prev = l->prev;
  else
    tail = l->prev;
  delete l;
  count--;
}

// Shared to exclusive, under the session's mutex, never waiting: a
// conflict on this node, or a node that uses the token, fails at once; a
// token that other nodes hold unused is taken back, with the session's
// mutex free meanwhile and the event kept busy as during a broadcast, so
// that no other call changes its rights.
Errno dmUpgradeRight(dmSessInfoLocal* s, dmEventQueueElement** qP, dm_scalar128 token,
                     const dmFileHandle& h)
{
  FileAccessRight* ar = (*qP)->rights.FindAccessRight(h);
  if (ar == nullptr)
    return E_INVAL;
  if (ar->right == DM_RIGHT_EXCL)
    return E_OK;
  ASSERT(ar->dmLockMode == DMS);
  OpenFile* of = ar->ofP;
  const bool fetch = !TokenPermits[of->dmapiLk.eff_token_mode][DMX];
  int got = LkObj::nl;
  Errno e;
  if (fetch) {
    (*qP)->rights.bcastInProgress = 1;
    s->qMutex.release();
    e = of->dmapiLk.change_lock_pelor(of, DMS, DMX, &got, LF_NONBLOCK | LF_TRYTOKEN | LF_NOLX, 0);
    s->qMutex.acquire();
    *qP = s->q.GetEventQueueElement(token, EV_VALID);
    ASSERT(*qP != nullptr);
    (*qP)->rights.bcastInProgress = 0;
    s->qCond.broadcast(0);
    ar = (*qP)->rights.FindAccessRight(h);
    ASSERT(ar != nullptr);
  } else {
    e = of->dmapiLk.change_lock_pelor(of, DMS, DMX, &got, LF_NONBLOCK | LF_NOLX, 0);
  }
  if (e != E_OK || got != DMX)
    return E_BUSY;
  ar->right = DM_RIGHT_EXCL;
  ar->dmLockMode = DMX;
  (*qP)->rights.version++;
  return E_OK;
}

Errno AccessRights::DowngradeAccessRight(const dmFileHandle& h)
{
  FileAccessRight* ar = FindAccessRight(h);
  if (ar == nullptr)
    return E_INVAL;
  if (ar->right != DM_RIGHT_EXCL)
    return E_PERM;
  ASSERT(ar->dmLockMode == DMX && ar->ofP != nullptr);
  int got = DMS;
  ar->ofP->dmapiLk.downgrade_lock_pelor(ar->ofP, DMX, DMS, &got);
  ar->right = DM_RIGHT_SHARED;
  ar->dmLockMode = got;
  version++;
  return E_OK;
}

Errno AccessRights::ReleaseAccessRight(const dmFileHandle& h, OpenFile** ofPP)
{
  *ofPP = nullptr;
  FileAccessRight* ar = FindAccessRight(h);
  if (ar == nullptr)
    return E_OK;
  FileAccessRight rec = *ar;
  RemoveAt(ar);
  version++;
  unlockRecord(rec);
  *ofPP = rec.ofP;
  return E_OK;
}

void AccessRights::ReleaseAll()
{
  while (count > 0) {
    FileAccessRight rec = inl[0];
    RemoveAt(&inl[0]);
    unlockRecord(rec);
    dmCleanupAccessRight(rec.ofP, rec.handle.fsid);
  }
  version++;
}

bool AccessRights::releaseAllARforSg(StripeGroup* sg)
{
  bool any = false;
  for (;;) {
    FileAccessRight* ar = nullptr;
    for (int i = 0; i < count && i < 2 && ar == nullptr; i++)
      if (inl[i].handle.fsid == sg->uid)
        ar = &inl[i];
    for (linkedFileAccessRight* l = head; l && ar == nullptr; l = l->next)
      if (l->ar.handle.fsid == sg->uid)
        ar = &l->ar;
    if (ar == nullptr)
      break;
    FileAccessRight rec = *ar;
    RemoveAt(ar);
    rec.ofP->dmapiLk.unlock_pelor(rec.ofP, rec.dmLockMode);
    __atomic_fetch_add(&sg->nDmapiAccessRights, -1, __ATOMIC_SEQ_CST);
    sg->EndUse();
    any = true;
  }
  if (any)
    version++;
  return any;
}

int AccessRights::getAllAccessRights(dmFileHandleAndAR* out, int cap) const
{
  int n = 0;
  for (int i = 0; i < count && i < 2 && n < cap; i++)
    out[n++] = dmFileHandleAndAR{inl[i].handle, inl[i].right, 0};
  for (linkedFileAccessRight* l = head; l && n < cap; l = l->next)
    out[n++] = dmFileHandleAndAR{l->ar.handle, l->ar.right, 0};
  return n;
}

Errno AccessRights::addNodeToCachedARList(int32_t node)
{
  for (int i = 0; i < nCachedNodes; i++)
    if (cachedNodes[i] == node)
      return E_OK;
  if (nCachedNodes % 5 == 0) {
    auto* a = new (std::nothrow) int32_t[nCachedNodes + 5];
    if (a == nullptr)
      return E_NOMEM;
    if (cachedNodes != nullptr)
      std::memcpy(a, cachedNodes, nCachedNodes * sizeof *a);
    delete[] cachedNodes;
    cachedNodes = a;
  }
  cachedNodes[nCachedNodes++] = node;
  return E_OK;
}

void AccessRights::removeNodeFromCachedARList(int32_t node)
{
  for (int i = 0; i < nCachedNodes; i++)
    if (cachedNodes[i] == node) {
      cachedNodes[i] = cachedNodes[--nCachedNodes];
      return;
    }
}

void AccessRights::discard()
{
  while (head) {
    linkedFileAccessRight* l = head;
    head = l->next;
    delete l;
  }
  tail = nullptr;
  count = 0;
  delete[] cachedNodes;
  cachedNodes = nullptr;
  nCachedNodes = 0;
}

void AccessRights::dump() const
{
  dprintf("          Num of Access rights %d\n", count);
  dprintf("          Version number %d\n", version);
  dmFileHandleAndAR recs[64];
  int n = getAllAccessRights(recs, 64);
  for (int i = 0; i < n; i++)
    dprintf("            sgId %08X:%08X, inode %d, gen 0x%X: %s\n", recs[i].handle.fsid.word[0],
            recs[i].handle.fsid.word[1], (int)recs[i].handle.inode, recs[i].handle.gen,
            recs[i].right == DM_RIGHT_EXCL ? "EXCLUSIVE" : "SHARED");
  dprintf("\n");
  dprintf("          Number of nodes with cached access rights: %d\n", nCachedNodes);
  if (nCachedNodes == 0)
    return;
  dprintf("          The following nodes have the access rights cashed:\n");
  dprintf("            ");
  for (int i = 0; i < nCachedNodes; i++) {
    dprintf("%d, ", cachedNodes[i]);
    if (i != 0 && i % 4 == 0)
      dprintf("\n");
  }
  dprintf("\n");
}

Errno dmValidElementAfterBcast(dmSessInfoLocal* s, dm_scalar128 token, dmEventQueueElement** qP)
{
  for (;;) {
    dmEventQueueElement* q = s->q.GetEventQueueElement(token, 4);
    if (q == nullptr)
      return E_INVAL;
    if (q->status != EV_VALID)
      return Errno(3);
    if (!q->rights.bcastInProgress) {
      *qP = q;
      return E_OK;
    }
    (void)s->qCond.wait(0, "waiting for broadcast to end");
  }
}

namespace {

DmWriter updateMsg(ARUpdateType type, dm_sessid_t sid, dm_scalar128 token, const dmFileHandle& h,
                   dm_right_t right, int32_t version)
{
  DmWriter w;
  w.u32(type);
  w.u64(sid);
  w.token(token);
  w.handle(h);
  w.u32(right);
  w.u32(0);
  w.u32((uint32_t)version);
  w.u32(0);
  return w;
}

// The update w to the nodes that cache the rights of q's event, with the
// session's mutex released meanwhile (the broadcast flag keeps the event's
// other right calls waiting); a node that does not apply it is dropped.
// With forget the nodes drop the rights and are no longer counted.
void sendToCachingNodes(dmSessInfoLocal* s, dmEventQueueElement* q, const DmWriter& w, bool forget)
{
  const dm_scalar128 token = q->elem->h.token;
  int n = q->rights.nCachedNodes;
  auto* nodes = new int32_t[n];
  auto* reps = new VrcReply[n];
  std::memcpy(nodes, q->rights.cachedNodes, n * sizeof *nodes);
  if (forget)
    q->rights.nCachedNodes = 0;
  q->rights.bcastInProgress = 1;
  s->qMutex.release();
  vrcSendVa(DM_SERVICE_WORD, dmMsgUpdateAccessRight, n, nodes, reps, w.len(), w.data(), -1);
  s->qMutex.acquire();
  q = s->q.GetEventQueueElement(token, EV_VALID);
  ASSERT_TEXT(q != nullptr, "err == E_OK");
  for (int i = 0; i < n && !forget; i++)
    if (reps[i].status != VrcReply::success || reps[i].err != E_OK)
      q->rights.removeNodeFromCachedARList(nodes[i]);
  q->rights.bcastInProgress = 0;
  s->qCond.broadcast(0);
  s->qMutex.release();
  vrcFreeReplyData(n, reps);
  delete[] reps;
  delete[] nodes;
}

}  // namespace

Errno bcastUpdateAR(ARUpdateType type, dmSessInfoLocal* s, dm_scalar128 token, dm_sessid_t sid,
                    const dmFileHandle& h, dm_right_t right)
{
  dmEventQueueElement* q = s->q.GetEventQueueElement(token, EV_VALID);
  ASSERT(q != nullptr);
  sendToCachingNodes(s, q, updateMsg(type, sid, token, h, right, q->rights.version), false);
  return E_OK;
}

void dmForgetCachedRights(dm_sessid_t oldSid, dmSessInfoLocal* s, dmEventQueueElement* q)
{
  q->rights.version++;
  sendToCachingNodes(s, q,
                     updateMsg(arTokenReleased, oldSid, q->elem->h.token, dmFileHandle::invalid(),
                               DM_RIGHT_NULL, q->rights.version),
                     true);
}

void dmReleaseAllOfAnsweredEvent(dm_sessid_t sid, dmEventQueueElement* q)
{
  if (q->rights.count == 0 && q->rights.nCachedNodes == 0)
    return;
  q->rights.ReleaseAll();
  int n = q->rights.nCachedNodes;
  if (n > 0) {
    DmWriter w = updateMsg(arTokenReleased, sid, q->elem->h.token, dmFileHandle::invalid(),
                           DM_RIGHT_NULL, q->rights.version);
    auto* reps = new VrcReply[n];
    vrcSendVa(DM_SERVICE_WORD, dmMsgUpdateAccessRight, n, q->rights.cachedNodes, reps, w.len(),
              w.data(), -1);
    vrcFreeReplyData(n, reps);
    delete[] reps;
  }
  q->rights.discard();
}

Errno KVLdmRequestRight(dm_sessid_t sid, dmFileHandle h, dm_scalar128 token, dm_right_t right,
                        uint32_t flags)
{
  if (right != DM_RIGHT_SHARED && right != DM_RIGHT_EXCL)
    return E_INVAL;
  const bool wait = (flags & DM_RR_WAIT_FLAG) != 0;
  dmSessInfoLocal* s;
  dmEventQueueElement* q;
  if (Errno e = findEvent(sid, token, &s, &q))
    return e;
  if (FileAccessRight* ar = q->rights.FindAccessRight(h)) {
    if (ar->right == right) {
      s->qMutex.release();
      return E_OK;
    }
    if (right == DM_RIGHT_EXCL) {
      Errno e = wait ? E_ACCES : dmUpgradeRight(s, &q, token, h);
      (void)finishChange(e == E_OK, arUpgrade, s, q, sid, token, h, DM_RIGHT_EXCL);
      return e;
    }
    Errno e = q->rights.DowngradeAccessRight(h);
    (void)finishChange(e == E_OK, arDowngrade, s, q, sid, token, h, DM_RIGHT_SHARED);
    return e;
  }
  // The file is locked with the session's mutex free; the event is found
  // again afterwards, as another thread may have taken a right meanwhile.
  s->qMutex.release();
  DmPreparedFile pf;
  Errno e = lockForRight(h, right, wait, &pf);
  if (e != E_OK)
    return e;
  e = findEvent(sid, token, &s, &q);
  FileAccessRight* again = e == E_OK ? q->rights.FindAccessRight(h) : nullptr;
  if (e == E_OK && again == nullptr) {
    e = q->rights.AddToList(h, right, pf.op.dmLockMode, pf.of);
    if (e != E_OK)
      s->qMutex.release();
  }
  if (e != E_OK || again != nullptr) {
    Errno r = e != E_OK ? e : again->right == right ? E_OK : E_BUSY;
    if (e == E_OK)
      s->qMutex.release();
    dmReleaseFile(&pf);
    return r;
  }
  q->rights.version++;
  holdFile(pf.of);
  __atomic_fetch_add(&pf.sg->nDmapiAccessRights, 1, __ATOMIC_SEQ_CST);
  // The DMAPI lock and the pin of the file system stay with the right.
  pf.op.dmLockMode = LkObj::nl;
  pf.op.relAllLocks();
  return finishChange(true, arAdd, s, q, sid, token, h, right);
}

Errno KVLdmReleaseRight(dm_sessid_t sid, dmFileHandle h, dm_scalar128 token)
{
  dmSessInfoLocal* s;
  dmEventQueueElement* q;
  if (Errno e = findEvent(sid, token, &s, &q))
    return e;
  OpenFile* of = nullptr;
  (void)q->rights.ReleaseAccessRight(h, &of);
  (void)finishChange(of != nullptr, arRelease, s, q, sid, token, h,
                     DM_RIGHT_NULL);
  if (of == nullptr)
    return E_ACCES;
  dmCleanupAccessRight(of, h.fsid);
  return E_OK;
}

Errno KVLdmUpgradeRight(dm_sessid_t sid, dmFileHandle h, dm_scalar128 token)
{
  dmSessInfoLocal* s;
  dmEventQueueElement* q;
  if (Errno e = findEvent(sid, token, &s, &q))
    return e;
  FileAccessRight* ar = q->rights.FindAccessRight(h);
  bool change = ar != nullptr && ar->right != DM_RIGHT_EXCL;
  Errno e = dmUpgradeRight(s, &q, token, h);
  (void)finishChange(change && e == E_OK, arUpgrade, s, q, sid, token, h, DM_RIGHT_EXCL);
  return e;
}

Errno KVLdmDowngradeRight(dm_sessid_t sid, dmFileHandle h, dm_scalar128 token)
{
  dmSessInfoLocal* s;
  dmEventQueueElement* q;
  if (Errno e = findEvent(sid, token, &s, &q))
    return e;
  Errno e = q->rights.DowngradeAccessRight(h);
  (void)finishChange(e == E_OK, arDowngrade, s, q, sid, token, h, DM_RIGHT_SHARED);
  return e;
}

Errno KVLdmQueryRight(dm_sessid_t sid, dmFileHandle h, dm_scalar128 token, dm_right_t* rightP)
{
  dmSessInfoLocal* s;
  dmEventQueueElement* q;
  if (Errno e = findEvent(sid, token, &s, &q))
    return e;
  FileAccessRight* ar = q->rights.FindAccessRight(h);
  if (ar != nullptr) {
    ASSERT(ar->ofP != nullptr);
    *rightP = ar->right;
  }
  s->qMutex.release();
  return ar != nullptr ? E_OK : E_NOENT;
}

namespace {

// The token's rights as the session's node holds them (message 21).
Errno askSessionNode(int32_t node, dm_sessid_t sid, dm_scalar128 token, const dmFileHandle& h,
                     dm_right_t needed)
{
  DmWriter w;
  w.u64(sid);
  w.token(token);
  w.handle(h);
  VrcReply rep;
  vrcSendVa(DM_SERVICE_WORD, dmMsgGetAccessRights, 1, &node, &rep, w.len(), w.data(), -1);
  Errno e = rep.status == VrcReply::node_failed ? E_INVAL : dmReplyStatus(rep);
  if (e == E_OK) {
    DmReader r(rep.reply_data, rep.reply_len, false);
    uint32_t n = r.u32();
    auto right = (dm_right_t)r.u32();
    int32_t version = r.i32();
    (void)r.u32();
    if (!r.ok() || n > DM_MAX_TOKEN_RIGHTS) {
      e = E_INVAL;
    } else if (n == 0) {
      e = E_ACCES;
    } else {
      // Capacity: the next multiple of three above n.
      auto* recs = new (std::nothrow) dmFileHandleAndAR[n / 3 * 3 + 3];
      for (uint32_t i = 0; recs != nullptr && i < n; i++) {
        recs[i].handle = r.handle();
        recs[i].right = (dm_right_t)r.u32();
        recs[i].pad = r.u32();
      }
      if (recs == nullptr) {
        e = E_NOMEM;
      } else if (!r.ok()) {
        delete[] recs;
        e = E_INVAL;
      } else {
        dmSessionMutex().acquire();
        e = dmCacheAddAccessRights(sid, token, (int)n, version, recs);
        dmSessionMutex().release();
        if (e == E_OK && right < needed)
          e = E_ACCES;
      }
    }
  }
  vrcFreeReplyData(1, &rep);
  return e;
}

}  // namespace

// A token's right, on this node when its session is here, else through
// the cache of the session node's rights.
Errno CheckTokenAccessRight(dm_sessid_t sid, dm_scalar128 token, const dmFileHandle& h,
                            dm_right_t needed)
{
  dmSessionMutex().acquire();
  dmSessInfoLocal* s = dmFindLocal(sid, dmsValid);
  if (s != nullptr) {
    s->qMutex.acquire();
    dmSessionMutex().release();
    dmEventQueueElement* q;
    Errno e = dmValidElementAfterBcast(s, token, &q);
    if (e == E_OK)
      e = q->rights.CheckAccessRight(h, needed);
    s->qMutex.release();
    return e;
  }
  int32_t node = -1;
  Errno e = dmCacheCheckAccessRight(sid, token, h, needed, &node);
  dmSessionMutex().release();
  if (e != E_NOENT)
    return e;
  return askSessionNode(node, sid, token, h, needed);
}

// Message 21 on the session's node: every right of the token, and the
// asking node noted as one that caches them.
Errno dmHandleGetAccessRights(RpcContext* ctx, char* data, uint32_t len, bool big)
{
  DmReader r(data, len, big);
  dm_sessid_t sid = r.u64();
  dm_scalar128 token = r.token();
  dmFileHandle h = r.handle();
  if (!r.ok())
    return E_INVAL;
  dmSessInfoLocal* s;
  dmEventQueueElement* q;
  if (Errno e = findEvent(sid, token, &s, &q))
    return e;
  auto* recs = new dmFileHandleAndAR[DM_MAX_TOKEN_RIGHTS];
  int n = q->rights.getAllAccessRights(recs, DM_MAX_TOKEN_RIGHTS);
  FileAccessRight* ar = q->rights.FindAccessRight(h);
  Errno e = n > 0 ? q->rights.addNodeToCachedARList(ctx->incarnationP->node) : E_OK;
  DmWriter w;
  w.u32((uint32_t)n);
  w.u32(ar != nullptr ? ar->right : DM_RIGHT_NULL);
  w.u32((uint32_t)q->rights.version);
  w.u32((uint32_t)q->rights.version);
  for (int i = 0; i < n; i++) {
    w.handle(recs[i].handle);
    w.u32(recs[i].right);
    w.u32(0);
  }
  s->qMutex.release();
  delete[] recs;
  if (e != E_OK)
    return e;
  vrcSendReplyVa(ctx, w.len(), w.data(), -1);
  return E_OK;
}

namespace {

struct SgRelease {
  StripeGroup* sg;
  DmWriter recs;
  int32_t n = 0;
  AccessRights nodes;   // only its caching-node set is used
};

void releaseSessionsRights(dmSessInfoLocal* s, void* arg)
{
  auto* r = static_cast<SgRelease*>(arg);
  s->qMutex.acquire();
  for (dmEventQueueElement* q = s->q.head; q; q = q->next) {
    if (!q->rights.releaseAllARforSg(r->sg))
      continue;
    r->recs.u64(s->sid);
    r->recs.token(q->elem->h.token);
    r->recs.u32((uint32_t)q->rights.version);
    r->recs.u32(0);
    r->n++;
    for (int i = 0; i < q->rights.nCachedNodes; i++)
      (void)r->nodes.addNodeToCachedARList(q->rights.cachedNodes[i]);
  }
  s->qMutex.release();
}

}  // namespace

void dmReleaseRightsOfSg(StripeGroup* sg)
{
  SgRelease r;
  r.sg = sg;
  dmSessionMutex().acquire();
  dmForEachLocalSession(releaseSessionsRights, &r);
  dmSessionMutex().release();
  const int n = r.nodes.nCachedNodes;
  if (r.n > 0 && n > 0) {
    DmWriter w;
    w.u32(arSgReleased);
    w.uid(sg->uid);
    w.u32((uint32_t)r.n);
    w.bytes(r.recs.data(), r.recs.len());
    auto* reps = new VrcReply[n];
    vrcSendVa(DM_SERVICE_WORD, dmMsgUpdateAccessRight, n, r.nodes.cachedNodes, reps, w.len(),
              w.data(), -1);
    vrcFreeReplyData(n, reps);
    delete[] reps;
  }
  r.nodes.discard();
}
