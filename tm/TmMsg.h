// The token service's handlers and the sending side (Message), and the
// client's holder query.  Records and their layouts are in TmMsgFormat.h.
#pragma once

#include <cstdint>

#include "classes/vrcomm/Vrc.h"
#include "tm/TmMsgFormat.h"

class TokenClass;

Errno tmIpcInit();
Errno queuedTellServer(RpcContext* ctx, const uint8_t* bodyP, int len);
void EmptyGlobalWaitQueue();
// Answers with 5 and drops every saved request of a failed node in the
// domain's queues and the global wait queue.
void tmCleanup(TokenClass* tcP, int node);
Errno tmHandleTellServer(RpcContext* ctx, void* data);
Errno tmHandleTellServerMulti(RpcContext* ctx, void* data);
Errno tmHandleRevoke(RpcContext* ctx, void* data);
Errno tmHandleQueryServer(RpcContext* ctx, void* data);
Errno tmHandleCleanup(RpcContext* ctx, void* data);
Errno tmHandleChangeCacheSize(RpcContext* ctx, void* data);

// The holder side of a revoke (whole object and byte range), built with the
// client tokens: the reply length, or 0 when it is answered later.
int HandleRevokeRequest(RpcContext* ctx, TmWireRequest* reqP, const uint8_t* bodyP, int len, uint8_t* replyP);
int HandleRangeRevoke(RpcContext* ctx, TmWireRequest* reqP, const uint8_t* bodyP, int len, uint8_t* replyP);
// The file cache's share for a file system (GlobalFS::changeMaxFilesToCache).
Errno tmChangeMaxFilesToCache(const uint8_t domainId[8], int pct, uint32_t* stolenP, uint32_t* nowP);

// One message to one node (the token server) or to several (revokes).
class Message {
public:
  Message(int dest, int nDest, int msgLen, uint8_t* callerBuf, int callerBufSize, int replySize, Errno* errP);
  ~Message();
  void Fill(const void* dataP);
  // 0, 85 when no server is known or it failed, or the reply's error.
  Errno Send(int type);
  // To the nodes listed as 32-bit words behind the body: 0, or 85 when
  // some of them failed.
  Errno SendRevoke(int type);
  uint8_t* buf() { return msgBufP; }
  void setDest(int d) { dest = d; }

  uint8_t* msgBufP;
  VrcReply* replyP;
  uint8_t* rpData;      // the first reply's data
  int rpLen = 0;
  const NodeChar* rpNodeChar = nullptr;
  int msgLen;
  int nDest;
  int dest;             // -1: no token server known
  bool owned;
};

// What a holder query gives: nodes with their modes.
struct HolderSet {
  int32_t count;
  struct {
    int32_t node, mode;
  } entry[tmMaxCopysetEntries];
};
Errno QueryHolders(TokenClass* tcP, const TokenID_t& tid, HolderSet* setP);
