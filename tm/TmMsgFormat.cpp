// Encode and decode of the token service's records (see TmMsgFormat.h).
#include "tm/TmMsgFormat.h"

using namespace tmfmt;

// The token identifier: the file-system words 0-1 and the type bytes travel
// as they are; words 2-3 in the sender's order.
static void decodeTid(const uint8_t* p, bool big, TokenID_t* t)
{
  // The struct is copied raw, so its memory layout is the wire layout: a request leaves 24 bytes
  // for it, offsets 8 to 32. The copy has to come first, as the two loads then overwrite key words
  // 2 and 3 with their converted values.
  std::memcpy(t, p, sizeof(TokenID_t));
  t->key[2] = ld32(p + 8, big);
  t->key[3] = ld32(p + 12, big);
}
static void encodeTid(const TokenID_t& t, uint8_t* p)
{
  // Mirror of decodeTid. st32 without its order argument stores little-endian, so the two words
  // are rewritten byte by byte after the raw copy.
  std::memcpy(p, &t, sizeof(TokenID_t));
  st32(p + 8, t.key[2]);
  st32(p + 12, t.key[3]);
}

// Reads the common 56 bytes only. It clears the whole of r, so it must run before
// tmDecodeRangePart or tmDecodePrefetchPart, whose fields it would otherwise wipe. On 22, r is
// left untouched.
int tmDecodeRequest(const uint8_t* p, int len, bool big, TmWireRequest* r)
{
  if (p == nullptr || len < tmRequestLen) return 22;
  std::memset(r, 0, sizeof(*r));
  std::memcpy(r->domainId, p, 8);
  decodeTid(p + 8, big, &r->tid);
  // The cast through int16_t keeps the sign: 0xFFFF on the wire becomes -1.
  r->mode = (int16_t)ld16(p + 32, big);
  r->node = (int16_t)ld16(p + 34, big);
  r->flags = ld32(p + 36, big);
  r->seqNum = (int64_t)ld64(p + 40, big);
  r->count = ld32(p + 48, big);
  return 0;
}

// p and len describe the whole record, not just its tail. There is no null check here;
// tmDecodeRequest makes it when it is called first on the same body.
int tmDecodeRangePart(const uint8_t* p, int len, bool big, TmWireRequest* r)
{
  if (len < tmRangeRequestLen) return 22;
  r->range = {ld64(p + 56, big), ld64(p + 64, big)};
  r->desired = {ld64(p + 72, big), ld64(p + 80, big)};
  std::memcpy(r->revoker, p + 88, 32);
  return 0;
}

// The six numbers start at offset 56, where the range part starts too, so one body can carry only
// one of the two parts. They end at 56 + 6 * 8 = 104.
int tmDecodePrefetchPart(const uint8_t* p, int len, bool big, TmWireRequest* r)
{
  if (len < tmPrefetchRequestLen) return 22;
  for (int k = 0; k < 6; k++) r->prefSeq[k] = (int64_t)ld64(p + 56 + 8 * k, big);
  return 0;
}

// Clearing first makes bytes 52 to 55, which no field uses, go out as zero. Bytes from 56 on are
// not touched, so a part encoded there earlier survives.
void tmEncodeRequest(const TmWireRequest& r, uint8_t* p)
{
  std::memset(p, 0, tmRequestLen);
  std::memcpy(p, r.domainId, 8);
  encodeTid(r.tid, p + 8);
  st16(p + 32, (uint16_t)r.mode);
  st16(p + 34, (uint16_t)r.node);
  st32(p + 36, r.flags);
  st64(p + 40, (uint64_t)r.seqNum);
  st32(p + 48, r.count);
}

// p is the start of the record and needs room for 120 bytes: the revoker ends at 88 + 32.
void tmEncodeRangePart(const TmWireRequest& r, uint8_t* p)
{
  st64(p + 56, r.range.start);
  st64(p + 64, r.range.end);
  st64(p + 72, r.desired.start);
  st64(p + 80, r.desired.end);
  std::memcpy(p + 88, r.revoker, 32);
}

void tmEncodePrefetchPart(const TmWireRequest& r, uint8_t* p)
{
  for (int k = 0; k < 6; k++) st64(p + 56 + 8 * k, (uint64_t)r.prefSeq[k]);
}

// Does not clear m first, but sets each of its fields on success; on 22 m keeps what it had. Byte
// 3 of the record is not read.
int tmDecodeMultiRequest(const uint8_t* p, int len, bool big, TmMultiRequest* m)
{
  if (len < tmMultiRequestLen) return 22;
  m->node = (int16_t)ld16(p, big);
  m->mode = p[2];
  m->flags = ld32(p + 4, big);
  m->seqNum = (int64_t)ld64(p + 8, big);
  decodeTid(p + 16, big, &m->tid);
  m->range = {ld64(p + 40, big), ld64(p + 48, big)};
  return 0;
}

void tmEncodeMultiRequest(const TmMultiRequest& m, uint8_t* p)
{
  std::memset(p, 0, tmMultiRequestLen);
  st16(p, (uint16_t)m.node);
  p[2] = m.mode;
  p[3] = 0xFF;
  st32(p + 4, m.flags);
  st64(p + 8, (uint64_t)m.seqNum);
  encodeTid(m.tid, p + 16);
  st64(p + 40, m.range.start);
  st64(p + 48, m.range.end);
}

// The defaults are set before any length check, so h is defined even when 22 comes back. A 4-byte
// reply holding 301 gives result 301, mode 0, kind RETURNABLE_OBJECT and node -1.
int tmDecodeRetHead(const uint8_t* p, int len, bool big, TmRetHead* h)
{
  *h = {0, 0, RETURNABLE_OBJECT, -1};
  if (p == nullptr || len < 4) return 22;
  h->result = (int32_t)ld32(p, big);
  if (len < tmRetHeadLen) return 0;
  h->mode = (int16_t)ld16(p + 4, big);
  h->kind = (int16_t)ld16(p + 6, big);
  h->node = (int32_t)ld32(p + 8, big);
  return 0;
}

void tmEncodeRetHead(const TmRetHead& h, uint8_t* p)
{
  st32(p, (uint32_t)h.result);
  st16(p + 4, (uint16_t)h.mode);
  st16(p + 6, (uint16_t)h.kind);
  st32(p + 8, (uint32_t)h.node);
}

// The count and flag byte behind the head, checked against the room of a
// copyset and the bytes received.
static int decodeCount(const uint8_t* p, int len, bool big, int entryLen, uint8_t* flagP, int* countP)
{
  if (len < tmCopysetHeadLen) return 22;
  uint32_t n = ld32(p + 12, big);
  // The count is compared unsigned before it is multiplied, so 0xFFFFFFFF cannot pass as a
  // negative number. Two 32-byte entries need 17 + 64 = 81 bytes; with 80 received the answer is
  // 22.
  if (n > (uint32_t)tmMaxCopysetEntries || (long)tmCopysetHeadLen + (long)n * entryLen > len) return 22;
  *flagP = p[16];
  *countP = (int)n;
  return 0;
}

// The count is checked before the first entry is written. A reply with just the head, or only its
// result, gives 22 here although tmDecodeRetHead accepts it, so callers look at the result first.
// On 22, flagP and countP are not set.
int tmDecodeCopyset(const uint8_t* p, int len, bool big, TmRetHead* h, uint8_t* flagP, int* countP,
                    TmCopysetEntry* e)
{
  int rc = tmDecodeRetHead(p, len, big, h);
  if (rc == 0) rc = decodeCount(p, len, big, tmCopysetEntryLen, flagP, countP);
  if (rc != 0) return rc;
  for (int i = 0; i < *countP; i++) {
    // Entries start at offset 17 and are therefore unaligned; they are read byte by byte and must
    // not be cast to a struct.
    const uint8_t* q = p + tmCopysetHeadLen + i * tmCopysetEntryLen;
    e[i].node = ld16(q, big);
    e[i].mode = q[2];
    e[i].seqNum = (int64_t)ld64(q + 8, big);
    e[i].range = {ld64(q + 16, big), ld64(q + 24, big)};
  }
  return 0;
}

// Checks neither count nor room: the caller provides 17 + 32 * count bytes at p. The return value
// is the length to send.
int tmEncodeCopyset(const TmRetHead& h, uint8_t flag, int count, const TmCopysetEntry* e, uint8_t* p)
{
  tmEncodeRetHead(h, p);
  st32(p + 12, (uint32_t)count);
  p[16] = flag;
  for (int i = 0; i < count; i++) {
    uint8_t* q = p + tmCopysetHeadLen + i * tmCopysetEntryLen;
    // Zeroes the unused bytes 3 to 7, so old buffer contents do not travel.
    std::memset(q, 0, tmCopysetEntryLen);
    st16(q, e[i].node);
    q[2] = e[i].mode;
    st64(q + 8, (uint64_t)e[i].seqNum);
    st64(q + 16, e[i].range.start);
    st64(q + 24, e[i].range.end);
  }
  return tmCopysetHeadLen + count * tmCopysetEntryLen;
}

int tmDecodeCopysetRevoke(const uint8_t* p, int len, bool big, TmRetHead* h, uint8_t* flagP, int* countP,
                          TmCopysetRevokeEntry* e)
{
  int rc = tmDecodeRetHead(p, len, big, h);
  if (rc == 0) rc = decodeCount(p, len, big, tmCopysetRevokeEntryLen, flagP, countP);
  if (rc != 0) return rc;
  for (int i = 0; i < *countP; i++) {
    // Same walk as in tmDecodeCopyset with a stride of 56: an 8-byte entry head and six 8-byte
    // numbers.
    const uint8_t* q = p + tmCopysetHeadLen + i * tmCopysetRevokeEntryLen;
    e[i].node = ld16(q, big);
    e[i].mode = q[2];
    e[i].relOption = q[3];
    for (int k = 0; k < 6; k++) e[i].revokeSeq[k] = (int64_t)ld64(q + 8 + 8 * k, big);
  }
  return 0;
}

int tmEncodeCopysetRevoke(const TmRetHead& h, uint8_t flag, int count, const TmCopysetRevokeEntry* e,
                          uint8_t* p)
{
  tmEncodeRetHead(h, p);
  st32(p + 12, (uint32_t)count);
  p[16] = flag;
  for (int i = 0; i < count; i++) {
    uint8_t* q = p + tmCopysetHeadLen + i * tmCopysetRevokeEntryLen;
    std::memset(q, 0, tmCopysetRevokeEntryLen);
    st16(q, e[i].node);
    q[2] = e[i].mode;
    q[3] = e[i].relOption;
    for (int k = 0; k < 6; k++) st64(q + 8 + 8 * k, (uint64_t)e[i].revokeSeq[k]);
  }
  return tmCopysetHeadLen + count * tmCopysetRevokeEntryLen;
}

// Sends h.kind as given. The caller must set RETURNABLE_RANGE, or tmDecodeRetRange will skip the
// range.
int tmEncodeRetRange(const TmRetHead& h, const TmByteRange& r, uint8_t* p)
{
  tmEncodeRetHead(h, p);
  st64(p + 12, r.start);
  st64(p + 20, r.end);
  return tmRetRangeLen;
}

int tmDecodeRetRange(const uint8_t* p, int len, bool big, TmRetHead* h, TmByteRange* r)
{
  *r = {~0ull, ~0ull};
  int rc = tmDecodeRetHead(p, len, big, h);
  // Another kind is no error: the head's return code goes back and r stays all ones, so callers
  // test h->kind before using the range.
  if (rc != 0 || h->kind != RETURNABLE_RANGE) return rc;
  if (len < tmRetRangeLen) return 22;
  *r = {ld64(p + 12, big), ld64(p + 20, big)};
  return 0;
}

int tmEncodeRetMultiAcquire(const TmRetHead& h, const TmMultiEntry e[6], uint8_t* p)
{
  // The kind is forced in a copy, so the caller's head stays as it was and the decoder will
  // recognise the payload.
  TmRetHead h4 = h;
  h4.kind = RETURNABLE_MULTIACQUIRE;
  tmEncodeRetHead(h4, p);
  for (int k = 0; k < 6; k++) {
    uint8_t* q = p + tmRetHeadLen + 16 * k;
    std::memset(q, 0, 16);
    st64(q, (uint64_t)e[k].seqNum);
    q[8] = e[k].mode;
  }
  return tmRetMultiAcquireLen;
}

// The entries are zeroed first, so after 22 or a reply of another kind they read as sequence
// number 0 and mode 0.
int tmDecodeRetMultiAcquire(const uint8_t* p, int len, bool big, TmRetHead* h, TmMultiEntry e[6])
{
  for (int k = 0; k < 6; k++) e[k] = {0, 0};
  int rc = tmDecodeRetHead(p, len, big, h);
  if (rc != 0 || h->kind != RETURNABLE_MULTIACQUIRE) return rc;
  if (len < tmRetMultiAcquireLen) return 22;
  for (int k = 0; k < 6; k++) {
    const uint8_t* q = p + tmRetHeadLen + 16 * k;
    e[k] = {(int64_t)ld64(q, big), q[8]};
  }
  return 0;
}
