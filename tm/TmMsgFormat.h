// The records of the token service (RPC service 13) as they travel: the
// request (56 bytes), its byte-range (120) and prefetch (104) forms, the
// multi-tell entries, the reply head and its payloads (range, multi-acquire,
// copyset, copyset-revoke).  Every record goes out in this node's byte order
// and is read in the sender's; each decode checks the received length first
// and reports a short record instead of reading beyond it.
#pragma once

#include <cstdint>
#include <cstring>

#include "tm/AcquireFlags.h"
#include "tm/TokenID.h"

namespace tmfmt {

inline uint64_t ldN(const uint8_t* p, int n, bool big)
{
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v |= (uint64_t)p[big ? i : n - 1 - i] << (8 * (n - 1 - i));
  return v;
}
inline uint64_t ld64(const uint8_t* p, bool big) { return ldN(p, 8, big); }
inline uint32_t ld32(const uint8_t* p, bool big) { return (uint32_t)ldN(p, 4, big); }
inline uint16_t ld16(const uint8_t* p, bool big) { return (uint16_t)ldN(p, 2, big); }
inline void stN(uint8_t* p, uint64_t v, int n, bool big)
{
  for (int i = 0; i < n; i++) p[big ? i : n - 1 - i] = (uint8_t)(v >> (8 * (n - 1 - i)));
}
inline void st64(uint8_t* p, uint64_t v, bool big = false) { stN(p, v, 8, big); }
inline void st32(uint8_t* p, uint32_t v, bool big = false) { stN(p, v, 4, big); }
inline void st16(uint8_t* p, uint16_t v, bool big = false) { stN(p, v, 2, big); }

}  // namespace tmfmt

// Lengths of the fixed records.
constexpr int tmRequestLen = 56;
constexpr int tmPrefetchRequestLen = 104;
constexpr int tmRangeRequestLen = 120;
constexpr int tmMultiRequestLen = 56;
constexpr int tmRetHeadLen = 12;
constexpr int tmRetRangeLen = 28;
constexpr int tmRetMultiAcquireLen = 108;
constexpr int tmCopysetEntryLen = 32;
constexpr int tmCopysetRevokeEntryLen = 56;
constexpr int tmCopysetHeadLen = 17;   // reply head, count, flag byte
constexpr int tmMaxCopysetEntries = 2048;
constexpr int tmReplyBufLen = 1024;

// Message types of the service.
enum TmMsgType : int {
  tmMsgTellServer = 0, tmMsgRevoke = 1, tmMsgQueryServer = 2, tmMsgCleanup = 3,
  tmMsgMultiTellServer = 4, tmMsgChangeCacheSize = 5, tmNMsgTypes = 6
};
constexpr int tmServiceNo = 13;
constexpr int tmServiceVersion = 1;

// Returnable kinds.
enum RetObjKind : int {
  RETURNABLE_OBJECT = 0, COPYSET_OBJECT = 1, RETURNABLE_RANGE = 2, RETURNABLE_HOLDERSET = 3,
  RETURNABLE_MULTIACQUIRE = 4, RETURNABLE_MNODE = 5, RETURNABLE_SEQ = 6, COPYSET_REVOKE_OBJECT = 7,
  RETURNABLE_RANGE_REVOKE = 8
};
const char* retObjTypeToString(int kind);

struct TmByteRange {
  uint64_t start;
  uint64_t end;   // inclusive; all ones: without end
};
constexpr TmByteRange zero2infinity = {0, ~0ull};

// A request in this node's terms: the Request, and for byte ranges the
// RangeRequest part, and for a multi-acquire the six sequence numbers.
struct TmWireRequest {
  uint8_t domainId[8];
  TokenID_t tid;
  int16_t mode;
  int16_t node;
  uint32_t flags;
  int64_t seqNum;
  uint32_t count;
  TmByteRange range;     // byte ranges: required
  TmByteRange desired;
  uint8_t revoker[32];
  int64_t prefSeq[6];    // multi-acquire: per sub-token position
};

// Decodes: 0, or 22 when the body is shorter than the record.
int tmDecodeRequest(const uint8_t* p, int len, bool big, TmWireRequest* r);
int tmDecodeRangePart(const uint8_t* p, int len, bool big, TmWireRequest* r);
int tmDecodePrefetchPart(const uint8_t* p, int len, bool big, TmWireRequest* r);
// Encodes the 56-byte request; the range (64 more) and prefetch parts apart.
void tmEncodeRequest(const TmWireRequest& r, uint8_t* p);
void tmEncodeRangePart(const TmWireRequest& r, uint8_t* p);
void tmEncodePrefetchPart(const TmWireRequest& r, uint8_t* p);

struct TmMultiRequest {
  int16_t node;
  uint8_t mode;
  uint32_t flags;
  int64_t seqNum;
  TokenID_t tid;
  TmByteRange range;
};
int tmDecodeMultiRequest(const uint8_t* p, int len, bool big, TmMultiRequest* m);
void tmEncodeMultiRequest(const TmMultiRequest& m, uint8_t* p);

// The reply head.
struct TmRetHead {
  int32_t result;
  int16_t mode;
  int16_t kind;
  int32_t node;
};
// A reply shorter than the head carries only its result; shorter than 4 is 22.
int tmDecodeRetHead(const uint8_t* p, int len, bool big, TmRetHead* h);
void tmEncodeRetHead(const TmRetHead& h, uint8_t* p);

struct TmCopysetEntry {
  uint16_t node;   // 0xFFFF: deleted
  uint8_t mode;
  int64_t seqNum;
  TmByteRange range;
};
struct TmCopysetRevokeEntry {
  uint16_t node;
  uint8_t mode;
  uint8_t relOption;
  int64_t revokeSeq[6];
};

// Decodes the head and the copyset behind it: the count must not pass
// tmMaxCopysetEntries nor its entries the received length (22 otherwise).
// The entries are written to entriesP (room for tmMaxCopysetEntries).
int tmDecodeCopyset(const uint8_t* p, int len, bool big, TmRetHead* h, uint8_t* flagP, int* countP,
                    TmCopysetEntry* entriesP);
int tmEncodeCopyset(const TmRetHead& h, uint8_t flag, int count, const TmCopysetEntry* e, uint8_t* p);
int tmDecodeCopysetRevoke(const uint8_t* p, int len, bool big, TmRetHead* h, uint8_t* flagP, int* countP,
                          TmCopysetRevokeEntry* entriesP);
int tmEncodeCopysetRevoke(const TmRetHead& h, uint8_t flag, int count, const TmCopysetRevokeEntry* e,
                          uint8_t* p);

struct TmMultiEntry {
  int64_t seqNum;
  uint8_t mode;
};
int tmEncodeRetRange(const TmRetHead& h, const TmByteRange& r, uint8_t* p);
int tmDecodeRetRange(const uint8_t* p, int len, bool big, TmRetHead* h, TmByteRange* r);
int tmEncodeRetMultiAcquire(const TmRetHead& h, const TmMultiEntry e[6], uint8_t* p);
int tmDecodeRetMultiAcquire(const uint8_t* p, int len, bool big, TmRetHead* h, TmMultiEntry e[6]);
