// A prepared directory change's logged updates: the block locked again
// after the caller's other locks, then the block's update, the changed
// file's inode update and the directory's, begun in that order (a record
// migrating under one restarts them all), ended with the records' LSNs or
// cancelled.
#include "fs/cache/BufferDesc.h"
#include "fs/names/DirOps.h"
#include "fs/names/FSOperation.h"
#include "fs/cache/OpenFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr unsigned BEGIN_NO_WAIT = 1;
constexpr unsigned FORCE_BEFORE_FLUSH = 1;
constexpr int LOCK_DIR_BLOCK = FSOP_VIA_OPENFILE | FSOP_ALLOC_OK | FSOP_RANGE_XW;

// A file's inode update in the file system's log.
Errno beginInode(OpenFile* of)
{
  FileMetadata& md = of->metadata;
  // The inode's record address is the logger's: its write names no disk
  // address of its own, and the two must agree.
  return md.inodeLogger.beginUpdate(of->sgP->lfP, InodeBlock, &md.inodeDAm, nullptr, 0,
                                    BEGIN_NO_WAIT);
}

void waitInodeRecord(OpenFile* of) { llRecAddrWaitForMigrate(&of->metadata.inodeDAm); }

}  // namespace

Errno DirUpdateDesc::lockBufDesc(FSOperation* opP)
{
  if (blockNum == -1)
    return E_OK;
  Errno e = opP->acquireBuffer(blockNum, LkObj::lx, opP->fsOfP, LOCK_DIR_BLOCK);
  if (e != E_OK)
    return e;
  bdP = opP->bgP;
  if (!bdP->dataValid)
    e = bdP->makeBufferValid(opP, 0, -1, 0);
  return e;
}

Errno DirUpdateDesc::beginUpdate()
{
  ASSERT_TEXT(bdP != nullptr, "bdP != NULL");
  OpenFile* dir = bdP->ofP;
  ASSERT(dir->metadata.isInodeHeaderValid());
  StripeGroup* sg = dir->sgP;
  int sectors = bdP->assigned.getNSubblocks() * sg->sgDesc.sectorsPerSubblock;
  return bdP->dataUpdate.beginUpdate(sg->lfP, BufferBlock, &dir->metadata.inodeDAm,
                                     &bdP->assigned, sectors, BEGIN_NO_WAIT);
}

Errno DirUpdateDesc::beginDirUpdate()
{
  ASSERT_TEXT(bdP != nullptr, "bdP != NULL");
  Errno e;
  do {
    waitInodeRecord(bdP->ofP);
    e = beginUpdate();
  } while (e == E_BLOCK_MOVED);
  return e;
}

Errno DirUpdateDesc::beginInodeUpdate(OpenFile* ofP)
{
  waitInodeRecord(ofP);
  return beginInode(ofP);
}

Errno DirUpdateDesc::beginUpdates(OpenFile* fileOfP, unsigned alsoDir)
{
  OpenFile* dir = bdP->ofP;
  for (;;) {
    Errno e = beginUpdate();
    if (e == E_OK) {
      e = beginInode(fileOfP);
      if (e != E_OK)
        cancelUpdate();
    }
    if (e == E_OK && alsoDir) {
      e = beginInode(dir);
      if (e != E_OK) {
        fileOfP->metadata.inodeLogger.cancelUpdate();
        cancelUpdate();
      }
    }
    if (e != E_BLOCK_MOVED)
      return e;
    waitInodeRecord(dir);
    waitInodeRecord(fileOfP);
  }
}

void DirUpdateDesc::endUpdate(int64_t firstLsn, int64_t lastLsn)
{
  bdP->dataUpdate.endUpdate(firstLsn, lastLsn, FORCE_BEFORE_FLUSH);
}

void DirUpdateDesc::endUpdates(int64_t firstLsn, int64_t lastLsn, OpenFile* fileOfP,
                               unsigned alsoDir)
{
  endUpdate(firstLsn, lastLsn);
  fileOfP->metadata.inodeLogger.endUpdate(firstLsn, lastLsn, FORCE_BEFORE_FLUSH);
  if (alsoDir)
    bdP->ofP->metadata.inodeLogger.endUpdate(firstLsn, lastLsn, FORCE_BEFORE_FLUSH);
}

void DirUpdateDesc::cancelUpdate() { bdP->dataUpdate.cancelUpdate(); }

void DirUpdateDesc::cancelUpdates(OpenFile* fileOfP, unsigned alsoDir)
{
  cancelUpdate();
  fileOfP->metadata.inodeLogger.cancelUpdate();
  if (alsoDir)
    bdP->ofP->metadata.inodeLogger.cancelUpdate();
}

void DirUpdateDesc::endDirUpdate() { bdP->dataUpdate.cancelUpdate(); }

void DirUpdateDesc::endInodeUpdate(OpenFile* ofP) { ofP->metadata.inodeLogger.cancelUpdate(); }
