// The checker's access to one directory: open and lock through an
// operation, blocks as views, deletion of entries and the release.
#include "pfsck/FsckDirAccess.h"

#include <cstring>

#include "diskaddr/DiskAddr.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/names/DirOps.h"
#include "lockmgr/LkObj.h"

Errno FsckDir::open(StripeGroup* sg, int iNum, uint32_t gen, int snapId, const uint8_t* inodeP)
{
  // An object can be used again: whatever it had open is closed first, and its cached file is
  // dropped too.
  close();
  const GenNum g = gen == GenNum::any ? GenNum(GenNum::any) : GenNum::of(gen);
  FileUID f{iNum, g, snapId};
  OpenFile* of = nullptr;
  Errno e = op.createLockedFile(sg, f, olmNone, LkObj::xw, &of, nullptr, 0);
  if (e == E_OK) {
    ofP = of;
    Inode image(const_cast<uint8_t*>(inodeP));
    e = of->metadata.getInode(g, GI_ACCEPT_UNLINKED, inodeP != nullptr ? &image : nullptr);
  }
  // ofP was set before the inode was read, so close can give up the locks here; after an error
  // isOpen is false.
  if (e != E_OK)
    close();
  return e;
}

Errno FsckDir::access(int64_t b, Direct* d)
{
  DirOperation dop(&op);
  return dop.accessDir(b, 1, d);
}

// The operation's own buffer calls, not the directory code's block layer:
// the checker needs none of what that adds for names being changed.
void FsckDir::release(int64_t b) { op.releaseBuffer(b, 1, LkObj::nl, 0); }

BufferDesc* FsckDir::blockDesc(int64_t b)
{
  // Both the number and the lock have to fit, since a slot whose lock is nl does not hold its
  // block. Null tells the callers that the block is not held.
  for (const FSOperation::fsBuff& f : op.fsBuffTab)
    if (f.dataBlockNum == b && f.bufLock != LkObj::nl)
      return f.bdP;
  return nullptr;
}

void FsckDir::markDirty(int64_t b)
{
  if (BufferDesc* bdP = blockDesc(b))
    bdP->markDirty();
}

void FsckDir::releaseAll()
{
  if (ofP != nullptr)
    op.relAllBuffers(0);
}

Errno FsckDir::deleteEntry(int64_t b, Direct* d, const char* name)
{
  BufferDesc* bdP = blockDesc(b);
  if (bdP == nullptr)
    return E_INVAL;
  return d->deleteDirEntry(bdP, name);
}

namespace {
enum class BlockKind { None, Own, Inherited };
BlockKind blockKind(OpenFile* ofP, int64_t b)
{
  unsigned ditto = 0;
  fsDiskAddr da;
  int snap = 0;
  if (ofP->metadata.retrieveDataBlockDiskAddr(b, &ditto, &da, &snap) != E_OK)
    return BlockKind::None;
  // Inheritance is decided before the address is looked at, so da matters only for a block that is
  // not inherited.
  if (ditto)
    return BlockKind::Inherited;
  return da.isALLOC() ? BlockKind::Own : BlockKind::None;
}
}  // namespace

bool FsckDir::hasOwnBlock(int64_t b) { return blockKind(ofP, b) == BlockKind::Own; }

bool FsckDir::hasEntries(int64_t b) { return blockKind(ofP, b) != BlockKind::None; }

Errno FsckDir::deleteFirstNaming(int iNum)
{
  for (int64_t b = 0; b <= lastBlock(); b++) {
    // Inherited blocks belong to a more recent version, so a deletion there would change that
    // version.
    if (!hasOwnBlock(b))
      continue;
    Direct d;
    if (access(b, &d) != E_OK)
      continue;
    char name[DIR_MAX_NAME + 1];
    FileUID t;
    for (int n = 0; n < d.nEntries(); n++) {
      // The ".." entry names the parent, so it is passed over even when its number matches;
      // removing it would cut the directory off from its parent.
      if (d.getEntry(n, &t, name) != E_OK || t.inodeNum != iNum || std::strcmp(name, "..") == 0)
        continue;
      // The search ends at the first match and returns the result of the deletion, after releasing
      // the block in either case. Further entries with the same number stay.
      Errno e = deleteEntry(b, &d, name);
      release(b);
      return e;
    }
    release(b);
  }
  return E_NOENT;
}

// These accessors read through ofP without a test, so the directory must be open.
int64_t FsckDir::lastBlock() const { return ofP->metadata.lastDataBlock; }
int FsckDir::maxHashLevel() const { return ofP->metadata.inode.h.dirMaxHashLevel(); }
int FsckDir::blockSize() const { return (int)ofP->metadata.dataBytesPerFileBlock; }
int FsckDir::nlink() const { return ofP->metadata.inode.h.nlink; }
FileUID FsckDir::fid() const { return ofP->fileUID(); }

Errno FsckDir::flush()
{
  releaseAll();
  return ofP->metadata.flushFile(0, 0, -1);
}

void FsckDir::close(unsigned drop)
{
  if (ofP == nullptr)
    return;
  OpenFile* of = ofP;
  // Cleared before the release, so that a later close, such as the destructor's, finds nothing to
  // do.
  ofP = nullptr;
  if (op.fsOfP == nullptr)
    return;   // given up already (the making of lost+found)
  if (!drop) {
    op.relAllLocks();
    return;
  }
  // Held across the release, so that the file is still there to drop.
  of->mutex.acquire();
  of->cacheObjHoldM();
  of->mutex.release();
  op.relAllLocks();
  (void)RemoveOpenFile(of, 0);
  of->mutex.acquire();
  of->cacheObjReleM();
}

Errno dotdotOf(Direct* d, FileUID* parentP)
{
  unsigned type = 0;
  long long overflow = 0;
  return d->dsearch("..", foldName(".."), parentP, &type, &overflow);
}
