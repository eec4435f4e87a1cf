// Token recovery after a node failure: the phases that the file-system
// manager broadcasts to every node (TokenClass::FailureCleanup), the
// server's part (forgetting what failed nodes held, answering their queued
// requests, discarding its tokens when the server moves) and the clients'
// part (sending the state of every token they hold to a new server in
// batches of multi-tell entries).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tm/TmMsgFormat.h"

class TokenClass;
class Token;

// The phases of FailureCleanup.
enum TmRecoveryPhase : int {
  TM_PHASE_BLOCK = 0,
  TM_PHASE_UNBLOCK = 1,
  TM_PHASE_TRANSFER = 2,
  TM_PHASE_CLEANUP_DONE = 3,   // end of recovery for one node after its clean-up request
  TM_PHASE_MIGRATE = 4,
  TM_PHASE_MIN_TRANSFER = 5
};

constexpr uint32_t tcfFailureCleanup = 0x1;   // tcFlags: failure clean-up running
constexpr int tmMultiBatchEntries = 1170;      // entries of one multi-tell message
constexpr int tmTransferBufLen = 65536;

// A transferred token state that conflicts with what the new server took
// from other nodes: the console is told of the token and of the holders it
// meets, and the transfer is refused.
struct TokenID_t;
class Copyset;
void tmReportRecoveryConflict(const TokenID_t& tid, int node, int mode, uint32_t flags, int64_t seqNum,
                              const Copyset* csP);

// Sends N multi-tell entries (encoded, this node's byte order) to the
// domain's token server: the server's result, 85 when the server or its
// change counter changed meanwhile or the domain was disabled, 12 when the
// message cannot be built, or the send error.
Errno TellServerMulti(const uint8_t* entries, int n, TokenClass* tcP);

// A batch of multi-tell entries being filled for a transfer.
struct TmTransferBatch {
  uint8_t* bufP;   // tmTransferBufLen bytes
  uint8_t* nextP;  // where the next entry goes
  int left;        // entries that still fit
  int count() const { return tmMultiBatchEntries - left; }
  void reset()
  {
    nextP = bufP;
    left = tmMultiBatchEntries;
  }
  void add(const TmMultiRequest& m)
  {
    tmEncodeMultiRequest(m, nextP);
    nextP += tmMultiRequestLen;
    left--;
  }
};

// The walk over the tokens that this node holds as a client in a domain:
// by default the lock layer's traversal of its cached objects; a program
// whose client tokens live elsewhere installs its own.  NEXT
// takes the next held token (the same range token again while its resume
// position is not 0), adds its entries to the batch with ctTransferState or
// crtTransferStateBR under the object's mutex, and returns 0, 2 at the
// end, or an error; it runs with the domain lock released.  Installing
// none restores the default.
struct TmHeldTokenWalk {
  void* (*begin)(TokenClass* tcP);   // none without memory
  int (*next)(void* walkP, TokenClass* tcP, TmTransferBatch* batchP);
  void (*end)(void* walkP);
};
void tmSetHeldTokenWalk(const TmHeldTokenWalk* walkP);
// The placeholder file into which the default walk expands a compacted
// file that the kernel still uses, made, cleaned for the next one and
// destroyed by the file layer, which installs them at its start; without
// them such a file ends the transfer with 12.
class CacheObj;
struct TmTransferSpareOps {
  CacheObj* (*make)();   // none without memory
  void (*clean)(CacheObj* spareP);
  void (*destroy)(CacheObj* spareP);
};
void tmSetTransferSpare(const TmTransferSpareOps* opsP);
// Shrinks this node's file cache before a minimal transfer (phase 5), so
// that fewer tokens are sent; installed by the file layer at its start
// (none: nothing is shrunk).
void tmSetTransferShrink(void (*shrinkP)());
// Multi-tell batches sent so far by this node's transfers.
extern long tmTransferBatchesSent;

class ClientToken;
class ClientRangeToken;
// One entry for a whole-object token held in a mode other than nl.
void ctTransferState(const ClientToken* ctP, const TokenID_t& tid, TmTransferBatch* batchP);
// The ranges of a range token from *RESUMEP on, while the batch has room;
// *RESUMEP stays where the batch filled up, else becomes 0.
int crtTransferStateBR(ClientRangeToken* crtP, const TokenID_t& tid, uint64_t* resumeP, TmTransferBatch* batchP);

// Walks the domain's server tokens with the domain lock held (released
// around each token, which is locked meanwhile): with CLEAN every
// sub-token is cleaned and the holders are dropped, else every sub-token
// is woken.  Returns the number of tokens seen.
int walkTokens(TokenClass* tcP, bool clean);

// Runs FN on every server token in turn, the token locked and the domain
// lock released (it is held on entry and on return); FN returns the number
// of holds to drop on the token.  Returns -1 when the domain was disabled
// meanwhile, else 0.
typedef int (*TmTokenFn)(TokenClass* tcP, Token* tokP, void* argP);
int tcForEachToken(TokenClass* tcP, TmTokenFn fn, void* argP);
