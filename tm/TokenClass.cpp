// Token domains (see TokenClass.h): the class table, creation and revival
// of domains, the domain lock, server-token creation and look-up, waiting
// for recovery, the request-option tables and the token manager's start.
#include "tm/TokenClass.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tm/PointerArrayAlloc.h"
#include "tm/TmReclaim.h"
#include "tm/Token.h"
#include "tm/TokenHashTable.h"

ThMutex GlobalClassTableMutex(mtxAGlobalClassTableMutex);
ClassTableEntry* tmClassTableP = nullptr;
int tmClassTableHWM = 0;
static int TMInitialized = 0;
// Creation of domains runs one at a time, so that two threads creating
// one file system's domain cannot both register one.
static ThMutex domainCreateMutex(mtxAClassTableLock);

Errno tmIpcInit();

// ---- Request-option and release tables ------------------------------------

#define ROW(a2, b2, a3, b3, a4, b4, a5, b5, a6, b6, a7, b7) \
  {{2, a2, b2}, {3, a3, b3}, {4, a4, b4}, {5, a5, b5}, {6, a6, b6}, {7, a7, b7}}
#define ZROW {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}

OptReqRow multi_req[tmNReqOptions] = {
  ROW(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),     // UNUSED0
  ROW(3, 1, 5, 1, 3, 0, 0, 0, 1, 1, 1, 0),     // READ
  ROW(6, 1, 8, 1, 3, 0, 80, 80, 4, 1, 2, 0),   // WRITE
  ROW(6, 1, 8, 1, 3, 0, 80, 80, 4, 1, 2, 0),   // APPEND
  ROW(8, 0, 8, 5, 3, 0, 80, 80, 4, 1, 2, 0),   // TRUNC
  ROW(8, 0, 8, 5, 3, 0, 80, 80, 4, 1, 2, 0),   // CREATE
  ROW(8, 0, 8, 0, 3, 0, 0, 0, 0, 0, 2, 0),     // DESTROY
  ROW(3, 0, 5, 1, 3, 0, 0, 0, 4, 1, 1, 0),     // STAT
  ROW(3, 0, 5, 1, 3, 0, 0, 0, 4, 1, 0, 0),     // GETATTR
  ROW(8, 0, 5, 1, 3, 0, 0, 0, 4, 1, 0, 0),     // SETATTR
  ROW(6, 3, 5, 1, 3, 0, 0, 0, 0, 0, 1, 0),     // LOOKUP
  ROW(6, 4, 5, 1, 3, 0, 0, 0, 0, 0, 2, 0),     // DIRUPDATE
  ROW(3, 1, 5, 1, 0, 0, 0, 0, 0, 0, 2, 0),     // REPAIR
  ROW(0, 0, 0, 0, 0, 0, 0, 0, 8, 1, 0, 0),     // UNUSED13
  ZROW, ZROW,
};

OptReqRow multi_req_none[tmNReqOptions] = {
  ROW(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), ROW(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
  ROW(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), ROW(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
  ROW(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), ROW(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
  ROW(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), ROW(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
  ROW(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), ROW(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
  ROW(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), ROW(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
  ROW(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), ROW(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
  ZROW, ZROW,
};

#define AGR(a5, b5, a6, b6) ROW(8, 6, 8, 5, 8, 0, a5, b5, a6, b6, 2, 1)
OptReqRow multi_req_agr[tmNReqOptions] = {
  ROW(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),   // UNUSED0
  AGR(0, 0, 4, 1),                           // READ
  AGR(80, 80, 4, 1), AGR(80, 80, 4, 1), AGR(80, 80, 4, 1), AGR(80, 80, 4, 1),
  AGR(0, 0, 0, 0),                           // DESTROY
  AGR(0, 0, 4, 1),                           // STAT
  AGR(0, 0, 0, 0),                           // GETATTR
  AGR(0, 0, 4, 1),                           // SETATTR
  AGR(0, 0, 0, 0), AGR(0, 0, 0, 0), AGR(0, 0, 0, 0),
  ROW(0, 0, 0, 0, 0, 0, 0, 0, 8, 1, 0, 0),   // UNUSED13
  ZROW, ZROW,
};

const RelRow multi_rel[6] = {
  {{2, 9}, {3, 9}, {4, 9}, {5, 9}, {6, 9}, {7, 9}}, {{2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}},
  {{2, 0}, {3, 1}, {4, 9}, {5, 9}, {6, 9}, {7, 0}}, {{2, 9}, {3, 9}, {4, 9}, {5, 9}, {6, 9}, {7, 0}},
  {{2, 9}, {3, 9}, {4, 9}, {5, 9}, {6, 9}, {7, 1}}, {{2, 0}, {3, 0}, {4, 9}, {5, 9}, {6, 9}, {7, 0}},
};

static OptReqRow* const prefetchLevel[5] = {multi_req, multi_req_none, multi_req, multi_req_agr, multi_req_agr};

static void copyRowsClearing(OptReqRow* tab, int from, int n, int clearType)
{
  for (int r = from; r < from + n; r++) {
    std::memcpy(tab[r + n], tab[r], sizeof(OptReqRow));
    for (auto& t : tab[r + n])
      if (t.type == clearType) t.mode = t.mode2 = 0;
  }
}

void InitOptReqTab()
{
  for (OptReqRow* tab : {multi_req, multi_req_agr, multi_req_none}) {
    copyRowsClearing(tab, 0, 16, OT_BR);
    copyRowsClearing(tab, 0, 32, OT_DMAPI);
  }
}

const char* reqOptionName(int option)
{
  static const char* const base[16] = {"UNUSED0", "READ",    "WRITE",   "APPEND",  "TRUNC",  "CREATE",
                                       "DESTROY", "STAT",    "GETATTR", "SETATTR", "LOOKUP", "DIRUPDATE",
                                       "REPAIR",  "UNUSED13", "UNUSED14", "UNUSED15"};
  static const char* const nobr[16] = {"UNUSED16", "READ NO_BR", "WRITE NO_BR", "APPEND NO_BR",
                                       "TRUNC NO_BR", "CREATE NO_BR", "DESTROY NO_BR", "STAT NO_BR",
                                       "GETATTR NO_BR", "SETATTR NO_BR", "LOOKUP NO_BR", "DIRUPDATE NO_BR",
                                       "REPAIR NO_BR", "UNUSED29 NO_BR", "UNUSED30 NO_BR", "UNUSED31 NO_BR"};
  static char names[64][40];
  static bool built = false;
  if (!built) {
    for (int i = 0; i < 32; i++) {
      const char* n = i < 16 ? base[i] : nobr[i - 16];
      std::snprintf(names[i], sizeof names[i], "%s", n);
      std::snprintf(names[i + 32], sizeof names[i + 32], "%s NO_DM", n);
    }
    built = true;
  }
  return option >= 0 && option < 64 ? names[option] : "??";
}

// ---- Domain objects ---------------------------------------------------------

void* TokenClass::operator new(size_t s) noexcept
{
  Errno err;
  return tmPoolAlloc(s, 2, muTmTokens, &err, "TokenClass");
}
void TokenClass::operator delete(void* p) { tmPoolFree(p, muTmTokens); }

TokenClass::TokenClass()
  : tcLockDepth(0), tcLockHolderP(nullptr), tcLockMutex(mtxATokenClassMutex),
    tcCond(&tcLockMutex, cvATokenClassThCond), tcTableP(nullptr), tcRevokeReqP(nullptr),
    tcPctMaxFilesToCache(100), tcNRecovering(0), tcSgP(nullptr), tcDomainId{}, tcServerNode(-1),
    tcServerChangeCounter(0), tcFlags(0), opt_list(multi_req), req_list(multi_rel), tcRecoveryState(tcNormal),
    tcThreads(0), nTokens(0), tcStats{}, tcEntryP(nullptr)
{
}

TokenClass::TokenClass(int node, StripeGroup* sgP, OptReqRow* opts, const RelRow* rels, Errno* errP)
  : TokenClass()
{
  *errP = 0;
  TokenClass* oldP = Domain2TClass(sgP->uidBytes());
  if (oldP != nullptr) {
    // Creation is serialised (AddNewDomain), so this is a caller's error.
    tcReleaseEntry(oldP);
    *errP = E_EXIST;
    return;
  }
  *errP = tcInit(node, sgP, opts, rels);
  if (*errP != 0) return;
  for (int i = 0;;) {
    if (i == tmMaxClassEntries) {
      tcRecoveryState = tcDisabled;   // the table is full: not entered
      return;
    }
    ClassTableEntry* eP = &tmClassTableP[i];
    eP->lock.acquireShared();
    bool used = eP->tcP != nullptr;
    eP->lock.releaseShared();
    if (used) {
      i++;
      continue;
    }
    if (!eP->lock.tryExclusive()) {
      i = 0;
      continue;
    }
    if (eP->tcP != nullptr) {
      eP->lock.releaseExclusive();
      i = 0;
      continue;
    }
    eP->tcP = this;
    tcEntryP = eP;
    if (tmClassTableHWM < i + 1) tmClassTableHWM = i + 1;
    eP->lock.releaseExclusive();
    return;
  }
}

TokenClass::~TokenClass()
{
  if (tcTableP != nullptr) tcCleanup();
}

Errno TokenClass::tcInit(int node, StripeGroup* sgP, OptReqRow* opts, const RelRow* rels)
{
  tcLockDepth = 0;
  tcLockHolderP = nullptr;
  tcRecoveryQueue = tmMsgQueue_t();
  for (auto& q : tcTransitionQueues) q = tmMsgQueue_t();
  tcRevokeReqP = nullptr;
  tcPctMaxFilesToCache = 100;
  tcNRecovering = 0;
  tcSgP = sgP;
  std::memcpy(tcDomainId, sgP->uidBytes(), 8);
  tcServerNode = (int16_t)node;
  tcServerChangeCounter = 0;
  tcFlags = 0;
  opt_list = opts;
  req_list = rels;
  setTokenPrefetchLevel();
  tcRecoveryState = tcNormal;
  tcThreads = 0;
  nTokens = 0;
  tcStats = TcStats{};
  for (auto& n : tcNodeStats) n = {0, 0, 100};
  ASSERT(tcTableP == __null);
  Errno err = 0;
  tcTableP = new TokenHashTable(tokenHashBuckets, &err);
  if (tcTableP == nullptr) {
    tcRecoveryState = tcDisabled;
    return E_NOMEM;
  }
  return 0;
}

void TokenClass::tcCleanup()
{
  tcNRecovering = 0;
  ASSERT(tcTableP != __null);
  delete tcTableP;
  tcTableP = nullptr;
}

// The domain lock nests: a holder that takes it again only counts.
void TokenClass::tcLock()
{
  if (tcLockMutex.isLockedBySelf()) {
    tcLockDepth++;
    return;
  }
  tcLockMutex.acquire();
  tcLockDepth = 1;
  tcLockHolderP = tmCurrentThread();
}

void TokenClass::tcUnlock()
{
  if (--tcLockDepth > 0) return;
  tcLockHolderP = nullptr;
  tcLockMutex.release();
}

void TokenClass::setTokenPrefetchLevel()
{
  if (tcSgP == nullptr) return;
  int level = tcSgP->sgDesc.tokenPrefetchLevel;
  if (level < 1 || level > 4) return;
  opt_list = prefetchLevel[level];
  req_list = multi_rel;
}

bool TokenClass::tcIsRecovering(int node) const
{
  for (int i = 0; i < tcNRecovering; i++)
    if (tcRecovering[i] == node) return true;
  return false;
}

Token* TokenClass::tcGetToken(const TokenID_t* tidP)
{
  TokenID_t t = *tidP;
  t.tidSetTypes(t.tokType);
  Token* tokP;
  if (t.majType != 0) {
    SuperToken* sP = new SuperToken(&t);
    if (sP != nullptr && sP->stBR.stBRTreeP == nullptr) {
      BRTree* treeP = new (0u) BRTree(0);
      if (treeP == nullptr) {
        sP->tRefCount = 0;
        delete sP;
        return nullptr;
      }
      sP->stBR.stBRTreeP = treeP;
    }
    tokP = sP;
  } else {
    tokP = new Token(&t);
  }
  if (tokP == nullptr) return nullptr;
  nTokens++;
  tokP->tHash(tcTableP);   // constructed with its one hold
  return tokP;
}

Token* TokenClass::tcFindToken(const TokenID_t* tidP)
{
  TokenID_t t = *tidP;
  t.tidSetTypes(t.tokType);
  Token* tokP = tcTableP->thtLocate(&t);
  if (tokP != nullptr) tokP->tHold();
  return tokP;
}

void TokenClass::tcAwaitRecovery()
{
  if (tcRecoveryState == tcDisabled) return;
  if (tcRecoveryState != tcInRecovery) {
    int depth = tcLockDepth;
    for (int i = 0; i < depth; i++) tcUnlock();
    tmDelayFor(1.0, "tcAwaitRecovery pause 1 sec");
    for (int i = 0; i < depth; i++) tcLock();
    if (tcRecoveryState != tcInRecovery) return;
  }
  // The condition wait gives up the mutex; the nest count is kept.
  int depth = tcLockDepth;
  tcLockHolderP = nullptr;
  tcLockDepth = 0;
  tcCond.wait(0, "Token domain recovery");
  tcLockDepth = depth;
  tcLockHolderP = tmCurrentThread();
}

// ---- The class table --------------------------------------------------------

TokenClass* Domain2TClass(const uint8_t id[8])
{
  for (int i = 0; i < tmClassTableHWM; i++) {
    ClassTableEntry* eP = &tmClassTableP[i];
    TokenClass* tcP = eP->tcP;
    if (tcP == nullptr || std::memcmp(tcP->tcDomainId, id, 8) != 0) continue;
    eP->lock.acquireShared();
    return tcP;
  }
  return nullptr;
}

void tcReleaseEntry(TokenClass* tcP) { tcP->tcEntryP->lock.releaseShared(); }

// Revives a disabled domain in place with a new server node.
static TokenClass* reviveDomain(ClassTableEntry* eP, StripeGroup* sgP, int node)
{
  while (!eP->lock.tryExclusive()) tmDelayFor(1.0, "AddNewDomain wait for Exclusive lock pause 1 sec");
  TokenClass* tcP = eP->tcP;
  if (tcP->tcTableP != nullptr) tcP->tcCleanup();
  Errno err = tcP->tcInit(node, sgP, multi_req, multi_rel);
  eP->lock.releaseExclusive();
  return err == 0 && tcP->tcRecoveryState != tcDisabled ? tcP : nullptr;
}

TokenClass* AddNewDomain(StripeGroup* sgP, int node)
{
  if (node < 0 || node >= tmMaxNodes || tmClassTableP == nullptr) return nullptr;
  domainCreateMutex.acquire();
  TokenClass* resultP = nullptr;
  bool found = false;
  for (int i = 0; i < tmClassTableHWM && !found; i++) {
    ClassTableEntry* eP = &tmClassTableP[i];
    eP->lock.acquireShared();
    TokenClass* tcP = eP->tcP;
    if (tcP == nullptr || std::memcmp(tcP->tcDomainId, sgP->uidBytes(), 8) != 0) {
      eP->lock.releaseShared();
      continue;
    }
    found = true;
    bool disabled = tcP->tcRecoveryState == tcDisabled;
    eP->lock.releaseShared();
    resultP = disabled ? reviveDomain(eP, sgP, node) : tcP;
  }
  if (!found) {
    Errno err = 0;
    TokenClass* tcP = new TokenClass(node, sgP, multi_req, multi_rel, &err);
    if (tcP != nullptr && err == 0 && tcP->tcRecoveryState != tcDisabled && tcP->tcEntryP != nullptr)
      resultP = tcP;
    else
      delete tcP;   // never registered
  }
  domainCreateMutex.release();
  return resultP;
}

bool TMIsInitialized() { return TMInitialized != 0; }

Errno TMInit()
{
  ASSERT(TMInitialized == 0);
  TMInitialized = 1;
  tmStorageInit();
  PAA.paaInit(11);
  tmClassTableHWM = 0;
  InitOptReqTab();
  Errno err = tmIpcInit();
  if (err != 0) return err;
  void* mem = tmHeapAlloc(sizeof(ClassTableEntry) * tmMaxClassEntries);
  if (mem == nullptr) return E_NOMEM;
  tmClassTableP = (ClassTableEntry*)mem;
  for (int i = 0; i < tmMaxClassEntries; i++) new (&tmClassTableP[i]) ClassTableEntry();
  return tmStartMonitorThread();
}

int tmReplyHead(uint8_t* replyP, int result, int mode, int node)
{
  tmEncodeRetHead({result, (int16_t)mode, RETURNABLE_OBJECT, node}, replyP);
  return tmRetHeadLen;
}
