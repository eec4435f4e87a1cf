// The metadata-file RPC service on every node: its registration, and the
// metadata update messages through which the other nodes' caches of a
// metadata file (inode, indirect blocks, cached record addresses) follow the
// changes that only the file-system manager makes; also the manager's
// refresh of a file after a recovery or migration, and the lookup of a
// mounted file system's open metadata files.
#include <algorithm>
#include <cstdlib>

#include "bufmgr/Buffer.h"
#include "classes/basic/HiResTime.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/ll/LLDiskIO.h"
#include "fs/ll/LLOpenFile.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Trace.h"

using namespace llmsg;

namespace {

// Applies the file-system manager's metadata update messages to this node's cached view of a
// metadata file and, on the manager, builds and sends them. An incoming message goes through
// mhMetadataUpdate, which finds the stripe group and the open file, and applyMetadataUpdate, which
// picks the decoding for its type; the state changes only after the payload has passed its checks.
// Pointer, inode-state and failure updates from a node that is not the current manager are
// dropped, yet answered as successes. The update lock is taken before indCacheMutex or
// rangeLockMutex, and each of these two is released before the other is taken. Cached record
// addresses change under rangeLockMutex, the inode and the indirect cache under indCacheMutex.
constexpr double MIGRATE_UPDATE_LINGER = 2.0;   // seconds addresses may still move

Errno mhMetadataUpdateRtn(RpcContext* ctx, void* data)
{
  return LLOpenFile::mhMetadataUpdate(ctx, static_cast<char*>(data));
}
Errno mhLockRangeOrSetRtn(RpcContext* ctx, void* data)
{
  return LLOpenFile::mhLockRangeOrSet(ctx, static_cast<char*>(data));
}
Errno mhQueryLlLockRtn(RpcContext* ctx, void* data)
{
  return LLOpenFile::mhQueryLlLock(ctx, static_cast<char*>(data));
}

// The position in this table is the message type, so the order of the rows must follow the type
// constants. Five rows share one handler, which tells them apart again by msg_type.
const VrcMsgDesc llMsgTable[llNMsgTypes] = {
    {mhMetadataUpdateRtn, "llMsgIndBlockUpdate", 0},
    {mhMetadataUpdateRtn, "llMsgInodeStatUpdate", 0},
    {mhMetadataUpdateRtn, "llMsgFailureUpdate", 0},
    {mhLockRangeOrSetRtn, "llMsgLockRangeOrSet", 0},
    {mhQueryLlLockRtn, "llMsgQueryLlLock", 0},
    {mhMetadataUpdateRtn, "llMsgCopyInodeBlock", 0},
    {mhMetadataUpdateRtn, "llMsgCheckInodeAddr", 0},
};

// Names an address state for the trace line in updateCachedRecAddrs. The first match wins, so a
// broken address is reported as broken whatever else holds for it.
const char* addrState(const RepDiskAddr& a)
{
  if (a.isBroken()) return "isBroken";
  if (a.isNULL()) return "isNULL";
  if (a.isDITTO()) return "isDITTO";
  if (a.isOK()) return "isOk";
  return "isUnknown";
}

}  // namespace

bool llIsCurrentMgr(StripeGroup* sgP, const NodeIncarnation& who)
{
  // Both tests are needed: a message may still arrive from an incarnation already marked failed,
  // or from a node that is not, or is no longer, the manager.
  return !who.hasFailed() && who.node == sgMgrNodeAddr(sgP);
}

bool llValidFileId(int64_t inodeNum, int32_t snapId)
{
  // These are the same limits that InodeToOpenFile asserts. The handler checks them first, so that
  // a bad id in a message gets E_INVAL and does not trip an assertion.
  if (snapId != SNAPID_ROOT)
    return inodeNum == INODENUM_INODE_FILE;
  return inodeNum >= INODENUM_INODE_FILE && inodeNum <= INODENUM_IALLOC_FILE;
}

Errno LLOpenFile::Init()
{
  Errno e = vrcRegisterService(LL_SERVICE, 1, llNMsgTypes, llMsgTable);
  if (e != E_OK)
    TRACE_X(TRACE_FS, 1, 0x5A1E0101, "LLOpenFile::Init: vrcRegisterService err %d\n", e);
  return e;
}

LLOpenFile* InodeToOpenFile(StripeGroup* sgP, int inodeNum, int snapId)
{
  // Returns null when the file is not open here; callers must allow for that. The ids are
  // asserted, not checked, so they must have passed llValidFileId or be known to be good.
  LLOpenFile* f;
  if (snapId != SNAPID_ROOT) {
    ASSERT_TEXT(inodeNum == INODENUM_INODE_FILE, "inodeNum == INODENUM_INODE_FILE");
    f = sgP->getSnapshotFileP(snapId);
  } else if (sgP->fsP == nullptr) {
    return nullptr;
  } else {
    ASSERT_TEXT(inodeNum >= INODENUM_INODE_FILE && inodeNum <= INODENUM_IALLOC_FILE,
                "unexpected inode no in InodeToOpenFile");
    f = fsReservedFile(sgP->fsP, inodeNum);
  }
  ASSERT(f == nullptr || f->inodeNum == inodeNum);
  return f;
}

Errno LLOpenFile::rereadInode()
{
  int size = sgDescP->inodeSize;
  // Other metadata files have their inodes as records in the inode file, but its own inode cannot
  // be found that way, because reading the file needs that inode. It is read straight from its
  // known disk address instead.
  if (inodeNum == INODENUM_INODE_FILE)
    return llDiskIO.readRep(sgP, llInode0DA, sgDescP->sectorsPerInode, *inodeBufP, 1, 0, -1, 0,
                            Inode::validateInode, inodeSizeArg(size));
  return inode0FileP->readRecord(inodeNum, inodeBufP, 0, size, Inode::validateInode,
                                 inodeSizeArg(size), &cachedRec);
}

// Types 0, 1 and 2 run under the stripe group's metadata mutex, so that the
// file cannot be closed under them; 5 and 6 go to the manager's snapshot
// copy without it.
Errno LLOpenFile::mhMetadataUpdate(RpcContext* ctx, char* msg)
{
  rpc_llMsgMetadataUpdate h{{ctx->nodeCharP, ctx->msgP->msg_len, (uint8_t*)msg}};
  Errno e = h.cnvmsg();
  if (e != E_OK)
    return e;
  DiskUID uid;
  std::memcpy(&uid, h.p + hdrUid, sizeof uid);
  int32_t snapId = ld32(h.p, hdrSnapId);
  int64_t inodeNum = (uint32_t)ld64(h.p, hdrInodeNum);
  if (!llValidFileId(inodeNum, snapId))
    return E_INVAL;
  int type = ctx->msgP->msg_type;
  // This test must stay ahead of applyMetadataUpdate, whose default case takes whatever type is
  // left as llMsgCheckInodeAddr.
  if (type > llMsgCheckInodeAddr || type == llMsgLockRangeOrSet || type == llMsgQueryLlLock)
    return E_INVAL;   // not a type of this handler
  StripeGroup* sgP = nullptr;
  // On success the stripe group is held in use until EndUse below, so there must be no early
  // return between the two.
  e = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1);
  if (e != E_OK)
    return e;
  sgP->llMetadataMutex.acquire();
  bool held = true;
  LLOpenFile* f = InodeToOpenFile(sgP, (int)inodeNum, snapId);
  // With the file not open there is no cache here to correct; e stays E_OK and the sender gets a
  // normal reply.
  if (f != nullptr)
    e = f->applyMetadataUpdate(*ctx->incarnationP, type, h.body(), sgP, &held);
  // The reply goes out after the update has been applied, so a sender that has its answer knows
  // this node is done with the message. On an error nothing is sent here, and the returned code
  // becomes the answer.
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  if (held)
    sgP->llMetadataMutex.release();
  sgP->EndUse();
  return e;
}

// One message of the handler above for this open file; *heldP tells
// whether the stripe group's metadata mutex is still held.
Errno LLOpenFile::applyMetadataUpdate(const NodeIncarnation& sender, int type, LLMsgView body,
                                      StripeGroup* sgP, bool* heldP)
{
  switch (type) {
    case llMsgIndBlockUpdate: return receiveIndBlockUpdate(sender, body);
    case llMsgInodeStatUpdate: {
      rpc_llMsgInodeStatUpdate v{body};
      Errno e = v.cnvmsg();
      if (e != E_OK)
        return e;
      // The body view begins after the common header, while the field offsets count from the start
      // of the message; hence the subtraction of hdrLen here and in the other decoders.
      LLMsgInodeStatUpdate m{v.p[isFlags - hdrLen], ld16(v.p, isMetaReplicas - hdrLen),
                             ld16(v.p, isDataReplicas - hdrLen)};
      inodeStatUpdate(sender, &m);
      return E_OK;
    }
    case llMsgFailureUpdate: return receiveFailureUpdate(sender, body);
    case llMsgCopyInodeBlock: {
      rpc_llMsgCopyInodeBlock v{body};
      Errno e = v.cnvmsg();
      if (e != E_OK)
        return e;
      // The release and the cleared flag belong together: with the flag left true,
      // mhMetadataUpdate would release the mutex a second time.
      sgP->llMetadataMutex.release();
      *heldP = false;
      return copyInodeBlock(ld64(v.p, ciInodeNum - hdrLen));
    }
    default: {
      rpc_llMsgCheckInodeAddr v{body};
      Errno e = v.cnvmsg();
      if (e != E_OK)
        return e;
      sgP->llMetadataMutex.release();
      *heldP = false;
      return checkInodeAddr(ld64(v.p, ciInodeNum - hdrLen), nullptr);
    }
  }
}

// The entries are copied into room for 16; a message that claims more, or
// whose entries or levels do not fit this file, is refused.
Errno LLOpenFile::receiveIndBlockUpdate(const NodeIncarnation& sender, LLMsgView body)
{
  rpc_llMsgIndBlockUpdate v{body};
  Errno e = v.cnvmsg();
  if (e != E_OK)
    return e;
  const int b = -hdrLen;   // the body view starts after the header
  LLMsgIndBlockUpdate m{};
  m.snapId = snapId;
  m.inodeNum = inodeNum;
  m.nFullBlocks = ld64(v.p, b + ibNFullBlocks);
  m.indirectionLevel = ld32(v.p, b + ibIndirectionLevel);
  m.indLevel = ld32(v.p, b + ibIndLevel);
  m.indIndex = ld64(v.p, b + ibIndIndex);
  m.nUpdates = ld32(v.p, b + ibNUpdates);
  // The upper limit protects the fixed update array in m. Negative counts, and counts larger than
  // the payload, have already been refused by cnvmsg.
  if (m.nUpdates > LL_MAX_IND_UPDATES || m.indIndex < 0 ||
      m.indirectionLevel < INDIRECTION_DIRECT || m.indirectionLevel > INDIRECTION_INDIRECT_MAX)
    return E_INVAL;
  // Level -1 means that the message carries no pointer entry, and storeUpdates skips it. Otherwise
  // the level must exist in the sender's tree: with an indirection level of 2, levels 1 and 2 pass
  // and 3 is refused.
  if (m.indLevel != -1 && (m.indLevel < 1 || m.indLevel > m.indirectionLevel))
    return E_INVAL;
  for (int i = 0; i < m.nUpdates; i++) {
    // The entries are decoded into the local message, so a bad one, even the last, refuses the
    // whole update before anything has changed.
    e = getAddrUpdate(v.p + b + ibFixedLen + i * auLen, &m.update[i]);
    if (e == E_OK && (m.update[i].index < 0 || m.update[i].index >= nIndSlots()))
      e = E_INVAL;
    if (e != E_OK)
      return e;
  }
  indBlockUpdate(sender, &m);
  return E_OK;
}

Errno LLOpenFile::receiveFailureUpdate(const NodeIncarnation& sender, LLMsgView body)
{
  rpc_llMsgFailureUpdate v{body};
  Errno e = v.cnvmsg();
  if (e != E_OK)
    return e;
  const int b = -hdrLen;
  LLMsgFailureUpdate m{ld64(v.p, b + fuIndIndex), ld32(v.p, b + fuNUpdates),
                       ld32(v.p, b + fuInodeSize)};
  // failureUpdate copies this file system's inode size from the image, so a message with a
  // different size must not get that far.
  if (m.inodeSize != sgDescP->inodeSize || m.indIndex < 0)
    return E_INVAL;
  uint8_t* image = v.p + b + fuInode;
  // Each 32-byte entry becomes a 20-byte record in place, first to last.
  auto* records = reinterpret_cast<LLAddrUpdate*>(image + m.inodeSize);
  for (int i = 0; i < m.nUpdates; i++) {
    LLAddrUpdate u;
    e = getAddrUpdate(image + m.inodeSize + i * auLen, &u);
    if (e != E_OK)
      return e;
    // Decoding through the local u matters because source and target overlap. Entry 1 is read from
    // bytes 32 to 63 and written to 20 to 39, entry 2 is read from 64 and written to 40: a write
    // never reaches an entry not yet read.
    std::memcpy(&records[i], &u, sizeof u);
  }
  failureUpdate(sender, &m, image, records);
  return E_OK;
}

void LLOpenFile::indBlockUpdate(const NodeIncarnation& sender, LLMsgIndBlockUpdate* m)
{
  updateLockAcquire();
  indCacheMutex.acquire();
  if (!llIsCurrentMgr(sgP, sender)) {
    indCacheMutex.release();
    updateLockRelease();
    return;
  }
  // When the manager handles its own message, the tree state in it came from its own inode, so
  // only what is cached further down has to follow.
  if (sender.node != myNodeAddr) {
    Inode ino = inode();
    ino.setNFullBlocks(m->nFullBlocks);
    // A different indirection level means the tree has changed shape, and the entry's level and
    // index would point at the wrong place in the cached one. The inode is read again and the
    // entries are dropped, record addresses included.
    if (m->indirectionLevel != ino.indirectionLevel()) {
      refreshInode();
      indCacheMutex.release();
      updateLockRelease();
      return;
    }
    storeUpdates(m);
  }
  // Entries of level 1 are addresses of data blocks, which the cached record addresses are derived
  // from. indCacheMutex is given up first, and updateCachedRecAddrs needs rangeLockMutex.
  if (m->indLevel == 1) {
    indCacheMutex.release();
    rangeLockMutex.acquire();
    updateCachedRecAddrs(m->indIndex, m->nUpdates, m->update);
    rangeLockMutex.release();
  } else {
    // Above level 1 the entries point to indirect blocks one level down. Only the address in the
    // child's descriptor moves, its own pointers stay. For level 2, index 0 and slot 1 the child
    // is block 1 of level 1. The loop condition also keeps level -1 out.
    for (int i = 0; m->indLevel > 1 && i < m->nUpdates; i++) {
      long long child = (long long)ifan(m->indLevel) * m->indIndex + m->update[i].index;
      indBlockDesc* d = nullptr;
      // A child without a descriptor holds no old address, so it is passed over and the remaining
      // entries are still applied.
      if (getIndirectDescriptor(m->indLevel - 1, child, 0, &d, nullptr) != E_OK)
        continue;
      static_cast<RepDiskAddr&>(d->assignedIndDA) = m->update[i].da;
      d->unlock();
    }
    indCacheMutex.release();
  }
  updateLockRelease();
}

// Reads the inode again and rebuilds the indirect cache; a read error
// panics the file system (the cache is unusable then).
Errno LLOpenFile::refreshInode()
{
  // Callers hold indCacheMutex across this, so that nobody holding it sees the new inode with the
  // old indirect cache.
  Errno e = rereadInode();
  if (e != E_OK) {
    sgP->SGPanic(__FILE__, __LINE__, e, 0, 0);
    return e;
  }
  initIndCache();
  return E_OK;
}

// The entries into the cached block's pointers, when the block is cached
// and valid; a slot outside this block's pointers is left alone.
void LLOpenFile::storeUpdates(const LLMsgIndBlockUpdate* m)
{
  indBlockDesc* d = nullptr;
  if (m->indLevel == -1 || getIndirectDescriptor(m->indLevel, m->indIndex, 0, &d, nullptr) != E_OK)
    return;
  if (d->isValid()) {
    bool data = m->indLevel == 1;
    int n = data ? maxDataReplicas : maxMetaReplicas;
    // A pseudo descriptor stands for the pointers inside the inode itself, whose number differs
    // from that of a full indirect block. The receiver's check against nIndSlots does not know
    // which kind it will meet, so the limit is applied again here.
    int slots = d->isPseudo() ? (data ? dataPtrsPerInode : indPtrsPerInode)
                              : (data ? dataBlocksPerIndirectBlock : indPtrsPerIndirectBlock);
    for (int i = 0; i < m->nUpdates; i++)
      if (m->update[i].index < slots)
        storePointer(d, m->update[i].index, n, m->update[i].da, nullptr);
  }
  d->unlock();
}

void LLOpenFile::inodeStatUpdate(const NodeIncarnation& sender, LLMsgInodeStatUpdate* m)
{
  indCacheMutex.acquire();
  if (llIsCurrentMgr(sgP, sender)) {
    Inode ino = inode();
    // Both bits are cleared before the message's bits are set, so a state missing from the message
    // is switched off; all other inode flags are kept.
    int f = ino.inodeFlags() & ~(IF_EXPOSED | IF_ILLREPLICATED);
    if (m->flags & isExposed)
      f |= IF_EXPOSED;
    if (m->flags & isIllReplicated)
      f |= IF_ILLREPLICATED;
    ino.setInodeFlags(f);
    inodeP[inode_off::currentMetadataReplicas] = (uint8_t)m->currentMetadataReplicas;
    inodeP[inode_off::currentDataReplicas] = (uint8_t)m->currentDataReplicas;
  }
  indCacheMutex.release();
}

void LLOpenFile::failureUpdate(const NodeIncarnation& sender, LLMsgFailureUpdate* m, uint8_t* image,
                               LLAddrUpdate* updates)
{
  updateLockAcquire();
  indCacheMutex.acquire();
  if (!llIsCurrentMgr(sgP, sender)) {
    indCacheMutex.release();
    updateLockRelease();
    return;
  }
  // The whole inode is replaced, so indirect blocks cached from the old one no longer fit and the
  // cache is rebuilt under the same hold of the mutex.
  std::memcpy(inodeP, image, (size_t)sgDescP->inodeSize);
  initIndCache();
  indCacheMutex.release();
  rangeLockMutex.acquire();
  settleRangeLock(m->indIndex, m->nUpdates, updates);
  rangeLockMutex.release();
  updateLockRelease();
}

// The end of a migration: the final addresses into the cached record
// addresses, and the range lock released (range-lock mutex held).
void LLOpenFile::settleRangeLock(int64_t indIndex, int nUpdates, LLAddrUpdate* updates)
{
  if (lockRangeNode == LL_NODE_NONE)
    return;
  // This must come before the unlock, since updateCachedRecAddrs ignores addresses that no held
  // range lock covers. With no entries only the lock is released.
  if (nUpdates > 0)
    updateCachedRecAddrs(indIndex, nUpdates, updates);
  LocalUnlock(lockRangeNode, -1, nullptr, false);
}

void LLOpenFile::updateCachedRecAddrs(int64_t indIndex, int nUpdates, LLAddrUpdate* updates)
{
  int32_t smallest = 0x7FFFFFFF, largest = -1;
  for (int i = 0; i < nUpdates; i++) {
    smallest = std::min(smallest, updates[i].index);
    largest = std::max(largest, updates[i].index);
  }
  // With no entries largest is still -1, and there is no range to work out.
  if (largest < 0)
    return;
  int64_t base = indIndex * dataBlocksPerIndirectBlock;
  // The range is half open and runs from the lowest to the highest block named. With 3 records a
  // block, index 0 and entries for blocks 2 and 3, it covers records 6 up to but not including 12.
  auto recFrom = (LLRecNum_t)((base + smallest) * recordsPerBlock);
  auto recTo = (LLRecNum_t)((base + largest + 1) * recordsPerBlock);
  // Addresses change only under the manager's range lock over them (or, in
  // a snapshot's inode file, one block at a time); a message outside that
  // changes nothing.
  bool covered = lockRangeNode != LL_NODE_NONE && lockFrom <= recFrom && lockTo >= recTo;
  if (!covered && !(snapId != SNAPID_ROOT && nUpdates == 1))
    return;
  // Both marks are set once for an accepted message, even when no cached record turns out to lie
  // in its range.
  lastMigrateUpdateTick = asyncUpdateTick + 1;
  migrateUpdateLingerTime = HiResTime::now() + HiResTime(MIGRATE_UPDATE_LINGER);
  for (LLCachedRecAddr* r = cachedRecAddrListP; r != nullptr; r = r->nextP) {
    auto rec = (LLRecNum_t)r->recordNum;
    if (rec < recFrom || rec >= recTo)
      continue;
    // Gives the record's block as a slot of this indirect block. With 3 records a block and base
    // 0, record 7 is in slot 2.
    int64_t k = rec / (LLRecNum_t)recordsPerBlock - base;
    for (int i = 0; i < nUpdates; i++) {
      // The range may span blocks without an entry, and their records keep their addresses. If a
      // slot is named twice, the later entry wins, because each match starts again from the
      // entry's address.
      if (updates[i].index != k)
        continue;
      RepDiskAddr old = r->recDA;
      r->recDA = updates[i].da;
      // The entry gives the start of the block, so the record's offset is added: record 7 is the
      // second of its 3, and with 2 sectors a record a block at sector 800 puts it at 802.
      if (recordsPerBlock > 1)
        r->recDA.incSectorAddress((int)(rec % (LLRecNum_t)recordsPerBlock) * recordSectors);
      // A snapshot's record cached while its block was a hole has no
      // length; the log records that name it need the record's.
      if (r->recDA.isNULL())
        r->nSec = 0;
      else if (r->nSec == 0)
        r->nSec = (uint16_t)recordSectors;
      TRACE_X(TRACE_FS, 3, 0x5A1E0102,
              "  fixing @0x%08lX: record %d index %d from %s [%d] %d:%ld to %s [%d] %d:%ld\n",
              (unsigned long)(uintptr_t)r, r->recordNum, (int)k, addrState(old),
              old.nValidDiskAddrs, old.extract(0).getDiskNum(), (long)old.extract(0).getSector(),
              addrState(r->recDA), r->recDA.nValidDiskAddrs, r->recDA.extract(0).getDiskNum(),
              (long)r->recDA.extract(0).getSector());
    }
  }
}

Errno LLOpenFile::updateOrInvalidateMetadata(bool update, int64_t blkFrom, int64_t blkTo)
{
  // With update false the block range is not used: the inode is read again and the range lock
  // ended, here and on the other nodes, without any addresses.
  LLSendLists l;
  if (!l.ok())
    return E_NOMEM;
  LLAddrUpdate* records = nullptr;
  updateLockAcquire();
  Errno e = refreshMetadata(update, blkFrom, blkTo, l.dests, l.replies, &records);
  updateLockRelease();
  // refreshMetadata may return at several points after allocating the records, so they are freed
  // here for all of them; a null pointer is harmless to free.
  std::free(records);
  return e;
}

// The body of updateOrInvalidateMetadata under the update lock.
Errno LLOpenFile::refreshMetadata(bool update, int64_t blkFrom, int64_t blkTo, int32_t* dests,
                                  VrcReply* replies, LLAddrUpdate** recordsP)
{
  // The inode must be read again before getBlockAddrs, so that the addresses are looked up through
  // the new tree and not the cached one.
  indCacheMutex.acquire();
  Errno e = refreshInode();
  indCacheMutex.release();
  if (e != E_OK)
    return e;
  int n = 0;
  long long index = 0;
  if (update) {
    int64_t count = blkTo - blkFrom;
    // blkTo is exclusive: blocks 3 to 5 give two entries, for 3 and 4. The message has one
    // indirect index for all its entries.
    ASSERT(count > 0 && count < dataBlocksPerIndirectBlock);
    n = (int)count;
    *recordsP = static_cast<LLAddrUpdate*>(std::calloc((size_t)n, sizeof(LLAddrUpdate)));
    if (*recordsP == nullptr)
      return E_NOMEM;
    e = getBlockAddrs(blkFrom, &index, n, *recordsP);
    if (e != E_OK) {
      sgP->SGPanic(__FILE__, __LINE__, e, 0, 0);
      return e;
    }
  }
  rangeLockMutex.acquire();
  // This node's caches are settled directly, not by a message, and before the test for other
  // mounts, so a manager alone gets its range lock released too. Without update the records
  // pointer is null, but n is 0 and it is not used.
  settleRangeLock(index, n, *recordsP);
  rangeLockMutex.release();
  int nDests = sgGetMountDests(sgP, dests, LL_MAX_DESTS);
  if (nDests == 0)
    return E_OK;
  uint8_t fixed[fuInode];
  putHeader(fixed, sgP->uid, snapId, inodeNum);
  st64(fixed, fuIndIndex, index);
  st32(fixed, fuNUpdates, n);
  st32(fixed, fuInodeSize, sgDescP->inodeSize);
  // The extra element keeps the size above zero: calloc of nothing may return null, which would be
  // taken for lack of memory when there are no entries.
  auto* entries = static_cast<uint8_t*>(std::calloc((size_t)n + 1, auLen));
  if (entries == nullptr)
    return E_NOMEM;
  for (int i = 0; i < n; i++)
    putAddrUpdate(entries + i * auLen, (*recordsP)[i]);
  int rc = vrcSendVa(LL_SERVICE_WORD, llMsgFailureUpdate, nDests, dests, replies, fuInode, fixed,
                     sgDescP->inodeSize, inodeP, n * auLen, entries, -1);
  std::free(entries);
  vrcFreeReplyData(nDests, replies);
  // Whole units in the result count failures other than failed nodes. A node that is alive but did
  // not take the update could go on using old addresses, so the file system is panicked.
  if (rc / VRC_OTHER_FAILURE_UNIT > 0) {
    sgP->SGPanic(__FILE__, __LINE__, rc, 0, 0);
    return E_PANIC;
  }
  return E_OK;
}

Errno LLOpenFile::sendIndBlockUpdate(long long blockNum, const RepDiskAddr& da,
                                     LLMsgIndBlockUpdate* msgP)
{
  LLSendLists l;
  if (!l.ok())
    return E_NOMEM;
  // The file goes to disk before anyone is told, because a receiver that finds a different
  // indirection level reads the inode again from there.
  Errno e = sync();
  if (e != E_OK)
    return e;
  msgP->uid = sgP->uid;
  msgP->snapId = snapId;
  msgP->inodeNum = inodeNum;
  msgP->nFullBlocks = inode().nFullBlocks();
  msgP->indirectionLevel = inode().indirectionLevel();
  msgP->nUpdates = 1;
  // One place is kept back for this node, which is added on the next line; the list therefore has
  // at least one destination.
  int nDests = multiNode ? sgGetMountDests(sgP, l.dests, LL_MAX_DESTS - 1) : 0;
  l.dests[nDests++] = myNodeAddr;   // this node's own handler applies it too
  Errno first = E_OK;
  // The caller fills in the level, index and entry of a changed pointer block, or sets level -1
  // when there is none to report. The data block's own address always follows as a second message.
  if (msgP->indLevel != -1)
    first = sendIndEntry(l.dests, nDests, l.replies, *msgP);
  LLMsgIndBlockUpdate data = *msgP;
  data.indLevel = 1;
  // Splits the block number into indirect block and slot: with 10 data blocks to an indirect
  // block, block 23 becomes index 2, slot 3, and the receiver gets back to it as 2 * 10 + 3.
  data.indIndex = blockNum / dataBlocksPerIndirectBlock;
  data.update[0].index = (int32_t)(blockNum - data.indIndex * dataBlocksPerIndirectBlock);
  data.update[0].da = da;
  Errno second = sendIndEntry(l.dests, nDests, l.replies, data);
  // The second message is sent even if the first failed; the earlier error is the one returned.
  return first != E_OK ? first : second;
}

// One indirect-block update with its entries; failures other than failed
// nodes panic the file system (666).
Errno LLOpenFile::sendIndEntry(int32_t* dests, int nDests, VrcReply* replies,
                               const LLMsgIndBlockUpdate& m)
{
  ASSERT(m.nUpdates >= 1 && m.nUpdates <= LL_MAX_IND_UPDATES);
  uint8_t fixed[ibFixedLen];
  putHeader(fixed, m.uid, m.snapId, m.inodeNum);
  st64(fixed, ibNFullBlocks, m.nFullBlocks);
  st32(fixed, ibIndirectionLevel, m.indirectionLevel);
  st32(fixed, ibIndLevel, m.indLevel);
  st64(fixed, ibIndIndex, m.indIndex);
  st32(fixed, ibNUpdates, m.nUpdates);
  uint8_t entries[LL_MAX_IND_UPDATES * auLen];
  for (int i = 0; i < m.nUpdates; i++)
    putAddrUpdate(entries + i * auLen, m.update[i]);
  int rc = vrcSendVa(LL_SERVICE_WORD, llMsgIndBlockUpdate, nDests, dests, replies, ibFixedLen,
                     fixed, m.nUpdates * auLen, entries, -1);
  // The first destination's error is taken out before the replies are released, for use in the
  // panic below.
  Errno reason = replies[0].err;
  vrcFreeReplyData(nDests, replies);
  if (rc / VRC_OTHER_FAILURE_UNIT > 0) {
    sgP->SGPanic(__FILE__, __LINE__, rc, reason, 0);
    return E_PANIC;
  }
  return E_OK;
}
