// Fuzz target: the payloads of the token service as a server and a client
// read them.  The first byte picks the record, the second the sender's byte
// order; the rest is the payload, decoded the way the receiving code
// decodes it (requests with their range, prefetch, holder and copyset
// parts; the multi-tell entries; the cache-size change; every reply form).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "classes/basic/FuzzSupport.h"
#include "classes/vrcomm/VrcFormat.h"
#include "tm/ClientRecords.h"
#include "tm/TmMsgFormat.h"

namespace {

enum Record {
  Request, RevokeHolders, SecondTell, RangeCopyset, MultiTell, CacheSize,
  RetHead, RetCopyset, RetRange, RetMulti, RetSeq, RetRangeRevoke, Records
};


// The request, and for byte ranges its range part, as the handlers take it.
bool request(const uint8_t* p, int len, bool big, TmWireRequest* r)
{
  if (tmDecodeRequest(p, len, big, r) != 0)
    return false;
  if (r->tid.tokType == OT_BR || r->tid.tokType == OT_Fcntl)
    return tmDecodeRangePart(p, len, big, r) == 0;
  return true;
}

void holders(const uint8_t* p, int len, bool big)
{
  TmWireRequest r;
  if (!request(p, len, big, &r) || r.count == 0)
    return;
  int off = tmRequestLen;
  if (r.count > (uint32_t)tmMaxCopysetEntries || off + (long)r.count * tmRevokeEntryLen > len)
    return;
  for (uint32_t i = 0; i < r.count; i++) {
    TmRevokeEntry e;
    tmDecodeRevokeEntry(p + off + i * tmRevokeEntryLen, big, &e);
    fuzzKeep(e.seqNum);
  }
}

void secondTell(const uint8_t* p, int len, bool big)
{
  TmWireRequest r;
  if (!request(p, len, big, &r))
    return;
  if (r.flags & CTM_A_MULTIACQUIRE)
    (void)tmDecodePrefetchPart(p, len, big, &r);
  int off = (r.flags & CTM_A_MULTIACQUIRE) ? tmPrefetchRequestLen : tmRequestLen;
  if (len <= off)
    return;
  std::vector<TmCopysetRevokeEntry> e(tmMaxCopysetEntries);
  TmRetHead h;
  uint8_t flag;
  int n = 0;
  if (tmDecodeCopysetRevoke(p + off, len - off, big, &h, &flag, &n, e.data()) == 0)
    for (int i = 0; i < n; i++)
      fuzzKeep(e[i].revokeSeq[5]);
}

void copyset(const uint8_t* p, int len, bool big)
{
  std::vector<TmCopysetEntry> e(tmMaxCopysetEntries);
  TmRetHead h;
  uint8_t flag;
  int n = 0;
  if (tmDecodeCopyset(p, len, big, &h, &flag, &n, e.data()) == 0)
    for (int i = 0; i < n; i++)
      fuzzKeep((int64_t)e[i].range.end);
}

void multiTell(const uint8_t* p, int len, bool big)
{
  for (int i = 0; i < len / tmMultiRequestLen; i++) {
    TmMultiRequest m;
    tmDecodeMultiRequest(p + i * tmMultiRequestLen, tmMultiRequestLen, big, &m);
    fuzzKeep(m.seqNum);
  }
}

// The cache-size change: a count at byte 8 and that many (node, size) pairs.
void cacheSize(const uint8_t* p, int len, bool big)
{
  if (len < 12)
    return;
  uint32_t n = tmfmt::ld32(p + 8, big);
  if ((long)12 + 4L * n > len)
    return;
  for (uint32_t i = 0; i < n; i++)
    fuzzKeep(tmfmt::ld16(p + 12 + 4 * i, big) + tmfmt::ld16(p + 14 + 4 * i, big));
}

void decode(int rec, const uint8_t* p, int len, bool big)
{
  TmWireRequest r;
  TmRetHead h;
  switch (rec) {
    case Request:
      if (request(p, len, big, &r))
        fuzzKeep((int64_t)r.range.end);
      return;
    case RevokeHolders:
      return holders(p, len, big);
    case SecondTell:
      return secondTell(p, len, big);
    case RangeCopyset:
      if (request(p, len, big, &r) && len > tmRangeRequestLen)
        copyset(p + tmRangeRequestLen, len - tmRangeRequestLen, big);
      return;
    case MultiTell:
      return multiTell(p, len, big);
    case CacheSize:
      return cacheSize(p, len, big);
    case RetHead:
      if (tmDecodeRetHead(p, len, big, &h) == 0)
        fuzzKeep(h.result);
      return;
    case RetCopyset:
      return copyset(p, len, big);
    case RetRange: {
      TmByteRange br;
      if (tmDecodeRetRange(p, len, big, &h, &br) == 0)
        fuzzKeep((int64_t)br.end);
      return;
    }
    case RetMulti: {
      TmMultiEntry e[6];
      if (tmDecodeRetMultiAcquire(p, len, big, &h, e) == 0)
        fuzzKeep(e[5].seqNum);
      return;
    }
    case RetSeq: {
      int64_t seq[6];
      uint8_t opt;
      if (tmDecodeRetSeq(p, len, big, &h, seq, &opt) == 0)
        fuzzKeep(opt);
      return;
    }
    case RetRangeRevoke: {
      TmByteRange br;
      int64_t seq;
      if (tmDecodeRetRangeRevoke(p, len, big, &h, &br, &seq) == 0)
        fuzzKeep(seq);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzInput in{data, size};
  int rec = in.take() % Records;
  bool big = in.take() & 1;
  if (in.size > (size_t)MAX_MSG_LEN)
    return 0;
  // A payload is a buffer of its own, as the receive path allocates it.
  uint8_t* payload = (uint8_t*)std::malloc(in.size ? in.size : 1);
  std::memcpy(payload, in.data, in.size);
  decode(rec, payload, (int)in.size, big);
  std::free(payload);
  return 0;
}
