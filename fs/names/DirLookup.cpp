// Directory work that takes its own files' locks: looking one name up in a
// directory known by its FileUID (for the snapshot and quota commands), and
// the checker's repair that links an orphan into "lost+found".
#include <cstdio>

#include "fs/cache/BufferDesc.h"
#include "fs/names/DirOps.h"
#include "fs/names/FSOperation.h"
#include "logger/Assert.h"
#include "tasking/Trace.h"

namespace {

constexpr uint32_t HOOK_LOOKUP_FILE = 0x0D140010;
constexpr int LOOKUP_ATTEMPTS = 8;   // lock conversions a lookup may ask for
constexpr int ORPHAN_READ_FLAGS = GI_ACCEPT_UNLINKED | GI_COPY_TO_SNAPSHOT;
constexpr int ORPHAN_BLOCK_FLAGS = FSOP_VIA_OPENFILE | FSOP_ALLOC_OK | FSOP_RANGE_XW;

bool isDir(const OpenFile* of) { return (of->metadata.inode.h.mode & S_TYPEMASK) == S_TYPEDIR; }

unsigned direntType(unsigned mode)
{
  switch (mode & S_TYPEMASK) {
    case S_TYPEREG:
      return 1;
    case S_TYPEDIR:
      return 2;
    case S_TYPELNK:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

// Looks the name up under the operation's directory lock, converting it
// when the directory asks for a stronger one.
Errno lookupLocked(FSOperation* op, const char* name, FileUID* outP)
{
  DirOperation ops(op);
  uint32_t folded = foldName(name);
  Errno e = E_WOULDBLOCK;
  for (int i = 0; i < LOOKUP_ATTEMPTS && (e == E_WOULDBLOCK || e == E_RANGE_RELOCK); i++) {
    DirLockMode needed = LockModes::nl;
    int64_t b = -1;
    e = ops.accessHashBucket(folded, &b, &needed);
    if (e == E_OK)
      e = ops.lookupDirEntry(name, folded, b, outP, &needed, nullptr);
    op->relAllBuffers(0);
    // A second block of the directory: the whole directory's range, then
    // the lookup again.
    if (e == E_RANGE_RELOCK) {
      Errno r = op->lockRange(BRLock::xw);
      if (r != E_OK)
        return r;
    }
    if (e == E_WOULDBLOCK) {
      unsigned relocked = 0;
      Errno c = op->changeFileLock(needed, &relocked, 0);
      if (c != E_OK)
        return c;
    }
  }
  return e;
}

Errno lookupFile(FileUID dir, const char* name, StripeGroup* sg, FileUID* outP)
{
  FSOperation op;
  OpenFile* of = nullptr;
  Errno e = op.createLockedFile(sg, dir, olmNone, LkObj::rf, &of, nullptr, 0);
  if (e == E_OK)
    e = of->metadata.getInode(dir.gen, GI_ACCEPT_UNLINKED, nullptr);
  if (e == E_OK && !isDir(of))
    e = E_NOTDIR;
  if (e == E_OK)
    e = lookupLocked(&op, name, outP);
  if (e != E_OK)
    TRACE_X(TRACE_FS, 2, HOOK_LOOKUP_FILE, "lookupFile: dir %d name %s err %d\n", dir.inodeNum,
            name, e);
  if (op.fsOfP != nullptr)
    op.relAllLocks();
  return e;
}

static Errno insertDotDot(Direct* d, FileUID parent)
{
  const uint32_t folded = foldName("..");
  unsigned short start = 0;
  short len = 0, rest = 0;
  long long overflow = -1;
  Errno e = d->dreserve("..", folded, &start, &len, &rest, &overflow);
  return e == E_OK ? d->dinsert("..", folded, parent, S_TYPEDIR, start, rest) : e;
}

// A directory orphan's ".." names lost+found, and lost+found gains a link.
static Errno relinkDirOrphan(FSOperation* orphanOp, OpenFile* orphanOf, FSOperation* lfOp,
                             FileUID lostFound)
{
  Errno e = orphanOp->acquireBuffer(0, LkObj::lx, orphanOf, ORPHAN_BLOCK_FLAGS);
  if (e != E_OK)
    return e;
  BufferDesc* bdP = orphanOp->bgP;
  if (!bdP->dataValid)
    e = bdP->makeBufferValid(orphanOp, 0, -1, 0);
  Direct d;
  if (e == E_OK)
    e = d.dinitContig(static_cast<DirLayout*>(orphanOf->metadata.dirLayoutP), orphanOf->sgP,
                      orphanOf->fileUID(), 0, bdP->data(), bdP->validBufferLength, 1);
  if (e == E_OK)
    e = d.dupdate("..", foldName(".."), lostFound, S_TYPEDIR, 0, 0);
  // The check deletes a ".." that names a removed parent and lays out an
  // unreadable first block without one: the orphan gets its ".." back.
  if (e == E_NOENT)
    e = insertDotDot(&d, lostFound);
  if (e == E_OK)
    bdP->markDirty();
  orphanOp->releaseBuffer(0, 0, LkObj::nl, 0);
  if (e != E_OK)
    return e;
  FileMetadata& lf = lfOp->fsOfP->metadata;
  lf.inode.h.nlink++;
  lf.setInodeDirtyAndVerify(1);
  return E_OK;
}

Errno DirOperation::insertOrphan(FileUID orphan, unsigned isDir, StripeGroup* sg, FileUID lostFound)
{
  char name[16];
  std::snprintf(name, sizeof name, "%d", orphan.inodeNum);
  uint32_t folded = foldName(name);
  DirUpdateDesc desc;
  Errno e;
  for (;;) {
    DirLockMode needed = LockModes::nl;
    int64_t b = -1;
    e = accessHashBucket(folded, &b, &needed);
    if (e == E_OK)
      e = prepInsertDir(name, folded, b, &desc, &needed, 0);
    if (e != E_RANGE_RELOCK)
      break;
    e = opP->lockRange(BRLock::xw);
    if (e != E_OK)
      return e;
  }
  if (e != E_OK)
    return e;
  FSOperation orphanOp;
  OpenFile* of = nullptr;
  e = orphanOp.createLockedFile(sg, orphan, olmNone, LkObj::xw, &of, nullptr, 0);
  if (e == E_OK)
    e = of->metadata.getInode(orphan.gen, ORPHAN_READ_FLAGS, nullptr);
  if (e == E_OK && isDir)
    e = relinkDirOrphan(&orphanOp, of, opP, lostFound);
  else if (e == E_OK)
    of->metadata.inode.h.nlink = 1;
  if (e == E_OK) {
    of->metadata.setInodeDirtyAndVerify(1);
    uint32_t w = ((uint32_t)orphan.inodeNum & dirent::inodeMask) |
                 direntType(of->metadata.inode.h.mode) << dirent::typeShift;
    putBE32(reinterpret_cast<unsigned char*>(&desc.entryWord), w);
    desc.entryGen = of->metadata.inode.h.generation;
    e = applyInsertDir(&desc, nullptr, 1);
  } else {
    opP->relAllBuffers(1);
  }
  if (orphanOp.fsOfP != nullptr)
    orphanOp.relAllLocks();
  return e;
}
