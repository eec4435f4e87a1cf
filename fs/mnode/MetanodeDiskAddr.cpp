// Disk-address updates through the metanode: a node that is not a file's
// metanode queues the address of every data block it allocated, sends the
// queue to the metanode when it flushes, and learns from the metanode's
// flush version when the addresses are on disk; the metanode enters them
// in its indirect blocks, syncs the file and makes a directory's two
// changes of a split at once.
#include <algorithm>
#include <new>
#include <unordered_set>

#include "classes/basic/Atomvar.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/mnode/Metanode.h"
#include "fs/cache/OpenFile.h"
#include "log/LogFile.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int PUSH_NO_WAIT = 8;
constexpr int SEND_ANY_PENDING = 4, SEND_NOT_DURABLE = 16, SEND_ALWAYS = 32;
constexpr int FLUSH_FOR_PEER = FLUSH_NO_DATA_COUNT | FLUSH_HOLDS_FLAG;
constexpr int64_t NO_FRAGMENT_BLOCK = INT64_MAX;

template <typename F>
void forEachEntry(FileMetadata* mdP, F f)
{
  for (IndUpdateRecord* r = mdP->indirectUpdateChainP; r != nullptr; r = r->nextP)
    for (int i = 0; i < r->count; i++)
      f(r->entries[i]);
}

// The size a peer reports counts only when it is not below this node's
// (the metanode's size is never lowered by an update).
Errno raiseSize(FileMetadata* mdP, int64_t size)
{
  int64_t cur;
  {
    AVLock av;
    cur = mdP->inode.h.fileSize;
  }
  if (size <= 0 || size <= cur)
    return E_OK;
  int64_t lastBlock = (size - 1) / mdP->dataBytesPerFileBlock;
  if (mdP->treeShape().needIndirectionLevelIncrease(lastBlock)) {
    Errno e = mdP->intendModifyIndirect(lastBlock, 1);
    if (e != E_OK)
      return e;
  }
  AVLock av;
  if (size > mdP->inode.h.fileSize) {
    mdP->inode.h.fileSize = size;
    if (lastBlock > mdP->lastDataBlock)
      mdP->lastDataBlock = lastBlock;
    __atomic_add_fetch(&mdP->inodeDirtyCount, 1, __ATOMIC_ACQ_REL);
  }
  return E_OK;
}

}  // namespace

Errno mnForceLog(StripeGroup* sg, int64_t lsn)
{
  LogFile* lf = sg->lfP;
  if (lf == nullptr || lsn == 0)
    return E_OK;
  lf->acquire();
  Errno e = lf->forceHaveLock(lsn);
  lf->release();
  return e;
}

Errno pushIndirectUpdate(FileMetadata* mdP, int64_t block, const fsDiskAddr& addr, int options)
{
  if (options & PUSH_NO_WAIT) {
    if (!mdP->chainMutex.tryAcquire())
      return E_CACHE_ONLY;
  } else {
    mdP->chainMutex.acquire();
  }
  ASSERT(mnodeStatusIs(mdP->ofP, mnodeNotMetanode | mnodeBecomingOrOther));
  if (mdP->indirectUpdateChainP == nullptr)
    mdP->indirectUpdateMergeWasInProgress = 0;
  IndUpdateRecord* tail = mdP->indirectUpdateChainTailP;
  if (tail == nullptr || tail->count == IU_PER_RECORD) {
    Errno e = E_OK;
    auto* r = static_cast<IndUpdateRecord*>(
        shAlloc(sizeof(IndUpdateRecord), 1, muGeneral, &e, "IndUpdateRecord"));
    if (r == nullptr) {
      mdP->chainMutex.release();
      return E_NOMEM;
    }
    r->count = 0;
    r->nextP = nullptr;
    if (tail == nullptr)
      mdP->indirectUpdateChainP = r;
    else
      tail->nextP = r;
    mdP->indirectUpdateChainTailP = tail = r;
  }
  IndUpdateEntry& ent = tail->entries[tail->count++];
  ent.dataBlockNum = block;
  ent.newAddr = addr;
  ent.status = IU_PENDING;
  ent.seq = 0;
  mdP->dirtyIndirectUpdates = 1;
  mdP->chainMutex.release();
  return E_OK;
}

ChainCounts chainScan(FileMetadata* mdP, int64_t firstBlock, int64_t lastBlock)
{
  ChainCounts c;
  forEachEntry(mdP, [&](IndUpdateEntry& e) {
    bool inRange = e.dataBlockNum >= firstBlock && e.dataBlockNum <= lastBlock;
    if (e.status == IU_PENDING) {
      c.dirty++;
      c.dirtyInRange += inRange;
    } else if (e.status == IU_WRITTEN) {
      if (e.seq < mdP->flushVersion) {
        e.status = IU_SYNCED;
      } else {
        c.notDurable++;
        c.notDurableInRange += inRange;
      }
    } else {
      ASSERT(e.status == IU_SYNCED);
    }
  });
  return c;
}

void chainCopyDirty(FileMetadata* mdP, std::vector<IndirectUpdate>* out)
{
  out->clear();
  forEachEntry(mdP, [&](IndUpdateEntry& e) {
    if (e.status == IU_PENDING)
      out->push_back({e.dataBlockNum, e.newAddr});
  });
}

void chainMarkSent(FileMetadata* mdP, uint64_t version)
{
  forEachEntry(mdP, [&](IndUpdateEntry& e) {
    if (e.status == IU_PENDING) {
      e.status = IU_WRITTEN;
      e.seq = version;
    }
  });
}

void chainSentToDirty(FileMetadata* mdP)
{
  forEachEntry(mdP, [&](IndUpdateEntry& e) {
    if (e.status == IU_WRITTEN) {
      e.status = IU_PENDING;
      e.seq = 0;
    }
  });
}

void chainSentToSynced(FileMetadata* mdP)
{
  forEachEntry(mdP, [&](IndUpdateEntry& e) {
    if (e.status == IU_WRITTEN)
      e.status = IU_SYNCED;
  });
}

namespace {

bool sendNeeded(const ChainCounts& c, int flags)
{
  if (c.dirtyInRange > 0 || (flags & SEND_ALWAYS))
    return true;
  if ((flags & SEND_NOT_DURABLE) && c.notDurableInRange > 0)
    return true;
  return (flags & SEND_ANY_PENDING) && (c.dirty > 0 || c.notDurable > 0);
}

// The highest block of the entries not sent yet (-1: none).
int64_t highestDirtyEntry(FileMetadata* mdP)
{
  int64_t top = -1;
  mdP->chainMutex.acquire();
  forEachEntry(mdP, [&](IndUpdateEntry& e) {
    if (e.status == IU_PENDING)
      top = std::max(top, e.dataBlockNum);
  });
  mdP->chainMutex.release();
  return top;
}

// The size a send carries, read before the blocks up to the highest
// address to send are looked at: such a block that a writer dirtied again
// after its write (a sync leaves it as recent), or a lower one whose data
// is not on disk yet, is written first, and what a writer adds after the
// size was read lies above it.  The blocks up to the highest address are
// then on disk under the size (*onDiskBelowP: the first block after them).
Errno sizeOverDataOnDisk(FileMetadata* mdP, int64_t* sizeP, int64_t* onDiskBelowP)
{
  {
    AVLock av;
    *sizeP = mdP->inode.h.fileSize;
  }
  const int64_t top = highestDirtyEntry(mdP);
  *onDiskBelowP = top + 1;
  if (top < 0 || mdP->ofP->lowestBlockNotOnDisk() > top)
    return E_OK;
  return mdP->ofP->writeNotOnDiskBelow(top + 1);
}

// How many times a send reads the size again for a block past it, against
// a writer that keeps appending.
constexpr int kSizeRereads = 3;

bool startsPastSize(const std::vector<IndirectUpdate>& ups, int64_t size, int64_t bpb)
{
  for (const IndirectUpdate& u : ups)
    if (u.dataBlockNum * bpb >= size)
      return true;
  return false;
}

// One update message with the dirty entries; the chain mutex is held
// across it so that pushes of the same file wait for the reply.
Errno sendUpdates(FileMetadata* mdP, const ByteRange& range, int flags,
                  const std::vector<IndirectUpdate>& ups, int64_t size, int64_t onDiskBelow)
{
  OpenFile* of = mdP->ofP;
  UpdateDBDA req;
  req.key = FileKey::of(of->key);
  {
    AVLock av;
    req.senderSubblocks = mdP->inode.h.lastBlockSubblocks;
  }
  // The blocks sent lie inside the size: they were written before it was
  // read, or under it after (sizeOverDataOnDisk).
  req.senderSize = std::min(size, mnSizeOnDiskBound(mdP, onDiskBelow));
  req.range = range;
  req.flags = flags;
  req.count = (uint32_t)ups.size();
  ByteWriter w(mnBigEndian());
  mnPut(w, req);
  for (const IndirectUpdate& u : ups)
    mnPut(w, u);
  VrcReply rep;
  Errno e = mnSendTo(MnodeAddr(of), mnMsgUpdateDataBlockDiskAddrs, w, &rep);
  if (e == E_OK) {
    ByteReader r(rep.reply_data, rep.reply_len, rep.nodeCharP != nullptr && rep.nodeCharP->bigEndian);
    uint64_t before = r.u64(), after = r.u64();
    int64_t synched = r.i64();
    if (!r.ok()) {
      e = E_INVAL;
    } else {
      mdP->flushVersion = after;
      mdP->synchedFileSize = synched;
      chainMarkSent(mdP, before);
    }
  }
  vrcFreeReplyData(1, &rep);
  return e;
}

}  // namespace

int64_t mnSizeOnDiskBound(FileMetadata* mdP, int64_t onDiskBelow)
{
  const int64_t low = mdP->ofP->lowestBlockNotOnDisk(onDiskBelow);
  return low == INT64_MAX ? INT64_MAX : low * mdP->dataBytesPerFileBlock;
}

Errno mnUpdateDataBlockDiskAddrs(FileMetadata* mdP, const ByteRange& range, int flags)
{
  OpenFile* of = mdP->ofP;
  ASSERT(of->cached);
  const int64_t bpb = mdP->dataBytesPerFileBlock > 0 ? mdP->dataBytesPerFileBlock : 1;
  const int64_t first = (int64_t)(range.start / (uint64_t)bpb);
  const int64_t last =
      range.end == ByteRange::infinity ? INT64_MAX : (int64_t)(range.end / (uint64_t)bpb);
  std::vector<IndirectUpdate> ups;
  int64_t size = 0, onDiskBelow = 0;
  int rereads = 0;
  Errno e = sizeOverDataOnDisk(mdP, &size, &onDiskBelow);
  if (e != E_OK)
    return e;
  bool answered = false;
  mdP->chainMutex.acquire();
  for (;;) {
    ChainCounts c = chainScan(mdP, first, last);
    if (!sendNeeded(c, flags))
      break;
    if (c.dirty > 0) {
      if ((e = mnForceLog(of->sgP, of->lastAllocLsn)) != E_OK)
        break;
      chainCopyDirty(mdP, &ups);
      ASSERT((int)ups.size() == c.dirty);
      // A block the size read first does not reach (its writer raises the
      // size after giving it space) would be committed past the size:
      // read again.
      if (startsPastSize(ups, size, bpb) && rereads++ < kSizeRereads) {
        mdP->chainMutex.release();
        e = sizeOverDataOnDisk(mdP, &size, &onDiskBelow);
        mdP->chainMutex.acquire();
        if (e != E_OK)
          break;
        continue;
      }
    }
    if (!mnodeStatusIs(of, mnodeNotMetanode))
      break;   // this node became the metanode: MetaNodeBegin enters them
    if (sgIsPanicked(of->sgP)) {
      e = E_PANIC;
      break;
    }
    e = sendUpdates(mdP, range, flags, ups, size, onDiskBelow);
    if (e != E_NO_MNODE) {
      answered = true;
      break;
    }
    mdP->chainMutex.release();
    e = tryToBecomeMnode(of, LkObj::ww, 0);
    mdP->chainMutex.acquire();
    if (e != E_OK)
      break;
  }
  mdP->cleanIndirectUpdates();
  mdP->chainMutex.release();
  if (answered)
    mnClearRefused(of);
  return e;
}

// The flush path's send: every dirty entry of the file.
Errno mnUpdateSomeDataBlockDiskAddrs(FileMetadata* mdP)
{
  return mnUpdateDataBlockDiskAddrs(mdP, ByteRange{0, ByteRange::infinity}, 0);
}

std::vector<bool> lastOfItsBlock(const std::vector<int64_t>& blocks)
{
  std::vector<bool> last(blocks.size());
  std::unordered_set<int64_t> seen;
  for (size_t i = blocks.size(); i-- > 0;)
    last[i] = seen.insert(blocks[i]).second;
  return last;
}

Errno enterAroundSize(FileMetadata* mdP, int64_t size,
                      const std::function<Errno(int64_t lastBlock, bool pastIt)>& enter)
{
  const int64_t lastBlock = mdP->lastDataBlock;
  Errno e = enter(lastBlock, false);
  if (e == E_OK)
    e = raiseSize(mdP, size);
  if (e == E_OK)
    e = enter(lastBlock, true);
  return e;
}

namespace {

bool fragmentOffItsPlace(const FileMetadata* mdP, const IndirectUpdate& u, int64_t lastBlock)
{
  return u.addr.isALLOC() && u.addr.getNSubblocks() != mdP->subblocksPerFileBlock &&
         u.dataBlockNum != lastBlock;
}

// The file's last block once a peer's size is taken (raiseSize).
int64_t lastBlockWithSize(FileMetadata* mdP, int64_t senderSize)
{
  AVLock av;
  int64_t last = mdP->lastDataBlock;
  if (senderSize > 0 && senderSize > mdP->inode.h.fileSize)
    last = std::max(last, (senderSize - 1) / mdP->dataBytesPerFileBlock);
  return last;
}

// The fragment block once the message's addresses up to the file's last
// block are in: a latest address of that block in the message decides
// whether it is still a fragment (a peer that widened it before it wrote
// past it sends the full block with the blocks after it).
int64_t fragmentBlockAfter(FileMetadata* mdP, int64_t lastBlock,
                           const std::vector<IndirectUpdate>& updates,
                           const std::vector<bool>& latest)
{
  int subblocks = mdP->inode.h.lastBlockSubblocks;
  for (size_t i = 0; i < updates.size(); i++)
    if (latest[i] && updates[i].dataBlockNum == lastBlock)
      subblocks = updates[i].addr.isALLOC() ? updates[i].addr.getNSubblocks() : 0;
  return lastBlock >= 0 && subblocks % mdP->subblocksPerFileBlock != 0 ? lastBlock
                                                                        : NO_FRAGMENT_BLOCK;
}

// A peer's size never takes the file past a block that is still a
// fragment here: that block would then be read as a full one, its rest
// from whatever lies beside the fragment on disk.  The peer wrote past it
// only after widening it, and the widened block, when it comes, brings the
// peer's size again.
int64_t sizeUpToFragment(const FileMetadata* mdP, int64_t size, int64_t fragmentBlock)
{
  if (fragmentBlock == NO_FRAGMENT_BLOCK)
    return size;
  return std::min(size, (fragmentBlock + 1) * (int64_t)mdP->dataBytesPerFileBlock);
}

// A peer's updates are checked before anything changes, so that a refused
// message leaves the file as it was: none may lie past the fragment block,
// and a fragment may only be the address of the block that is the file's
// last once the sender's size is in.  A fragment anywhere else would make
// the rest of its block read whatever lies beside it on disk.
Errno checkPeerUpdates(FileMetadata* mdP, int64_t senderSize, int64_t fragmentBlock,
                       const std::vector<IndirectUpdate>& updates, const std::vector<bool>& latest)
{
  const int64_t last = lastBlockWithSize(mdP, senderSize);
  for (size_t i = 0; i < updates.size(); i++) {
    if (updates[i].dataBlockNum > fragmentBlock ||
        (latest[i] && fragmentOffItsPlace(mdP, updates[i], last)))
      return E_INVAL;
  }
  return E_OK;
}

bool onItsSide(const IndirectUpdate& u, int64_t lastBlock, bool pastIt)
{
  return (u.dataBlockNum > lastBlock) == pastIt;
}

// A change of the last block's subblock count that is the fragment's to
// commit: every one but a block of no space getting a full one.
bool fragmentChange(int before, int after, int spb)
{
  return after != before && (before != 0 || after % spb != 0);
}

// The last block's fragment change that a message makes (seen, and the
// count it ends with), worked out before anything changes: the addresses
// up to lastBlock meet that block as the last one, those past it the last
// block of the size taken between them.
struct FragmentOutcome {
  bool seen = false;
  int subblocks = 0;
};
FragmentOutcome fragmentOutcome(FileMetadata* mdP, int64_t lastBlock, int64_t size,
                                const std::vector<IndirectUpdate>& updates,
                                const std::vector<bool>& latest)
{
  const int spb = mdP->subblocksPerFileBlock;
  const int64_t lastWithSize = lastBlockWithSize(mdP, size);
  int cur = mdP->inode.h.lastBlockSubblocks;
  FragmentOutcome f;
  for (bool pastIt : {false, true})
    for (size_t i = 0; i < updates.size(); i++) {
      const IndirectUpdate& u = updates[i];
      if (!latest[i] || !onItsSide(u, lastBlock, pastIt) ||
          u.dataBlockNum != (pastIt ? lastWithSize : lastBlock))
        continue;
      const int after = (uint8_t)u.addr.getNSubblocks();
      if (fragmentChange(cur, after, spb)) {
        f.seen = true;
        f.subblocks = after;
      }
      cur = after;
    }
  return f;
}

// Enters the latest addresses of the blocks up to (or past) lastBlock, in
// the message's order, noting a change of the last block's fragment.
Errno enterPeerUpdates(FileMetadata* mdP, const std::vector<IndirectUpdate>& updates,
                       const std::vector<bool>& latest, int64_t lastBlock, bool pastIt)
{
  const int spb = mdP->subblocksPerFileBlock;
  for (size_t i = 0; i < updates.size(); i++) {
    const IndirectUpdate& u = updates[i];
    if (!latest[i] || !onItsSide(u, lastBlock, pastIt))
      continue;
    int before = mdP->inode.h.lastBlockSubblocks;
    Errno e = updateDataBlockDiskAddr(mdP, u.dataBlockNum, nullptr, u.addr, 0);
    if (e != E_OK)
      return e;
    int after = mdP->inode.h.lastBlockSubblocks;
    if (after == before)
      continue;
    if (u.dataBlockNum != mdP->lastDataBlock)
      return E_INVAL;
    if (fragmentChange(before, after, spb)) {
      mdP->fragmentChanged = 1;
      mdP->fragmentSubblocks = (int16_t)after;
    }
  }
  return E_OK;
}

}  // namespace

// The addresses up to the file's last block go in before the sender's size
// is taken, so that a fragment that block had is replaced while it is
// still the last; those past it go in under the new size.  A sender whose
// last block's subblock count disagrees with the fragment its message
// leaves is refused before anything changes.
Errno mhUpdateDataBlockDiskAddrs(FileMetadata* mdP, int32_t, const UpdateDBDA& req,
                                 std::vector<IndirectUpdate>& updates)
{
  ASSERT(mdP->isInodeHeaderValid() && mdP->isActiveMetanode());
  const int spb = mdP->subblocksPerFileBlock;
  const int64_t lastBlock = mdP->lastDataBlock;
  // A block's earlier address in the message is one its sender has since
  // replaced (a fragment it widened before it wrote past it): only the
  // last one is entered.
  std::vector<int64_t> blocks;
  blocks.reserve(updates.size());
  for (const IndirectUpdate& u : updates)
    blocks.push_back(u.dataBlockNum);
  const std::vector<bool> latest = lastOfItsBlock(blocks);
  const int64_t fragmentBlock = fragmentBlockAfter(mdP, lastBlock, updates, latest);
  const int64_t size = sizeUpToFragment(mdP, req.senderSize, fragmentBlock);
  Errno e = checkPeerUpdates(mdP, size, fragmentBlock, updates, latest);
  if (e != E_OK)
    return e;
  const FragmentOutcome f = fragmentOutcome(mdP, lastBlock, size, updates, latest);
  if (f.seen && req.senderSubblocks % spb != f.subblocks % spb)
    return E_INVAL;
  e = enterAroundSize(mdP, size, [&](int64_t last, bool pastIt) {
    return enterPeerUpdates(mdP, updates, latest, last, pastIt);
  });
  if (e == E_OK && (req.flags & (SEND_NOT_DURABLE | SEND_ALWAYS)))
    e = mdP->flushFile(FLUSH_FOR_PEER, 0, FLUSH_TO_END);
  return e;
}

Errno mnFileSync(FileMetadata* mdP, int, int)
{
  OpenFile* of = mdP->ofP;
  if (sgIsPanicked(of->sgP))
    return E_PANIC;
  uint64_t oldUpdateVersion = mdP->inodeUpdateVersion;
  uint32_t changes = mdP->mnodeChangeCount;
  FileSyncReq req;
  req.lockMode = LkObj::ro;
  req.key = FileKey::of(of->key);
  ByteWriter w(mnBigEndian());
  mnPut(w, req);
  VrcReply rep;
  Errno e = mnSendTo(MnodeAddr(of), mnMsgFileSync, w, &rep);
  FileSyncReply s;
  if (e == E_OK) {
    ByteReader r(rep.reply_data, rep.reply_len, rep.nodeCharP != nullptr && rep.nodeCharP->bigEndian);
    if (!mnGet(r, &s))
      e = E_INVAL;
  }
  vrcFreeReplyData(1, &rep);
  if (e != E_NO_MNODE)
    mnClearRefused(of);
  if (e != E_OK)
    return e;
  mdP->chainMutex.acquire();
  mdP->synchedFileSize = s.synchedFSize;
  mdP->committedFileModifiedSnapId = s.syncedSnapId;
  if (mdP->mnodeChangeCount == changes) {
    // A metanode whose flush version does not pass what it accepted has
    // not written it: the reply is refused, the change stays outstanding.
    if (s.flushVersion <= oldUpdateVersion) {
      mdP->chainMutex.release();
      return E_INVAL;
    }
    mdP->flushVersion = s.flushVersion;
    mdP->cleanIndirectUpdates();
  }
  mdP->chainMutex.release();
  return E_OK;
}

Errno mhFileSync(FileMetadata* mdP, FileSyncReply* replyP)
{
  ASSERT(mdP->isInodeHeaderValid() && mdP->isActiveMetanode());
  OpenFile* of = mdP->ofP;
  Errno e = of->AcquireFlushFlag(0, 0);
  if (e != E_OK)
    return e;
  e = mdP->flushFile(FLUSH_HOLDS_FLAG, 0, FLUSH_TO_END);
  replyP->flushVersion = mdP->flushVersion;
  replyP->synchedFSize = mdP->synchedFileSize;
  replyP->syncedSnapId = mdP->committedFileModifiedSnapId;
  of->ReleaseFlushFlag(0);
  return e;
}

Errno mhDoubleUpdateDiskAddr(OpenFile* ofP, const DoubleUpdParms& d)
{
  FileMetadata* mdP = &ofP->metadata;
  Errno e = ofP->AcquireFlushFlag(0, 0);
  if (e != E_OK)
    return e;
  e = raiseSize(mdP, d.newSize);
  long long lsn = 0;
  if (e == E_OK)
    e = FileMetadata::doubleUpdateDiskAddr(ofP, d.block1, d.old1, d.new1, ofP, d.block2, d.old2,
                                           d.new2, &lsn);
  ofP->ReleaseFlushFlag(0);
  if (e == E_OK)
    e = mnForceLog(ofP->sgP, lsn);
  return e;
}
