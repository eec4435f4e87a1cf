// The inode exchange with the metanode: a node that is not a file's
// metanode fetches the inode from it, sends it its own changes (size,
// times, snapshot id) and asks it for fresh times and inode flag bits; the
// metanode merges what it receives into the one inode it writes.  The
// flush versions of the replies tell the sender when its change is durable.
#include <cstring>

#include "classes/basic/Atomvar.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/mnode/DataShip.h"
#include "fs/mnode/Metanode.h"
#include "fs/cache/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

bool later(const InodeTime& a, const InodeTime& b)
{
  return a.sec > b.sec || (a.sec == b.sec && a.nsec > b.nsec);
}

// Generations known only in their low 16 bits compare by those.
bool sameGeneration(GenNum a, GenNum b)
{
  uint32_t x = beToHost32(a.raw), y = beToHost32(b.raw);
  if ((x >> 16) != 0 && (y >> 16) != 0)
    return x == y;
  return (x & 0xFFFF) == (y & 0xFFFF);
}

// The cached inode's image; with toDataOnDisk its size cut to this node's
// data on disk (true: it was).  The blocks are looked at after the size is
// read, so that none a writer adds under that size meanwhile is missed.
bool imageOf(FileMetadata* mdP, uint8_t image[INODE_IMAGE_LEN], bool toDataOnDisk = false)
{
  InodeHeader h;
  uint8_t ptrs[INODE_IMAGE_LEN - INODE_DISKADDR_OFFSET];
  {
    AVLock av;
    h = mdP->inode.h;
    std::memcpy(ptrs, mdP->inode.ptrArea, sizeof ptrs);
  }
  const int64_t bound = toDataOnDisk ? mnSizeOnDiskBound(mdP, 0) : INT64_MAX;
  const bool cut = h.fileSize > bound;
  if (cut)
    h.fileSize = bound;
  exportInodeHeader(h, image);
  std::memcpy(image + INODE_DISKADDR_OFFSET, ptrs, sizeof ptrs);
  return cut;
}

bool bigOf(const VrcReply& rep) { return rep.nodeCharP != nullptr && rep.nodeCharP->bigEndian; }

void raiseTime(InodeTime* cur, const InodeTime& peer, bool* changedP)
{
  if (later(peer, *cur)) {
    *cur = peer;
    *changedP = true;
  }
}

}  // namespace

Errno mnFetchInode(OpenFile* ofP, FileMetadata* mdP, FetchedInode* fP)
{
  fP->changes = mdP->mnodeChangeCount;
  ByteWriter w(mnBigEndian());
  mnPut(w, FileKey::of(ofP->key));
  VrcReply rep;
  Errno e = mnSendTo(MnodeAddr(ofP), mnMsgGetInode, w, &rep);
  if (e == E_OK) {
    ByteReader r(rep.reply_data, rep.reply_len, bigOf(rep));
    if (!mnGet(r, &fP->aux) || !mnGetInodeImage(r, fP->image))
      e = E_INVAL;
  }
  vrcFreeReplyData(1, &rep);
  if (e != E_NO_MNODE)
    mnClearRefused(ofP);
  return e;
}

void mnApplyFetched(FileMetadata* mdP, const FetchedInode& f)
{
  mdP->chainMutex.acquire();
  mdP->synchedFileSize = f.aux.synchedFSize;
  mdP->committedFileModifiedSnapId = f.aux.syncedSnapId;
  mdP->assignedInodeFlags |= f.aux.assignedFlags;
  if (mdP->mnodeChangeCount == f.changes)
    mdP->flushVersion = f.aux.flushVersion;
  mdP->chainMutex.release();
}

namespace {

// The inode's place in its inode file (a snapshot's for a snapshot file),
// which this node never read: the logged changes made here name it.
Errno cacheInodeRecAddr(FileMetadata* mdP)
{
  StripeGroup* sg = mdP->sgP();
  LLOpenFile* f = fileInodeFileOf(sg, mdP->snapId());
  if (f == nullptr)
    return E_NOENT;
  return f->setCachedRecAddr(mdP->inodeNum(), sg->sgDesc.inodeSize, 0, &mdP->inodeDAm);
}

}  // namespace

Errno mnGetInode(OpenFile* ofP, FileMetadata* mdP)
{
  FetchedInode f;
  Errno e = mnFetchInode(ofP, mdP, &f);
  if (e != E_OK)
    return e;
  // The image carries the metanode's size in memory, which may be ahead of
  // what it has on disk: it is taken as it is, not checked against the
  // synced size.
  if ((e = mdP->takeInPeerImage(f.image, INODE_IMAGE_LEN)) != E_OK)
    return e;
  mnApplyFetched(mdP, f);
  dsJoinFromInodeReply(ofP, f.aux.dsMode, f.aux.dsId, f.aux.dsPartitionSize, f.aux.agents);
  return cacheInodeRecAddr(mdP);
}

void mnUpdateInode(FileMetadata* mdP, const uint8_t image[INODE_IMAGE_LEN])
{
  InodeHeader peer;
  importInodeHeader(image, &peer);
  AVLock av;
  InodeHeader& h = mdP->inode.h;
  h.flagsBlockSize = (uint8_t)(h.flagsBlockSize | peer.inodeFlags());
  if (peer.fileSize > h.fileSize) {
    h.fileSize = peer.fileSize;
    mdP->lastDataBlock =
        peer.fileSize > 0 ? (peer.fileSize - 1) / mdP->dataBytesPerFileBlock : -1;
  }
  h.lastBlockSubblocks = peer.lastBlockSubblocks;
  mdP->fragmentSubblocks = peer.lastBlockSubblocks;
  h.nFullBlocks = peer.nFullBlocks;
  if (peer.indirectionLevel() > h.indirectionLevel())
    h.setIndirectionLevel(peer.indirectionLevel());
  if (peer.fileModifiedSnapId > h.fileModifiedSnapId)
    h.fileModifiedSnapId = peer.fileModifiedSnapId;
  bool unused = false;
  raiseTime(&h.atime, peer.atime, &unused);
  raiseTime(&h.mtime, peer.mtime, &unused);
  raiseTime(&h.ctime, peer.ctime, &unused);
}

namespace {

// Under the chain mutex: the dirty count noted before a put no longer
// counts; changes made while the request was out stay counted.
void uncountChangesHeld(FileMetadata* mdP, uint32_t dirty)
{
  uint32_t cur = __atomic_load_n(&mdP->inodeDirtyCount, __ATOMIC_ACQUIRE);
  while (!__atomic_compare_exchange_n(&mdP->inodeDirtyCount, &cur, cur >= dirty ? cur - dirty : 0,
                                      false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
  mdP->atimeDirty = mdP->mtimeDirty = 0;
}

void uncountSentChanges(FileMetadata* mdP, uint32_t dirty)
{
  mdP->chainMutex.acquire();
  uncountChangesHeld(mdP, dirty);
  mdP->chainMutex.release();
}

}  // namespace

Errno mnPutInode(FileMetadata* mdP, bool wholeSize)
{
  OpenFile* of = mdP->ofP;
  if (sgIsPanicked(of->sgP))
    return E_PANIC;
  uint32_t dirty = __atomic_load_n(&mdP->inodeDirtyCount, __ATOMIC_ACQUIRE);
  uint32_t changes = mdP->mnodeChangeCount;
  if (!mnodeStatusIs(of, mnodeNotMetanode))
    return E_NO_MNODE;
  // A deleted file has nothing left to write, and the metanode refuses its
  // image: the changes counted here (an access time read after the
  // removal) go with the file.
  if (mdP->inode.h.status() == INODE_DELETED) {
    uncountSentChanges(mdP, dirty);
    return E_OK;
  }
  uint8_t image[INODE_IMAGE_LEN];
  const bool cut = imageOf(mdP, image, !wholeSize);
  ByteWriter w(mnBigEndian());
  mnPut(w, FileKey::of(of->key));
  mnPutInodeImage(w, image);
  VrcReply rep;
  Errno e = mnSendTo(MnodeAddr(of), mnMsgPutInode, w, &rep);
  AuxPutInodeData aux;
  if (e == E_OK) {
    ByteReader r(rep.reply_data, rep.reply_len, bigOf(rep));
    if (!mnGet(r, &aux))
      e = E_INVAL;
  }
  vrcFreeReplyData(1, &rep);
  if (e != E_NO_MNODE)
    mnClearRefused(of);
  if (e != E_OK)
    return e;
  mdP->chainMutex.acquire();
  if (mdP->mnodeChangeCount == changes) {
    mdP->inodeUpdateVersion = aux.flushVersionBefore;
    mdP->flushVersion = aux.flushVersionAfter;
  }
  uncountChangesHeld(mdP, dirty);
  if (cut)
    mdP->setInodeDirtyAndVerify(0);   // the whole size goes once the data is on disk
  mdP->chainMutex.release();
  return E_OK;
}

Errno mhGetInode(FileMetadata* mdP, AuxGetInodeData* auxP, uint8_t image[INODE_IMAGE_LEN])
{
  Errno e = mdP->getInode(GenNum(GenNum::any), GI_ACCEPT_UNLINKED | GI_ACCEPT_FREE, nullptr);
  if (e != E_OK)
    return e;
  OpenFile* of = mdP->ofP;
  if ((e = of->AcquireFlushFlag(0, 0)) != E_OK)
    return e;
  auxP->synchedFSize = mdP->synchedFileSize;
  auxP->flushVersion = mdP->flushVersion;
  auxP->syncedSnapId = mdP->committedFileModifiedSnapId;
  auxP->assignedFlags = mdP->assignedInodeFlags;
  imageOf(mdP, image);
  of->ReleaseFlushFlag(0);
  return E_OK;
}

Errno mhCheckCopiedToSnapshot(FileMetadata* mdP)
{
  if (mdP->snapId() != SNAPID_ROOT ||
      (int)mdP->inode.h.fileModifiedSnapId >= mdP->sgP()->getMaxSnapId())
    return E_OK;
  Errno e = verifyInodeWasCopied(mdP);
  // The copy is this node's own work before any change: not done is a fault here.
  ASSERT_TEXT(e != E_HOLE, "err != E_HOLE");
  return e;
}

Errno mhPutInode(FileMetadata* mdP, int32_t, const uint8_t image[INODE_IMAGE_LEN],
                 AuxPutInodeData* replyP)
{
  OpenFile* of = mdP->ofP;
  InodeHeader peer;
  importInodeHeader(image, &peer);
  {
    AVLock av;
    const InodeHeader& h = mdP->inode.h;
    // An image of another file, or of this one before it was deleted and
    // made again, is a peer's fault: refused, never merged.
    if (peer.status() != h.status() || !sameGeneration(peer.generation, h.generation) ||
        h.status() == 0)
      return E_INVAL;
  }
  Errno e = of->AcquireFlushFlag(0, 0);
  if (e != E_OK)
    return e;
  if ((e = mhCheckCopiedToSnapshot(mdP)) != E_OK) {
    of->ReleaseFlushFlag(0);
    return e;
  }
  replyP->flushVersionBefore = mdP->flushVersion;
  bool changed = false;
  {
    AVLock av;
    InodeHeader& h = mdP->inode.h;
    if (!of->sgP->noAtime)
      raiseTime(&h.atime, peer.atime, &changed);
    raiseTime(&h.mtime, peer.mtime, &changed);
    raiseTime(&h.ctime, peer.ctime, &changed);
    if (peer.fileModifiedSnapId > h.fileModifiedSnapId)
      h.fileModifiedSnapId = peer.fileModifiedSnapId, changed = true;
  }
  if (changed)
    __atomic_add_fetch(&mdP->inodeDirtyCount, 1, __ATOMIC_ACQ_REL);
  // A size below the metanode's is a stale view of the file and ignored;
  // one past a block that is still a fragment here stops at that block.
  UpdateDBDA sizeOnly;
  sizeOnly.senderSize = peer.fileSize;
  std::vector<IndirectUpdate> none;
  e = mhUpdateDataBlockDiskAddrs(mdP, 0, sizeOnly, none);
  replyP->flushVersionAfter = mdP->flushVersion;
  replyP->synchedFSize = mdP->synchedFileSize;
  of->ReleaseFlushFlag(0);
  return e;
}

Errno mhGetMtime(FileMetadata* mdP, MtimeAttrs* m)
{
  AVLock av;
  const InodeHeader& h = mdP->inode.h;
  m->mtime[0] = h.mtime.sec, m->mtime[1] = h.mtime.nsec;
  m->atime[0] = h.atime.sec, m->atime[1] = h.atime.nsec;
  m->ctime[0] = h.ctime.sec, m->ctime[1] = h.ctime.nsec;
  m->nBlocks = (uint64_t)h.nFullBlocks;
  return E_OK;
}

Errno mnGetAttrSub(OpenFile* ofP)
{
  FileMetadata* mdP = &ofP->metadata;
  for (;;) {
    if (mnodeStatusIs(ofP, mnodeActive))
      return E_DISK_CONFIG_CHANGED;   // 223: the local attributes are current
    ByteWriter w(mnBigEndian());
    mnPut(w, FileKey::of(ofP->key));
    VrcReply rep;
    Errno e = mnSendTo(MnodeAddr(ofP), mnMsgGetMtime, w, &rep);
    MtimeAttrs m;
    if (e == E_OK) {
      ByteReader r(rep.reply_data, rep.reply_len, bigOf(rep));
      if (!mnGet(r, &m))
        e = E_INVAL;
    }
    vrcFreeReplyData(1, &rep);
    if (e == E_NO_MNODE) {
      if ((e = tryToBecomeMnode(ofP, LkObj::ww, 0)) != E_OK)
        return e;
      continue;
    }
    mnClearRefused(ofP);
    if (e != E_OK)
      return e;
    AVLock av;
    InodeHeader& h = mdP->inode.h;
    h.mtime = InodeTime{m.mtime[0], m.mtime[1]};
    if (!m.oldForm) {
      h.atime = InodeTime{m.atime[0], m.atime[1]};
      h.ctime = InodeTime{m.ctime[0], m.ctime[1]};
      h.nFullBlocks = (int64_t)m.nBlocks;
    }
    return E_OK;
  }
}

Errno mnForceInodeFlags(OpenFile* ofP, uint32_t whichFlags)
{
  if (sgIsPanicked(ofP->sgP))
    return E_PANIC;
  if (!mnodeStatusIs(ofP, mnodeNotMetanode))
    return E_NO_MNODE;
  ForceFlagsReq req;
  req.key = FileKey::of(ofP->key);
  req.flags = (int32_t)whichFlags;
  req.set = 1;
  ByteWriter w(mnBigEndian());
  mnPut(w, req);
  VrcReply rep;
  Errno e = mnSendTo(MnodeAddr(ofP), mnMsgForceInodeFlags, w, &rep);
  vrcFreeReplyData(1, &rep);
  if (e != E_NO_MNODE)
    mnClearRefused(ofP);
  return e;
}

Errno FileMetadata::takeInPeerImage(const uint8_t* image, int len)
{
  int size = sgP()->sgDesc.inodeSize;
  if (len > size)
    return E_INVAL;
  Buffer* b = newBuffer(size, btInode, 0, nullptr, 0);
  if (b == nullptr)
    return E_NOMEM;
  std::memset(b->getDataAddr(), 0, (size_t)size);
  std::memcpy(b->getDataAddr(), image, (size_t)len);
  Inode rec(b->getDataAddr());
  Errno e = readInodeHere(&rec, nullptr);
  delete b;
  return e;
}
