// Indirect-block ranges from the metanode: a node that is not a file's
// metanode fetches the addresses of a range of one leaf indirect block,
// fills its local copy with them and re-applies its own addresses that the
// metanode has not been sent yet; blocks a byte range covers whole are
// only invalidated.  The metanode serves the range, bounded by its block:
// a peer's block numbers never reach past it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/meta/IndBlock.h"
#include "fs/cache/KernelRequests.h"
#include "fs/mnode/Metanode.h"
#include "fs/cache/OpenFile.h"
#include "lockmgr/MNodeToken.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int MAX_RANGE_RETRIES = 10000;

bool hyperAllocatedOutside(const FileMetadata& m)
{
  return (m.inode.h.bytes32to39[inode_off::summaries - inode_off::dmOpaque] &
          INODE_MEV_HYPER_ALLOCATED) != 0;
}

int64_t numBlocks(const SubIndirectBlock& s) { return int64_t(s.lastDataBlock) - s.firstDataBlock + 1; }

// The received header taken into the local block: the checksum word is
// ours (none), the rest as the metanode has it.
void takeHeader(char* local, const uint8_t* hdr)
{
  std::memcpy(local, hdr, INDBLOCK_HEADER_SIZE);
  putBE32(reinterpret_cast<uint8_t*>(local) + ib_off::checksum, NoChecksum);
}

}  // namespace

// --- The metanode

Errno mhGetSubIndirectBlock(FileMetadata* mdP, SubIndirectBlock& sub, indBlockDesc** ibdPP,
                            long long* fileSizeP, int* subblocksP)
{
  *ibdPP = nullptr;
  ASSERT(mdP->isInodeHeaderValid() && mnodeStatusIs(mdP->ofP, mnodeActive));
  *fileSizeP = mdP->inode.h.fileSize;
  *subblocksP = mdP->inode.h.lastBlockSubblocks;
  const int64_t n = mdP->dataBlocksPerIndirectBlock;
  // A range outside one block, or a block number past any file, is refused.
  if (n <= 0 || sub.firstDataBlock < 0 || sub.firstDataBlock > sub.lastDataBlock ||
      sub.lastDataBlock >= n || sub.indBlockIndex > uint64_t(INT64_MAX / n) - 1)
    return E_INVAL;
  int64_t first = int64_t(sub.indBlockIndex) * n + sub.firstDataBlock;
  if (first > mdP->lastDataBlock && !hyperAllocatedOutside(*mdP))
    return E_RANGE;
  indBlockDesc* d = nullptr;
  Errno e = mdP->accessIndirectBlock(first, IND_VALID, &d);
  if (e != E_OK)
    return e;
  ASSERT(d->isValid() && d->bufferP != nullptr);
  if (d == mdP->ind.pseudoIbdP) {
    if (sub.indBlockIndex != 0 || sub.firstDataBlock >= mdP->dataPtrsPerInode) {
      mdP->releaseIndirectBlock(d);
      return sub.indBlockIndex != 0 ? E_INVAL : E_RANGE;
    }
    sub.lastDataBlock = std::min(sub.lastDataBlock, mdP->dataPtrsPerInode - 1);
  }
  *ibdPP = d;
  return E_OK;
}

Errno MNodeMgr::mhGetSubIndirectBlock(RpcContext* ctx, void* data)
{
  ByteReader r(data, ctx->msgP->msg_len, mnSenderBig(ctx));
  FileKey k;
  SubIndirectBlock sub;
  if (!mnGet(r, &k) || !mnGet(r, &sub))
    return E_INVAL;
  OpenFile* of = nullptr;
  Errno e = lockMnodeByKey(&of, k);
  if (e != E_OK)
    return e;
  FileMetadata* md = &of->metadata;
  if ((e = of->AcquireFlushFlag(0, 0)) != E_OK) {
    unlockMnode(of);
    return e;
  }
  indBlockDesc* d = nullptr;
  long long size = 0;
  int subblocks = 0;
  e = ::mhGetSubIndirectBlock(md, sub, &d, &size, &subblocks);
  if (e == E_OK) {
    const int R = md->inode.h.maxDataReplicas();
    GetDBDA g;
    g.fileSize = size;
    g.synchedFSize = uint64_t(md->synchedFileSize);
    g.flushVersion = md->flushVersion;
    g.lastBlockSubblocks = subblocks;
    g.daSize = DISKADDR48_SIZE;
    g.nDiskAddrs = uint32_t(numBlocks(sub) * R);
    ByteWriter w(mnBigEndian());
    mnPut(w, g);
    const char* block = d->data();
    ASSERT(getBE64(reinterpret_cast<const uint8_t*>(block) + ib_off::blockIndex) ==
           sub.indBlockIndex);
    w.bytes(block, INDBLOCK_HEADER_SIZE);
    w.bytes(reinterpret_cast<const char*>(indSlotsOf(d)) +
                size_t(sub.firstDataBlock) * size_t(R) * DISKADDR48_SIZE,
            size_t(g.nDiskAddrs) * DISKADDR48_SIZE);
    md->releaseIndirectBlock(d);
    vrcSendReplyVa(ctx, w.len(), w.data(), -1);
  }
  of->ReleaseFlushFlag(0);
  unlockMnode(of);
  return e;
}

// --- The node that asks

Errno MNodeMgr::GetSubIndirectBlock(int32_t node, const ObjKey& key, OpenFile* ofP,
                                    SubIndirectBlock& sub, char* localP, long long* fileSizeP,
                                    int* subblocksP, uint64_t* flushVersionP,
                                    uint64_t* synchedSizeP)
{
  FileMetadata& m = ofP->metadata;
  ByteWriter w(mnBigEndian());
  mnPut(w, FileKey::of(key));
  mnPut(w, sub);
  VrcReply reply;
  Errno e = mnSendTo(node, mnMsgGetIndBlock, w, &reply);
  const int R = m.inode.h.maxDataReplicas();
  auto* slots = reinterpret_cast<DiskAddr48*>(localP + INDBLOCK_HEADER_SIZE);
  if (e == E_RANGE) {
    buildIndBlockHeader(localP, m.inode.h.generation, sub.indBlockIndex, uint32_t(m.inodeNum()), 1);
    for (int64_t i = 0; i < numBlocks(sub) * R; i++)
      slots[int64_t(sub.firstDataBlock) * R + i] = DiskAddr48();
    return e;
  }
  if (e != E_OK)
    return e;
  ByteReader r(reply.reply_data, reply.reply_len,
               reply.nodeCharP != nullptr && reply.nodeCharP->bigEndian != 0);
  GetDBDA g;
  uint8_t hdr[INDBLOCK_HEADER_SIZE];
  bool ok = mnGet(r, &g) && g.headerLen == uint32_t(INDBLOCK_HEADER_SIZE) &&
            g.daSize == uint32_t(DISKADDR48_SIZE) && R > 0 &&
            int64_t(g.nDiskAddrs / uint32_t(R)) <= numBlocks(sub);
  if (ok) {
    r.bytes(hdr, INDBLOCK_HEADER_SIZE);
    ok = r.ok() && getBE64(hdr + ib_off::blockIndex) == sub.indBlockIndex &&
         r.remaining() >= g.nDiskAddrs * uint32_t(DISKADDR48_SIZE);
  }
  if (!ok) {
    vrcFreeReplyData(1, &reply);
    return E_INVAL;
  }
  takeHeader(localP, hdr);
  const int64_t got = g.nDiskAddrs / uint32_t(R) * R;
  for (int64_t i = 0; i < numBlocks(sub) * R; i++) {
    DiskAddr48 a;   // null past what was received
    if (i < got)
      r.bytes(&a, DISKADDR48_SIZE);
    slots[int64_t(sub.firstDataBlock) * R + i] = a;
  }
  *fileSizeP = g.fileSize;
  *subblocksP = g.lastBlockSubblocks;
  *flushVersionP = g.flushVersion;
  *synchedSizeP = g.synchedFSize;
  vrcFreeReplyData(1, &reply);
  return E_OK;
}

Errno ApplyLocalUnsentUpdates(FileMetadata* mdP, indBlockDesc* ibdP, const SubIndirectBlock& sub,
                              Errno olderr)
{
  const int64_t n = mdP->dataBlocksPerIndirectBlock;
  const int64_t lo = int64_t(sub.indBlockIndex) * n, hi = lo + n - 1;
  Errno e = olderr;
  bool applied = false;
  for (IndUpdateRecord* rec = mdP->indirectUpdateChainP; rec != nullptr; rec = rec->nextP)
    for (int i = 0; i < rec->count; i++) {
      IndUpdateEntry& u = rec->entries[i];
      if (u.status != IU_PENDING || u.dataBlockNum < lo || u.dataBlockNum > hi)
        continue;
      if (!ibdP->isValid()) {
        ASSERT_TEXT(olderr == E_HOLE, "olderr == E_HOLE");
        if (Errno b = mdP->getIndirectBuffer(ibdP, 1, 1); b != E_OK)
          return b;
        ibdP->setValid(true);
      }
      ASSERT_TEXT(ibdP->indLockMode != LkObj::nl, "ibdP->indLockMode != LkObj::nl");
      mdP->setDataBlockDiskAddr(ibdP, u.dataBlockNum, u.newAddr, 0, nullptr, nullptr);
      if (!applied && (e == E_HOLE || e == E_RANGE))
        e = E_OK;
      applied = true;
    }
  return e;
}

namespace {

// Asks the metanode for the range into the descriptor's block and puts this
// node's unsent addresses over it; the chain mutex is held across both, so
// that the chain is the one that stood when the fetch began.
Errno fetchInto(FileMetadata* mdP, indBlockDesc* d, SubIndirectBlock& sub)
{
  Errno e = d->bufferP != nullptr ? E_OK : mdP->getIndirectBuffer(d, 0, 1);
  if (e != E_OK)
    return e;
  OpenFile* of = mdP->ofP;
  long long size = 0;
  int subblocks = 0;
  uint64_t flushVersion = 0, synched = 0;
  mdP->chainMutex.acquire();
  e = MNodeMgr::GetSubIndirectBlock(MnodeAddr(of), openFileKey(mdP->sgP(), of->fileUID()), of,
                                    sub, d->data(), &size, &subblocks, &flushVersion, &synched);
  bool answered = e != E_NO_MNODE;
  if (e == E_OK || e == E_HOLE || e == E_RANGE) {
    if (e == E_HOLE)
      d->setValid(false);
    e = ApplyLocalUnsentUpdates(mdP, d, sub, e);
  }
  mdP->chainMutex.release();
  if (answered)
    mnClearRefused(of);
  return e;
}

}  // namespace

Errno mnGetSubIndirectBlock(FileMetadata* mdP, SubIndirectBlock& sub)
{
  indBlockDesc* d = nullptr;
  if (mdP->getIndirectDescriptor(1, sub.indBlockIndex, 0, &d, nullptr) != E_OK)
    return E_OK;   // not cached here: nothing to fetch
  OpenFile* of = mdP->ofP;
  Errno e = E_OK;
  const bool whole = sub.firstDataBlock == 0 &&
                     sub.lastDataBlock == mdP->dataBlocksPerIndirectBlock - 1;
  // The inode's own block holds fewer addresses than a real one.
  if (d == mdP->ind.pseudoIbdP)
    sub.lastDataBlock = std::min(sub.lastDataBlock, mdP->dataPtrsPerInode - 1);
  if (mnodeStatusIs(of, mnodeBecomingOrOther | mnodeActive))
    e = E_NO_MNODE;   // this node is, or is becoming, the metanode
  else if (!d->isValid() || whole)
    d->setValid(false);
  else if (sub.firstDataBlock > sub.lastDataBlock)
    e = E_OK;   // past the inode's addresses: nothing to fetch
  else
    e = fetchInto(mdP, d, sub);
  if (e == E_HOLE || (e == E_RANGE && sub.firstDataBlock == 0)) {
    mdP->deleteIndirectBlock(d);
    return e == E_HOLE ? E_OK : e;
  }
  if (e != E_OK && e != E_NO_MNODE && e != E_RANGE)
    d->setValid(false);
  mdP->releaseIndirectBlock(d);
  return e;
}

// The whole-block fetch of a block access on a node that is not the
// metanode: the block becomes valid with the metanode's addresses and this
// node's unsent ones; 238 when the metanode has no such block.
Errno mnGetSubIndirectBlock(FileMetadata* mdP, indBlockDesc* ibdP)
{
  SubIndirectBlock sub;
  sub.indBlockIndex = ibdP->getIndIndex();
  sub.firstDataBlock = 0;
  sub.lastDataBlock = mdP->dataBlocksPerIndirectBlock - 1;
  ibdP->setValid(true);
  Errno e = fetchInto(mdP, ibdP, sub);
  if (e != E_OK)
    ibdP->setValid(false);
  return e == E_RANGE ? E_HOLE : e;   // no such block on the metanode either way
}

namespace {

// The cached leaf blocks whose whole span lies in [firstBlock, lastBlock]
// are invalidated: they are read afresh when next needed.
void invalidateWholeBlocks(FileMetadata* mdP, int64_t firstBlock, int64_t lastBlock)
{
  const int64_t n = mdP->dataBlocksPerIndirectBlock;
  std::vector<uint64_t> covered;
  mdP->ofP->mutex.acquire();
  if (mnodeStatusIs(mdP->ofP, mnodeNotMetanode))
    for (IndBlockLinks* l = mdP->ind.list.nextP; l != &mdP->ind.list; l = l->nextP) {
      indBlockDesc* d = indBlockDesc::ofLinks(l);
      // Only leaves hold data addresses; the inode's own block (and upper
      // blocks kept from a time as metanode) are not the range's.
      if (d->getIndLevel() != 1 || d->isPseudo())
        continue;
      int64_t start = int64_t(d->getIndIndex()) * n;
      if (start >= firstBlock && start + n - 1 <= lastBlock)
        covered.push_back(d->getIndIndex());
    }
  mdP->ofP->mutex.release();
  for (uint64_t i : covered)
    (void)mdP->invalidateIndirectBlock(i);
}

Errno fetchEnd(FileMetadata* mdP, SubIndirectBlock sub)
{
  for (int k = 0;; k++) {
    ASSERT_TEXT(k < MAX_RANGE_RETRIES, "k < 10000");
    if (mnodeStatusIs(mdP->ofP, mnodeActive))
      return E_OK;
    Errno e = mnGetSubIndirectBlock(mdP, sub);
    if (e != E_NO_MNODE)
      return e == E_RANGE ? E_OK : e;
    ASSERT(mdP->ofP->inodeLk.eff_token_mode != LkObj::nl);
    e = tryToBecomeMnode(mdP->ofP, LkObj::ww, 0);
    if (e != E_OK)
      return e;
  }
}

}  // namespace

Errno GetSomeDataBlockDiskAddrs(FileMetadata* mdP, const ByteRange& range)
{
  const int64_t n = mdP->dataBlocksPerIndirectBlock;
  const int64_t B = mdP->dataBytesPerFileBlock;
  if (n <= 0 || B <= 0)
    return E_OK;
  const int64_t first = int64_t(range.start / uint64_t(B));
  const int64_t last = int64_t(std::min<uint64_t>(range.end, INT64_MAX) / uint64_t(B));
  const int64_t firstIdx = first / n, lastIdx = last / n;
  invalidateWholeBlocks(mdP, first, last);
  auto part = [&](int64_t idx, int64_t from, int64_t to) {
    SubIndirectBlock s;
    s.indBlockIndex = uint64_t(idx);
    s.firstDataBlock = int32_t(from - idx * n);
    s.lastDataBlock = int32_t(to - idx * n);
    return s;
  };
  std::vector<SubIndirectBlock> ends;
  if (first % n != 0 || (firstIdx == lastIdx && (last + 1) % n != 0))
    ends.push_back(part(firstIdx, first, std::min(last, firstIdx * n + n - 1)));
  if (lastIdx != firstIdx && (last + 1) % n != 0)
    ends.push_back(part(lastIdx, lastIdx * n, last));
  Errno e = E_OK;
  for (const SubIndirectBlock& s : ends)
    if ((e = fetchEnd(mdP, s)) != E_OK)
      break;
  if (e != E_OK)
    for (const SubIndirectBlock& s : ends)
      (void)mdP->invalidateIndirectBlock(s.indBlockIndex);
  return e;
}
