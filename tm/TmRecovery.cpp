// The recovery phases of a token domain (see TmRecovery.h): blocking and
// unblocking failed nodes, the server forgetting what they held, the old
// server discarding its tokens when the server moves, and sending this
// node's token state to a new server.  The state transfer's walk over the
// cached objects is in TmTransfer.cpp.
#include "tm/TmRecovery.h"

#include <cstdio>
#include <cstring>

#include "classes/basic/Console.h"
#include "lockmgr/LockModes.h"
#include "logger/Assert.h"
#include "tm/Copyset.h"
#include "tm/TmMsg.h"
#include "tm/Token.h"
#include "tm/TokenClass.h"
#include "tm/TokenHashTable.h"

namespace {

constexpr uint64_t wholeFileEnd = 0xFFFFFFFFFFFFFFFFull;

// The sub-tokens of a token: six of a super token, one of a plain token.
int subTokensOf(Token* tokP, SubToken* subs[6])
{
  subs[0] = &tokP->tSubToken;
  if (!tokP->isSuper()) return 1;
  SuperToken* sP = static_cast<SuperToken*>(tokP);
  subs[1] = &sP->stMnode;
  subs[2] = &sP->stBR;
  subs[3] = &sP->stDmapi;
  subs[4] = &sP->stSmbOpen;
  subs[5] = &sP->stSmbOplk;
  return 6;
}

// Takes the table's one cursor, waiting while another walk owns it.
void takeCursor(TokenClass* tcP)
{
  TokenHashTable* t = tcP->tcTableP;
  while (t->thtThreadP != nullptr && t->thtThreadP != tmCurrentThread()) {
    tcP->tcUnlock();
    tmDelayFor(0.01, "token table walk in use");
    tcP->tcLock();
  }
}

// Forgets what a failed node held in one token: its ranges in the server
// tree and its holder record.  Returns the holds to drop.
int dropNodeFromToken(TokenClass* tcP, Token* tokP, void* argP)
{
  int node = *(const int*)argP;
  ClientNode* cP = tokP->tClients.clLocate(node);
  if (cP == nullptr) return 0;
  int holds = 0;
  if (tokP->isSuper()) {
    BRSubToken* brP = &static_cast<SuperToken*>(tokP)->stBR;
    BRTree* treeP = brP->stBRTreeP;
    if (treeP != nullptr)
      (void)treeP->btDowngradeRange(0, wholeFileEnd, BRLockModes::nl, node, &tcP->tcStats.ServerRanges);
    if (treeP == nullptr || treeP->btNRanges == 0) {
      tokP->tClients.clBRCleanupAll(tcP, tokP, cP);
      if (brP->stFlags & stfTreeHold) {
        brP->stFlags &= ~stfTreeHold;
        holds++;
      }
    } else {
      cP->clMode[SubTokTypeToIndex[OT_BR]] = 0;
    }
  }
  tokP->tClients.clRemoveNoReorg(cP);
  tokP->tClients.clResize();
  return holds + 1;
}

// Ends the transitions that a failed node started.
int endNodeTransitions(TokenClass* tcP, Token* tokP, void* argP)
{
  int node = *(const int*)argP;
  SubToken* subs[6];
  int n = subTokensOf(tokP, subs);
  for (int i = 0; i < n; i++)
    if (subs[i]->stGetState() != STABLE && subs[i]->stTransNode == node) subs[i]->stChangeState(tcP, tokP, STABLE, -1);
  return 0;
}

void removeRecovering(TokenClass* tcP, int node)
{
  for (int i = 0; i < tcP->tcNRecovering; i++) {
    if (tcP->tcRecovering[i] != node) continue;
    tcP->tcRecovering[i] = tcP->tcRecovering[--tcP->tcNRecovering];
    return;
  }
}

bool listed(const int* nodes, int n, int node)
{
  for (int i = 0; i < n; i++)
    if (nodes[i] == node) return true;
  return false;
}

void replyResult(tmMsgQElement_t* eP, int result)
{
  NodeIncarnation inc;
  inc.node = (int32_t)eP->hdr.sourceNode;
  RpcContext ctx = {&eP->hdr, &inc, &eP->nc, 0};
  uint8_t word[4];
  tmfmt::st32(word, (uint32_t)result);
  vrcSendReplyVa(&ctx, 4, word, -1);
}

}  // namespace

int tcForEachToken(TokenClass* tcP, TmTokenFn fn, void* argP)
{
  takeCursor(tcP);
  TokenHashTable* t = tcP->tcTableP;
  Token* tokP = t->FirstObjTid(0);
  if (tokP == nullptr) tokP = t->NextObj();   // bucket 0 may be empty
  int rc = 0;
  for (; tokP != nullptr; tokP = t->NextObj()) {
    tokP->tHold();
    tcP->tcUnlock();
    tokP->tLock();
    int holds = fn(tcP, tokP, argP);
    tokP->tUnlock();
    tcP->tcLock();
    for (int i = 0; i < holds; i++) tokP->tRelease(tcP);
    tokP->tRelease(tcP);
    if (tcP->tcRecoveryState == tcDisabled) {
      rc = -1;
      break;
    }
  }
  t->LastObjTid();
  return rc;
}

// ---- The phases ---------------------------------------------------------------

Errno TokenClass::FailureCleanup(int phase, const int* nodes, int n)
{
  switch (phase) {
  case TM_PHASE_BLOCK:
    return tcBlockNodes(nodes, n);
  case TM_PHASE_UNBLOCK: {
    int rc = STM_Unblock(nodes, n);
    tcPctMaxFilesToCache = 100;
    for (auto& s : tcNodeStats) s = {0, 0, 100};
    tcLock();
    tcNRecovering = 0;
    tcUnlock();
    return rc;
  }
  case TM_PHASE_TRANSFER:
    return STM_Transfer(nodes, n);
  case TM_PHASE_CLEANUP_DONE: {
    int rc = STM_Unblock(nodes, n);
    tcLock();
    for (int i = 0; i < n; i++) removeRecovering(this, nodes[i]);
    tcUnlock();
    return rc;
  }
  case TM_PHASE_MIGRATE:
    return tcDiscardServerTokens();
  case TM_PHASE_MIN_TRANSFER: {
    tcFlags |= tcfFailureCleanup;
    Errno rc = STM_Transfer(nodes, n);
    tcFlags &= ~tcfFailureCleanup;
    return rc;
  }
  default:
    return E_INVAL;
  }
}

Errno TokenClass::tcBlockNodes(const int* nodes, int n)
{
  tcLock();
  Errno rc = 0;
  for (int i = 0; i < n && tcRecoveryState != tcDisabled; i++) {
    if (nodes[i] == tcServerNode) tcRecoveryState = tcInRecovery;
    // A node named again (a second failure during recovery) stays listed once.
    if (tcIsRecovering(nodes[i])) continue;
    if (tcNRecovering == tmMaxNodes) {
      rc = E_NOMEM;
      break;
    }
    tcRecovering[tcNRecovering++] = (int16_t)nodes[i];
  }
  tcUnlock();
  return rc;
}

int TokenClass::STM_Unblock(const int* nodes, int n)
{
  tcLock();
  if (tcRecoveryState == tcDisabled) {
    tcUnlock();
    return 0;
  }
  for (int i = 0; i < n; i++) {
    int node = nodes[i];
    // Its requests waiting anywhere in the domain are answered 5.
    tmCleanup(this, node);
    if (tcRecoveryState != tcInRecovery && tcServerNode == tmOwnNode() &&
        tcForEachToken(this, dropNodeFromToken, &node) != 0) {
      tcUnlock();
      return -1;
    }
    if (tcForEachToken(this, endNodeTransitions, &node) != 0) {
      tcUnlock();
      return -1;
    }
    removeRecovering(this, node);
  }
  // Requests held back while the nodes recovered: those of the given nodes
  // get 5, the others run again.
  while (tmMsgQElement_t* eP = tmDequeue(&tcRecoveryQueue)) {
    if (listed(nodes, n, (int)eP->hdr.sourceNode)) {
      replyResult(eP, 5);
      tmFreeElement(eP);
      continue;
    }
    GlobalClassTableMutex.acquire();
    AppendGlobalWaitQueue(eP);
    GlobalClassTableMutex.release();
  }
  if (tcRecoveryState == tcInRecovery) tcRecoveryState = tcNormal;
  tcCond.broadcast(E_OK);
  tcUnlock();
  EmptyGlobalWaitQueue();
  return 0;
}

// Phase 4: the server moves.  The old server wakes every waiter, waits for
// the request handlers to leave and then discards its tokens.
Errno TokenClass::tcDiscardServerTokens()
{
  tcLock();
  if (tcServerNode != tmOwnNode()) {
    tcRecoveryState = tcInRecovery;
    tcUnlock();
    return 0;
  }
  if (tcRecoveryState != tcNormal) {
    tcUnlock();
    return 0;
  }
  tcRecoveryState = tcInRecovery;
  tcCond.broadcast(E_OK);
  for (int attempt = 1;; attempt++) {
    for (;;) {
      walkTokens(this, false);
      if (tcRecoveryState == tcDisabled) {
        tcUnlock();
        return -1;
      }
      if (tcThreads <= 0) break;
      tcUnlock();
      tmDelayFor(1.0, "FailureCleanup: try again pause 1 sec");
      tcLock();
    }
    tcUnlock();
    tcEntryP->lock.acquireShared();
    tcLock();
    walkTokens(this, true);
    bool disabled = tcRecoveryState == tcDisabled;
    int left = 0;
    for (int b = 0; b < tcTableP->thtNBuckets; b++)
      if (tcTableP->thtBucketsPP[b] != nullptr) left++;
    tcStats.ServerRanges = 0;
    nTokens = 0;
    tcUnlock();
    tcEntryP->lock.releaseShared();
    EmptyGlobalWaitQueue();
    if (disabled) return -1;
    if (left == 0) return 0;
    if (attempt >= 30) ASSERT_FAIL("!\"Trash_Domain: cleanup timeout\"");
    tmDelayFor(1.0, "FailureCleanup: pause 1 sec");
    tcLock();
  }
}

void tmReportRecoveryConflict(const TokenID_t& tid, int node, int mode, uint32_t flags, int64_t seqNum,
                              const Copyset* csP)
{
  consprintf(stderr,
             "COPYSET unexpected in recovery: majType %d minType %d tokType %d key %08X:%08X:%08X:%08X "
             "node %d mode %d flags 0x%X seqNum %lld\n",
             tid.majType, tid.minType, tid.tokType, tid.key[0], tid.key[1], tid.key[2], tid.key[3], node,
             mode, flags, (long long)seqNum);
  for (int i = 0; csP != nullptr && i < csP->csCount; i++)
    if (csP->csEntry[i].node != 0xFFFF)
      consprintf(stderr, "  conflicting holder: node %d mode %d seqNum %lld\n", csP->csEntry[i].node,
                 csP->csEntry[i].mode, (long long)csP->csEntry[i].seqNum);
}

// ---- Sending token state to the new server ----------------------------------

Errno TellServerMulti(const uint8_t* entries, int n, TokenClass* tcP)
{
  tcP->tcLock();
  int server = tcP->tcServerNode;
  uint32_t counter = tcP->tcServerChangeCounter;
  tcP->tcUnlock();
  Errno err;
  Message msg(server, 1, n * tmMultiRequestLen, nullptr, 0, 0, &err);
  if (err != 0) return E_NOMEM;
  msg.Fill(entries);
  err = msg.Send(tmMsgMultiTellServer);
  tcP->tcLock();
  bool changed = tcP->tcRecoveryState == tcDisabled || tcP->tcServerMovedFrom(server, counter);
  tcP->tcUnlock();
  if (changed) return E_TM_RECOVERING;
  if (err != 0) return err;
  // A reply too short for its result word is malformed.
  if (msg.rpData == nullptr || msg.rpLen < 4) return E_INVAL;
  return (Errno)(int32_t)tmfmt::ld32(msg.rpData, msg.rpNodeChar != nullptr && msg.rpNodeChar->bigEndian);
}
