// This node's side of a whole-object token: the base of every lock object.
// The lock layer and the kernel module read the mode, state and sequence
// number in place (the object lies in the shared segment); acquiring,
// giving back and the revoke downgrade are the daemon's (ClientToken.cpp),
// and talk to the file system's token server over service 13.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/ThMutex.h"
#include "tm/AcquireFlags.h"

class CacheObj;
class LkObj;
class TokenClass;
struct RevokeReq;
struct CopysetRevoke;

// Transition states of a client token.
enum ClientTokenState : uint8_t {
  CL_STABLE = 0, CL_ACQUIRING = 1, CL_RELINQUISHING = 2, CL_COPYSET = 3, CL_NO_CHANGE = 4
};

// Client token flags.
constexpr uint8_t CTF_MULTIACQUIRE = 0x08;
constexpr uint8_t CTF_PREFETCH_MODE = 0x10;
constexpr uint8_t CTF_PREFETCH_HIT = 0x20;
constexpr uint8_t CTF_BR_SHARE_EXCL = 0x40;   // range tokens only

// The reply word of a holder that gave its token down.
constexpr int32_t ctRevokeDoneWord = 0x880000;

// Six sequence numbers, item i for object type 2 + i.
constexpr int ctNSeqItems = 6;

class ClientToken {
 public:
  int64_t ctSeqNum;
  uint8_t ctMode;          // granted by the token server
  uint8_t ctState;         // ClientTokenState
  uint8_t ctFlags;
  uint8_t ctTokenType;     // the lock object's type
  ThCond ctCond;           // transitions; bound to the cached object's mutex

  int ctGetMode() const { return ctMode; }
  bool ctIsStable() const { return ctState == CL_STABLE && (ctFlags & CTF_MULTIACQUIRE) == 0; }
  // Sets the mode without telling the server (a token given up by a
  // panicked or unused file system).
  void ctSetMode(int mode) { ctMode = (uint8_t)mode; }
  void ctSetMode(CacheObj*, int mode) { ctSetMode(mode); }
  void ctSetSeqNum(int64_t n) { ctSeqNum = n; }
  void ctIncSeqNum() { ctSeqNum++; }

#ifndef KARV_KERNEL
  // Acquire (or, with CTM_A_RELINQUISH, the revoke downgrade and its
  // answer to rrP's requester).  Object mutex held on entry and return.
  Errno ctAcquire(CacheObj* cP, int mode, int* gotP, uint32_t flags, RevokeReq* rrP, int nodeAddr);
  // One tell cycle's exchange with the server; object mutex released.
  // *csPP is consumed (exported and freed) and replaced by a copyset answer.
  // *ctrP, when given, gets the domain's server change counter of the
  // server that answered (*serverP).
  Errno ctTellServer(CacheObj* cP, int* modeP, int* serverP, CopysetRevoke** csPP, uint32_t flags,
                     int64_t seq, struct ReturnableMultiAcquire* multiP, int64_t* seqBlockP,
                     uint32_t* ctrP = nullptr);
  // Revokes the copyset's holders at once; object mutex released.
  Errno ctRevokeFromClients(CacheObj* cP, int mode, int server, CopysetRevoke* csP, uint32_t flags,
                            int nodeAddr);
  // Gives back the object's tokens by the release row of `option`.
  Errno ctReleaseTokens(CacheObj* cP, int option, int tellServer);
  void ctIncSeqNumAll(CacheObj* cP, int64_t* seqBlockP, uint32_t flags);
  void ctTransitionWait();
  void ctTransitionWake();
  // The compact word ((mode << 8) | flags); the token is left at nl.
  uint32_t ctCompact(CacheObj* cP);
  void ctExpand(CacheObj* cP, uint32_t word);
  static const char* ctToString(uint32_t word, char* buf, int len);
  void ctIncPrefetchStats(TokenClass* tcP, int mode, int option);
  void ctIncUseStats(TokenClass* tcP, int mode);
  void ctIncRelinquishStats(TokenClass* tcP, int mode);
  void ctPrint() const;

 protected:
  Errno ctRelinquish(CacheObj* cP, int mode, int* gotP, uint32_t flags, RevokeReq* rrP);
  int64_t ctReportedSeq() const;
#endif

 protected:
  ClientToken(NotGlobalMutexClass* objMutex, int condName, int type)
      : ctSeqNum(0), ctMode(0), ctState(0), ctFlags(0), ctTokenType((uint8_t)type),
        ctCond(objMutex, condName) {}
};

#ifndef KARV_KERNEL
// The token domain of a cached object's file system, or none.
TokenClass* get_stcP(const CacheObj* cP);
// The object's token of a type (whole-object or range), or none.
ClientToken* ctTokenOf(CacheObj* cP, int type);
struct TokenID_t ctTokenId(const CacheObj* cP, int type);
void TraceAcquireFlags(uint32_t flags);
#endif
