// The records of data shipping's RPC service: written in this node's byte
// order, read in the sender's.  A body shorter than its record or a count
// that does not fit what follows is refused, never trusted; episode ids,
// padding and data are carried byte for byte.
#include <bit>
#include <cstring>

#include "fs/mnode/DataShip.h"

namespace {

// The agent lists: at most the participant table's size.
bool getAgents(ByteReader& r, int32_t n, std::vector<int32_t>* out)
{
  // The range is tested first so that 4 * n cannot wrap before r.has sees it: n = 3 asks for
  // twelve more bytes. n = 0 passes and leaves an empty list.
  if (n < 0 || n > DS_MAX_NODES || !r.has(4u * (uint32_t)n))
    return false;
  out->resize((size_t)n);
  for (int i = 0; i < n; i++)
    (*out)[(size_t)i] = r.i32();
  return true;
}
}  // namespace

// Without a nodeCharP the sender counts as little-endian.
bool dsSenderBig(const RpcContext* ctx) { return ctx->nodeCharP != nullptr && ctx->nodeCharP->bigEndian; }

// An id is a pattern of 8 bytes, not a number to compute with: nodes of different byte order see
// different values but the same bytes.
void dsPutId(ByteWriter& w, uint64_t id) { w.bytes(&id, 8); }
uint64_t dsGetId(ByteReader& r)
{
  uint64_t id = 0;
  r.bytes(&id, 8);
  return id;
}

void dsPut(ByteWriter& w, const DsFileId& f)
{
  w.bytes(f.fsId, 8);
  w.u64((uint64_t)f.inodeNum);
  w.u32(f.gen);
  w.u32((uint32_t)f.snapId);
}

bool dsGet(ByteReader& r, DsFileId* f)
{
  r.bytes(f->fsId, 8);
  f->inodeNum = r.i64();
  f->gen = r.u32();
  f->snapId = r.i32();
  return r.ok();
}

void dsPutHint(ByteWriter& w, const DsHintRequest& h)
{
  dsPut(w, h.f);
  w.u32((uint32_t)h.nInstances);
  w.u32(h.openFlags);
  // With an empty list the partition size goes out as 0, whatever h.partitionSize holds.
  w.u32((uint32_t)(h.agents.empty() ? 0 : h.partitionSize));
  w.u32((uint32_t)h.agents.size());
  for (int32_t a : h.agents)
    w.u32((uint32_t)a);
}

bool dsGetHint(ByteReader& r, DsHintRequest* h)
{
  if (!dsGet(r, &h->f))
    return false;
  h->nInstances = r.i32();
  h->openFlags = r.u32();
  h->partitionSize = r.i32();
  int32_t n = r.i32();
  // r.ok() is asked first, so a count read past the end of the body is not used. A partition size
  // of 0 or less passes only with an empty list.
  return r.ok() && h->nInstances > 0 && getAgents(r, n, &h->agents) &&
         (n == 0 || h->partitionSize > 0);
}

void dsPutChgMode(ByteWriter& w, int kind, const DsChgModeInfo& m)
{
  dsPut(w, m.f);
  dsPutId(w, m.dsId);
  w.u32((uint32_t)m.mode);
  w.u32(m.interrupted ? 1 : 0);
  w.u32((uint32_t)m.err);
  w.u32((uint32_t)m.partitionSize);
  // The count goes out for each kind, but the agent numbers follow only for dsBegin and
  // dsUpdateMode, and the open flags only for dsVoteBegin. dsGetChgMode must branch on the same
  // kinds or the two disagree on the length.
  w.u32((uint32_t)m.agents.size());
  w.u32(0);
  if (kind == dsVoteBegin)
    w.u32(m.openFlags);
  if (kind == dsBegin || kind == dsUpdateMode)
    for (int32_t a : m.agents)
      w.u32((uint32_t)a);
}

bool dsGetChgMode(ByteReader& r, int kind, DsChgModeInfo* m)
{
  if (!dsGet(r, &m->f))
    return false;
  m->dsId = dsGetId(r);
  m->mode = r.i32();
  m->interrupted = r.u32() != 0;
  m->err = (Errno)r.i32();
  m->partitionSize = r.i32();
  int32_t n = r.i32();
  r.skip(4);
  // processDSChangeMode asserts on a mode it does not know, so one from a peer is refused here.
  if (!r.ok() || m->mode < notDataShipping || m->mode > exitingDataShipping)
    return false;
  if (kind == dsVoteBegin)
    m->openFlags = r.u32();
  if (kind == dsBegin || kind == dsUpdateMode) {
    if (!getAgents(r, n, &m->agents) || (n > 0 && m->partitionSize <= 0))
      return false;
  }
  return r.ok();
}

bool dsGetRW(ByteReader& r, DsRWRequest* q)
{
  if (!dsGet(r, &q->f))
    return false;
  q->dsId = dsGetId(r);
  q->op = r.i32();
  q->append = r.u32() != 0;
  q->offset = r.i64();
  q->bufLen = r.i32();
  q->appendLen = r.i32();
  q->partition = r.i64();
  r.skip(4);
  q->nPrefetch = r.i32();
  // The slots are read whatever nPrefetch says, which keeps the header at one fixed length.
  for (int64_t& b : q->prefetch)
    b = r.i64();
  return r.ok() && q->op >= 0 && q->op <= 2 && q->offset >= 0 && q->bufLen >= 0 &&
         q->nPrefetch >= 0 && q->nPrefetch <= 4 && q->partition >= 0;
}

bool dsGetPrefetch(ByteReader& r, DsFileId* f, uint64_t* dsId, int64_t* blk)
{
  if (!dsGet(r, f))
    return false;
  *dsId = dsGetId(r);
  *blk = r.i64();
  return r.ok() && *blk >= 0;
}
