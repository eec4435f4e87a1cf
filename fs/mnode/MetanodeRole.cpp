// Becoming and losing the metanode role: a node that got the metanode
// token re-reads the inode, enters its own queued disk addresses in the
// indirect blocks and only then serves the file; a node whose metanode
// failed sends again what that metanode had not made durable, and a reader
// forgets the size it learned there beyond the disk's; a new mode
// of the inode token brings the inode it needs, from this node's own role
// or from the metanode.
#include <algorithm>

#include "classes/basic/Atomvar.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/FileCacheCalls.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/GlobalFS.h"
#include "fs/mnode/Metanode.h"
#include "fs/cache/OpenFile.h"
#include "lockmgr/SharedHashTab.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

constexpr int UDA_AS_METANODE = 4;
constexpr unsigned HOOK_MN_ROLE = 0x30812501;
constexpr int BEGIN_READ_FLAGS = GI_ACCEPT_UNLINKED | GI_ACCEPT_FREE | GI_NO_BECOME_MNODE;

bool inodeValid(const FileMetadata* mdP)
{
  return mdP->ofP->inodeLk.status == LkObj::valid && mdP->isInodeHeaderValid();
}

uint64_t flushVersionHighWater()
{
  GlobalFS* g = gblFS();
  if (g == nullptr)
    return 1;
  g->mutex.acquire();
  uint64_t v = (uint64_t)g->stolenFlushVersion;
  g->mutex.release();
  return v;
}

// Every dirty or sent entry of the blocks up to (or past) lastBlock enters
// the tree, but one that a later entry of its block replaces (after a
// metanode failure the chain holds a fragment and the full block it was
// widened to, with a size past both); an error leaves the entries passed
// so far synced and the resume flag set, so that a retry neither re-reads
// the inode nor enters them again.
Errno applyChain(FileMetadata* mdP, int64_t lastBlock, bool pastIt, int* nEnteredP)
{
  std::vector<IndUpdateEntry*> pending;
  std::vector<int64_t> blocks;
  for (IndUpdateRecord* r = mdP->indirectUpdateChainP; r != nullptr; r = r->nextP)
    for (int i = 0; i < r->count; i++)
      if (r->entries[i].status != IU_SYNCED &&
          (r->entries[i].dataBlockNum > lastBlock) == pastIt) {
        pending.push_back(&r->entries[i]);
        blocks.push_back(r->entries[i].dataBlockNum);
      }
  const std::vector<bool> latest = lastOfItsBlock(blocks);
  for (size_t i = 0; i < pending.size(); i++) {
    IndUpdateEntry& ent = *pending[i];
    if (latest[i]) {
      Errno e = updateDataBlockDiskAddr(mdP, ent.dataBlockNum, nullptr, ent.newAddr,
                                        UDA_AS_METANODE);
      if (e != E_OK)
        return e;
      (*nEnteredP)++;
    }
    ent.status = IU_SYNCED;
    mdP->indirectUpdateMergeWasInProgress = 1;
  }
  return E_OK;
}

// The inode as the new metanode must start from it, and the chain entered
// in the tree around the larger size of this node's own data that the
// merge kept; the indirect-access flag is held.
Errno beginUnderIndAccess(FileMetadata* mdP, int flags)
{
  Errno e = E_OK;
  if (!mdP->indirectUpdateMergeWasInProgress) {
    mdP->mergedLocalSize = 0;
    mdP->discardIndirects();
    if (inodeValid(mdP) && mdP->inode.h.status() != 0)
      e = mdP->mergeInode();
    else
      e = mdP->getInode(GenNum(GenNum::any), flags | BEGIN_READ_FLAGS, nullptr);
    if (e != E_OK)
      return e;
  }
  mdP->chainMutex.acquire();
  int nEntered = 0;
  e = enterAroundSize(mdP, mdP->mergedLocalSize, [&](int64_t lastBlock, bool pastIt) {
    return applyChain(mdP, lastBlock, pastIt, &nEntered);
  });
  if (e != E_OK) {
    mdP->chainMutex.release();
    return e;
  }
  mdP->mergedLocalSize = 0;
  mdP->inodeUpdateVersion = 0;
  mdP->cleanIndirectUpdates();
  ASSERT_TEXT(mdP->indirectUpdateChainP == nullptr, "indirectUpdateChainP == NULL");
  mdP->indirectUpdateMergeWasInProgress = 0;
  mdP->flushVersion = flushVersionHighWater();
  mdP->mnodeChangeCount++;
  mdP->chainMutex.release();
  ASSERT(mdP->isInodeHeaderValid());
  updateMnodeAddr(mdP->ofP, mnodeMyNodeAddr());
  TRACE_X(TRACE_MNODE, 0, HOOK_MN_ROLE, "MetaNodeBegin: inode %lld entered %d queued addresses\n",
          (long long)mdP->inodeNum(), nEntered);
  return E_OK;
}

// What this node sent to a metanode that gave the role up alive is in the
// inode and indirect blocks that the begin reads: that metanode flushed the
// file before its inode token went.  Entering it again would put back an
// address that the metanode may have replaced and freed since (a last
// block shrunk to a fragment at a close there): the fragment would be
// lost and the freed block owned again.  What was sent to a metanode that
// failed is entered again (the failure may have lost it).
void settleSentToLiveMetanode(FileMetadata* mdP)
{
  OpenFile* of = mdP->ofP;
  of->mutex.acquire();
  int32_t was = MnodeAddr(of);   // unknown once the recorded metanode failed
  of->mutex.release();
  if (was == mnodeAddrUnknown || was == mnodeAddrBecoming || was == mnodeMyNodeAddr())
    return;
  mdP->chainMutex.acquire();
  chainSentToSynced(mdP);
  mdP->chainMutex.release();
}

}  // namespace

Errno MetaNodeBegin(FileMetadata* mdP, int flags)
{
  ASSERT(mnodeMyNodeAddr() != mnodeAddrBecoming);
  settleSentToLiveMetanode(mdP);
  updateMnodeAddr(mdP->ofP, mnodeAddrBecoming);
  Errno e = mdP->acquireIndAccessFlag();
  if (e != E_OK)
    return e;
  e = beginUnderIndAccess(mdP, flags);
  mdP->releaseIndAccessFlag();
  return e;
}

Errno MetaNodeFailed(FileMetadata* mdP)
{
  mdP->chainMutex.acquire();
  if (inodeValid(mdP) &&
      (mdP->inodeDirtyCount > 0 || mdP->inodeUpdateVersion >= mdP->flushVersion))
    mdP->setInodeDirtyAndVerify(0);
  // What the failed metanode took but did not write goes to the next one.
  chainSentToDirty(mdP);
  mdP->mnodeChangeCount++;
  mdP->inodeUpdateVersion = 0;
  mdP->flushVersion = 1;
  mdP->chainMutex.release();
  return E_OK;
}

namespace {

// The kernel's invalidation of a file whose attributes went stale: its
// node's attributes and the OS's copies of them.
constexpr int KERNEL_ATTRS_STALE = 0x2;

bool readsOnly(int mode) { return mode == LkObj::ro || mode == LkObj::rf || mode == LkObj::rs; }

// A clean regular file that this node only reads: what it knows of the
// file's size beyond its own data came from the metanode.
bool learnedFromMetanode(const OpenFile* of)
{
  const FileMetadata& md = of->metadata;
  return of->inodeLk.status == LkObj::valid && md.isInodeHeaderValid() &&
         (md.inode.h.mode & S_TYPEMASK) == S_TYPEREG && readsOnly(of->inodeLk.eff_token_mode) &&
         __atomic_load_n(&md.inodeDirtyCount, __ATOMIC_ACQUIRE) == 0;
}

// The size cut to what the disk is known to hold (the size the failed
// metanode had made durable) or this node's own data.  The blocks are
// looked at after the size is read; a size that changed meanwhile was set
// by whoever changed it, and stays.
void cutToKnownData(FileMetadata* mdP)
{
  const int64_t seen = __atomic_load_n(&mdP->inode.h.fileSize, __ATOMIC_ACQUIRE);
  const int64_t bs = mdP->dataBytesPerFileBlock;
  const int64_t known = std::max((mdP->highestOwnBlock() + 1) * bs,
                                 __atomic_load_n(&mdP->synchedFileSize, __ATOMIC_ACQUIRE));
  AVLock av;
  if (mdP->inode.h.fileSize != seen || seen <= known)
    return;
  mdP->inode.h.fileSize = known;
  mdP->lastDataBlock = known > 0 ? (known - 1) / bs : -1;
}

bool recordedMnodeLost(const OpenFile* of)
{
  const int32_t a = of->mnodeLk.mnode_addr;
  return a != mnodeAddrUnknown && a != mnodeAddrBecoming && a != mnodeMyNodeAddr() &&
         MnodeAddr(of) == mnodeAddrUnknown;
}

}  // namespace

// The size a reader fetched from a metanode may cover blocks that node
// had not written yet: after its failure they read as zeros.  The reader
// keeps only what is known to be on disk, and its object mode drops to ro,
// so that its next read or attribute read asks for the mode again and
// fetches the size from the next metanode (or reads it from disk as that
// metanode).  Object mutex held on entry and on return.
void forgetFailedMetanodeSize(OpenFile* of)
{
  if (!learnedFromMetanode(of))
    return;
  const FileUID uid = of->fileUID();
  of->mutex.release();
  cutToKnownData(&of->metadata);
  of->mutex.acquire();
  if (readsOnly(of->inodeLk.eff_token_mode))
    of->inodeLk.eff_token_mode = LkObj::ro;
  // The kernel keeps the attributes it read under the old mode for their
  // timeout: told now, its next stat asks for them, and for the mode.
  of->mutex.release();
  (void)kernelInvalidateOSNode(of->sgP, uid, KERNEL_ATTRS_STALE);
  of->mutex.acquire();
}

void mnNodeFailureOrPanic(StripeGroup* sg)
{
  FileSystem* fs = sg->getFsP();
  if (fs == nullptr)
    return;
  forEachHeldFile(fs, [](OpenFile* of) {
    of->mutex.acquire();
    if (recordedMnodeLost(of))
      updateMnodeAddrMutexHeld(of, mnodeAddrUnknown);
    of->mutex.release();
  });
}

namespace {

constexpr int NOT_OR_BECOMING = mnodeNotMetanode | mnodeBecomingOrOther;

// Whether the cached state of an object mode already gives what the new
// mode permits of rf, wf and rs.
bool modeCovers(int objMode, int newMode)
{
  for (int m : {LkObj::rf, LkObj::wf, LkObj::rs})
    if (TokenPermits[newMode][m] && !TokenPermits[objMode][m])
      return false;
  return true;
}

// A valid inode of a non-metanode brought up to what the metanode has;
// the object mutex is held on entry and on return.
Errno refreshFromMetanode(OpenFile* of, int mode)
{
  LkObj& lk = of->inodeLk;
  while (lk.status == LkObj::valid && mnodeStatusIs(of, NOT_OR_BECOMING)) {
    if (modeCovers(lk.eff_token_mode, mode))
      return E_OK;
    of->mutex.release();
    FetchedInode f;
    Errno e = mnFetchInode(of, &of->metadata, &f);
    if (e == E_NO_MNODE) {
      e = tryToBecomeMnode(of, LkObj::ww, 0);
      of->mutex.acquire();
      if (e != E_OK)
        return e;
      continue;
    }
    of->mutex.acquire();
    if (e != E_OK)
      return e;
    bool took = !of->holdsFlushFlag();
    if (took && (e = of->AcquireFlushFlag(1, 0)) != E_OK)
      return e;
    if (mnodeStatusIs(of, NOT_OR_BECOMING)) {
      mnUpdateInode(&of->metadata, f.image);
      // The chain's mutex comes before the file's: a sender holds it
      // across its message and looks at the file's buffers under it.  The
      // flush flag keeps the role from changing meanwhile.
      of->mutex.release();
      mnApplyFetched(&of->metadata, f);
      of->mutex.acquire();
    }
    if (took)
      of->ReleaseFlushFlag(1);
    return E_OK;
  }
  return E_OK;
}

}  // namespace

Errno inodeForMode(OpenFile* of, LkObj* loP, int mode, int* gotP)
{
  // An invalid inode is read later, from disk or from the metanode.
  if (loP->status == LkObj::invalid && gotP == nullptr)
    loP->eff_token_mode = (uint8_t)mode;
  Errno e;
  if (mode == LkObj::xw && of->cached && mnodeStatusIs(of, NOT_OR_BECOMING)) {
    of->mutex.release();
    e = tryToBecomeMnode(of, LkObj::xw, 0);
    of->mutex.acquire();
    if (e == E_OK)
      ASSERT(mnodeStatusIs(of, mnodeActive));
  } else {
    e = refreshFromMetanode(of, mode);
  }
  if (e != E_OK)
    return e;
  if (gotP != nullptr)
    *gotP = mode;
  else
    loP->eff_token_mode = (uint8_t)mode;
  return E_OK;
}

Errno inodeChangeToken(CacheObj* cP, LkObj* loP, int newMode, int Tflags, int* gotP)
{
  int got = LkObj::nl;
  Errno e = LkObj::change_token(cP, loP, newMode, Tflags, &got);
  if (e != E_OK)
    return e;
  // A grant stronger than asked is used as it is (the default callback
  // checked that it is at least the mode asked).
  int held = loP->ctGetMode();
  int mode = lmStrictlyStrongerOrEqual[held][newMode] ? held : newMode;
  return inodeForMode(static_cast<OpenFile*>(cP), loP, mode, gotP);
}

void registerInodeChangeToken() { SharedHashTab::registerCallbacks(otInode, inodeChangeToken, nullptr); }
