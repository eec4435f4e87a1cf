// Flushing a whole file in the order its metadata needs: the data buffers,
// then the indirect blocks, then the inode, each written only after the
// log holds what it depends on.  The flush flag serialises flushes of one
// file.
#include <algorithm>

#include "fs/meta/FileLogRecords.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/OpenFile.h"
#include "lockmgr/MNodeToken.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int SKIP_DATA = FLUSH_ONLY_INODE_IF_GREW | FLUSH_ONLY_INODE_IF_MTIME |
                          FLUSH_ONLY_INODE_IF_EITHER | FLUSH_SKIP_DATA_AND_IND |
                          FLUSH_SNAPID_ONLY;
constexpr int SKIP_INDIRECTS = SKIP_DATA | FLUSH_SKIP_METADATA;
constexpr int SKIP_INODE = FLUSH_INODE_COUNTS_WRITTEN | FLUSH_SKIP_METADATA;
constexpr int DATA_NOT_COUNTED = FLUSH_NO_DATA_COUNT | FLUSH_DATA_NOT_COUNTED;
constexpr int FILE_SYNC_DIR = 1, FILE_SYNC_OTHER = 3;

Errno forceTo(StripeGroup* sg, long long lsn)
{
  LogFile* lf = sg->lfP;
  if (lf == nullptr || lsn == 0)
    return E_OK;
  lf->acquire();
  Errno e = lf->forceHaveLock(lsn);
  lf->release();
  return e;
}

}  // namespace

Errno FileMetadata::flushFile(int flags, int64_t start, int64_t end)
{
  bool took = false;
  if (!(flags & FLUSH_HOLDS_FLAG)) {
    Errno e = ofP->AcquireFlushFlag(0, 0);
    if (e != E_OK)
      return e;
    took = true;
  }
  ASSERT(ofP->holdsFlushFlag());
  Errno e = flushFileHeld(flags, start, end);
  if (took)
    ofP->ReleaseFlushFlag(0);
  return e;
}

// Whether the flags leave the flush with nothing to do (step 3's tests);
// may add FLUSH_INODE_COUNTS_WRITTEN to *flagsP.
bool FileMetadata::flushFlagsSayDone(int* flagsP, int64_t end, Errno* errP)
{
  const int flags = *flagsP;
  *errP = E_OK;
  if (flags & FLUSH_FLAG_ONLY)
    return true;
  if (flags & FLUSH_SNAPID_ONLY) {
    if (committedFileModifiedSnapId == inode.h.fileModifiedSnapId)
      return true;
    if (fileModifiedSnapIdLsn != 0) {
      *errP = forceTo(sgP(), (long long)fileModifiedSnapIdLsn);
      if (*errP == E_OK) {
        committedFileModifiedSnapId = inode.h.fileModifiedSnapId;
        fileModifiedSnapIdLsn = 0;
      }
      return true;
    }
  }
  const bool grew = inode.h.fileSize > synchedFileSize;
  if ((flags & FLUSH_ONLY_INODE_IF_GREW) && !grew)
    return true;
  if ((flags & FLUSH_ONLY_INODE_IF_MTIME) && !mtimeDirty)
    return true;
  if ((flags & FLUSH_ONLY_INODE_IF_EITHER) && !grew && !mtimeDirty)
    return true;
  if ((flags & FLUSH_SYNCHED_RANGE) && end >= 0 && end <= synchedFileSize)
    *flagsP |= FLUSH_INODE_COUNTS_WRITTEN;
  return false;
}

Errno FileMetadata::flushFileHeld(int flags, int64_t start, int64_t end)
{
  StripeGroup* sg = sgP();
  if (!isInodeHeaderValid()) {
    Errno e = E_OK;
    if (inodeDirtyCount > 0 && ofP->inodeStatusFieldChangeLSN != 0) {
      e = forceTo(sg, ofP->inodeStatusFieldChangeLSN);
      if (e == E_OK)
        ofP->inodeStatusFieldChangeLSN = 0;
    }
    return e;
  }
  Errno e;
  if (flushFlagsSayDone(&flags, end, &e))
    return e;
  if (ofP->mnodeLk.mnode_addr == mnodeAddrBecoming) {
    if ((e = tryToBecomeMnode(ofP, LkObj::ww, 0)) != E_OK)
      return e;
  }
  int64_t size0 = inode.h.fileSize, ldb0 = lastDataBlock;
  const bool wasMetanode = isActiveMetanode();
  const bool dataPass =
      !(flags & SKIP_DATA) &&
      !((flags & FLUSH_NO_DATA_COUNT) && !(flags & (FLUSH_TRIM | FLUSH_WRITE_INDIRECTS)));
  const bool indPass = !(flags & SKIP_INDIRECTS);
  // A pass the flags skip wrote nothing: a fragment change is committed
  // only by a flush that wrote the data and the indirect blocks.
  const bool commitsFragment = dataPass && !(flags & DATA_NOT_COUNTED) && indPass;
  bool inodeWritten = false;
  for (;;) {
    const bool metanode = isActiveMetanode();
    LogFile* lf = sg->lfP;
    if (metanode && inodeDirtyCount > 0 && lf != nullptr &&
        inodeRecAddr(this)->nValidDiskAddrs >= 2) {
      if ((e = inodeLogger.intendWrite(lf, InodeBlock, inodeNum(), &inodeDAm, nullptr, 0)) != E_OK)
        return e;
    }
    if (dataPass && (e = flushAllBuffers(ofP, flags, start, end)) != E_OK)
      return e;
    if (indPass && (e = flushIndirects(flags, start, end)) != E_OK)
      return e;
    if (flags & SKIP_INODE)
      break;
    // Blocks written before here are under the size sent now.
    const int64_t ownSeen = __atomic_load_n(&ownWrittenBlock, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&inodeDirtyCount, __ATOMIC_ACQUIRE) >= 1) {
      e = metanode ? writeInode(nullptr, 0) : mnPutInode(this, (flags & SKIP_DATA) != 0);
      if (e == E_NO_MNODE) {
        if ((e = tryToBecomeMnode(ofP, LkObj::ww, 0)) != E_OK)
          return e;
        continue;
      }
      if (e != E_OK)
        return e;
      ofP->inodeStatusFieldChangeLSN = 0;
      inodeWritten = true;
    } else if (metanode) {
      inodeWritten = true;
    }
    if (loggedUpdatesPresent) {
      if ((e = inodeLogger.doneUpdate(0)) != E_OK)
        return e;
      loggedUpdatesPresent = 0;
    }
    // Taking over a failed metanode's role (here or on another thread) may
    // cut a size this node only learned to what the data covers; else the
    // size never shrinks under a flush.
    if (isActiveMetanode() != wasMetanode) {
      size0 = std::min(size0, (int64_t)inode.h.fileSize);
      ldb0 = std::min(ldb0, (int64_t)lastDataBlock);
    }
    ASSERT(inode.h.fileSize >= size0 && lastDataBlock >= ldb0);
    if (flags & FLUSH_ONE_PASS)
      break;
    if (!metanode) {
      if (inodeUpdateVersion < flushVersion && indirectUpdateChainP == nullptr) {
        inodeWritten = true;
        break;
      }
      ofP->ReleaseFlushFlag(0);
      int kind = (inode.h.mode & S_TYPEMASK) == S_TYPEDIR ? FILE_SYNC_DIR : FILE_SYNC_OTHER;
      e = mnFileSync(this, flags, kind);
      Errno r = ofP->AcquireFlushFlag(0, 0);
      // No metanode any more (it failed, or gave the role up): this node
      // takes the role and writes the file itself in the next pass.
      if (e == E_NO_MNODE && r == E_OK) {
        if ((e = tryToBecomeMnode(ofP, LkObj::ww, 0)) != E_OK)
          return e;
        continue;
      }
      if (e == E_OK)
        e = r;
      if (e != E_OK)
        return e;
      ownDataSizeOnDisk(ownSeen);
      inodeWritten = true;
      break;
    }
    flushVersion++;
    break;
  }
  if (fragmentChanged && commitsFragment &&
      (inodeWritten || (flags & FLUSH_INODE_COUNTS_WRITTEN)) && dataBytesPerFileBlock > 0) {
    if (start / dataBytesPerFileBlock <= lastDataBlock &&
        (end < 0 || end / dataBytesPerFileBlock >= lastDataBlock))
      fragmentChanged = 0;
  }
  return E_OK;
}
