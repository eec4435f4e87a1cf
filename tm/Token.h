// Server tokens: a Token per object that some node holds or asks for, made
// of sub-tokens (one for a plain allocation-map token, six for a file's
// SuperToken), each with a transition state and waiters, and the token's
// ClientNodeList.  A token lives while it has holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tasking/ThMutex.h"
#include "tm/BRTree.h"
#include "tm/ClientNodeList.h"
#include "tm/TmServices.h"
#include "tm/TmRequest.h"
#include "tm/TokenID.h"

class TokenClass;
class TokenHashTable;

enum SubTokenState : int { STABLE = 0, ACQUIRING = 1, RELINQUISHING = 2, COPYSET = 3, NO_CHANGE = 4 };

enum : uint8_t {
  stfTreeHold = 0x01,     // byte range: the tree holds ranges and owns one hold
  stfLocalWait = 0x02,    // threads of this node wait for the sub-token to be stable
  stfReclaim = 0x04,      // byte range: this node's storage reclaim revokes the tree
  stfShareExcl = 0x40,    // byte range: ranges held share-exclusive
  stfRemoteQueued = 0x80  // other nodes' requests wait in the transition queues
};

// The node address that the storage-level monitor's requests take while
// its reclaim revokes a tree.
constexpr int16_t tmReclaimNode = 2049;

struct SubToken {
  uint8_t stFlags;
  uint8_t stTypeState;    // type in the high 5 bits, state in the low 3
  int16_t stTransNode;    // the node whose request started the transition; -1 when stable

  void stInit(int type);
  int stGetType() const { return stTypeState >> 3; }
  int stGetState() const { return stTypeState & 7; }
  void stSetType(int type);
  void stSetState(int state);

  void stChangeState(TokenClass* tcP, Token* tokP, int newState, int node);
  int stAwaitStable(Token* tokP, VrcMsgHeader* hdrP, NodeChar* ncP, int16_t node, Request* reqP,
                    TokenClass* tcP, int flags);
  void stAwakenOneWaiter(TokenClass* tcP, Token* tokP);
  void wakeToken(TokenClass* tcP, Token* tokP);
  void cleanToken(TokenClass* tcP, Token* tokP);
  void cleanTokenBR(TokenClass* tcP, Token* tokP);
  void stPrint() const;
};

struct BRSubToken : SubToken {
  BRTree* stBRTreeP;
  void bstInit() { stInit(OT_BR); stBRTreeP = nullptr; }
  void bstDestroy();   // frees the range tree
  void bstPrint() const;
};

class Token {
public:
  Token* tNextP;
  Token* tPrevP;
  int32_t tRefCount;      // holds; atomic
  uint8_t tID[12];        // the 10 hashed bytes, then 2 zero bytes
  ThMutex tMutex;
  ThCond tCondvar;
  ClientNodeList tClients;
  SubToken tSubToken;     // a plain token's only one; a super token's inode sub-token

  // Plain tokens come from the token-manager pool; none when refused.
  static void* operator new(size_t s) noexcept;
  static void operator delete(void* p);

  explicit Token(const TokenID_t* tidP);   // one hold
  ~Token();

  bool isSuper() const { return tID[8] != 0; }
  uint32_t tKeyWord(int i) const;   // key word 2 (i = 0) or 3 (i = 1)
  int tTransBucket() const { return (int)((tKeyWord(0) ^ tKeyWord(1)) & 63); }
  void tHold();
  void tRelease(TokenClass* tcP);
  // A new holder entry for NODE, which holds the token; none without memory.
  ClientNode* tAddClient(int node);
  void tLock() { tMutex.acquire(); }
  void tUnlock() { tMutex.release(); }
  void tHash(TokenHashTable* thtP);
  void tUnhash(TokenHashTable* thtP);
  void tPrint() const;

private:
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
};

class SuperToken : public Token {
public:
  SubToken stMnode;
  BRSubToken stBR;
  SubToken stDmapi;
  SubToken stSmbOpen;
  SubToken stSmbOplk;

  // From the "SuperToken" subpool; none when refused.
  static void* operator new(size_t s) noexcept;
  static void operator delete(void* p);

  explicit SuperToken(const TokenID_t* tidP);
  ~SuperToken();
};

SubToken* getSubToken(Token* tokP, const TokenID_t* tidP);
bool TokenCompare(const TokenID_t* tidP, const Token* tokP);
const char* stateToString(int state);
const char* ObjTypeName(int type);
