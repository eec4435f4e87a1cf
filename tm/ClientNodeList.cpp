// Client-node lists of server tokens (see ClientNodeList.h).  Growing and
// shrinking use thresholds a factor of 4 apart, so that a list whose size
// hovers near a limit does not reorganise on every change.
#include "tm/ClientNodeList.h"

#include "logger/Assert.h"
#include "tasking/Trace.h"
#include "tm/BRTreeNode.h"
#include "tm/PointerArrayAlloc.h"
#include "tm/Token.h"
#include "tm/TokenClass.h"
#include "tm/TmTrace.h"

// Keeps a token's client records in a hash table chained by node number, and rebuilds its bucket
// array when the size crosses the limits in a table. Insertion may grow the array; removal by
// itself leaves it alone, because a traversal asserts that the order has not changed since it
// began. Hence bulk removal runs in two steps: traverse and unlink records, then resize once.
// Byte-range clean-up follows the same path and also drops the token hold that goes with a removed
// record.
const uint8_t SubTokTypeToIndex[13] = {noSubToken, noSubToken, 0, 1, 2, 3, 4, 5, 5, noSubToken, 0, 0, noSubToken};

int subTokIndex(int stType)
{
  ASSERT(stType >= 0 && stType < 13);
  ASSERT(SubTokTypeToIndex[stType] != (13+1));
  return SubTokTypeToIndex[stType];
}

// Indexed by order, the log2 of the bucket count. From order 2 up to 10 a list grows at four
// records per bucket and shrinks below one: order 3 has 8 buckets, grows at 32 and shrinks below
// 8. Order 1 is never a target, and the last row's growth limit is beyond what the 16-bit size can
// reach.
const ClientNodeList::Parms ClientNodeList::cnlParms[maxOrder + 1] = {
  {8, 2, 0, 0},        {8, 2, 0, 0},        {16, 3, 4, 0},      {32, 4, 8, 2},
  {64, 5, 16, 3},      {128, 6, 32, 4},     {256, 7, 64, 5},    {512, 8, 128, 6},
  {1024, 9, 256, 7},   {2048, 10, 512, 8},  {4096, 11, 1024, 9}, {0xFFFFFFFFu, 11, 2048, 10},
};

// Because this is noexcept, a null result makes the new expression yield null without running the
// constructor.
void* ClientNode::operator new(size_t s) noexcept
{
  void* p;
  return tmSubpoolAllocE(spClientNode, s, &p) == 0 ? p : nullptr;
}
void ClientNode::operator delete(void* p) { tmSubpoolFree(spClientNode, p); }

ClientNode::ClientNode(int node) : cliNode((int16_t)node), clNextP(nullptr)
{
  for (int i = 0; i < nSubTokPositions; i++) {
    clSeqNum[i] = 0;
    clMode[i] = 0;
    clState[i] = STABLE;
  }
}

static const uint8_t nlArray[nSubTokPositions] = {0, 0, 0, 0, 0, 0};
static const uint8_t stableArray[nSubTokPositions] = {STABLE, STABLE, STABLE, STABLE, STABLE, STABLE};

// Sequence numbers do not count: a record with old ones but with no mode and stable states is
// unused.
bool ClientNode::clIsUnused() const
{
  for (int i = 0; i < nSubTokPositions; i++)
    if (clMode[i] != nlArray[i] || clState[i] != stableArray[i]) return false;
  return true;
}

static const char* modeName(int m)
{
  static const char* const names[] = {"nl", "ro", "wo", "rf", "wf", "ww", "wa", "rs", "xw", "lx"};
  if (m >= 0 && m < 10) return names[m];
  return "??";
}

// The sub-token positions as printed, in the order inode, metanode, byte
// range, DMAPI, SMB open, SMB oplock.
static const char* const pos[nSubTokPositions] = {"Inode", "Mnode", "BR", "DMAPI", "SMBOpen", "SMBOpLk"};
// Pairs with pos: the k-th printed name belongs to index order[k], so BR, third in print, reads
// index 5.
static const int order[nSubTokPositions] = {0, 1, 5, 2, 3, 4};

void ClientNode::clPrint() const
{
  char nb[16];
  tmDprintf("        ClientNode 0x%lX node %s\n", (unsigned long)(uintptr_t)this, NodeIdToString(cliNode, nb));
  for (int k = 0; k < nSubTokPositions; k++) {
    int i = order[k];
    tmDprintf("          %s mode %s state %s seqNum %lld\n", pos[k], modeName(clMode[i]), stateToString(clState[i]),
              (long long)clSeqNum[i]);
  }
}

ClientNodeList::~ClientNodeList()
{
  if (cnlOrder != 0) PAA.paaFree(headPP, cnlOrder);
}

ClientNode* ClientNodeList::clLocate(int node) const
{
  for (ClientNode* p = headPP[clBucket(node)]; p != nullptr; p = p->clNextP)
    if (p->cliNode == node) return p;
  return nullptr;
}

void ClientNodeList::clReorg(int newOrder)
{
  int oldOrder = cnlOrder;
  ASSERT(newOrder != oldOrder);
  ClientNode** oldHeadPP = headPP;
  ClientNode** newHeadPP;
  if (newOrder > 0) {
    newHeadPP = (ClientNode**)PAA.paaAlloc(newOrder);
    if (newHeadPP == nullptr) return;   // keeps working with longer chains
  } else {
    newHeadPP = &cnlInternalHeaderP;
  }
  ClientNode* all = nullptr;   // gather first: the inline bucket may be old or new
  for (int b = 0; b < (1 << oldOrder); b++) {
    ClientNode* p = oldHeadPP[b];
    while (p != nullptr) {
      ClientNode* next = p->clNextP;
      p->clNextP = all;
      all = p;
      p = next;
    }
  }
  // On a return to order 0 the inline bucket still holds the pointer it had when the list last
  // grew out of it, so it needs clearing as much as a fresh array does.
  for (int b = 0; b < (1 << newOrder); b++) newHeadPP[b] = nullptr;
  headPP = newHeadPP;
  cnlOrder = (uint8_t)newOrder;
  while (all != nullptr) {
    ClientNode* next = all->clNextP;
    ClientNode** bucketPP = &headPP[clBucket(all->cliNode)];
    all->clNextP = *bucketPP;
    *bucketPP = all;
    all = next;
  }
  if (oldOrder >= 2)
    PAA.paaFree(oldHeadPP, oldOrder);
  else
    ASSERT(oldHeadPP == &cnlInternalHeaderP);
}

void ClientNodeList::clInsert(ClientNode* cnP)
{
  // Growth comes first so that the bucket below is computed with the new order.
  if (size == cnlParms[cnlOrder].growSize) clReorg(cnlParms[cnlOrder].growTo);
  ClientNode** bucketPP = &headPP[clBucket(cnP->cliNode)];
  cnP->clNextP = *bucketPP;
  *bucketPP = cnP;
  size++;
}

void ClientNodeList::clRemoveNoReorg(ClientNode* cnP)
{
  // Walking the links rather than the records lets the head and the middle of a chain be unlinked
  // alike. The record must be in the list, or the assert fires at the chain's end.
  ClientNode** prevPP = &headPP[clBucket(cnP->cliNode)];
  while (*prevPP != cnP) {
    ASSERT(*prevPP != __null);
    prevPP = &(*prevPP)->clNextP;
  }
  *prevPP = cnP->clNextP;
  size--;
  delete cnP;
}

void ClientNodeList::clResize()
{
  // Finds the final order first and rebuilds once: 3 records at order 7 pass 6, 5, 4, 3 and 2 and
  // end at 0. Order 0 has limit 0, which no size falls below, so the loop ends.
  int o = cnlOrder;
  while (size < cnlParms[o].shrinkBelow) o = cnlParms[o].shrinkTo;
  if (o < cnlOrder) clReorg(o);
}

int ClientNodeList::clEmptyList()
{
  ClientNodeListTraversal t(this);
  int n = 0;
  for (ClientNode* p; (p = t.traverseNext()) != nullptr; n++) clRemoveNoReorg(p);
  clResize();
  return n;
}

// Clears the record's byte-range mode; an unused record other than keepP
// goes, with the hold on the token that it stood for.
void ClientNodeList::clBRCleanupRecord(TokenClass* tcP, Token* tokP, ClientNode* cnP, ClientNode* keepP)
{
  cnP->clMode[SubTokTypeToIndex[OT_BR]] = 0;
  if (cnP == keepP || !cnP->clIsUnused()) return;
  // The record is freed here, so cnP must not be used after it. The hold is then released under
  // the class lock.
  clRemoveNoReorg(cnP);
  tcP->tcLock();
  tokP->tRelease(tcP);
  tcP->tcUnlock();
}

void ClientNodeList::clBRCleanupAll(TokenClass* tcP, Token* tokP, ClientNode* keepP)
{
  ClientNodeListTraversal t(this);
  for (ClientNode* p; (p = t.traverseNext()) != nullptr;) clBRCleanupRecord(tcP, tokP, p, keepP);
  clResize();
}

void ClientNodeList::clBRCleanupOne(TokenClass* tcP, Token* tokP, ClientNode* cnP)
{
  clBRCleanupRecord(tcP, tokP, cnP, nullptr);
  clResize();
}

void ClientNodeList::clPrint(const char* tag) const
{
  tmDprintf("      ClientNodeList at 0x%lX size %d order %d headPP 0x%lX: %s\n", (unsigned long)(uintptr_t)this, size,
            cnlOrder, (unsigned long)(uintptr_t)headPP, tag);
  for (int b = 0; b < (1 << cnlOrder); b++)
    for (ClientNode* p = headPP[b]; p != nullptr; p = p->clNextP) p->clPrint();
}

// What clPrint prints, a trace record a line (token-manager class).
void ClientNodeList::clTrace(const char* tag) const
{
  if (!TRACE_ON(TRACE_TM, 1))
    return;
  _XTrace(HOOK_CL_LIST, "ClientNodeList at 0x%lX size %d order %d headPP 0x%lX: %s",
          (unsigned long)(uintptr_t)this, size, cnlOrder, (unsigned long)(uintptr_t)headPP, tag);
  char nb[16];
  for (int b = 0; b < (1 << cnlOrder); b++)
    for (const ClientNode* p = headPP[b]; p != nullptr; p = p->clNextP) {
      _XTrace(HOOK_CL_NODE, "ClientNode 0x%lX node %s", (unsigned long)(uintptr_t)p,
              NodeIdToString(p->cliNode, nb));
      for (int k = 0; k < nSubTokPositions; k++) {
        int i = order[k];
        _XTrace(HOOK_CL_SUBTOKEN, "%s mode %s state %s seqNum %lld", pos[k], modeName(p->clMode[i]),
                stateToString(p->clState[i]), (long long)p->clSeqNum[i]);
      }
    }
}

ClientNode* ClientNodeListTraversal::traverseNext()
{
  ASSERT(cnlP != __null);
  // A saved bucket position means nothing after a reorganisation, so one during a traversal is
  // fatal.
  ASSERT(startOrder == cnlP->cnlOrder);
  if (nextP != nullptr) {
    ClientNode* r = nextP;
    nextP = r->clNextP;
    return r;
  }
  while (nextIndex < (1 << cnlP->cnlOrder)) {
    ClientNode* r = cnlP->headPP[nextIndex++];
    if (r != nullptr) {
      nextP = r->clNextP;
      return r;
    }
  }
  return nullptr;
}
