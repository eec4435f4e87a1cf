// The metanode token of a cached file, the file layer's half: trying to
// become the file's metanode, recording and trusting the metanode's
// address, giving the role up when the inode token goes, and asking the
// token server who holds the role.  The lock object's own state is in
// lockmgr/MNodeToken.h.
#include "fs/meta/FileMetadataCalls.h"
#include "fs/mnode/Metanode.h"
#include "fs/cache/OpenFile.h"
#include "lockmgr/SharedHashTab.h"
#include "lockmgr/TokenDomains.h"
#include "stripe/StripeGroup.h"
#include "stripe/SGLockCalls.h"
#include "tasking/TriggerPoint.h"
#include "tm/AcquireFlags.h"

namespace {

constexpr int REFUSED = 0, ADDR_FROM_GRANT = 1;        // mnodeFlags
constexpr int TAKEOVERS = 0, SURRENDERS = 1;           // mnodeCounters
constexpr int TRY_TOKEN_ONLY = 8, TRY_BEGIN_FLAGS = 0x50;
constexpr int MN_LOCK_FLAGS = LF_NOLX | LF_HOLDRO;     // ro held locally, state left to us
constexpr int TF_TAKE_ROLE = 0x20;

bool isNode(int32_t a) { return a != mnodeAddrUnknown && a != mnodeAddrBecoming; }

}  // namespace

TriggerPoint destroyBeforeNodeNoted("destroyRevokeBeforeNodeNoted",
                                    "A file's destruction reaches this node before it noted the "
                                    "kernel's node: the kernel is not told");

int32_t MnodeAddr(const OpenFile* ofP)
{
  int32_t a = ofP->mnodeLk.mnode_addr;
  int32_t recorded = ofP->mnodeLk.mnodeFailCount;
  int now = isNode(a) && a != mnodeMyNodeAddr() ? sgNodeFailurePlusSGPanicCount(ofP->sgP, a) : 0;
  return now == recorded ? a : mnodeAddrUnknown;
}

void updateMnodeAddrMutexHeld(OpenFile* ofP, int32_t newAddr)
{
  ASSERT(ofP->mutex.isLockedBySelfOrEnded());
  MNodeToken& t = ofP->mnodeLk;
  if (newAddr == mnodeMyNodeAddr() || newAddr == mnodeAddrBecoming) {
    t.mnodeFailCount = -1;
    t.mnode_addr = newAddr;
    return;
  }
  int32_t old = t.mnode_addr;
  int fresh = 0;
  if (isNode(old) && old != mnodeMyNodeAddr()) {
    fresh = sgNodeFailurePlusSGPanicCount(ofP->sgP, old);
    if (newAddr == old && fresh == t.mnodeFailCount)
      return;
    // The recorded metanode failed, panicked or was replaced.
    const bool failed = fresh != t.mnodeFailCount;
    ofP->mutex.release();
    MetaNodeFailed(&ofP->metadata);
    ofP->mutex.acquire();
    // A metanode that gave the role up alive flushed what it told.
    if (failed)
      forgetFailedMetanodeSize(ofP);
  }
  if (newAddr == mnodeAddrUnknown)
    t.mnodeFailCount = -1;
  else if (newAddr == old)
    t.mnodeFailCount = fresh;
  else
    t.mnodeFailCount = sgNodeFailurePlusSGPanicCount(ofP->sgP, newAddr);
  t.mnode_addr = newAddr;
}

void updateMnodeAddr(OpenFile* ofP, int32_t newAddr)
{
  ofP->mutex.acquire();
  updateMnodeAddrMutexHeld(ofP, newAddr);
  ofP->mutex.release();
}

void mnClearRefused(OpenFile* ofP)
{
  ofP->mutex.acquire();
  ofP->mnodeLk.mnodeFlags[REFUSED] = 0;
  ofP->mutex.release();
}

Errno tryToBecomeMnode(OpenFile* ofP, int lm, int flags)
{
  ASSERT(ofP->cached && (lm == LkObj::ww || lm == LkObj::xw));
  if (sgIsPanicked(ofP->sgP))
    return E_PANIC;
  MNodeToken& t = ofP->mnodeLk;
  ofP->mutex.acquire();
  t.mnodeFlags[ADDR_FROM_GRANT] = 0;
  int tflags = (int)CTM_A_METANODE_ACQUIRE | (ofP->destroyOnLastClose ? (int)CTM_A_BEING_DESTROYED : 0) |
               (t.mnodeFlags[REFUSED] ? TF_TAKE_ROLE : 0);
  int got = LkObj::nl;
  bool mutexHeld = true, tookFlag = false;
  Errno e = t.lock_pelor_m(ofP, lm, &got, MN_LOCK_FLAGS, tflags);
  if (e == E_OK) {
    int st = t.getMetanodeStatus();
    if (st != mnodeNotMetanode) {
      t.status = LkObj::valid;
      if (st == mnodeBecomingOrOther && !(flags & TRY_TOKEN_ONLY)) {
        if (!ofP->holdsFlushFlag()) {
          e = ofP->AcquireFlushFlag(1, 0);
          tookFlag = e == E_OK;
        }
        // Another thread may have completed the takeover while this one
        // waited for the flush flag: beginning again would throw away the
        // indirect blocks that its readers are using.
        bool stillBecoming = t.getMetanodeStatus() == mnodeBecomingOrOther;
        ofP->mutex.release();
        mutexHeld = false;
        if (e == E_OK && stillBecoming &&
            (e = MetaNodeBegin(&ofP->metadata, flags & TRY_BEGIN_FLAGS)) == E_OK)
          t.mnodeCounters[TAKEOVERS]++;
      }
    } else if (!t.mnodeFlags[ADDR_FROM_GRANT]) {
      ofP->mutex.release();
      int32_t addr = mnodeAddrUnknown;
      e = MNodeMgr::queryMNodeAddr(ofP->sgP, (int)ofP->key.w[2], &addr, (int)ofP->key.w[3]);
      ofP->mutex.acquire();
      if (e == E_OK) {
        if (addr != mnodeAddrUnknown && addr != mnodeMyNodeAddr() &&
            !TokenPermits[t.eff_token_mode][LkObj::ww])
          updateMnodeAddrMutexHeld(ofP, addr);
        t.status = LkObj::valid;
      }
    } else {
      t.status = LkObj::valid;
    }
  }
  if (tookFlag)
    ofP->ReleaseFlushFlag(mutexHeld ? 1 : 0);
  if (mutexHeld)
    ofP->mutex.release();
  if (got != LkObj::nl)
    t.unlock_pelor(ofP, got);
  if (t.getMetanodeStatus() == mnodeNotMetanode)
    t.mnodeFlags[REFUSED] = 1;
  return e;
}

// The inode token's revoke gives the role up to reqNode (keep: the new
// mode is ro, else nl).
Errno mnDowngrade(OpenFile* ofP, uint32_t reqNode, int keep)
{
  ofP->mutex.acquire();
  MNodeToken& t = ofP->mnodeLk;
  if (t.getMetanodeStatus() != mnodeNotMetanode)
    t.mnodeCounters[SURRENDERS]++;
  if (!(t.status == LkObj::invalid && t.eff_token_mode == LkObj::nl)) {
    updateMnodeAddrMutexHeld(ofP, (int32_t)reqNode);
    t.eff_token_mode = (uint8_t)(keep ? LkObj::ro : LkObj::nl);
  }
  ofP->mutex.release();
  return E_OK;
}

namespace {

// The new mode of a live metanode against a request for the role: it
// keeps the role; an exclusive holder keeps ww.
int keptAgainstWw(int cur)
{
  if (cur == LkObj::nl || cur == LkObj::ro || cur == LkObj::ww)
    return cur;
  ASSERT_TEXT(cur == LkObj::xw, "unexpected token mode in MNodeToken::token_revoke");
  return LkObj::ww;
}

int givenUpToXw(OpenFile* ofP, int cur, uint32_t reqNode, int reqFlags)
{
  MNodeToken& t = ofP->mnodeLk;
  int nm;
  if (cur == LkObj::ro || cur == LkObj::nl) {
    nm = cur;
  } else {
    ASSERT_TEXT(cur == LkObj::ww || cur == LkObj::xw, "unexpected token mode in MNodeToken::token_revoke");
    nm = LkObj::ro;
    t.mnodeCounters[SURRENDERS]++;
  }
  updateMnodeAddrMutexHeld(ofP, (int32_t)reqNode);
  if (reqFlags & CTM_A_BEING_DESTROYED) {
    // The kernel lets the file go unless it still uses it.
    if ((ofP->cacheObjFlags & cofVfsReference) && !destroyBeforeNodeNoted.fires()) {
      ofP->mutex.release();
      (void)invalidateVFSReference(ofP, INVALIDATE_FOR_DESTROY);
      ofP->mutex.acquire();
    }
    // Still open here: the file goes when its last user closes it.
    // Otherwise the requester, which carries a mark of its own, destroys
    // it: a mark of this node's, left by a close that could not destroy
    // the file, would outlive it, and a later close of the inode here
    // would destroy the file again, or the one that took its number.
    if (ofP->cached && (ofP->openInstCount > 0 || (ofP->cacheObjFlags & cofVfsReference))) {
      ofP->destroyOnLastClose = 1;
    } else {
      ofP->destroyOnLastClose = 0;
      nm = LkObj::nl;
    }
  }
  return nm;
}

}  // namespace

Errno mnodeTokenRevoke(CacheObj* cP, LkObj*, int reqMode, uint32_t reqNode, int reqFlags, void*,
                       unsigned, int* newModeP, int*)
{
  auto* of = static_cast<OpenFile*>(cP);
  ASSERT(of->mutex.isLockedBySelfOrEnded());
  MNodeToken& t = of->mnodeLk;
  const int cur = t.eff_token_mode;
  if (reqMode == LkObj::ww) {
    if (t.getMetanodeStatus() == mnodeNotMetanode || !of->cached) {
      if (*newModeP != LkObj::nl && *newModeP != LkObj::ro)
        *newModeP = LkObj::ro;
    } else if (sgIsPanicked(of->sgP)) {
      return E_PANIC;
    } else {
      *newModeP = keptAgainstWw(cur);
    }
  } else {
    ASSERT_TEXT(reqMode == LkObj::xw, "MNodeToken::token_revoke: illegal requested token");
    *newModeP = givenUpToXw(of, cur, reqNode, reqFlags);
  }
  if (!lmStrictlyStrongerOrEqual[*newModeP][LkObj::ww])
    of->metadata.invalidateInodePtrs();
  if (*newModeP == LkObj::nl)
    of->metadata.invalidateInodeGeneration();
  return E_OK;
}

void registerMnodeTokenRevoke() { SharedHashTab::registerCallbacks(otMnode, nullptr, mnodeTokenRevoke); }
