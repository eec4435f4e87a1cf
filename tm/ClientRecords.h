// Records of the token client: the copyset of holders to revoke with their
// answers (CopysetRevoke), the multi-acquire answer, a revoke request held
// at this node until it is answered (RevokeReq), and the wire forms of the
// revoke entries and of the holders' answers.
#pragma once

#include <cstdint>

#include "classes/vrcomm/Vrc.h"
#include "tm/TmMsgFormat.h"

class TokenClass;
class StripeGroup;

// The holders a whole-object acquire must revoke, as the server named them;
// each entry's first sequence number is the server's number for the holder
// until the holder's answer replaces the six numbers.
struct CopysetRevoke {
  int csrRc = 3;
  int csrKind = COPYSET_REVOKE_OBJECT;
  int csrMode = 0;
  int csrNode = -1;
  int csrCount = 0;
  uint8_t csrFlag = 0;
  TmCopysetRevokeEntry csrEntry[tmMaxCopysetEntries];

  static void* operator new(size_t s) noexcept;
  static void operator delete(void* p);
  // Takes a whole-object copyset answer (kind 1) from the server: 0 or 22.
  int csrImportCopyset(const uint8_t* p, int len, bool big);
  int csrExport(uint8_t* p) const;
  int csrExportLen() const { return tmCopysetHeadLen + csrCount * tmCopysetRevokeEntryLen; }
};

struct ReturnableMultiAcquire {
  TmRetHead rmaHead;
  TmMultiEntry rmaModes[6];
};

// One revoke this node must answer: the requester's header and sender
// record, kept until the answer goes out as the reply.
struct RevokeReq {
  VrcMsgHeader hdr;
  NodeChar nc;
  int32_t srcNode;
  TokenClass* tcP;
  StripeGroup* sgP;
  int32_t result;
  uint32_t flags;
  uint8_t mode;
  RevokeReq* nextP;
  RevokeReq* prevP;

  void Insert(TokenClass* tcP);
  void Remove(TokenClass* tcP);
  // Unlinks with the domain lock held; returns the following request.
  RevokeReq* RemoveNext(TokenClass* tcP);
  // Sends bytes as the reply to the requester.
  void reply(const uint8_t* p, int len);
  void dprint() const;
  void dprintList() const;
};

// Answers a revoke with a 4-byte result word (object mutex released).
// 666 while the domain is usable parks the request on the domain instead.
Errno replyRevokeReq(RevokeReq* rrP, int result);
// A disabled domain answers its parked requests with 666.
void tmAnswerParkedRevokes(TokenClass* tcP);

// Wire forms.
constexpr int tmRevokeEntryLen = 16;
constexpr int tmRetSeqLen = 61;
constexpr int tmRetRangeRevokeLen = 36;
struct TmRevokeEntry {
  uint16_t node;   // 0xFFFF: no holder
  uint8_t mode;
  int64_t seqNum;
};
void tmEncodeRevokeEntry(const TmRevokeEntry& e, uint8_t* p);
void tmDecodeRevokeEntry(const uint8_t* p, bool big, TmRevokeEntry* e);
int tmEncodeRetSeq(const TmRetHead& h, const int64_t seq[6], uint8_t option, uint8_t* p);
// 0 when the reply is the head only or a ReturnableSeq; 22 when too short.
int tmDecodeRetSeq(const uint8_t* p, int len, bool big, TmRetHead* h, int64_t seq[6], uint8_t* optionP);
int tmEncodeRetRangeRevoke(const TmRetHead& h, const TmByteRange& r, int64_t seq, uint8_t* p);
int tmDecodeRetRangeRevoke(const uint8_t* p, int len, bool big, TmRetHead* h, TmByteRange* r, int64_t* seqP);

// The hand-off of an incoming revoke to the lock layer.
struct RevokeMsg {
  RevokeReq* rrP;
  TokenClass* tcP;
  TokenID_t tid;
  int32_t reqNode;
  int32_t mode;
  uint32_t serial;
  uint32_t flags;
  int64_t seq;
};
struct RangeRevokeMsg : RevokeMsg {
  TmByteRange required;
  TmByteRange desired;
  uint8_t fcntl[32];
};
