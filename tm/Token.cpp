// Server tokens and sub-tokens (see Token.h): holds, the sub-token state
// machine, how a request that meets a transition proceeds, is queued or
// waits, and how the end of a transition wakes one kind of waiter.
#include "tm/Token.h"

#include <cstring>
#include <new>

#include "logger/Assert.h"
#include "tm/TokenClass.h"
#include "tm/TokenHashTable.h"

const char* ObjTypeName(int type)
{
  static const char* const names[] = {"None", "Test",  "Inode", "Mnode", "DMAPI", "SMBOpen", "SMBOpLk",
                                      "BR",   "Fcntl", "Data",  "Alloc", "InodeAlloc", "IndBlock"};
  return type >= 0 && type < 13 ? names[type] : "??";
}

void SubToken::stInit(int type)
{
  stFlags = 0;
  stTypeState = 0;
  stSetType(type);
  stSetState(STABLE);
  stTransNode = -1;
}

void SubToken::stSetType(int type)
{
  ASSERT((signed char)type >= 0 && type<=0x1F);
  stTypeState = (uint8_t)((type << 3) | (stTypeState & 7));
}

void SubToken::stSetState(int newState)
{
  ASSERT(newState<=0x07);
  stTypeState = (uint8_t)((stTypeState & ~7) | newState);
}

// Drops one hold of the token under the domain lock.
static void releaseHold(TokenClass* tcP, Token* tokP)
{
  tcP->tcLock();
  tokP->tRelease(tcP);
  tcP->tcUnlock();
}

void SubToken::stChangeState(TokenClass* tcP, Token* tokP, int newState, int node)
{
  ASSERT(newState<=0x07);
  if (newState != NO_CHANGE) {
    int oldState = stGetState();
    if (newState == COPYSET && oldState != COPYSET) tokP->tHold();
    if (newState != COPYSET && oldState == COPYSET) releaseHold(tcP, tokP);
    stSetState(newState);
    if (newState != STABLE) {
      stTransNode = (int16_t)node;
      return;
    }
    stFlags &= ~stfReclaim;
    stTransNode = -1;
  }
  stAwakenOneWaiter(tcP, tokP);
}

void SubToken::stAwakenOneWaiter(TokenClass* tcP, Token* tokP)
{
  if (stGetState() != STABLE) return;
  if (stFlags & stfLocalWait) {
    // Local waiters go first; queued remote requests stay queued.
    stFlags &= ~stfLocalWait;
    tokP->tCondvar.broadcast(E_OK);
    return;
  }
  int transBucket = tokP->tTransBucket();
  GlobalClassTableMutex.acquire();
  if (stFlags & stfRemoteQueued) {
    tmMsgQElement_t* eP = tcP->tcTransitionQueues[transBucket].tmDequeueFirstMatch(tokP, this);
    if (eP == nullptr) {
      stFlags &= ~stfRemoteQueued;
      GlobalClassTableMutex.release();
      return;
    }
    AppendGlobalWaitQueue(eP);
    GlobalClassTableMutex.release();
    releaseHold(tcP, tokP);
    return;
  }
  ASSERT(tcP->tcTransitionQueues[transBucket].tmDequeueFirstMatch(tokP, this) == __null);
  GlobalClassTableMutex.release();
}

void SubToken::wakeToken(TokenClass* tcP, Token* tokP)
{
  stChangeState(tcP, tokP, STABLE, -1);
  int transBucket = tokP->tTransBucket();
  for (;;) {
    GlobalClassTableMutex.acquire();
    tmMsgQElement_t* eP = tcP->tcTransitionQueues[transBucket].tmDequeueFirstMatch(tokP, this);
    if (eP == nullptr) {
      GlobalClassTableMutex.release();
      break;
    }
    AppendGlobalWaitQueue(eP);
    GlobalClassTableMutex.release();
    releaseHold(tcP, tokP);
  }
  stFlags &= ~stfRemoteQueued;
}

void SubToken::cleanToken(TokenClass* tcP, Token* tokP) { stChangeState(tcP, tokP, STABLE, -1); }

void SubToken::cleanTokenBR(TokenClass* tcP, Token* tokP)
{
  stChangeState(tcP, tokP, STABLE, -1);
  if (stFlags & stfTreeHold) {
    stFlags &= ~stfTreeHold;
    releaseHold(tcP, tokP);
  }
}

int SubToken::stAwaitStable(Token* tokP, VrcMsgHeader* hdrP, NodeChar* ncP, int16_t node, Request* reqP,
                            TokenClass* tcP, int flags)
{
  if (stGetState() == STABLE) return 0;
  const int ownNode = tmOwnNode();
  for (;;) {
    if (tcP->tcRecoveryState == tcDisabled) return 5;
    if ((stFlags & stfReclaim) == 0) {
      if (stTransNode == node) return 0;   // the node that started the transition continues it
    } else if (node == ownNode) {
      if (flags & CTM_A_SECOND_TELL_REQUEST) {
        ASSERT(tmIsMonitorThread());
        return 0;
      }
      if (tmIsMonitorThread()) node = tmReclaimNode;   // queued like a remote request
    } else if (stTransNode == node) {
      return 0;
    }

    if ((stFlags & stfShareExcl) == 0) {
      ClientNode* cnP = tokP->tClients.clLocate(node);
      if (cnP != nullptr && reqP->seqNum <= cnP->getClSeqNum(stGetType())) return E_TM_STALE_REQUEST;
    }

    if (node != ownNode) {
      stFlags |= stfRemoteQueued;
      GlobalClassTableMutex.acquire();
      Errno rc = EnqueueMsg(hdrP, ncP, reqP, &tcP->tcTransitionQueues[tokP->tTransBucket()], tokP, this);
      GlobalClassTableMutex.release();
      if (rc != 0) return rc;
      tokP->tHold();
      return -1;   // MSG_QUEUED: answered when the request runs again
    }

    stFlags |= stfLocalWait;
    tokP->tCondvar.wait(0, "wait for SubToken to become stable");
    if (tcP->tcRecoveryState == tcInRecovery) return E_TM_RECOVERING;
    if (tcP->tcRecoveryState == tcDisabled) return 5;
    if (stGetState() == STABLE) return 0;
  }
}

void SubToken::stPrint() const
{
  char nb[16];
  tmDprintf("      SubToken: type %s stFlags 0x%X state %s stTransNode %s\n", ObjTypeName(stGetType()), stFlags,
            stateToString(stGetState()), NodeIdToString(stTransNode, nb));
}

void BRSubToken::bstDestroy()
{
  if (stBRTreeP == nullptr) return;
  BRTree::btFreeTree(stBRTreeP);
  stBRTreeP = nullptr;
}

void BRSubToken::bstPrint() const
{
  stPrint();
  const BRTree* t = stBRTreeP;
  if (t == nullptr) {
    tmDprintf("        treeP 0x0\n");
    return;
  }
  tmDprintf("        treeP 0x%lX btIsClient %d btFastTrackP 0x%lX (0x%lX) %d ranges mode %s:\n",
            (unsigned long)(uintptr_t)t, t->btIsClient, (unsigned long)(uintptr_t)t->btFastTrackP,
            t->btFastTrackP ? (unsigned long)t->btFastTrackP->btnStart : 0ul, t->btNRanges,
            (stFlags & stfShareExcl) ? "SX" : "RO/XW");
  BRTree* mt = const_cast<BRTree*>(t);
  struct Printer {
    static void print(BRTreeNode* n, void* nilP, int) { n->btnPrint((const BRTreeNode*)nilP); }
  };
  mt->btTraverse(0, BRTreeNode::infinity, Printer::print, &mt->btNil, 0);
}

void* Token::operator new(size_t s) noexcept
{
  Errno err;
  return tmPoolAlloc(s, 2, muTmTokens, &err, "Token");
}
void Token::operator delete(void* p) { tmPoolFree(p, muTmTokens); }

void* SuperToken::operator new(size_t s) noexcept
{
  void* p;
  return tmSubpoolAllocE(spSuperToken, s, &p) == 0 ? p : nullptr;
}
void SuperToken::operator delete(void* p) { tmSubpoolFree(spSuperToken, p); }

Token::Token(const TokenID_t* tidP)
  : tNextP(nullptr), tPrevP(nullptr), tRefCount(1), tMutex(mtxATokenMutex), tCondvar(&tMutex, cvTokenCondvar)
{
  std::memset(tID, 0, sizeof(tID));
  std::memcpy(tID, tidP->hashedKey(), tokenHashedKeyBytes);
  tSubToken.stInit(tidP->isSuper() ? (int)OT_Inode : (int)tidP->tokType);
}

Token::~Token()
{
  tClients.clEmptyList();
  ASSERT(tRefCount == 0);
}

SuperToken::SuperToken(const TokenID_t* tidP) : Token(tidP)
{
  stMnode.stInit(OT_Mnode);
  stBR.bstInit();
  stDmapi.stInit(OT_DMAPI);
  stSmbOpen.stInit(OT_SMBOpen);
  stSmbOplk.stInit(OT_SMBOpLk);
}

SuperToken::~SuperToken() { stBR.bstDestroy(); }

uint32_t Token::tKeyWord(int i) const
{
  uint32_t w;
  std::memcpy(&w, tID + 4 * i, 4);
  return w;
}

void Token::tHold() { __atomic_add_fetch(&tRefCount, 1, __ATOMIC_SEQ_CST); }

ClientNode* Token::tAddClient(int node)
{
  ClientNode* cliP = new ClientNode(node);
  if (cliP == nullptr) return nullptr;
  tClients.clInsert(cliP);
  tHold();
  return cliP;
}

void Token::tRelease(TokenClass* tcP)
{
  ASSERT(tcP->tcLockHolderP == tmCurrentThread());
  int32_t n = __atomic_sub_fetch(&tRefCount, 1, __ATOMIC_SEQ_CST);
  if (n < 0) ASSERT_FAIL("!\"tRelease negative tRefCount in release\"");
  if (n != 0) return;
  tUnhash(tcP->tcTableP);
  if (isSuper())
    delete static_cast<SuperToken*>(this);
  else
    delete this;
  tcP->nTokens--;
}

SubToken* getSubToken(Token* tokP, const TokenID_t* tidP)
{
  if (!tokP->isSuper()) return &tokP->tSubToken;
  SuperToken* sP = static_cast<SuperToken*>(tokP);
  switch (tidP->tokType) {
  case OT_Mnode: return &sP->stMnode;
  case OT_DMAPI: return &sP->stDmapi;
  case OT_SMBOpen: return &sP->stSmbOpen;
  case OT_SMBOpLk: return &sP->stSmbOplk;
  case OT_BR:
  case OT_Fcntl: return &sP->stBR;
  default: return &sP->tSubToken;
  }
}

void Token::tPrint() const
{
  tmDprintf("\n    TokenID: majType %d minType %d key %08X:%08X:%08X at 0x%08lX\n", tID[8], tID[9], tKeyWord(0),
            tKeyWord(1), (unsigned)(tID[8] | (tID[9] << 8)), (unsigned long)(uintptr_t)this);
  tmDprintf("             tRefCount %d tMutex 0x%08lX tCondvar 0x%08lX\n", tRefCount,
            (unsigned long)(uintptr_t)&tMutex, (unsigned long)(uintptr_t)&tCondvar);
  tSubToken.stPrint();
  if (isSuper()) {
    const SuperToken* sP = static_cast<const SuperToken*>(this);
    sP->stMnode.stPrint();
    sP->stBR.bstPrint();
    sP->stDmapi.stPrint();
    sP->stSmbOpen.stPrint();
    sP->stSmbOplk.stPrint();
  }
  tClients.clPrint("  ");
}
