// The revoke callbacks of a cached file's inode and DMAPI tokens: what this
// node does before another node gets a file's token.  A downgrade flushes
// what the weaker mode no longer covers and may give the byte-range tokens
// back too; a relinquish ends the file's cached state here and gives its
// other tokens back with the inode token.
#include "fs/cache/FileRevoke.h"

#include "fs/cache/FileCache.h"
#include "fs/cache/FileCacheCalls.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/OpenFile.h"
#include "lockmgr/HashRequestParms.h"
#include "lockmgr/MNodeToken.h"
#include "lockmgr/RangeRevoke.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

constexpr uint32_t HOOK_DMAPI_REVOKE = 0x0D150002;

// flushFile flags of a downgrade.
constexpr int FLUSH_DIRTY_MTIME = 64, FLUSH_SIZE = 32, FLUSH_MTIME_AND_SIZE = 128,
              FLUSH_DATA_ONLY = 256, FLUSH_WHOLE_FILE = 0;
constexpr int MIXED_FLUSH = FLUSH_DIRTY_MTIME | FLUSH_SIZE;
// Kernel invalidation flags.
constexpr int INVAL_PAGES = 2, INVAL_RANGES_GONE = 0x20000;
constexpr int MNODE_THIS_NODE = mnodeBecomingOrOther | mnodeActive;

bool permits(int tokenMode, int lm) { return TokenPermits[tokenMode][lm] != 0; }
bool permitsReading(int tokenMode)
{
  return permits(tokenMode, LkObj::rf) || permits(tokenMode, LkObj::rs);
}

bool isDirectory(const OpenFile* of)
{
  return (of->metadata.inode.h.mode & S_TYPEMASK) == S_TYPEDIR;
}

// The flush a downgrade to keep needs.
Errno flushForDowngrade(OpenFile* of, int keep)
{
  FileMetadata& md = of->metadata;
  const int64_t bs = md.dataBytesPerFileBlock;
  if (md.fragmentChanged)
    return md.flushFile(0, md.lastDataBlock * bs, FLUSH_TO_END);
  int flags = 0;
  if (md.mtimeDirty && !permits(keep, LkObj::wo))
    flags |= FLUSH_DIRTY_MTIME;
  int sizeMode = isDirectory(of) ? LkObj::wa : LkObj::wf;
  if (!permits(keep, sizeMode) && md.inode.h.fileSize > md.synchedFileSize) {
    // The metanode takes the size it is given as the file's and writes it
    // with its inode: a writer that is not the metanode puts its data and
    // their addresses under that size first, or a failure of this node
    // would leave the file that size over blocks never written.
    if (!isDirectory(of) && mnodeStatusIs(of, mnodeNotMetanode))
      return md.flushFile(FLUSH_WHOLE_FILE, 0, FLUSH_TO_END);
    flags |= FLUSH_SIZE;
  }
  if (flags == MIXED_FLUSH)
    flags = FLUSH_MTIME_AND_SIZE;
  else if (flags == 0)
    flags = FLUSH_DATA_ONLY;
  return md.flushFile(flags, 0, FLUSH_TO_END);
}

// The inode token's release under the object mutex.  Byte-range tokens
// that go with it are counted before the revoke's answer gives them back,
// for every reader that checks the count after reading the file's blocks.
void releaseTokens(OpenFile* of, int rel)
{
  if (rel != RELINQ_INODE_ONLY)
    of->brl.nXLocksOrRelinquishes++;
  of->inodeLk.ctReleaseTokens(of, rel, 0);
}

// Under the object mutex: the byte-range tokens given up or downgraded
// with the inode token when nothing of the file needs them (a file with
// open instances keeps them).  Whole-file ranges are only tried.
int rangeTokensWithDowngrade(OpenFile* of, int* invalP)
{
  if (of->firstoiP != nullptr)
    return 0;
  // The range token's two state marks: write ranges held, any ranges held.
  const int tree = of->brLk.crtGetTreeState();
  const bool writeHeld = tree == TREE_WHOLE_XW || tree == TREE_MIXED;
  const bool anyHeld = tree != TREE_NO_BR;
  const ByteRange all{0, ByteRange::infinity};
  void* handle = nullptr;
  int rel = 0;
  int mode = writeHeld ? BRLock::xw : anyHeld ? BRLock::ro : BRLock::nl;
  if (mode == BRLock::nl || of->brl.brLockM(all, mode, &handle, BR_NONBLOCK, 0, nullptr) != E_OK)
    return 0;
  if (writeHeld && of->metadata.okToRelinquishBRT()) {
    rel = RELINQ_RANGES;
    *invalP |= INVAL_RANGES_GONE;
  } else if (anyHeld && of->metadata.okToDowngradeBRT()) {
    rel = RELINQ_RANGES_DOWNGRADE;
  }
  if (rel != 0)
    releaseTokens(of, rel);
  of->brl.brUnlockM(all, mode, handle);
  return rel;
}

// A file mapped on this node has the kernel drop its pages before the
// cache is flushed: the kernel writes the stored ones back into the cached
// blocks, which the flush then writes, and the node reads the pages again
// under the token it keeps or gets back.  Dropped after the flush, the
// stored pages would find their blocks gone, and their write-back would
// wait for this very revoke.
void flushMappedFirst(OpenFile* of)
{
  if (rangeRevokeFileOps.flushMapped != nullptr)
    rangeRevokeFileOps.flushMapped(of, ByteRange{0, ByteRange::infinity});
}

// Entered and left with the object mutex released.
int downgrade(OpenFile* of, int held, int keep, bool wantRel)
{
  int inval = permitsReading(held) && !permitsReading(keep) ? INVAL_PAGES : 0;
  if (inval != 0 || (permits(held, LkObj::wo) && !permits(keep, LkObj::wo)))
    flushMappedFirst(of);
  if (of->inodeLk.status == LkObj::valid)
    (void)flushForDowngrade(of, keep);
  int rel = 0;
  if (wantRel) {
    of->mutex.acquire();
    rel = rangeTokensWithDowngrade(of, &inval);
    of->mutex.release();
  }
  if (inval != 0)
    (void)kernelInvalidateOSNode(of->sgP, of->fileUID(), inval);
  return rel;
}

// The outside file-sharing state that keeps the token here.
bool outsideSharingHolds(const OpenFile* of)
{
  return of->mevState.state == inMevrolaActiveMapState || of->mevMNodeStateP != nullptr;
}

// Entered and left with the object mutex released; *mnodeLockedP: the
// metanode lock lx that the caller releases.
Errno relinquish(OpenFile* of, uint32_t reqNode, int* relP, bool* mnodeLockedP)
{
  // The metanode of a data-shipping episode keeps the file: a node that
  // needs it ships its call here instead.
  if (of->dsMNStateP != nullptr)
    return E_DATA_SHIPPING;
  if (outsideSharingHolds(of))
    return E_MEVROLA_LOCK;
  flushMappedFirst(of);
  FileHashTab* ht = fileHashTab();
  if (ht != nullptr)
    (void)ht->invalidateVFS(of, 0);
  Errno e = of->PrepareForMnodeRelinquish(0);
  if (e != E_OK)
    return e;
  *mnodeLockedP = true;
  StripeGroup* sg = of->sgP;
  FileMetadata& md = of->metadata;
  if (of->cached) {
    if (sg->lfP != nullptr) {
      e = md.forceDoneRecords(0);
      if (e != E_OK)
        return e;
    }
    of->inodeLk.status = LkObj::invalid;
    md.discardIndirects();
    md.clearFileAllocators();
  }
  md.invalidateInodeHeader();
  of->mutex.acquire();
  const bool stillUsed = of->firstoiP != nullptr || (of->cacheObjFlags & cofVfsReference);
  int rel = stillUsed ? RELINQ_INODE_ONLY : RELINQ_WHOLE_FILE;
  int dmGot = LkObj::nl;
  if (!stillUsed && sg->dmapiEnabled) {
    if (!of->dmapiLk.hasWaiters() &&
        of->dmapiLk.lock_pelor_m(of, LkObj::xw, &dmGot, LF_NONBLOCK, 0) == E_OK) {
      of->dmapiLk.ctSetMode(LkObj::nl);
    } else {
      dmGot = LkObj::nl;
      rel = RELINQ_WHOLE_FILE_KEEP_DMAPI;
    }
  }
  of->mutex.release();
  (void)mnDowngrade(of, reqNode, stillUsed ? 1 : 0);
  of->mutex.acquire();
  // The share and oplock tokens go with the file, and so does what they
  // let this node do: an effective mode left behind would outlive them.
  of->smbOpenLk.ctSetMode(LkObj::nl);
  of->smbOpenLk.eff_token_mode = LkObj::nl;
  of->smbOpLkLk.ctSetMode(LkObj::nl);
  of->smbOpLkLk.eff_token_mode = LkObj::nl;
  releaseTokens(of, rel);
  if (dmGot != LkObj::nl)
    of->dmapiLk.unlock_pelor_m(of, dmGot);
  of->mutex.release();
  *relP = rel;
  return E_OK;
}

}  // namespace

bool FileMetadata::okToDowngradeBRT() const
{
  return dirtyIndBufs == 0 && dirtyIndirectUpdates == 0 && dirtyDataBufs == 0 &&
         staleDataBufs == 0;
}

bool FileMetadata::okToRelinquishBRT() const
{
  const OpenFile* of = ofP;
  if (of->nBufs != 0)
    return false;
  return ind.list.isEmpty() ||
         (mnodeStatusIs(const_cast<OpenFile*>(of), MNODE_THIS_NODE) && of->dsMNStateP == nullptr);
}

Errno inodeTokenRevoke(CacheObj* cP, LkObj* loP, int, uint32_t reqNode, int, void*, unsigned,
                       int* newModeP, int* relinquishP)
{
  auto* of = static_cast<OpenFile*>(cP);
  ASSERT(loP == &of->inodeLk);
  ASSERT_TEXT(of->mnodeLk.get_obj_status() == LkObj::valid || loP->status != LkObj::valid,
              "ofP->mnodeLk.get_obj_status() == valid || loP->obj_status != valid");
  const int keep = *newModeP;
  const int held = loP->eff_token_mode;
  cP->mutex.release();
  Errno e = E_OK;
  int rel = 0;
  bool mnodeLocked = false;
  if (keep != LkObj::nl)
    rel = downgrade(of, held, keep, relinquishP != nullptr);
  else
    e = relinquish(of, reqNode, &rel, &mnodeLocked);
  if (relinquishP != nullptr)
    *relinquishP = rel;
  if (mnodeLocked)
    of->mnodeLk.unlock_pelor(of, LkObj::lx);
  cP->mutex.acquire();
  if ((of->cacheObjFlags & cofCompactOnRelease) && !of->metadata.isInodeHeaderValid())
    of->cacheObjFlags &= (uint8_t)~cofCompactOnRelease;
  return e;
}

Errno dmapiTokenRevoke(CacheObj* cP, LkObj*, int reqMode, uint32_t reqNode, int, void*, unsigned,
                       int*, int*)
{
  TRACE_X(TRACE_FS, 2, HOOK_DMAPI_REVOKE, "DmapiLkObj::token_revoke: file %p mode %d node %u\n",
          (void*)cP, reqMode, reqNode);
  return E_OK;
}

void registerFileRevokeCallbacks()
{
  SharedHashTab::registerCallbacks(otInode, nullptr, inodeTokenRevoke);
  SharedHashTab::registerCallbacks(otDMAPI, nullptr, dmapiTokenRevoke);
  SharedHashTab::registerCallbacks(otSMBOpen, nullptr, smbOpenTokenRevoke);
  SharedHashTab::registerCallbacks(otSMBOpLk, nullptr, smbOplockTokenRevoke);
  registerOplockTokenAcquire(smbAcquireOplockToken);
}
