// The local side of client range tokens: the tree state, compaction to and
// from the compact word, the cached-range test, clean-up and the dump.
#include "tm/ClientRangeToken.h"

#include <cstdio>

#include "lockmgr/BRLock.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LockModes.h"
#include "logger/Assert.h"
#include "tm/TmServices.h"
#include "tm/Token.h"
#include "tm/TokenClass.h"

// Packs a file's range holds into a 32-bit word and rebuilds them from it, with the tree freed in
// between. crtCompact puts the token's flags in the low byte and the tree state above them;
// crtExpand can restore only an empty tree or a whole-file hold. A mixed tree leaves just a bit in
// the cache object, which the next crtAcquire turns into a request flag. The statistics methods
// share the prefetch marks in ctFlags.
int maxFcntlRangesPerFile = 200;

namespace {
const char* const treeStateNames[] = {"nl", "ro", "xw", "mix"};
const char* brModeName(int m)
{
  static const char* const names[] = {"nl", "ro", "xw", "sx"};
  return m >= 0 && m < 4 ? names[m] : "???";
}
}  // namespace

int ClientRangeToken::crtGetNRanges() const { return crtTreeP ? (int)crtTreeP->btNRanges : 0; }

// Only the leftmost range is looked at, and it must run from 0 to infinity to count as whole.
// Ranges 0-99 and 100-infinity in the same mode therefore still read as mixed.
int ClientRangeToken::crtGetTreeState() const
{
  if (crtTreeP == nullptr || crtTreeP->btIsNil(crtTreeP->btRootP)) return TREE_NO_BR;
  BRTreeNode* firstP = crtTreeP->btMinimum(crtTreeP->btRootP);
  if (firstP->btnStart != 0 || firstP->btnEnd != ByteRange::infinity) return TREE_MIXED;
  if (firstP->btnHasXWHolder()) return firstP->btnNHolders() == 1 ? TREE_WHOLE_XW : TREE_MIXED;
  return firstP->btnHasROHolder() ? TREE_WHOLE_RO : TREE_MIXED;
}

void ClientRangeToken::crtCleanup(CacheObj*)
{
  if (crtTreeP == nullptr) return;
  BRTree::btFreeTree(crtTreeP);
  crtTreeP = nullptr;
}

uint32_t ClientRangeToken::crtCompact(CacheObj* cP, uint8_t pendingBit)
{
  if (!ctIsStable()) {
    tmDprintf("crtCompact state %s flags 0x%X mode %s\n", stateToString(ctState), ctFlags,
              brModeName(ctMode));
    ASSERT((ctState == CL_STABLE && (ctFlags & CTF_MULTIACQUIRE) == 0));
  }
  uint32_t word;
  // The bit stands for a mixed tree that was not rebuilt, so the mixed state (3 << 8 = 0x300) goes
  // back into the word; reading the empty tree would record no ranges at all.
  if (cP->cacheObjFlags & pendingBit) {
    cP->cacheObjFlags &= (uint8_t)~pendingBit;
    ASSERT(crtGetTreeState() == TREE_NO_BR);
    word = ctFlags | 0x300u;
  } else {
    word = ctFlags | ((uint32_t)crtGetTreeState() << 8);
  }
  crtCleanup(cP);
  ctFlags = 0;
  return word;
}

Errno ClientRangeToken::crtExpand(CacheObj* cP, uint32_t word)
{
  ctFlags = (uint8_t)(word & 0xFF);
  int state = (int)(word >> 8) & 0xFF;
  switch (state) {
  case TREE_NO_BR:
    return 0;
  case TREE_WHOLE_RO:
  case TREE_WHOLE_XW:
    if (crtTreeP == nullptr) {
      crtTreeP = new (1) BRTree(1);
      if (crtTreeP == nullptr) return E_NOMEM;
    }
    return crtTreeP->btInsertRange(0, ByteRange::infinity, state == TREE_WHOLE_RO ? 1 : 2, tmOwnNode(),
                                   nullptr);
  // The word holds no single ranges, so a mixed tree cannot be rebuilt and only the bit for this
  // token type is set.
  case TREE_MIXED:
    cP->cacheObjFlags |= ctTokenType == otFcntl ? cofFcntlNoTree : cofBRNoTree;
    return 0;
  default:
    ASSERT_FAIL("crtExpand bad mode");
    return E_INVAL;
  }
}

const char* ClientRangeToken::crtToString(uint32_t word, char* buf, int len)
{
  int state = (int)(word >> 8) & 0xFF;
  const char* name = state < 4 ? treeStateNames[state] : "???";
  if (word == 0)
    snprintf(buf, (size_t)len, "-");
  else if ((word & 0xFF) == 0)
    snprintf(buf, (size_t)len, "[%s]", name);
  else
    snprintf(buf, (size_t)len, "[%s 0x%X]", name, word & 0xFF);
  return buf;
}

int ClientRangeToken::crtTraverseRecLock(BRTraverseCallback cb, void* argP)
{
  ASSERT(8 == ctTokenType);
  if (crtTreeP == nullptr) return 0;
  return crtTreeP->btTraverse(0, ByteRange::infinity, cb, argP, 0);
}

void ClientRangeToken::crtPrint() const
{
  ctPrint();
  if (crtTreeP != nullptr) {
    for (BRTreeNode* p = crtTreeP->btMinimum(crtTreeP->btRootP); !crtTreeP->btIsNil(p);
         p = crtTreeP->btSuccessor(p))
      p->btnPrint(&crtTreeP->btNil);
  }
}

void ClientRangeToken::crtIncPrefetchStats(TokenClass* tcP, int prefetched, int mode, int option)
{
  if (tcP != nullptr) {
    tcP->tcStats.totalPrefetches++;
    tcP->tcStats.typePrefetches[ctTokenType % tmNObjTypes]++;
    tcP->tcStats.optCached[option % tmNReqOptions]++;
  }
  if (mode == 1)
    ctFlags |= CTF_PREFETCH_MODE;
  else if (prefetched)
    ctFlags |= CTF_PREFETCH_HIT;
  else
    ctFlags |= CTF_PREFETCH_MODE | CTF_PREFETCH_HIT;
}

void ClientRangeToken::crtIncUseStats(TokenClass* tcP, int mode)
{
  // Each mark is cleared at its first use, so one prefetch counts as one hit however often the
  // range is tested. Shared-exclusive mode has no mark.
  uint8_t mark = mode == 1 ? CTF_PREFETCH_MODE : mode == 2 ? CTF_PREFETCH_HIT : 0;
  if (mark == 0 || (ctFlags & mark) == 0) return;
  ctFlags &= (uint8_t)~mark;
  if (tcP != nullptr) {
    tcP->tcStats.totalHits++;
    tcP->tcStats.typeHits[ctTokenType % tmNObjTypes]++;
  }
}

void ClientRangeToken::crtIncRelinquishStats(TokenClass*, int mode)
{
  // A downgrade to ro keeps the ro mark, since that prefetched mode may still be used; giving up
  // everything clears both.
  ctFlags &= (uint8_t)~(mode == 0 ? (CTF_PREFETCH_MODE | CTF_PREFETCH_HIT) : CTF_PREFETCH_HIT);
}
