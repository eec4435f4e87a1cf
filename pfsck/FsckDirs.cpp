// The checker's two passes over the directories of one inode file: the
// first records every allocated inode and checks that each directory opens
// and that its first block is sound, learning its parent from ".."; the
// second reads every block of every directory, checks each entry against
// the inode it names, counts references and subdirectories and checks the
// directory's link count.  A directory beyond repair is removed.
#include <cstdio>
#include <cstring>

#include "cfgmgr/CmdLineMsg.h"
#include "classes/basic/ByteOrder.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/Inode.h"
#include "fs/names/DirOps.h"
#include "logger/Assert.h"
#include "pfsck/DirCheckArray.h"
#include "pfsck/FsckCache.h"
#include "pfsck/FsckDirAccess.h"
#include "pfsck/InodeProblem.h"
#include "pfsck/fsck.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int S = FsckMsgSet;
constexpr int PollEvery = 50;
constexpr uint16_t RemovedGen = 65534;
using E = DirCheckEntry;

const FileUID UnknownParent{-1, GenNum(GenNum::any), -1};

bool isDirMode(const uint8_t* ip) { return (getBE32(ip + inode_off::mode) & S_TYPEMASK) == S_TYPEDIR; }

// The entry's view of a flag, false for inodes outside the array.
bool flagOf(PageArray* a, int i, uint32_t f)
{
  DirCheckRef r(a, i);
  return r && r->has(f);
}

}  // namespace

// Records (Check), or asks about (Prompt) one problem of a directory: 1
// when it is to be repaired.  A directory whose data lies in a more recent
// snapshot is never repaired here: the caller printed the variant for it.
int Fsck::dirRepairWanted(CheckFixAction action, InodeProblem* p, FsckErrorType t, bool data,
                          int qNo, const char* question)
{
  if (action == Check) {
    p->errors.set(t);
    p->flags |= InodeProblem::isNew;
    return 0;
  }
  if (!data || (action == Prompt && !repairAgreed(qNo, question))) {
    setFsckStatus(StatusDamaged);
    return 0;
  }
  p->fixes.set(t);
  setFsckStatus(StatusRepaired);
  return 1;
}

// ---- the range scan of both passes

Errno Fsck::checkDirRange(int first, int last, int snapId, CheckPhase phase)
{
  ASSERT(phase == Dirs || phase == DirEntries);
  ASSERT(snapId != -1);
  FsckCache* c = threadInfoP->getFreeCache();
  ASSERT(c != nullptr);
  InodeCache* ic = c->inodeCacheP;
  Errno result = E_OK;
  for (int i = first; i <= last; i++) {
    if (i % PollEvery == 0 && (result = checkTerminated()) != E_OK)
      break;
    Errno e = E_OK;
    uint8_t* ip = ic->getInode(i, snapId, 0, &e);
    if (e == E_NOT_IN_SNAPSHOT && snapId != 0)
      ip = ic->getInode(i, snapId, GetInodeReadThrough, &e);
    // Still absent: the inode lies beyond the snapshot's inode file, which
    // stopped growing when the snapshot was taken, so it did not exist then.
    if (e == E_NOT_IN_SNAPSHOT && snapId != 0)
      continue;
    if (ip == nullptr || (e != E_OK && e != E_REPLICA_MENDED)) {
      InodeProblem* p = problemListP->findOrAddProblem(i, snapId);
      if (p != nullptr) {
        problemListP->mutex.acquire();
        p->errors.set(InodeUnavail);
        if (e == E_VALIDATE)
          p->errors.set(CksumBad);
        p->flags |= InodeProblem::isNew;
        problemListP->mutex.release();
      }
      continue;
    }
    if (Inode(ip).status() == INODE_DELETED)
      continue;
    InodeProblem* p = problemListP->findProblem(i, snapId, 1);
    InodeProblem local;
    if (p == nullptr) {
      local.init(i, snapId, short(Inode(ip).status()));
      if (isDirMode(ip))
        local.flags |= InodeProblem::isDir;
    }
    InodeProblem* use = p != nullptr ? p : &local;
    if (phase == Dirs)
      checkOrFixInodeDir(i, snapId, ip, (unsigned)ic->isDataAlloc(ip), Check, c, use);
    else
      checkOrFixDirEntries(i, snapId, ip, Check, c, use);
    if (p == nullptr && local.errors.isError()) {
      InodeProblem* q = problemListP->findOrAddProblem(i, snapId);
      if (q != nullptr) {
        problemListP->mutex.acquire();
        q->combine(&local);
        problemListP->mutex.release();
      }
    }
  }
  c->reinit();
  threadInfoP->putFreeCache(c);
  return result;
}

// ---- phase Dirs: one inode

// Whether the problem holds a fatal error other than the unreadable
// directory that this pass itself found and offers to remove.
static bool fatalBesidesCorruptDir(const InodeProblem* p)
{
  FsckError e = p->errors;
  e.word &= ~(1u << FsckError::bitOf(CorruptDir));
  return e.isFatal() != 0;
}

Errno Fsck::checkOrFixInodeDir(int iNum, int snapId, uint8_t* ip, unsigned dataAlloc,
                               CheckFixAction action, FsckCache* c, InodeProblem* p)
{
  if (Inode(ip).status() == INODE_DELETED ||
      (action == Check ? p->errors.isFatal() != 0 : fatalBesidesCorruptDir(p)))
    return E_OK;
  bool data;
  {
    DirCheckRef r(&dotdot, iNum);
    if (!r)
      return E_OK;
    if (action == Check) {
      r->set(E::Allocated, true);
      r->setGen((uint16_t)(getBE32(ip + inode_off::generation) & 0xFFFF));
      r->set(E::Data, dataAlloc != 0);
      if (!isDirMode(ip)) {
        r->setCounts(0, getBE16(ip + inode_off::nlink));
        r->set(E::Dir, false);
        r->set(E::Log, Inode(ip).status() == LOGFILE);
        return E_OK;
      }
      r->set(E::DotdotOk, false);
      r->setParent(-1);
      r->set(E::Dir, true);
    }
    data = r->has(E::Data);
  }
  if (!isDirMode(ip))
    return E_OK;
  char name[48];
  inodeName(iNum, snapId, name, sizeof name);
  FsckDir dir;
  Direct d;
  Errno e = dir.open(sgP, iNum, GenNum::any, snapId, ip);
  if (e == E_OK)
    e = dir.access(0, &d);
  if (e != E_OK) {
    if (action == Prompt)
      printDirAccessError(name, data, e);
    if (dirRepairWanted(action, p, CorruptDir, data, 93, "Remove directory? "))
      removeDir(&dir, iNum, snapId, 0, 0, c);
    return E_OK;
  }
  bool rebuilt = false;
  if (d.check() != E_OK) {
    if (action == Prompt)
      printDirBlockBad(name, data, 0);
    if (dirRepairWanted(action, p, DirBlockBad, data, 95, "Patch directory? ")) {
      rebuilt = true;
      if (d.drebuild() != E_OK) {
        if (d.getHashTreeLevel() >= dir.maxHashLevel()) {
          removeDir(&dir, iNum, snapId, 0, 0, c);
          return E_OK;
        }
        FileUID parent;
        bool found = dotdotOf(&d, &parent) == E_OK;
        layOutEmpty(&dir, &d, 0, found ? parent : UnknownParent);
        if (!found) {
          dir.release(0);
          (void)dir.flush();
          return E_OK;
        }
      }
    }
  }
  FileUID parent;
  if (action == Check && dotdotOf(&d, &parent) == E_OK) {
    DirCheckRef r(&dotdot, iNum);
    if (r)
      r->setParent(parent.inodeNum);
  }
  dir.release(0);
  if (rebuilt)
    (void)dir.flush();
  return E_OK;
}

void Fsck::printDirAccessError(const char* name, bool data, Errno e)
{
  rprintf(RemoteStderr, 0, 0, "\n");
  if (!data)
    rprintf(RemoteStderr, S, 165,
            "Error accessing directory inode %s in a more recent snapshot.\nIt can only be fixed "
            "while checking that snapshot.\n",
            name);
  else
    rprintf(RemoteStderr, S, 17, "Error accessing directory inode %s.\n", name);
  printErrnoMsg(sock, e, sgP);
}

void Fsck::printDirBlockBad(const char* name, bool data, long long block)
{
  rprintf(RemoteStderr, 0, 0, "\n");
  if (data)
    rprintf(RemoteStderr, S, 94,
            "Directory inode %s block %d is corrupt.\nPatching may fix or delete all or some of "
            "the directory contents.\n",
            name, (int)block);
  else
    rprintf(RemoteStderr, S, 161,
            "Directory inode %s block %d in a more recent snapshot is corrupt.\nIt can only be "
            "fixed while checking that snapshot.\n",
            name, (int)block);
}

// Lays block b out again as an empty block whose only entry ".." names
// parent, and marks it dirty.
void Fsck::layOutEmpty(FsckDir* dir, Direct* d, long long b, const FileUID& parent)
{
  (void)d->dinitContig(d->layoutP, sgP, dir->fid(), b, reinterpret_cast<char*>(d->dataP),
                       d->mappedLen, 0);
  d->dmkdir(d->layoutP->dirBlockSize, parent);
  dir->markDirty(b);
}

// ---- phase DirEntries: one directory

namespace {

// What one entry of a directory block is, against the record of the inode
// it names.
enum EntryVerdict { EntryCounts, EntryFreeDotdot, EntryDotdot, EntrySubdir,
                    EntryFree, EntryFileGen, EntryDirGen, EntryOtherParent };

// The texts of the entries that a repair deletes, in verdict order from
// EntryFree: the entry's name, then (where it says so) the inode it names;
// the variant for a directory of a more recent snapshot names the entry.
struct EntryText {
  int msgNo;
  const char* text;
  int snapNo;
  const char* snapText;
};
const EntryText entryTexts[] = {
    {98, "Directory entry \"%s\" is not an allocated inode.\nPatching will delete the directory "
         "entry.\n",
     169, "Directory entry \"%s\" in a more recent snapshot is not an allocated inode.\nIt can "
          "only be fixed while checking that snapshot.\n"},
    {101, "File entry \"%s\" has an incorrect generation number.\nPatching will delete the "
          "entry,\n and further actions may move inode %d to lost+found.\n",
     167, "File entry \"%s\" in a more recent snapshot has an incorrect generation number.\nIt "
          "can only be fixed while checking that snapshot.\n"},
    {96, "Subdirectory entry \"%s\" has an incorrect generation number.\nPatching will delete "
         "the entry,\n and further actions may move inode %d to lost+found.\n",
     173, "Subdirectory entry \"%s\" in a more recent snapshot has an incorrect generation "
          "number.\nIt can only be fixed while checking that snapshot.\n"},
    {97, "Subdirectory entry \"%s\" lists a different parent directory.\nPatching will delete "
         "the entry,\n and further actions may move inode %d to lost+found.\n",
     172, "Subdirectory entry \"%s\" in a more recent snapshot lists a different parent "
          "directory.\nIt can only be fixed while checking that snapshot.\n"},
};

EntryVerdict judgeEntry(const E& t, bool valid, const char* name, uint16_t gen, int dirInode)
{
  bool isDotdot = std::strcmp(name, "..") == 0;
  if (!valid || (!t.has(E::Dir) && !t.has(E::Allocated)))
    return isDotdot ? EntryFreeDotdot : EntryFree;
  if (!t.has(E::Dir))
    return gen != t.gen() ? EntryFileGen : EntryCounts;
  if (gen != t.gen())
    return EntryDirGen;
  if (isDotdot)
    return EntryDotdot;
  return t.parent() != dirInode ? EntryOtherParent : EntrySubdir;
}

}  // namespace

// Checks, and with a repair deletes, the entries of block b; *nLinksP
// counts the subdirectories that name this directory as their parent.
void Fsck::checkEntries(int iNum, int snapId, FsckDir* dir, Direct* d, long long b, bool data,
                        CheckFixAction action, InodeProblem* p, int* nLinksP, bool* deletedP)
{
  char name[DIR_MAX_NAME + 1];
  for (int idx = 0; idx < d->nEntries();) {
    FileUID t;
    if (d->getEntry(idx, &t, name) != E_OK) {
      idx++;
      continue;
    }
    const uint16_t gen = (uint16_t)(t.gen.value() & 0xFFFF);
    E target{};
    bool valid;
    {
      DirCheckRef r(&dotdot, t.inodeNum);
      valid = (bool)r;
      if (valid)
        target = *r;
    }
    EntryVerdict v = judgeEntry(target, valid, name, gen, iNum);
    FsckErrorType type = DirEntryBad;
    const bool report = action == Prompt;
    if (report && v != EntryCounts && v != EntryDotdot && v != EntrySubdir)
      rprintf(RemoteStderr, 0, 0, "\n");
    switch (v) {
      case EntryCounts:
        if (action == Check) {
          DirCheckRef r(&dotdot, t.inodeNum);
          if (r && !r->addLink())
            p->errors.set(DirEntryMaxLinks);
        }
        idx++;
        continue;
      case EntryDotdot:
        idx++;
        continue;
      case EntrySubdir:
        *nLinksP = (uint16_t)(*nLinksP + 1);
        if (action == Check) {
          DirCheckRef r(&dotdot, t.inodeNum);
          if (r)
            r->set(E::DotdotOk, true);
        }
        idx++;
        continue;
      case EntryFreeDotdot:
        if (action == Check) {
          p->errors.set(DirEntryBad);
          p->flags |= InodeProblem::isNew;
        } else if (report) {
          rprintf(RemoteStderr, S, 99,
                  "Directory entry \"%s\" is not an allocated inode.\nCannot allow deletion of "
                  "this directory entry.\n",
                  name);
        }
        idx++;
        continue;
      case EntryOtherParent:
        type = DotDotBad;
        [[fallthrough]];
      case EntryFree:
      case EntryFileGen:
      case EntryDirGen:
        if (report) {
          const EntryText& m = entryTexts[v - EntryFree];
          if (data)
            rprintf(RemoteStderr, S, m.msgNo, m.text, name, t.inodeNum);
          else
            rprintf(RemoteStderr, S, m.snapNo, m.snapText, name);
        }
        break;
    }
    const bool freeEntry = v == EntryFree;
    if (dirRepairWanted(action, p, type, data, freeEntry ? 100 : 95,
                        freeEntry ? "Remove directory entry? " : "Patch directory? ") &&
        dir->deleteEntry(b, d, name) == E_OK) {
      *deletedP = true;
      continue;   // the entries after it moved up
    }
    idx++;
  }
}

Errno Fsck::checkOrFixDirEntries(int iNum, int snapId, uint8_t* ip, CheckFixAction action,
                                 FsckCache* c, InodeProblem* p)
{
  if (Inode(ip).status() == INODE_DELETED || !isDirMode(ip) || p->errors.isFatal())
    return E_OK;
  const bool dirData = flagOf(&dotdot, iNum, E::Data);
  char name[48];
  inodeName(iNum, snapId, name, sizeof name);
  FsckDir dir;
  Errno e = dir.open(sgP, iNum, GenNum::any, snapId, ip);
  if (e != E_OK) {
    if (action == Prompt)
      printDirAccessError(name, dirData, e);
    if (dirRepairWanted(action, p, CorruptDir, dirData, 93, "Remove directory? "))
      removeDir(&dir, iNum, snapId, 0, 0, c);
    return E_OK;
  }
  int nLinks = 2;
  bool changed = false;
  for (int64_t b = 0; b <= dir.lastBlock(); b++) {
    // A snapshot's directory counts the links of the entries it inherits
    // too; those are repaired only where they are the directory's own.
    if (!dir.hasEntries(b))
      continue;
    const bool data = dirData && dir.hasOwnBlock(b);
    Direct d;
    e = dir.access(b, &d);
    if (e == E_NOT_IN_SNAPSHOT)
      continue;
    if (e != E_OK) {
      if (action == Prompt)
        printDirAccessError(name, data, e);
      if (dirRepairWanted(action, p, CorruptDir, data, 93, "Remove directory? ")) {
        removeDir(&dir, iNum, snapId, b, 1, c);
        return E_OK;
      }
      continue;
    }
    if (d.check() != E_OK) {
      if (action == Prompt)
        printDirBlockBad(name, data, b);
      if (dirRepairWanted(action, p, DirBlockBad, data, 95, "Patch directory? ")) {
        changed = true;
        if (d.drebuild() != E_OK) {
          if (dir.maxHashLevel() <= d.getHashTreeLevel() || b == 0) {
            removeDir(&dir, iNum, snapId, b, 1, c);
            return E_OK;
          }
          layOutEmpty(&dir, &d, b, UnknownParent);
          dir.release(b);
          continue;
        }
      } else if (action != Check) {
        dir.release(b);
        continue;
      }
    }
    checkEntries(iNum, snapId, &dir, &d, b, data, action, p, &nLinks, &changed);
    dir.release(b);
  }
  const int links = getBE16(ip + inode_off::nlink);
  if (links != nLinks) {
    if (action == Prompt) {
      rprintf(RemoteStderr, 0, 0, "\n");
      if (dirData)
        rprintf(RemoteStderr, S, 103,
                "Directory has an incorrect link count of %d.\nCorrected link count would be %d\n",
                links, nLinks);
      else
        rprintf(RemoteStderr, S, 162,
                "Directory in a more recent snapshot has an incorrect link count of %d.\n"
                "Corrected link count would be %d\nIt can only be fixed while checking that "
                "snapshot.\n",
                links, nLinks);
    }
    if (dirRepairWanted(action, p, DirLinkCountBad, dirData, 105, "Correct link count? ")) {
      dir.releaseAll();
      setCachedLinks(&dir, nLinks);
      fixLinkCount(c, iNum, snapId, nLinks);
      changed = true;
    }
  }
  if (changed)
    (void)dir.flush();
  return E_OK;
}

// The open directory's cached inode takes a link count written to disk
// beside it, so that a later write of that inode keeps it.
void Fsck::setCachedLinks(FsckDir* dir, int nLinks)
{
  if (dir->isOpen())
    dir->ofP->metadata.inode.h.nlink = (uint16_t)nLinks;
}

// ---- removing a directory

// Takes back what the entries pass counted for blocks 0 .. end - 1 of a
// directory being removed: references to files, and subdirectories that
// named it as their parent become orphans.
void Fsck::undoDirCounts(FsckDir* dir, int iNum, long long end)
{
  char name[DIR_MAX_NAME + 1];
  for (int64_t b = 0; b < end; b++) {
    if (!dir->hasEntries(b))
      continue;
    Direct d;
    if (dir->access(b, &d) != E_OK)
      continue;
    for (int idx = 0; idx < d.nEntries(); idx++) {
      FileUID t;
      if (d.getEntry(idx, &t, name) != E_OK)
        continue;
      DirCheckRef r(&dotdot, t.inodeNum);
      if (!r)
        continue;
      if (!r->has(E::Dir) && r->has(E::Allocated) && r->calcLinks() > 0) {
        __atomic_sub_fetch(&r->word0, 1, __ATOMIC_ACQ_REL);
      } else if (r->has(E::Dir) && std::strcmp(name, "..") != 0 && r->parent() == iNum) {
        r->setParent(-1);
        r->set(E::DotdotOk, false);
      }
    }
    dir->release(b);
  }
}

Errno Fsck::removeDir(FsckDir* dir, int iNum, int snapId, long long startBlock, unsigned undoCounts,
                      FsckCache* c)
{
  if (dir->isOpen())
    dir->release(startBlock);
  if (dir->isOpen() && undoCounts && startBlock > 0)
    undoDirCounts(dir, iNum, startBlock);
  int parent = -1;
  bool listed;
  {
    DirCheckRef r(&dotdot, iNum);
    listed = r && r->has(E::DotdotOk);
    if (listed) {
      parent = r->parent();
      ASSERT(parent >= 0);
    }
  }
  Direct d;
  FileUID up;
  if (!listed && dir->isOpen() && dir->access(0, &d) == E_OK) {
    if (dotdotOf(&d, &up) == E_OK)
      parent = up.inodeNum;
    dir->release(0);
  }
  dir->close();
  if (parent >= 0 && parent != iNum) {
    FsckDir pd;
    Errno e = pd.open(sgP, parent, GenNum::any, snapId, nullptr);
    if (e != E_OK) {
      char name[48];
      inodeName(parent, snapId, name, sizeof name);
      rprintf(RemoteStderr, S, 17, "Error accessing directory inode %s.\n", name);
      printErrnoMsg(sock, e, sgP);
    } else {
      if (listed) {
        int links = pd.nlink() - 1;
        setCachedLinks(&pd, links);
        fixLinkCount(c, parent, snapId, links);
      }
      (void)pd.deleteFirstNaming(iNum);
      (void)pd.flush();
    }
  }
  {
    DirCheckRef r(&dotdot, iNum);
    if (r) {
      r->set(E::DotdotOk, false);
      r->set(E::Allocated, false);
      r->setParent(-1);
      r->setGen(RemovedGen);
    }
  }
  // The caller's cache serves the deletion: the pool may have none free.
  Errno e = deallocInode(c, iNum, snapId, 0);
  if (e != E_OK)
    setFsckStatus(StatusDamaged);
  return e;
}
