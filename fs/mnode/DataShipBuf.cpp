// The fixed headers of a shipped transfer as the kernel module and the
// daemon write them into a transfer buffer and a reply: this node's byte
// order, built in both.
#include <cstring>

#include "fs/cache/OpenFile.h"
#include "fs/mnode/DataShip.h"

namespace {
// Writes the 24-byte file id that opens both the transfer header and the prefetch message, and
// returns the position just past it, where callers put the episode id.
unsigned char* putFileId(unsigned char* p, const DsFileId& f)
{
  std::memcpy(p, f.fsId, 8);
  putHost64(p + 8, (uint64_t)f.inodeNum);
  putHost32(p + 16, f.gen);
  putHost32(p + 20, (uint32_t)f.snapId);
  return p + 24;
}
}  // namespace

void dsPutRW(unsigned char out[DS_RW_HDR], const DsRWRequest& q)
{
  // Bytes 64 to 67 are set by no later store, so without this they would carry whatever the buffer
  // held.
  std::memset(out, 0, DS_RW_HDR);
  unsigned char* p = putFileId(out, q.f);
  // Copied as raw bytes because an episode id is never converted between byte orders.
  std::memcpy(p, &q.dsId, 8);
  putHost32(out + 32, (uint32_t)q.op);
  putHost32(out + 36, q.append);
  putHost64(out + 40, (uint64_t)q.offset);
  putHost32(out + 48, (uint32_t)q.bufLen);
  putHost32(out + 52, (uint32_t)q.appendLen);
  putHost64(out + 56, (uint64_t)q.partition);
  putHost32(out + 68, (uint32_t)q.nPrefetch);
  // All four slots go out whatever nPrefetch says; the last ends at 72 + 32 = 104, exactly
  // DS_RW_HDR.
  for (int i = 0; i < 4; i++)
    putHost64(out + 72 + 8 * i, (uint64_t)q.prefetch[i]);
}

// Needs no clearing first: 24 + 8 + 8 bytes fill the message's 40.
void dsPutPrefetch(unsigned char out[DS_PREFETCH_MSG], const DsFileId& f, uint64_t dsId, int64_t blk)
{
  unsigned char* p = putFileId(out, f);
  std::memcpy(p, &dsId, 8);
  putHost64(out + 32, (uint64_t)blk);
}

void dsPutReply(unsigned char out[DS_RW_REPLY], const DsRWReply& a)
{
  std::memset(out, 0, DS_RW_REPLY);
  putHost32(out + 8, (uint32_t)a.nBytesXfered);
  putHost64(out + 16, (uint64_t)a.appendOffset);
}

bool dsGetReply(ByteReader& r, DsRWReply* a)
{
  // The skips step over the bytes dsPutReply leaves zero, 0 to 7 and 12 to 15.
  r.skip(8);
  a->nBytesXfered = r.i32();
  r.skip(4);
  a->appendOffset = r.i64();
  // The fields are already stored by now, so *a counts only when this returns true.
  return r.ok() && a->nBytesXfered >= 0;
}

DsFileId dsFileIdOf(const OpenFile* ofP)
{
  DsFileId f;
  std::memcpy(f.fsId, &ofP->key.w[0], 4);
  std::memcpy(f.fsId + 4, &ofP->key.w[1], 4);
  f.inodeNum = (int64_t)ofP->key.w[2];
  f.gen = ofP->metadata.inode.h.generation.raw;
  f.snapId = (int32_t)ofP->key.w[3];
  return f;
}
