// RPC service 11 of the ACL data file (see AclUpdateService.h): the senders
// of a store, a reference mark, a collection's marks and frees and the
// refresh after recovery; the receivers that apply them to this node's
// cached blocks and index; and the collector itself.
#include "fs/names/AclUpdateService.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "bufmgr/Buffer.h"
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/ByteOrder.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FileTestCalls.h"
#include "fs/cache/FsSync.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/Inode.h"
#include "fs/names/AclDataFile.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"
#include "stripe/SGTestCalls.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Trace.h"

namespace {

// Keeps the ACL files of all mounting nodes in step and collects records that no inode names. A
// sender changes the file's blocks and then sends one message, led by the file system's id; at the
// receiver mhAclUpdate finds the file system and dispatch picks the handler that repeats the
// change on cached blocks and index. The collector marks every record unreferenced, has all nodes
// write their inodes, clears the mark of each ACL an inode names, and frees the rest. Block locks
// are taken before infoMutex, which guards the counters, the free table and the hash index.
constexpr bool kBig = std::endian::native == std::endian::big;
constexpr int FS_ID_BYTES = 8;
constexpr int SGM_SYNC_FS = 23;
constexpr uint32_t SGM_SERVICE = 2 * 65536 + 1;
constexpr Errno E_NO_INODE_FILE = 228;
constexpr int STEAL_NONE_TEMP = 1;   // a buffer of this operation alone

AclDataFile* aclFileOf(StripeGroup* sg)
{
  FileSystem* fs = sg != nullptr ? sg->getFsP() : nullptr;
  return fs != nullptr ? fs->aclDataFileP : nullptr;
}

// A send's replies: failed nodes are no failure; anything else panics the
// file system here.
Errno checkReplies(StripeGroup* sg, int n, VrcReply* replies)
{
  Errno rc = E_OK;
  for (int i = 0; i < n && rc == E_OK; i++)
    if (replies[i].status != VrcReply::success && replies[i].status != VrcReply::node_failed) {
      sg->SGPanic(__FILE__, __LINE__, replies[i].err, 0, {});
      rc = E_PANIC;
    }
  // Reached on success and failure alike, so the reply data is released exactly once and callers
  // must not touch it again.
  vrcFreeReplyData(n, replies);
  return rc;
}

// One message to the other nodes that mount the file system.
Errno sendToMounts(StripeGroup* sg, int type, const void* p1, int l1, const void* p2, int l2)
{
  std::vector<int32_t> dests(MaxMountDests);
  int n = 0;
  Errno rc = sgQueryMountDests(sg, dests.data(), &n);
  // With no other node mounting the file system there is nothing to send, and the call succeeds.
  if (rc != E_OK || n == 0)
    return rc;
  std::vector<VrcReply> replies((size_t)n);
  uint8_t id[FS_ID_BYTES];
  // The id leads every message; mhAclUpdate reads it before it looks at the type.
  std::memcpy(id, &sg->uid, sizeof id);
  if (l2 > 0)
    vrcSendVa(ACL_UPDATE_SERVICE_WORD, type, n, dests.data(), replies.data(), FS_ID_BYTES, id, l1,
              p1, l2, p2, -1);
  else if (l1 > 0)
    vrcSendVa(ACL_UPDATE_SERVICE_WORD, type, n, dests.data(), replies.data(), FS_ID_BYTES, id, l1,
              p1, -1);
  else
    vrcSendVa(ACL_UPDATE_SERVICE_WORD, type, n, dests.data(), replies.data(), FS_ID_BYTES, id, -1);
  return checkReplies(sg, n, replies.data());
}

// The record of index in a block of D bytes.
void place(const AclDataFile* a, uint32_t index, int64_t* blockP, int* offP)
{
  // Computed in 64 bits because 16 times a large index overflows 32. With D = 4096, index 258 is
  // byte 4128, which gives block 1, offset 32.
  int64_t byte = (int64_t)ACLDATA_ALIGN * index;
  *blockP = byte / a->D;
  *offP = (int)(byte % a->D);
}

bool validUsed(const AclDataFile* a, const uint8_t* data, int off, AclRecord* rP)
{
  *rP = AclRecord::at(data + off);
  // The order matters: the length tests come first, so that the hash reads only bytes inside the
  // usable part of the block.
  return !rP->isFree() && rP->dataLen <= MAX_STORED_ACL && off + aclRecordLength(*rP) <= a->U &&
         hashAcl(rP->dataLen, data + off + ACL_RECORD_HEADER) == rP->word;
}

}  // namespace

// ---- senders

Errno aclSendStore(AclDataFile* aclP, const AclStoreInfo& info, const uint8_t* bytes, int length)
{
  // Written in this node's own byte order, which the receiver's reader converts; mhAclStore reads
  // the four fields in this same order, and the ACL bytes follow them.
  ByteWriter w(kBig);
  w.u32(info.index);
  w.u32((uint32_t)info.freeLength);
  w.u32((uint32_t)info.largestFree);
  w.u32((uint32_t)info.rebuilt);
  return sendToMounts(aclP->sgP, aclMsgStore, w.data(), (int)w.len(), bytes, length);
}

// Clears the unreferenced mark of the listed records and tells the other nodes which ones changed.
// The list must be sorted: equal indices are then neighbours and each block is locked and written
// once. The array is overwritten on the way.
Errno markAclsReferenced(AclDataFile* aclP, int n, uint32_t* sortedIndices)
{
  int64_t last = 0;
  int32_t d = 0;
  Errno rc = aclLockFile(aclP, LkObj::wa, &last, &d);
  if (rc != E_OK)
    return rc;
  int nChanged = 0;
  AclBlockRef ref;
  int64_t held = -1;
  for (int i = 0; i < n && rc == E_OK; i++) {
    uint32_t index = sortedIndices[i];
    if (i > 0 && index == sortedIndices[i - 1])
      continue;
    int64_t block;
    int off;
    place(aclP, index, &block, &off);
    if (block != held) {
      if (held >= 0) {
        // The walk is leaving this block, so its changes are written before the next one is
        // locked. Clearing held keeps the code after the loop from writing it again when this
        // write fails.
        rc = aclWriteBlock(aclP, &ref);
        aclReleaseBlock(aclP, &ref);
        held = -1;
        if (rc != E_OK)
          break;
      }
      if ((rc = aclAccessBlock(aclP, block, LkObj::xw, &ref)) != E_OK)
        break;
      held = block;
    }
    AclRecord r;
    if (!validUsed(aclP, ref.dataP, off, &r)) {
      TRACE_X(TRACE_FS, 1, 0x5A1E0B01, "markAclsReferenced: bad record index %u\n", index);
      rc = E_VALIDATE;
      break;
    }
    if (r.flags & AR_FLAG_UNREF) {
      r.flags &= (uint16_t)~AR_FLAG_UNREF;
      r.put(ref.dataP + off);
      // Slot nChanged never lies beyond i, so no unread index is lost. For 5, 5, 7, all marked,
      // the second 5 is skipped and 7 goes to slot 1, leaving 5, 7.
      sortedIndices[nChanged++] = index;   // the changed ones, kept in place
    }
  }
  // Also reached after a bad index: marks already cleared in the held block are still written, and
  // the first error stays the result.
  if (held >= 0) {
    Errno w = aclWriteBlock(aclP, &ref);
    aclReleaseBlock(aclP, &ref);
    rc = rc == E_OK ? w : rc;
  }
  aclUnlockFile(aclP);
  if (nChanged == 0)
    return rc;
  ByteWriter w(kBig);
  for (int i = 0; i < nChanged; i++)
    w.u32(sortedIndices[i]);
  Errno s = sendToMounts(aclP->sgP, aclMsgReferenced, w.data(), (int)w.len(), nullptr, 0);
  return rc == E_OK ? s : rc;
}

Errno markAclsReferenced(AclDataFile* aclP, uint32_t index)
{
  // The list form writes into its array, so it is given the address of this call's own copy.
  return markAclsReferenced(aclP, 1, &index);
}

void aclAskGarbageCollect(StripeGroup* sg)
{
  (void)sg->SGGarbageCollectAcl();
}

Errno UpdateOrInvalidateAclData(StripeGroup* sg, uint32_t)
{
  // Every mounting node is told: one that holds no token of the ACL file
  // caches none of its blocks and only drops its index.
  return sendToMounts(sg, aclMsgFailureUpdate, nullptr, 0, nullptr, 0);
}

void sgRefreshAclData(StripeGroup* sg, int update)
{
  if (aclFileOf(sg) != nullptr)
    (void)UpdateOrInvalidateAclData(sg, (uint32_t)update);
}

// ---- receivers

namespace {

// This node's cached, valid copy of an ACL block, locked xw; none when the
// block is not cached here.
struct CachedBlock {
  // Null means that the block is not cached here; data() may be called only when it is set.
  BufferDesc* bdP = nullptr;
  int held = LkObj::nl;
  uint8_t* data() const { return reinterpret_cast<uint8_t*>(bdP->data()); }
  void unlock()
  {
    if (bdP != nullptr)
      bdP->lk.unlock_pelor(bdP, held);
    // Forgetting the descriptor makes a second unlock() harmless, which the loops below rely on.
    bdP = nullptr;
  }
};

// E_OK does not mean that the block is here: an uncached block also succeeds, with bdP null.
// Callers must test bdP before they use data().
Errno lockAclBuffer(StripeGroup* sg, int64_t block, CachedBlock* cbP)
{
  *cbP = CachedBlock{};
  ObjKey key{{sg->cacheKeyNumber(), (uint32_t)INODENUM_ACLDATA_FILE,
              (uint32_t)((uint64_t)block >> 32), (uint32_t)block}};
  CacheObj* c = nullptr;
  if (gblFS()->BufferHTP->lookupAndHold(&c, key, sg, 0) != E_OK)
    return E_OK;
  auto* bdP = static_cast<BufferDesc*>(c);   // held, its mutex held
  int got = LkObj::nl;
  Errno rc = bdP->lk.lock_pelor_m(bdP, LkObj::xw, &got, 0, 0);
  // A descriptor can exist without valid data. It then counts as not cached and its lock is given
  // back at once.
  if (rc == E_OK && (!bdP->isCached() || !bdP->dataValid || bdP->dataBufP == nullptr)) {
    bdP->lk.unlock_pelor_m(bdP, got);
  } else if (rc == E_OK) {
    cbP->bdP = bdP;
    cbP->held = got;
  }
  // Drops the lookup's hold and the mutex; on success the xw lock stays with the caller until
  // unlock().
  bdP->cacheObjReleM();
  return rc;
}

// The ACL file's last block as this node caches its inode; -1 when it does
// not cache the file.
int64_t cachedLastBlock(StripeGroup* sg)
{
  FileHashTab* tabP = fileHashTab();
  CacheObj* cP = nullptr;
  FileUID uid{INODENUM_ACLDATA_FILE, GenNum(GenNum::any), 0};
  if (tabP == nullptr || tabP->lookupAndHold(&cP, openFileKey(sg, uid), sg, LO_COMPACTOK) != E_OK)
    return -1;
  if (cP->isCompact()) {
    // A compact entry is not read as an OpenFile, and on this path it is the table's mutex that
    // has to be released.
    tabP->htMutex.release();
    return -1;
  }
  int64_t last = __atomic_load_n(&static_cast<OpenFile*>(cP)->metadata.lastDataBlock,
                                 __ATOMIC_ACQUIRE);
  cP->cacheObjReleM();
  return last;
}

Errno mhAclStore(AclDataFile* a, ByteReader& r)
{
  uint32_t index = r.u32();
  int taken = r.i32(), largest = r.i32();
  bool rebuilt = r.u32() != 0;
  int length = (int)r.remaining();
  const uint8_t* bytes = r.rest();
  // The room the record takes, header included, rounded up to 16: 100 bytes of ACL give 123 & ~15
  // = 112.
  int recLen = (length + ACL_RECORD_HEADER + ACLDATA_ALIGNMASK) & ~ACLDATA_ALIGNMASK;
  int64_t block;
  int off;
  place(a, index, &block, &off);
  // Checked before the block is touched, so a record can neither overlap block 0's header nor run
  // past the usable bytes.
  if (length > MAX_STORED_ACL || off < a->recordStart(block) || off + recLen > a->U)
    return E_VALIDATE;
  uint32_t hash = hashAcl(length, bytes);
  CachedBlock cb;
  Errno rc = lockAclBuffer(a->sgP, block, &cb);
  if (rc != E_OK)
    return rc;
  if (cb.bdP != nullptr) {
    uint8_t* p = cb.data() + off;
    AclRecord rec = AclRecord::at(p);
    if (rec.isFree()) {
      // A peer's record goes only where this node's copy has room for it.
      if (aclRecordLength(rec) < recLen) {
        cb.unlock();
        return E_VALIDATE;
      }
      AclRecord{0, (uint16_t)length, hash}.put(p);
      std::memcpy(p + ACL_RECORD_HEADER, bytes, (size_t)length);
      // Zeroes the padding up to the rounded length, 4 bytes for an ACL of 100 in a record of 112.
      std::memset(p + ACL_RECORD_HEADER + length, 0, (size_t)(recLen - ACL_RECORD_HEADER - length));
      // The sender rebuilt this block's free headers, so the same is done here once the record is
      // in place.
      if (rebuilt && (rc = a->initFreeSpace(block, cb.data(), false)) != E_OK) {
        cb.unlock();
        return rc;
      }
    } else if (rec.dataLen != length || rec.word != hash ||
               std::memcmp(p + ACL_RECORD_HEADER, bytes, (size_t)length) != 0) {
      cb.unlock();
      return E_VALIDATE;
    } else {
      // The record was applied before. Returning here keeps unitsUsed from counting it twice.
      cb.unlock();
      return E_OK;   // already here
    }
  }
  // From here on the block need not be cached: the counter, the free table and the hash index
  // cover the whole file, so they follow a peer's store in any case.
  a->infoMutex.acquire();
  a->unitsUsed += recLen / ACLDATA_ALIGN;
  if (a->freeTable != nullptr)
    a->updateFreeStats(block, cb.bdP != nullptr ? cb.data() : nullptr, taken, largest);
  if (a->buckets != nullptr) {
    bool there = false;
    // The mask picks a bucket only because nHash is a power of two: with 1024 buckets, hash
    // 0x00D10DEC falls into bucket 0x1EC. The chain is searched first so that an index is not
    // entered twice.
    for (AclDataFile::Entry* e = a->buckets[hash & (a->nHash - 1)]; e != nullptr; e = e->nextP)
      there = there || e->index == index;
    if (!there)
      a->hashInsert(hash, index);
  }
  a->infoMutex.release();
  cb.unlock();
  return E_OK;
}

Errno mhAclReferenced(AclDataFile* a, ByteReader& r)
{
  CachedBlock cb;
  int64_t held = -1;
  uint32_t prev = 0;
  Errno rc = E_OK;
  for (bool first = true; r.has(4); first = false) {
    uint32_t index = r.u32();
    // prev starts as 0, so without the first flag a leading index 0 would pass for a repeat.
    if (!first && index == prev)
      continue;
    prev = index;
    int64_t block;
    int off;
    place(a, index, &block, &off);
    if (block != held) {
      cb.unlock();
      if ((rc = lockAclBuffer(a->sgP, block, &cb)) != E_OK)
        break;
      // Remembered even when the block is not cached, which saves a lookup for each further index
      // in it.
      held = block;
    }
    if (cb.bdP == nullptr)
      continue;
    AclRecord rec = AclRecord::at(cb.data() + off);
    if (rec.isFree() || off + aclRecordLength(rec) > a->U) {
      rc = E_VALIDATE;
      break;
    }
    rec.flags &= (uint16_t)~AR_FLAG_UNREF;
    rec.put(cb.data() + off);
  }
  cb.unlock();
  return rc;
}

// Walks the used records of a cached block.
template <typename F>
Errno eachUsed(AclDataFile* a, int64_t block, uint8_t* data, F f)
{
  for (int off = a->recordStart(block); off + ACL_RECORD_HEADER <= a->U;) {
    AclRecord rec = AclRecord::at(data + off);
    // Taken before f runs, so f may rewrite the record's header, even turn it into a free one,
    // without upsetting the walk.
    int len = aclRecordLength(rec);
    // A length of 0 would keep the walk at the same offset forever, and one past U would lead it
    // out of the block.
    if (len <= 0 || off + len > a->U)
      return E_VALIDATE;
    if (!rec.isFree())
      f(off, rec);
    off += len;
  }
  return E_OK;
}

// Runs f on each block of the ACL file that this node caches, locked.
template <typename F>
Errno eachCachedBlock(AclDataFile* a, F f)
{
  // The result is -1 when this node does not cache the file's inode; the loop then runs zero times
  // and the call succeeds.
  int64_t last = cachedLastBlock(a->sgP);
  for (int64_t b = 0; b <= last; b++) {
    CachedBlock cb;
    Errno rc = lockAclBuffer(a->sgP, b, &cb);
    if (rc == E_OK && cb.bdP != nullptr)
      rc = f(b, cb);
    cb.unlock();
    if (rc != E_OK)
      return rc;
  }
  return E_OK;
}

Errno mhAclAllUnref(AclDataFile* a)
{
  return eachCachedBlock(a, [a](int64_t b, CachedBlock& cb) {
    return eachUsed(a, b, cb.data(), [&](int off, AclRecord rec) {
      // rec is a copy, so the flag reaches the block only through put().
      rec.flags |= AR_FLAG_UNREF;
      rec.put(cb.data() + off);
    });
  });
}

Errno mhAclDelete(AclDataFile* a, ByteReader& r)
{
  // The fields come in the order in which sweep() writes them: block, units freed, longest free
  // run, units counted, a zero word, then pairs of index and hash.
  int64_t block = r.i64();
  int freed = r.i32(), largest = r.i32(), counted = r.i32();
  r.u32();
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  while (r.has(ACL_REF_HASH_BYTES)) {
    uint32_t index = r.u32();
    pairs.emplace_back(index, r.u32());
  }
  CachedBlock cb;
  Errno rc = lockAclBuffer(a->sgP, block, &cb);
  if (rc != E_OK)
    return rc;
  if (cb.bdP != nullptr) {
    for (auto [index, hash] : pairs) {
      int64_t b;
      int off;
      place(a, index, &b, &off);
      AclRecord rec = AclRecord::at(cb.data() + off);
      if (b != block || off + aclRecordLength(rec) > a->U) {
        cb.unlock();
        return E_VALIDATE;
      }
      // A used record must still carry the mark and the sender's hash, otherwise this copy has
      // diverged. One that is already free is accepted and left alone.
      if (!rec.isFree() && (!(rec.flags & AR_FLAG_UNREF) || rec.word != hash)) {
        cb.unlock();
        return E_VALIDATE;
      }
      if (!rec.isFree())
        AclRecord{AR_IS_FREE, 0, (uint32_t)aclRecordLength(rec)}.put(cb.data() + off);
    }
    // Rebuilds the free headers now that single records have become free. As at the other calls in
    // this file, infoMutex is not held here.
    if ((rc = a->initFreeSpace(block, cb.data(), false)) != E_OK) {
      cb.unlock();
      return rc;
    }
  }
  a->infoMutex.acquire();
  // Other blocks report only what they freed. Block 0 comes last in a sweep, when the count is
  // complete, so its total replaces the counters and removes any drift.
  if (block != 0) {
    a->unitsUsed -= freed;
    a->unitsAtLastGC = std::min(a->unitsAtLastGC, a->unitsUsed);
  } else {
    a->unitsUsed = a->unitsAtLastGC = counted;
  }
  if (a->freeTable != nullptr) {
    a->updateFreeStats(block, nullptr, 0, -1);   // grows the table to the block
    // The sender's value is used when it has one; at -1 this node measures its own copy, if it
    // caches the block.
    if (block < a->nFreeTable && largest >= 0)
      a->freeTable[block] = largest;
    else if (block < a->nFreeTable && cb.bdP != nullptr)
      a->updateFreeStats(block, cb.data(), INT_MAX, -1);
  }
  if (a->buckets != nullptr)
    for (auto [index, hash] : pairs)
      a->hashDelete(hash, index);
  a->infoMutex.release();
  cb.unlock();
  return E_OK;
}

Errno mhAclFailureUpdate(AclDataFile* a)
{
  Errno rc = eachCachedBlock(a, [](int64_t, CachedBlock& cb) {
    cb.bdP->discardBuffer();
    return Errno(E_OK);
  });
  // Done even when the walk above failed, so no index entry outlives the blocks it was built from.
  a->discardAclInfo();
  return rc;
}

Errno dispatch(AclDataFile* a, int type, ByteReader& r)
{
  uint32_t n = r.remaining();
  switch (type) {
    case aclMsgStore:
      return n >= (uint32_t)ACL_STORE_INFO_BYTES ? mhAclStore(a, r) : E_INVAL;
    case aclMsgReferenced:
      // The body must be whole 4-byte indices: 12 bytes are three of them, 10 are refused.
      return n >= 4 && n % 4 == 0 ? mhAclReferenced(a, r) : E_INVAL;
    case aclMsgAllUnref:
      return mhAclAllUnref(a);
    case aclMsgDelete:
      // The fixed part must be complete and only whole pairs may follow it, since the handler
      // reads the fields without further checks.
      return n >= (uint32_t)ACL_DELETE_INFO_BYTES &&
                     (n - ACL_DELETE_INFO_BYTES) % ACL_REF_HASH_BYTES == 0
                 ? mhAclDelete(a, r)
                 : E_INVAL;
    case aclMsgFailureUpdate:
      return mhAclFailureUpdate(a);
    default:
      return E_INVAL;
  }
}

Errno mhAclUpdateRtn(RpcContext* ctx, void* data)
{
  return mhAclUpdate(ctx, static_cast<char*>(data));
}

// All types share one handler, which branches on msg_type. The number of entries must agree with
// the count given in aclDataFileClassInit().
const VrcMsgDesc aclMsgTable[] = {
    {mhAclUpdateRtn, "aclMsgStore", 0},
    {mhAclUpdateRtn, "aclMsgReferenced", 0},
    {mhAclUpdateRtn, "aclMsgAllUnref", 0},
    {mhAclUpdateRtn, "aclMsgDelete", 0},
    {mhAclUpdateRtn, "aclMsgFailureUpdate", 0},
};

}  // namespace

// Applies one message from another node. Each path sends exactly one reply and returns E_OK; a
// failure to apply the change is not reported to the sender but panics the file system on this
// node.
Errno mhAclUpdate(RpcContext* ctx, char* msg)
{
  uint32_t len = ctx->msgP->msg_len;
  if (msg == nullptr || len < (uint32_t)FS_ID_BYTES) {
    vrcSendReplyVa(ctx, -1);
    return E_OK;
  }
  DiskUID uid;
  std::memcpy(&uid, msg, sizeof uid);
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &uid, 0, 0, -1) != E_OK) {
    vrcSendReplyVa(ctx, -1);   // a file system this node does not know
    return E_OK;
  }
  AclDataFile* a = aclFileOf(sg);
  // D stays -1 until the file's block size is known, and place() divides by it; before that the
  // message is only answered.
  if (a != nullptr && a->D > 0) {
    ByteReader r(msg + FS_ID_BYTES, len - FS_ID_BYTES,
                 ctx->nodeCharP != nullptr && ctx->nodeCharP->bigEndian != 0);
    Errno rc = dispatch(a, ctx->msgP->msg_type, r);
    // The sender has written what it sent: a copy here that cannot follow
    // it is this node's fault alone.
    if (rc != E_OK)
      sg->SGPanic(__FILE__, __LINE__, rc, 0, {});
  }
  // Sent after the change was applied, so a sender that has its reply knows that this node has
  // dealt with the message.
  vrcSendReplyVa(ctx, -1);
  sg->EndUse();
  return E_OK;
}

void aclDataFileClassInit()
{
  Errno rc = vrcRegisterService(ACL_UPDATE_SERVICE, 1, 5, aclMsgTable);
  ASSERT_TEXT(rc == E_OK, "vrcRegisterService(ACL update service) == 0");
}

// ---- the collector

Errno AclRefQueue::add(uint32_t index)
{
  // A full queue is flushed before the new index goes in. Whoever adds must call flush() once more
  // at the end, as scanInodes() does.
  if (nAclsQueued == ACL_REF_QUEUE_SIZE) {
    Errno rc = flush();
    if (rc != E_OK)
      return rc;
  }
  indices[nAclsQueued++] = index;
  return E_OK;
}

Errno AclRefQueue::flush()
{
  if (nAclsQueued == 0)
    return E_OK;
  std::sort(indices, indices + nAclsQueued);
  Errno rc = markAclsReferenced(aclP, nAclsQueued, indices);
  // Emptied on failure too, since markAclsReferenced() has overwritten the array and the list
  // could not be sent again.
  nAclsQueued = 0;
  return rc;
}

namespace {

// The collector holds the file (wa) and its flush flag, taken before any
// block, while it changes blocks.
Errno lockForCollection(AclDataFile* a, int64_t* lastP)
{
  int32_t d = 0;
  Errno rc = aclLockFile(a, LkObj::wa, lastP, &d);
  if (rc == E_OK)
    aclHoldFlushFlag(a);
  return rc;
}
void unlockAfterCollection(AclDataFile* a, Errno lockRc)
{
  // The flag was taken only if the lock succeeded; it is dropped before the file lock, the reverse
  // of the order of taking.
  if (lockRc == E_OK)
    aclDropFlushFlag(a);
  aclUnlockFile(a);
}

// Mark: every used record unreferenced, on disk and on every node.
Errno markAllUnref(AclDataFile* a)
{
  int64_t last = 0;
  Errno locked = lockForCollection(a, &last);
  Errno rc = locked;
  for (int64_t b = 0; rc == E_OK && b <= last; b++) {
    AclBlockRef ref;
    if ((rc = aclAccessBlock(a, b, LkObj::xw, &ref)) != E_OK)
      break;
    rc = eachUsed(a, b, ref.dataP, [&](int off, AclRecord rec) {
      rec.flags |= AR_FLAG_UNREF;
      rec.put(ref.dataP + off);
    });
    if (rc == E_OK)
      rc = aclWriteBlock(a, &ref, true);
    aclReleaseBlock(a, &ref);
  }
  unlockAfterCollection(a, locked);
  // The other nodes are told only after every block was marked and written.
  return rc == E_OK ? sendToMounts(a->sgP, aclMsgAllUnref, nullptr, 0, nullptr, 0) : rc;
}

// Every mounting node writes its inodes; nodes in recovery are waited for.
Errno syncAllNodes(StripeGroup* sg)
{
  Errno rc = syncFS(sg, 0, nullptr, nullptr);
  if (rc != E_OK)
    return rc;
  for (;;) {
    std::vector<int32_t> dests(MaxMountDests);
    int n = 0, cookie = 0;
    // Asked again in each round, because the set of mounting nodes can change with a recovery. The
    // cookie belongs to this list and is what waitForRecovery() is given below.
    sg->llLockSync.getMountDests(sg, dests.data(), &n, &cookie);
    if (n == 0)
      return E_OK;
    std::vector<VrcReply> replies((size_t)n);
    uint8_t body[FS_ID_BYTES + 4] = {};
    std::memcpy(body, &sg->uid, FS_ID_BYTES);
    vrcSendVa(SGM_SERVICE, SGM_SYNC_FS, n, dests.data(), replies.data(), (int)sizeof body, body,
              -1);
    bool recovering = false;
    for (int i = 0; i < n && rc == E_OK; i++) {
      const VrcReply& r = replies[i];
      // A node that failed, or whose own file system panicked, may not have written its inodes, so
      // the whole round is repeated after recovery.
      if (r.status == VrcReply::node_failed ||
          (r.status == VrcReply::handler_error && r.err == E_PANIC))
        recovering = true;
      else if (r.status != VrcReply::success) {
        sg->SGPanic(__FILE__, __LINE__, r.err, 0, {});
        rc = E_PANIC;
      }
    }
    vrcFreeReplyData(n, replies.data());
    if (rc != E_OK || !recovering)
      return rc;
    sg->llLockSync.waitForRecovery(cookie);
  }
}

// Scan: the ACL indices of every inode of one inode file.
Errno scanInodeFile(LLOpenFile* f, int64_t nInodes, bool snapshot, Buffer* bufP, AclRefQueue& q)
{
  StripeGroup* sg = q.aclP->sgP;
  int perBlock = sg->sgDesc.inodesPerBlock, size = sg->getInodeSize();
  // The last block may be partly used: with 32 inodes per block and 100 inodes, blocks 0 to 3 are
  // read and only 4 inodes of block 3 are looked at.
  for (int64_t b = 0; b * perBlock < nInodes; b++) {
    Errno rc = f->readBlock(b, bufP, 0, nullptr, nullptr);
    // A snapshot's inode file may have holes, which name no ACLs; in the active inode file a hole
    // is an error.
    if (rc == E_HOLE && snapshot)
      continue;
    if (rc != E_OK)
      return rc;
    const auto* p = reinterpret_cast<const uint8_t*>(bufP->getDataAddr());
    for (int i = 0; i < perBlock && b * perBlock + i < nInodes; i++) {
      const uint8_t* ino = p + (size_t)i * size;
      if ((ino[inode_off::statusLevel] & 7) == 0)
        continue;
      // Index 0 means no ACL. No record can have it, because block 0 begins with the file header.
      for (int at : {inode_off::extendedAcl, inode_off::defaultAcl})
        if (uint32_t index = getBE32(ino + at); index != 0 && (rc = q.add(index)) != E_OK)
          return rc;
    }
  }
  return E_OK;
}

Errno scanInodes(AclDataFile* a, AclRefQueue& q)
{
  StripeGroup* sg = a->sgP;
  FileSystem* fs = sg->getFsP();
  if (fs == nullptr || fs->inodeFileP == nullptr)
    return E_NO_INODE_FILE;
  int blockBytes = sg->sgDesc.inodesPerBlock * sg->getInodeSize();
  Buffer* bufP = newBuffer(blockBytes, btInode, STEAL_NONE_TEMP, nullptr, 0);
  if (bufP == nullptr)
    return E_NOMEM;
  Errno rc = scanInodeFile(fs->inodeFileP, sg->sgDesc.nInodes, false, bufP, q);
  // Snapshots count as users too: an ACL named only by a snapshot's inode would otherwise be freed
  // by the sweep.
  for (int i = 0; rc == E_OK && i < sg->sgDesc.nSGSnapItems; i++) {
    int snapId = 0;
    RepDiskAddr da;
    if (sg->getSnapIdViaIndex(i, &snapId, &da) != E_OK)
      continue;
    if (LLOpenFile* f = sg->getSnapshotFileP(snapId)) {
      int64_t size = (int64_t)getBE64(f->inodeP + inode_off::fileSize);
      rc = scanInodeFile(f, size / sg->getInodeSize(), true, bufP, q);
    }
  }
  delete bufP;
  // The last indices are still in the queue; without this flush their records would keep the mark
  // and be swept.
  return rc == E_OK ? q.flush() : rc;
}

// Sweep: what is still unreferenced becomes free, block by block, and the
// other nodes free it in their copies.
Errno sweep(AclDataFile* a)
{
  int64_t last = 0;
  Errno locked = lockForCollection(a, &last);
  Errno rc = locked;
  int32_t usedCounted = 0;
  // Runs from the last block down to 0, so that usedCounted is complete when block 0, whose header
  // stores it, is reached.
  for (int64_t b = last; rc == E_OK && b >= 0; b--) {
    AclBlockRef ref;
    if ((rc = aclAccessBlock(a, b, LkObj::xw, &ref)) != E_OK)
      break;
    std::vector<std::pair<uint32_t, uint32_t>> freed;
    int freedUnits = 0;
    rc = eachUsed(a, b, ref.dataP, [&](int off, AclRecord rec) {
      int len = aclRecordLength(rec);
      if (!(rec.flags & AR_FLAG_UNREF)) {
        usedCounted += len / ACLDATA_ALIGN;
        return;
      }
      // The inverse of place(): block 1, offset 32 with D = 4096 gives 4128 / 16 = 258.
      uint32_t index = (uint32_t)((b * a->D + off) / ACLDATA_ALIGN);
      a->infoMutex.acquire();
      // The entry goes while the block is still locked, so the index does not go on naming a
      // record that has become free.
      a->hashDelete(rec.word, index);
      a->infoMutex.release();
      freed.emplace_back(index, rec.word);
      freedUnits += len / ACLDATA_ALIGN;
      AclRecord{AR_IS_FREE, 0, (uint32_t)len}.put(ref.dataP + off);
    });
    bool changed = !freed.empty();
    if (rc == E_OK && b == 0) {
      a->infoMutex.acquire();
      a->unitsUsed = a->unitsAtLastGC = usedCounted;
      a->infoMutex.release();
      // The stored count is rewritten only when it differs, which makes block 0 count as changed
      // even if nothing in it was freed.
      if (getBE32(ref.dataP) == ACLDATA_MAGIC && (int32_t)getBE32(ref.dataP + 8) != usedCounted) {
        putBE32(ref.dataP + 8, (uint32_t)usedCounted);
        changed = true;
      }
    }
    if (rc == E_OK && !freed.empty())
      rc = a->initFreeSpace(b, ref.dataP, false);
    if (rc == E_OK && changed)
      rc = aclWriteBlock(a, &ref, true);
    a->infoMutex.acquire();
    // Read after the rebuild, which may have changed it; -1 tells the receiver that the table does
    // not reach this block.
    int32_t largest = b < a->nFreeTable ? a->freeTable[b] : -1;
    a->infoMutex.release();
    aclReleaseBlock(a, &ref);
    if (rc != E_OK || !changed)
      continue;
    ByteWriter w(kBig);
    w.u64((uint64_t)b);
    w.u32((uint32_t)freedUnits);
    w.u32((uint32_t)largest);
    w.u32((uint32_t)usedCounted);
    w.u32(0);
    for (auto [index, hash] : freed) {
      w.u32(index);
      w.u32(hash);
    }
    rc = sendToMounts(a->sgP, aclMsgDelete, w.data(), (int)w.len(), nullptr, 0);
  }
  unlockAfterCollection(a, locked);
  TRACE_X(TRACE_FS, 2, 0x5A1E0B02, "aclGarbageCollect: used units %d rc %d\n", usedCounted, rc);
  return rc;
}

}  // namespace

Errno aclGarbageCollect(StripeGroup* sg)
{
  AclDataFile* a = aclFileOf(sg);
  if (a == nullptr || a->D <= 0)
    return E_NOENT;
  // The order is essential: marking first, then writing all inodes so that the scan sees current
  // references, and the sweep last. If any step before the sweep fails, nothing is freed.
  Errno rc = markAllUnref(a);
  if (rc == E_OK)
    rc = syncAllNodes(sg);
  auto* q = rc == E_OK ? new (std::nothrow) AclRefQueue(a) : nullptr;
  if (rc == E_OK && q == nullptr)
    rc = E_NOMEM;
  if (rc == E_OK)
    rc = scanInodes(a, *q);
  delete q;
  return rc == E_OK ? sweep(a) : rc;
}

Errno sgAclGarbageCollect(StripeGroup* sg) { return aclGarbageCollect(sg); }
bool sgHasAclFile(StripeGroup* sg) { return aclFileOf(sg) != nullptr; }
Errno AclGarbageCollect(StripeGroup* sg) { return aclGarbageCollect(sg); }
