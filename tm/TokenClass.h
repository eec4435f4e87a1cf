// The token domain of one file system (TokenClass): its server node, token
// table, wait queues, recovery state and statistics; the global class table
// of 512 entries through which domains are found; the request-option and
// release tables; and the server's request handlers, which the token
// service calls (TmServer.cpp, TmServerBR.cpp, TmQuery.cpp).
#pragma once

#include <cstdint>

#include "tasking/ThMutex.h"
#include "tm/TmServices.h"
#include "tm/TmMsgFormat.h"
#include "tm/TmRequest.h"

class TokenHashTable;
class Token;
struct SubToken;
class StripeGroup;
struct ClientNode;
struct Copyset;

enum TcRecoveryState : int { tcNormal = 1, tcInRecovery = 2, tcDisabled = 3 };

constexpr int tmMaxClassEntries = 512;
constexpr int tmMaxNodes = 2048;
constexpr int tmNObjTypes = 13;
constexpr int tmNReqOptions = 64;

// One row of a request-option table: (sub-token type, mode, second mode)
// per sub-token type 2-7.
struct OptReqTriple {
  uint8_t type, mode, mode2;
};
typedef OptReqTriple OptReqRow[6];
struct RelPair {
  uint8_t type, mode;
};
typedef RelPair RelRow[6];

extern OptReqRow multi_req[tmNReqOptions];
extern OptReqRow multi_req_none[tmNReqOptions];
extern OptReqRow multi_req_agr[tmNReqOptions];
extern const RelRow multi_rel[6];
const char* reqOptionName(int option);
void InitOptReqTab();

struct TcNodeStats {
  uint32_t ReqCount, StealCount, cliMaxFilesToCache;
};

struct TcStats {
  uint64_t acquires, totalHits, totalPrefetches, revokes, nTellServers;
  uint32_t nTokensUnused;   // nTokens lives in the domain itself
  int32_t ServerRanges, ClientRanges;
  uint64_t ClientReclaims, ServerReclaims, nRequests, tryFastTrack, gotFastTrack;
  uint32_t typeHits[tmNObjTypes], typePrefetches[tmNObjTypes], typeRevokesBeforeUse[tmNObjTypes];
  uint32_t optUsed[tmNReqOptions], optCached[tmNReqOptions];
};

struct ClassTableEntry;
class CacheObj;
class ClientRangeToken;

class TokenClass {
public:
  static constexpr int nTransitionQueues = 64;

  TokenClass();   // a bare domain for tests of the server tokens
  TokenClass(int node, StripeGroup* sgP, OptReqRow* opts, const RelRow* rels, Errno* errP);
  ~TokenClass();
  static void* operator new(size_t s) noexcept;
  static void operator delete(void* p);

  Errno tcInit(int node, StripeGroup* sgP, OptReqRow* opts, const RelRow* rels);
  void tcCleanup();
  void tcLock();
  void tcUnlock();
  Token* tcGetToken(const TokenID_t* tidP);
  Token* tcFindToken(const TokenID_t* tidP);
  void tcAwaitRecovery();
  void setTokenPrefetchLevel();
  bool tcIsRecovering(int node) const;
  // Whether the domain's server is no longer the one noted as SERVER with
  // change counter CTR (it failed, moved or was appointed again).
  bool tcServerMovedFrom(int server, uint32_t ctr) const
  {
    return tcServerNode != server || tcServerChangeCounter != ctr;
  }
  // Counts a tell request and admits it under the class lock: 0 with the
  // lock held, or the error to reply with (85: recovery under way, 301: this
  // node no longer serves the domain) with the lock released.
  int tcAdmitTell(int node, uint32_t flags);
  // Ends a request that took TOKP: with CHANGESTATE, NO_CHANGE wakes a
  // waiter of the stable sub-token STP; then the token's lock, the lookup's
  // hold and tcThreads.
  void tcEndRequest(Token* tokP, SubToken* stP, int node, bool changeState);
  int DisableDomain();
  Errno DeleteDomain();
  // flags bit 0: QUIESCE, else TRASH; 0, 11 (entry in use) or -1 (tokens left).
  int Trash_Domain(int flags, int pass = 1);

  // Server side of the token service; each returns the reply length in
  // *replyPP (which a large copyset may replace by a heap buffer), or -1.
  int HandleTellRequest(VrcMsgHeader* hdrP, NodeChar* ncP, TmWireRequest* reqP, const uint8_t* bodyP,
                        int bodyLen, uint8_t** replyPP);
  int HandleBRTellRequest(VrcMsgHeader* hdrP, NodeChar* ncP, TmWireRequest* reqP, const uint8_t* bodyP,
                          int bodyLen, uint8_t** replyPP);
  int HandleQueryRequest(TmWireRequest* reqP, uint8_t* replyP);
  int HandleBRQueryRequest(TmWireRequest* reqP, uint8_t* replyP);
  int HandleCleanupRequest(TmWireRequest* reqP, uint8_t* replyP);

  // Token recovery (TmRecovery.cpp, TmTransfer.cpp): one phase for the
  // given nodes; 0, -1 (disabled meanwhile or timed out), 22 or the error.
  Errno FailureCleanup(int phase, const int* nodes, int n);
  int STM_Unblock(const int* nodes, int n);
  Errno STM_Transfer(const int* nodes, int n);
  Errno tcBlockNodes(const int* nodes, int n);
  Errno tcDiscardServerTokens();

  // Storage reclaim (TmReclaimRange.cpp): gives back or revokes the byte
  // ranges of the domain's files; the range must be the whole file.
  Errno ReclaimStorage(const TmByteRange& r, int level, bool client);
  void ReclaimRangeToken(Token* tokP, const TmByteRange& r, bool client);
  Errno tcReclaimClientRanges(int level);
  // Gives back an open file's fcntl and byte ranges; the range must be the
  // whole file.  The file is held, its mutex not.
  void ReclaimClientRangeToken(CacheObj* fileP, ClientRangeToken* brP, ClientRangeToken* fcntlP,
                               const TmByteRange& r);

  void tcDump(bool withLocks);
  void tcDumpStats();

  // Fields in the order of the domain record.
  int tcLockDepth;
  const void* tcLockHolderP;   // the thread holding tcLock, or none
  ThMutex tcLockMutex;         // taken once; tcLock counts the nesting
  ThCond tcCond;
  TokenHashTable* tcTableP;
  tmMsgQueue_t tcRecoveryQueue;
  tmMsgQueue_t tcTransitionQueues[nTransitionQueues];
  void* tcRevokeReqP;
  int tcPctMaxFilesToCache;
  int tcNRecovering;
  int16_t tcRecovering[tmMaxNodes];
  StripeGroup* tcSgP;
  uint8_t tcDomainId[8];
  int16_t tcServerNode;
  uint32_t tcServerChangeCounter;
  uint32_t tcFlags;
  OptReqRow* opt_list;
  const RelRow* req_list;
  int tcRecoveryState;
  int tcThreads;
  int nTokens;
  TcStats tcStats;
  TcNodeStats tcNodeStats[tmMaxNodes];
  ClassTableEntry* tcEntryP;
};

struct ClassTableEntry {
  TokenClass* tcP;
  ThSXLock lock;
  ClassTableEntry() : tcP(nullptr), lock(mtxAClassTableLock, cvAClassTableThCond) {}
};

// Protects the transition wait queues and the global wait queue; taken
// with a token's mutex held, never the other way round.
extern ThMutex GlobalClassTableMutex;

extern ClassTableEntry* tmClassTableP;   // shared-segment word 57
extern int tmClassTableHWM;              // word 58

Errno TMInit();
bool TMIsInitialized();
TokenClass* AddNewDomain(StripeGroup* sgP, int serverNode);
// The domain with its entry lock held shared, or none.
TokenClass* Domain2TClass(const uint8_t id[8]);
void tcReleaseEntry(TokenClass* tcP);

// Entry of the tell, query and cleanup requests from the service handlers.
int HandleTellRequestInterface(VrcMsgHeader* hdrP, NodeChar* ncP, TmWireRequest* reqP, const uint8_t* bodyP,
                               int bodyLen, uint8_t** replyPP);
int HandleQueryRequestInterface(TmWireRequest* reqP, uint8_t* replyP);
int HandleCleanupRequestInterface(TmWireRequest* reqP, uint8_t* replyP);
Errno HandleTellRequestMultiInterface(VrcMsgHeader* hdrP, NodeChar* ncP, TmMultiRequest* entries, int count);

// The "tokenmgr", "domains" and "tmstats" dump topics.
void tmDump(bool withLocks, const char* arg);
void tmDomains();
void tmDumpStats(bool printHeader);

// When this node is the file system's manager, the nodes that mount it
// (StripeGroup::getAllMountDests); else 0.
int tmSgGetAllMountDests(StripeGroup* sgP, int32_t* dests, int max);

// Writes a plain reply head; returns its length.
int tmReplyHead(uint8_t* replyP, int result, int mode = 0, int node = -1);
