// What the directory operations read and lock through their operation
// context: the locked directory's state, the non-waiting conversion of its
// lock, its flush flag, and the release of its blocks.
#include "fs/names/DirOps.h"
#include "fs/names/FSOperation.h"
#include "stripe/StripeGroup.h"

// The values are a copy and go stale when the directory's lock changes or a block is added, so
// callers fetch them again after either. An operation without an open file, or whose lock is nl,
// gets E_NOSYS and *s stays untouched.
Errno dirFileState(FSOperation* opP, DirFileState* s)
{
  OpenFile* ofP = opP->fsOfP;
  if (ofP == nullptr || opP->lockmode == LkObj::nl)
    return E_NOSYS;
  FileMetadata& m = ofP->metadata;
  const InodeHeader& h = m.inode.h;
  StripeGroup* sg = m.sgP();
  *s = DirFileState{sg,
                    static_cast<DirLayout*>(m.dirLayoutP),
                    ofP->fileUID(),
                    (h.mode & S_TYPEMASK) == S_TYPEDIR,
                    h.fileSize,
                    m.lastDataBlock,
                    h.dirMaxHashLevel(),
                    h.lastBlockSubblocks,
                    m.subblocksPerFileBlock,
                    sg->sgDesc.subblockSize,
                    m.dataBytesPerFileBlock,
                    h.status(),
                    h.nlink,
                    (DirLockMode)opP->lockmode};
  return E_OK;
}

Errno dirChangeLock(FSOperation* opP, DirLockMode mode)
{
  OpenFile* ofP = opP->fsOfP;
  if (opP->lockmode == mode)
    return E_OK;
  int got = opP->lockmode;
  // LO_NONBLOCK makes a conflicting holder an error instead of a wait; opP->lockmode then still
  // names the old lock.
  Errno e = ofP->inodeLk.change_lock_pelor(ofP, opP->lockmode, mode, &got, LO_NONBLOCK, 0);
  if (e != E_OK)
    return e;
  // The lock obtained may be other than the one asked for. It is recorded first, so that
  // opP->lockmode matches what is held before the downgrade brings it to mode.
  opP->lockmode = got;
  if (got != mode)
    ofP->inodeLk.downgrade_lock_pelor(ofP, got, mode, &opP->lockmode);
  return E_OK;
}

Errno dirAcquireFlushFlag(FSOperation* opP)
{
  return opP->fsOfP->AcquireFlushFlag(0, 0);
}

void dirReleaseFlushFlag(FSOperation* opP)
{
  opP->fsOfP->ReleaseFlushFlag(0);
}

void dirReleaseAllBlocks(FSOperation* opP)
{
  opP->relAllBuffers(1);
}
