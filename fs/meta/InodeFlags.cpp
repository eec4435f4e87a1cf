// The five inode flags that record damage a file may have suffered:
// set in memory and on disk at once when a replica write fails, taken in
// again when another node changed the record, and cleared by creation,
// destruction and truncation.  Callers name them in memory order.
#include "bufmgr/Buffer.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/OpenFile.h"
#include "lockmgr/MNodeToken.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Cleanup.h"
#include "tasking/Trace.h"

namespace {

const unsigned HOOK_REFRESH_FLAGS = 0x30911703;

constexpr uint32_t allInodeFlags =
    MIF_EXPOSED | MIF_ILLREPLICATED | MIF_UNBALANCED | MIF_DATAUPDATEMISS | MIF_METAUPDATEMISS;
// These two flags make writeInodeFlags use the shared inode buffer even when the caller does not
// come through writeInode.
constexpr uint32_t updateMissFlags = MIF_DATAUPDATEMISS | MIF_METAUPDATEMISS;
// endWrite's result for a record patched in place: the inode's logged
// updates stay pending, since the rest of the inode was not written.
constexpr Errno E_UPDATES_KEPT = 114;

uint32_t cachedFlags(const FileMetadata& m) { return inodeFlagsToMemory(m.inode.h.inodeFlags()); }

// Replaces the five flag bits and keeps the upper three bits of the byte. Callers that mean to add
// flags must OR in the cached ones themselves, under the object mutex, since this is a read and a
// write of a shared byte.
void setCachedFlags(FileMetadata& m, uint32_t mem)
{
  m.inode.h.flagsBlockSize =
      (uint8_t)((m.inode.h.flagsBlockSize & 0xE0) | inodeFlagsToDisk(mem));
}

}  // namespace

// Empties the header's flags together with the assigned and committed sets, in memory only. The
// caller holds the object mutex unless there is no open file yet.
void FileMetadata::clearInodeFlags()
{
  ASSERT(ofP == nullptr || ofP->mutex.isLockedBySelfOrEnded());
  inode.h.flagsBlockSize &= (uint8_t)~0x1F;
  assignedInodeFlags = 0;
  committedInodeFlags = 0;
  inodeDAm.oobu = 0;
}

// Drops the flags that the new size makes meaningless and returns 1 if anything changed. An empty
// file loses all of them; a file that still has data but only direct addresses loses just the
// metadata miss. The inode is marked dirty, not written here.
int FileMetadata::resetInodeFlagsAfterTrunc()
{
  int64_t size = __atomic_load_n(&inode.h.fileSize, __ATOMIC_ACQUIRE);
  bool changed = false;
  // The flag sets change under the object mutex; a truncation comes here
  // holding only the flush flag.
  const bool lock = ofP != nullptr && !ofP->mutex.isLockedBySelf();
  if (lock)
    ofP->mutex.acquire();
  if (size == 0) {
    // The assigned and committed sets are tested too, because they may hold a flag that the header
    // does not.
    if (inode.h.inodeFlags() != 0 || (assignedInodeFlags | committedInodeFlags) & allInodeFlags) {
      clearInodeFlags();
      changed = true;
    }
  } else if (inode.h.indirectionLevel() <= INDIRECTION_DIRECT &&
             (inode.h.inodeFlags() & IF_METAUPDATEMISS)) {
    // The header keeps the flags in disk order and the two sets keep them in memory order, hence
    // the IF_ mask here and the MIF_ masks below.
    inode.h.flagsBlockSize &= (uint8_t)~IF_METAUPDATEMISS;
    assignedInodeFlags &= ~MIF_METAUPDATEMISS;
    committedInodeFlags &= ~MIF_METAUPDATEMISS;
    changed = true;
  }
  if (lock)
    ofP->mutex.release();
  if (changed)
    setInodeDirtyAndVerify(0);
  return changed ? 1 : 0;
}

// Step 3 on the metanode: the flags reach the record, as the whole inode
// or patched into the record read back.
Errno FileMetadata::writeInodeFlags(uint32_t which, int viaWriteInode, int wholeInodeAllowed)
{
  StripeGroup* sg = sgP();
  LogFile* lf = sg->lfP;
  // The shared buffer spares an allocation on these paths, but InodeIOBufMutex must then be held
  // until the record has been written, since the buffer carries its image.
  bool shared = viaWriteInode || (which & updateMissFlags);
  Buffer* b = nullptr;
  if (shared) {
    InodeIOBufMutex.acquire();
    b = InodeIOBufP;
  } else {
    b = newInodeRecordBuffer(sg);
    if (b == nullptr)
      return E_NOMEM;
  }
  Errno e = E_OK;
  // Remembers whether beginWrite succeeded, so that endWrite is called only to match it.
  bool begun = false;
  if (lf != nullptr) {
    e = inodeLogger.beginWrite(lf, InodeBlock, inodeNum(), 1, 0, &inodeDAm, nullptr, 0);
    begun = e == E_OK;
  }
  // True while the inode has logged updates beyond doneLsn whose latest record has not fallen
  // behind the log's tail. The whole inode is then written even if the caller did not ask for it.
  bool pendingInLog = lf != nullptr && inodeLogger.lastUpdateLsn > inodeLogger.doneLsn &&
                      inodeLogger.lastUpdateLsn >= lf->getTail();
  bool whole = mnodeStatusIs(ofP, mnodeActive) && lf != nullptr &&
               ((viaWriteInode && wholeInodeAllowed) || pendingInLog);
  if (e == E_OK && whole) {
    // WI_WRITE_BEGUN passes on that beginWrite has been done above. This branch does not set
    // committedInodeFlags itself, and forceInodeFlags asserts it after success, so it counts on
    // writeInode for that.
    e = writeInode(b, WI_WRITE_BEGUN);
  } else if (e == E_OK) {
    LLOpenFile* f = fileInodeFileOf(sg, snapId());
    e = f == nullptr ? E_NO_INODE_FILE : f->readInodeRecord(inodeNum(), b, 0, 1, &inodeDAm);
    Inode rec(b->getDataAddr());
    if (e == E_OK) {
      GenNum g = rec.generation(), mine = inode.h.generation;
      // If either generation has a zero upper half, only the lower 16 bits are compared:
      // 0x00000005 matches 0x00020005, but 0x00010005 does not.
      bool low = (g.raw >> 16) == 0 || (mine.raw >> 16) == 0;
      ASSERT_TEXT(low ? (g.raw & 0xFFFF) == (mine.raw & 0xFFFF) : g.raw == mine.raw,
                  "inode.generation == tinodeP->generation");
      // The flags are added to those read back, so marks already on disk survive. The record is
      // sealed after this change and before the write.
      rec.setInodeFlags(rec.inodeFlags() | inodeFlagsToDisk(which));
      rec.seal(sg->sgDesc.inodeSize);
      e = f->writeRecord(inodeNum(), b, sg->sgDesc.inodeSize, &inodeDAm, nullptr, InodeBlock, 0);
      if (e == E_OK)
        committedInodeFlags = inodeFlagsToMemory(rec.inodeFlags());
    }
  }
  if (shared)
    InodeIOBufMutex.release();
  else
    delete b;
  if (begun)
    inodeLogger.endWrite(e != E_OK ? e : E_UPDATES_KEPT, 1);
  return e;
}

// Brings the flags into the cached header, the assigned set and the committed set, and returns
// E_OK only once they are committed. The first two are set under the mutex before any I/O, so a
// failed write leaves them set and a later call tries again.
Errno FileMetadata::forceInodeFlags(uint32_t which, int viaWriteInode, int wholeInodeAllowed)
{
  for (;;) {
    ofP->mutex.acquire();
    bool done = (cachedFlags(*this) & which) == which && (assignedInodeFlags & which) == which &&
                (committedInodeFlags & which) == which;
    if (!done) {
      setCachedFlags(*this, cachedFlags(*this) | which);
      assignedInodeFlags |= which;
    }
    ofP->mutex.release();
    if (done)
      return E_OK;
    // Neither the active metanode nor becoming it, this node asks the metanode to write the flags.
    // If there is none it tries to take the role and starts over, and the loop looks at the status
    // afresh whatever came of the attempt.
    if (!mnodeStatusIs(ofP, mnodeBecomingOrOther | mnodeActive)) {
      Errno e = mnForceInodeFlags(ofP, which);
      if (e == E_OK) {
        committedInodeFlags |= which;
        return E_OK;
      }
      if (e != E_NO_MNODE)
        return e;
      tryToBecomeMnode(ofP, LkObj::ww, 0);
      continue;
    }
    Errno e = E_OK;
    // A flag that is already committed needs no second write.
    if (which & ~committedInodeFlags)
      e = writeInodeFlags(which, viaWriteInode, wholeInodeAllowed);
    ASSERT_TEXT(e != E_OK || (which & ~committedInodeFlags) == 0,
                "err != E_OK || (whichFlags & ~committedInodeFlags) == 0");
    return e;
  }
}

// Merges the flags on disk into the cached ones and never removes any. A caller may lend a buffer;
// with null one is allocated and freed here. If the read fails, the cached flags stay as they
// were.
Errno FileMetadata::refreshInodeFlags(Buffer* buf)
{
  StripeGroup* sg = sgP();
  LLOpenFile* f = fileInodeFileOf(sg, snapId());
  if (f == nullptr)
    return E_NO_INODE_FILE;
  Buffer* own = nullptr;
  if (buf == nullptr) {
    buf = own = newInodeRecordBuffer(sg);
    if (buf == nullptr)
      return E_NOMEM;
  }
  Errno e = f->readInodeRecord(inodeNum(), buf, 0, 1, &inodeDAm);
  if (e == E_OK) {
    uint32_t onDisk = inodeFlagsToMemory(Inode(buf->getDataAddr()).inodeFlags());
    TRACE_X(TRACE_FS, 3, HOOK_REFRESH_FLAGS, "refreshInodeFlags: inode %d flags 0x%X + 0x%X\n",
            inodeNum(), cachedFlags(*this), onDisk);
    // The mutex is taken only after the disk read. Flags set by others meanwhile are kept, because
    // the cached value is read again here and combined with the disk's: 1 and 4 give 5.
    ofP->mutex.acquire();
    setCachedFlags(*this, cachedFlags(*this) | onDisk);
    assignedInodeFlags = cachedFlags(*this);
    ofP->mutex.release();
  }
  // Null when the caller lent the buffer, and deleting null does nothing.
  delete own;
  return e;
}

// A missed update that cannot be recorded must not go unnoticed, so a failure here panics the file
// system. The original error goes to SGPanic and the caller gets E_PANIC.
Errno FileMetadata::logMissingUpdate(uint32_t which, int viaWriteInode)
{
  Errno e = forceInodeFlags(which, viaWriteInode, 1);
  if (e == E_OK)
    return E_OK;
  sgP()->SGPanic(__FILE__, __LINE__, e, 0, 0);
  return E_PANIC;
}
