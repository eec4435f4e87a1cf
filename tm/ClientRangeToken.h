// This node's side of a file's byte-range token (object type 7) or fcntl
// range token (type 8): a client token whose modes live in a client range
// tree, one range per granted piece of the file.  The lock layer's BrObj is
// one of these; acquiring, the range revoke downgrade and its answer are the
// daemon's (ClientRangeToken.cpp).
#pragma once

#include <cstdint>

#include "lockmgr/ByteRange.h"
#include "tm/BRTree.h"
#include "tm/ClientToken.h"

struct Copyset;

// Tree states (compact words keep them in bits 8-15).
enum CrtTreeState : int { TREE_NO_BR = 0, TREE_WHOLE_RO = 1, TREE_WHOLE_XW = 2, TREE_MIXED = 3 };

// Byte-range modes.
enum : int { BR_NL = 0, BR_RO = 1, BR_XW = 2, BR_SX = 3 };

// A grant left more fcntl ranges than a file may keep.
constexpr Errno E_FCNTL_RANGES = (Errno)37;

// The most ranges a file's fcntl tree may keep after a grant.
extern int maxFcntlRangesPerFile;
constexpr int crtMaxFcntlData = 32;

class ClientRangeToken : public ClientToken {
 public:
  BRTree* crtTreeP;        // none while nothing is held

  ClientRangeToken(int type, NotGlobalMutexClass* fileMutex)
      : ClientToken(fileMutex, 55 /* "ClientToken condvar" */, type), crtTreeP(nullptr) {}

  // 0 when the range is cached in the mode, 239 when not, 22 for bad input
  // (ClientRangeCover.cpp, the module's too).
  Errno crtTestRange(CacheObj* cP, const ByteRange& r, int mode);

#ifndef KARV_KERNEL
  // Acquire required (the server may grant up to desired), or with
  // CTM_A_RELINQUISH / CTM_A_NO_RELINQUISH the holder's downgrade for a
  // revoke or a voluntary give-back.  File mutex held on entry and return.
  Errno crtAcquire(CacheObj* cP, int mode, int* gotP, uint32_t flags, const ByteRange& required,
                   const ByteRange& desired, ByteRange* grantedP, const void* fcntlP, int fcntlLen,
                   RevokeReq* rrP);
  // File mutex released for these two.  *ctrP as for ctTellServer.
  Errno crtTellServer(CacheObj* cP, int* modeP, const ByteRange& required, const ByteRange& desired,
                      ByteRange* grantedP, int* serverP, Copyset** csPP, uint32_t flags, int64_t seq,
                      uint32_t* ctrP = nullptr);
  Errno crtRevokeFromClients(CacheObj* cP, int mode, Copyset* csP, const ByteRange& required,
                             const ByteRange& desired, int server, uint32_t flags, const void* fcntlP,
                             int fcntlLen);
  void crtWaitSeqNo(int64_t n, const ByteRange& r, int mode);
  void crtUpSeq(CacheObj* cP);
  void crtCleanup(CacheObj* cP);
  int crtGetTreeState() const;
  bool crtIsTreeEmpty() const { return crtGetNRanges() == 0; }
  int crtGetNRanges() const;
  // The compact word (flags | tree state << 8); the tree is freed.
  uint32_t crtCompact(CacheObj* cP, uint8_t pendingBit);
  Errno crtExpand(CacheObj* cP, uint32_t word);
  int crtTraverseRecLock(BRTraverseCallback cb, void* argP);
  static const char* crtToString(uint32_t word, char* buf, int len);
  void crtPrint() const;
  void crtIncPrefetchStats(TokenClass* tcP, int prefetched, int mode, int option);
  void crtIncUseStats(TokenClass* tcP, int mode);
  void crtIncRelinquishStats(TokenClass* tcP, int mode);

 private:
  Errno crtRelinquish(CacheObj* cP, int mode, int* gotP, uint32_t flags, ByteRange range,
                      RevokeReq* rrP);
  Errno crtInsertGranted(TokenClass* tcP, const ByteRange& r, int mode);
  Errno crtResetState(CacheObj* cP);
#endif
};

bool IsRangeCached(BRTree* treeP, const ByteRange& r, int mode);
#ifndef KARV_KERNEL
// The file's byte-range lock waiters, woken at each new acquire attempt.
void crtWakeRangeWaiters(CacheObj* cP, ClientRangeToken* crtP);
#endif
