// The cache every node keeps of the rights of tokens whose sessions live
// on other nodes: filled from the session's node on a token's first check
// (message 21), kept current by its updates (message 23) in the order of
// their versions, and dropped with the session or its node.  The cached
// tokens of a session hang from its entry in the known-session list; all
// of it is guarded by the "DM Session" mutex.
#include <cstring>
#include <new>

#include "classes/vrcomm/Vrc.h"
#include "dm/DmRights.h"
#include "dm/DmSessionRecords.h"
#include "dm/DmWire.h"
#include "fs/cache/GlobalFS.h"
#include "tasking/DebugOutput.h"

namespace {

// The rights of one token as last heard from the session's node. Each change must carry a version
// above the stored one, so an update that arrives late cannot undo a newer state. The struct owns
// recs, and the records have no fixed order, since removals move the last one into the gap.
struct dmCachedAccessRight {
  dm_scalar128 token;
  int32_t count;
  int32_t version;
  // Slots that recs is taken to have. An array handed in with n records must be allocated with n /
  // 3 * 3 + 3 slots, because addAR writes behind the records without reallocating while it trusts
  // this number.
  int32_t cap;
  dmFileHandleAndAR* recs;
  dmCachedAccessRight* next;
  dmCachedAccessRight* prev;

  dmFileHandleAndAR* find(const dmFileHandle& h)
  {
    for (int i = 0; i < count; i++)
      if (dmSameFile(recs[i].handle, h))
        return &recs[i];
    return nullptr;
  }
  // Relies on the rights being ordered from null over shared to exclusive: a shared record
  // satisfies a shared request but not an exclusive one. A file without a record is refused
  // whatever is needed.
  Errno CheckAccessRight(const dmFileHandle& h, dm_right_t needed)
  {
    dmFileHandleAndAR* r = find(h);
    return r == nullptr || r->right < needed ? E_ACCES : E_OK;
  }
  void replaceAR(int v, int n, dmFileHandleAndAR* a)
  {
    // A fetched list can be older than what updates have already applied: with version 7 cached, a
    // list of version 6 is freed and the cached records stay.
    if (v <= version) {
      delete[] a;
      return;
    }
    delete[] recs;
    recs = a;
    count = n;
    // Rounds up to the next multiple of three above n: 2 gives 3, while 3 and 4 give 6.
    cap = n / 3 * 3 + 3;
    version = v;
  }
  Errno addAR(int v, const dmFileHandleAndAR& r)
  {
    // A stale add counts as success and leaves the token cached, unlike a stale change or release.
    if (v <= version)
      return E_OK;
    // Grows while one slot is still free: at count 2 and cap 3 the array goes to 6 slots before
    // the third record is written. If the allocation fails, the old array is untouched.
    if (count + 1 >= cap) {
      auto* a = new (std::nothrow) dmFileHandleAndAR[cap + 3];
      if (a == nullptr)
        return E_NOMEM;
      std::memcpy(static_cast<void*>(a), recs, count * sizeof *a);
      delete[] recs;
      recs = a;
      cap += 3;
    }
    recs[count++] = r;
    version = v;
    return E_OK;
  }
  Errno changeAR(int v, const dmFileHandleAndAR& r)
  {
    // A stale version and an unknown file both end as E_NOENT, on which applyUpdate drops the
    // token.
    dmFileHandleAndAR* c = v > version ? find(r.handle) : nullptr;
    if (c == nullptr)
      return E_NOENT;
    c->right = r.right;
    version = v;
    return E_OK;
  }
  Errno releaseAR(int v, const dmFileHandleAndAR& r)
  {
    dmFileHandleAndAR* c = v > version ? find(r.handle) : nullptr;
    if (c == nullptr || r.right != DM_RIGHT_NULL)
      return E_NOENT;
    *c = recs[--count];
    version = v;
    return E_OK;
  }
  void removeForSg(const DiskUID& fsid, int v)
  {
    if (v <= version)
      return;
    // The index stays put after a removal because the record moved in from the end is still
    // untested. With file systems A, B, A and A released, the last A fills slot 0, is tested there
    // and is replaced by B, leaving count 1.
    for (int i = 0; i < count;)
      if (recs[i].handle.fsid == fsid)
        recs[i] = recs[--count];
      else
        i++;
    version = v;
  }
};

struct dmCachedSessionTokens {
  dmCachedAccessRight* head = nullptr;
  dmCachedAccessRight* tail = nullptr;
  int32_t nTokens = 0;

  dmCachedAccessRight* getCachedTokenAR(dm_scalar128 token)
  {
    for (dmCachedAccessRight* c = head; c; c = c->next)
      if (c->token == token)
        return c;
    return nullptr;
  }
  // Owns recs from the call on, also when it fails. The caller must first have found the token
  // absent, as duplicates are not looked for here.
  Errno addCachedToken(dm_scalar128 token, int n, int v, dmFileHandleAndAR* recs)
  {
    auto* c = new (std::nothrow)
        dmCachedAccessRight{token, n, v, n / 3 * 3 + 3, recs, nullptr, tail};
    if (c == nullptr) {
      delete[] recs;
      return E_NOMEM;
    }
    if (tail)
      tail->next = c;
    else
      head = c;
    tail = c;
    nTokens++;
    return E_OK;
  }
  // Frees the element together with its records, so the caller's pointer is dead afterwards.
  void removeThisElementFromList(dmCachedAccessRight* c)
  {
    if (c->prev)
      c->prev->next = c->next;
    else
      head = c->next;
    if (c->next)
      c->next->prev = c->prev;
    else
      tail = c->prev;
    nTokens--;
    delete[] c->recs;
    delete c;
  }
  void removeAll()
  {
    while (head)
      removeThisElementFromList(head);
  }
};

dmSessionLocatorAndInfo* knownEntry(dm_sessid_t sid)
{
  GlobalFS* g = gblFS();
  auto* a = static_cast<dmSessionLocatorAndInfo*>(g->sessionTabP);
  for (int i = 0; a != nullptr && i < g->sessionsKnown; i++)
    if (a[i].sid == sid)
      return &a[i];
  return nullptr;
}

// Null both for a session this node does not know and for a known one that has no cached tokens
// yet.
dmCachedSessionTokens* tokensOf(dm_sessid_t sid)
{
  dmSessionLocatorAndInfo* e = knownEntry(sid);
  return e != nullptr ? static_cast<dmCachedSessionTokens*>(e->cachedTokensP) : nullptr;
}

dmFileHandleAndAR readRecord(DmReader& r)
{
  dmFileHandleAndAR a{};
  a.handle = r.handle();
  a.right = (dm_right_t)r.u32();
  (void)r.u32();
  return a;
}

// One update of types 0-4 applied; a failed change drops the whole cached
// token, to be fetched again on its next check.
Errno applyUpdate(uint32_t type, DmReader& r)
{
  dm_sessid_t sid = r.u64();
  dm_scalar128 token = r.token();
  dmFileHandleAndAR rec = readRecord(r);
  int32_t version = r.i32();
  (void)r.u32();
  // One check after all the reads covers the whole message, before any of its values is used.
  if (!r.ok())
    return E_INVAL;
  dmCachedSessionTokens* t = tokensOf(sid);
  dmCachedAccessRight* c = t != nullptr ? t->getCachedTokenAR(token) : nullptr;
  if (c == nullptr)
    return E_INVAL;
  Errno e = E_OK;
  switch (type) {
    case arAdd: e = c->addAR(version, rec); break;
    case arUpgrade:
    case arDowngrade: e = c->changeAR(version, rec); break;
    case arRelease: e = c->releaseAR(version, rec); break;
    // Only arTokenReleased gets here, as the handler has refused higher types and sends
    // arSgReleased elsewhere. A stale one leaves the token cached and still succeeds.
    default:
      if (version > c->version)
        t->removeThisElementFromList(c);
      return E_OK;
  }
  // Covers a failed allocation in addAR too: a token missing one right would give wrong refusals,
  // whereas an absent one makes the next check report E_NOENT.
  if (e != E_OK)
    t->removeThisElementFromList(c);
  return e;
}

// Type 5: the sender's tokens named in the list lose their records of the
// file system.
Errno applySgReleased(int32_t sender, DmReader& r)
{
  DiskUID fsid;
  fsid = r.uid();
  int32_t n = r.i32();
  // Each entry takes 32 bytes: session 8, token 16, version 4 and padding 4. With 100 bytes left,
  // n may be at most 3.
  if (!r.ok() || n < 0 || (uint32_t)n > r.remaining() / 32)
    return E_INVAL;
  GlobalFS* g = gblFS();
  auto* a = static_cast<dmSessionLocatorAndInfo*>(g->sessionTabP);
  for (int k = 0; k < n; k++) {
    dm_sessid_t sid = r.u64();
    dm_scalar128 token = r.token();
    int32_t version = r.i32();
    (void)r.u32();
    for (int i = 0; a != nullptr && i < g->sessionsKnown; i++) {
      auto* t = static_cast<dmCachedSessionTokens*>(a[i].cachedTokensP);
      // The session must still be listed at the sending node. Entries that match nothing are
      // skipped without an error, so one uncached token does not refuse the whole list.
      if (a[i].node != sender || a[i].sid != sid || t == nullptr)
        continue;
      if (dmCachedAccessRight* c = t->getCachedTokenAR(token))
        c->removeForSg(fsid, version);
    }
  }
  return r.ok() ? E_OK : E_INVAL;
}

}  // namespace

// Sets *nodeP only together with E_NOENT; on the other results it is left as it was.
Errno dmCacheCheckAccessRight(dm_sessid_t sid, dm_scalar128 token, const dmFileHandle& h,
                              dm_right_t needed, int32_t* nodeP)
{
  dmSessionLocatorAndInfo* e = knownEntry(sid);
  if (e == nullptr)
    return E_INVAL;
  auto* t = static_cast<dmCachedSessionTokens*>(e->cachedTokensP);
  dmCachedAccessRight* c = t != nullptr ? t->getCachedTokenAR(token) : nullptr;
  if (c != nullptr)
    return c->CheckAccessRight(h, needed);
  *nodeP = e->node;
  return E_NOENT;
}

Errno dmCacheAddAccessRights(dm_sessid_t sid, dm_scalar128 token, int count, int version,
                             dmFileHandleAndAR* recs)
{
  dmSessionLocatorAndInfo* e = knownEntry(sid);
  if (e == nullptr) {
    delete[] recs;
    return E_INVAL;
  }
  // The token list of a session is created with its first cached token and then stays, even when
  // empty, until dmCacheDropSession.
  if (e->cachedTokensP == nullptr) {
    e->cachedTokensP = new (std::nothrow) dmCachedSessionTokens;
    if (e->cachedTokensP == nullptr) {
      delete[] recs;
      return E_NOMEM;
    }
  }
  auto* t = static_cast<dmCachedSessionTokens*>(e->cachedTokensP);
  // The token may already be cached; replaceAR then keeps whichever list is newer and frees the
  // other, and both outcomes are success.
  if (dmCachedAccessRight* c = t->getCachedTokenAR(token)) {
    c->replaceAR(version, count, recs);
    return E_OK;
  }
  return t->addCachedToken(token, count, version, recs);
}

void dmCacheDropSession(void** cachedTokensPP)
{
  auto* t = static_cast<dmCachedSessionTokens*>(*cachedTokensPP);
  if (t == nullptr)
    return;
  t->removeAll();
  delete t;
  *cachedTokensPP = nullptr;
}

// Takes the session mutex itself, whereas dmCacheDropSession expects it held. The session entries
// stay in the table; only their cached tokens are freed.
void dmCacheDropNode(int32_t node)
{
  GlobalFS* g = gblFS();
  dmSessionMutex().acquire();
  auto* a = static_cast<dmSessionLocatorAndInfo*>(g->sessionTabP);
  for (int i = 0; a != nullptr && i < g->sessionsKnown; i++)
    if (a[i].node == node)
      dmCacheDropSession(&a[i].cachedTokensP);
  dmSessionMutex().release();
}

void dmCacheDump(const void* cachedTokensP)
{
  auto* t = static_cast<const dmCachedSessionTokens*>(cachedTokensP);
  if (t == nullptr)
    return;
  dprintf("          Cached tokens list:\n");
  dprintf("            num cached tokens %d\n", t->nTokens);
  for (dmCachedAccessRight* c = t->head; c; c = c->next) {
    // Prints the 128-bit token as four 32-bit words, highest first: a high half of
    // 0x0000000100000002 appears as 00000001-00000002.
    dprintf("            token: 0x%08X-%08X-%08X-%08X\n", (unsigned)(c->token.high >> 32),
            (unsigned)c->token.high, (unsigned)(c->token.low >> 32), (unsigned)c->token.low);
    dprintf("               num cached access rights: %d\n", c->count);
    dprintf("               cached access rights version %d:\n", c->version);
    if (c->count == 0)
      dprintf("                 None.\n");
    for (int i = 0; i < c->count; i++)
      dprintf("                 sgId %08X:%08X, inode %d, gen 0x%X: %s\n",
              c->recs[i].handle.fsid.word[0], c->recs[i].handle.fsid.word[1],
              (int)c->recs[i].handle.inode, c->recs[i].handle.gen,
              c->recs[i].right == DM_RIGHT_EXCL ? "EXCLUSIVE" : "SHARED");
  }
}

// Message 23 on a caching node.  An update for a session or token this
// node does not cache is refused with 22, and the session's node stops
// sending to it.
Errno dmHandleUpdateAccessRights(RpcContext* ctx, char* data, uint32_t len, bool big)
{
  DmReader r(data, len, big);
  uint32_t type = r.u32();
  if (!r.ok() || type > arSgReleased)
    return E_INVAL;
  dmSessionMutex().acquire();
  // For type 5 the sender comes from the connection's context, not from the message;
  // applySgReleased matches it against each session's node.
  Errno e = type == arSgReleased ? applySgReleased(ctx->incarnationP->node, r)
                                 : applyUpdate(type, r);
  dmSessionMutex().release();
  // Other errors still get the reply: the token was dropped by then, so a later update for it is
  // refused with E_INVAL unless it has been cached again.
  if (e == E_INVAL)
    return e;
  vrcSendReplyVa(ctx, -1);
  return e;
}
