// The checker's repairs of the directory tree after both directory passes
// of an inode file: cycles in the parent chains broken, file link counts
// corrected, unreferenced files and directories reattached under
// "lost+found" (deleted in a snapshot), unlisted log inodes deleted, and
// the dump of the per-inode records.
#include <cstdio>

#include "cfgmgr/CmdLineMsg.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "fs/meta/Inode.h"
#include "fs/names/DirOps.h"
#include "logger/Assert.h"
#include "pfsck/DirCheckArray.h"
#include "pfsck/FsckCache.h"
#include "pfsck/FsckDirAccess.h"
#include "pfsck/InodeProblem.h"
#include "pfsck/fsck.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"

namespace {

// Problems are found in dotdot, the array of per-inode entries filled by the directory passes, and
// the directories and inodes themselves are opened only for a repair. checkAndFixCycles has to run
// before checkAndFixLinkAndOrphans: breaking a cycle only cuts a directory loose and clears its
// DotdotOk, and the orphan pass then finds it unreferenced and moves it to lost+found. Both ask
// through repairAgreed and correct counts on disk through fixLinkCount. They also borrow a cache
// from threadInfoP, which must be put back at the end.
constexpr int S = FsckMsgSet;
constexpr int FirstOrdinaryInode = 6;   // 0 to 5 are the reserved inodes
constexpr int StatOrphaned = 5, StatAttached = 6;
constexpr int PollEvery = 50;

using E = DirCheckEntry;

}  // namespace

void Fsck::resetDirCheckArray() { (void)dotdot.clearBackingFile(); }

// The status is set by the answer alone, before the repair is tried; a repair that then fails has
// to set StatusDamaged itself.
bool Fsck::repairAgreed(int qNo, const char* question)
{
  if (getAnswer(S, qNo, question)) {
    setFsckStatus(StatusRepaired);
    return true;
  }
  setFsckStatus(StatusDamaged);
  return false;
}

Errno Fsck::fixLinkCount(FsckCache* c, int iNum, int snapId, int nLinks)
{
  InodeCache* ic = c->inodeCacheP;
  // The block is read afresh: the daemon may have written inodes of it
  // since the cache read it.
  Errno e = ic->flushCache();
  // Forgetting the block after the flush is what makes getInode read it again; without the flush
  // first, changes pending in it would be lost.
  ic->forget();
  uint8_t* ip = e == E_OK ? ic->getInode(iNum, snapId, 0, &e) : nullptr;
  // An inode that fails validation is still corrected as long as its data was returned, since the
  // checksum is computed anew below. If no data came back, the result becomes E_INVAL.
  if (e == E_VALIDATE)
    e = E_OK;
  if (ip != nullptr && e == E_OK) {
    putBE16(ip + inode_off::nlink, (uint16_t)nLinks);
    // The checksum covers the link count, so it must follow the change.
    putBE32(ip + inode_off::checksum, CalcChecksum(ip, inodeSize, inode_off::checksum));
    ic->modified = 1;
    // Written at once, so that later readers of the inode find the new count on disk.
    e = ic->flushCache();
  } else if (e == E_OK) {
    e = E_INVAL;
  }
  if (e != E_OK) {
    char name[48];
    inodeName(iNum, snapId, name, sizeof name);
    rprintf(RemoteStderr, S, 174, "Unable to fix link count in inode %s.\n", name);
    printErrnoMsg(sock, e, sgP);
    setFsckStatus(StatusDamaged);
  }
  return e;
}

// ---- cycles

namespace {

bool isDirEntry(PageArray* a, int i)
{
  DirCheckRef r(a, i);
  return r && r->has(E::Dir);
}

int parentOf(PageArray* a, int i)
{
  DirCheckRef r(a, i);
  return r ? r->parent() : -1;
}

bool hasData(PageArray* a, int i)
{
  DirCheckRef r(a, i);
  return r && r->has(E::Data);
}

// The directory of the cycle through x to detach: the first of two
// consecutive directories (along the parents) whose data lies here; -1
// when none.
int chooseDetach(PageArray* a, int x, int nInodes)
{
  // A directory that is its own parent is a cycle of one, so only its own data has to be here.
  if (parentOf(a, x) == x)
    return hasData(a, x) ? x : -1;
  int remembered = -1, cur = x;
  for (int steps = 0; steps <= nInodes; steps++) {
    // Two neighbours are needed because fixCycle edits the parent to detach the child. With
    // parents 10 -> 11 -> 12 -> 10 and data for 10 and 11, the walk from 10 remembers 10, finds 11
    // and returns 10, whose entry is then removed from 11.
    if (!hasData(a, cur)) {
      remembered = -1;
    } else if (remembered >= 0) {
      return remembered;
    } else {
      remembered = cur;
    }
    cur = parentOf(a, cur);
    if (cur == x || cur < 0)
      return -1;
  }
  return -1;
}

}  // namespace

Errno Fsck::checkAndFixCycles(int snapId)
{
  FsckCache* c = threadInfoP->getFreeCache();
  ASSERT(c != nullptr);
  {
    // The root ends the chains. Marked as checked, it stops the walks there; its own parent is
    // itself, which would otherwise look like a cycle.
    DirCheckRef root(&dotdot, ROOT_DIR_INODE);
    if (root)
      root->set(E::Checked, true);
  }
  Errno result = E_OK;
  for (int i = 0; i < nInodes; i++) {
    if (i % PollEvery == 0 && (result = checkTerminated()) != E_OK)
      break;
    if (!isDirEntry(&dotdot, i))
      continue;
    int cycleAt = -1;
    // Follows the parents from i and marks the way with OnPath. Coming to a marked directory again
    // means a cycle: with parents 20 -> 21 -> 22 -> 21, the walk marks 20, 21 and 22 and stops
    // with cycleAt = 21, leaving out 20, which only leads into it. The step count bounds the walk
    // by the number of inodes.
    for (int x = i, steps = 0; x >= 0 && x < nInodes && steps <= nInodes; steps++) {
      DirCheckRef r(&dotdot, x);
      // A directory already checked needs no second look, and one without a good ".." entry is not
      // joined to its parent, so the chain ends at either.
      if (!r || !r->has(E::Dir) || r->has(E::Checked) || !r->has(E::DotdotOk))
        break;
      if (r->has(E::OnPath)) {
        cycleAt = x;
        break;
      }
      r->set(E::OnPath, true);
      x = r->parent();
    }
    if (cycleAt >= 0) {
      int d = chooseDetach(&dotdot, cycleAt, nInodes);
      char name[48];
      inodeName(d >= 0 ? d : cycleAt, snapId, name, sizeof name);
      rprintf(RemoteStderr, 0, 0, "\n");
      // No suitable pair means that the parent to be edited has no data in the snapshot being
      // checked, so the cycle is only reported.
      if (d < 0) {
        rprintf(RemoteStderr, S, 164,
                "Directory inode %s in a more recent snapshot has a parent\nthat is also listed "
                "in the subdirectory structure.\nIt can only be fixed while checking that "
                "snapshot.\n",
                name);
        setFsckStatus(StatusDamaged);
      } else {
        rprintf(RemoteStderr, S, 106,
                "Directory inode %s has a parent that is also listed in the subdirectory\n"
                "structure.  Breaking this circle will move the directory to lost+found.\n",
                name);
        if (repairAgreed(107, "Break the circle? ")) {
          Errno e = fixCycle(c, d, snapId);
          if (e != E_OK)
            result = e;
        } else {
          setFsckStatus(StatusDamaged);
        }
      }
    }
    // Goes along the same way again to remove the OnPath marks, which would make a later walk see
    // a cycle that is not there, and to set Checked, so that later walks stop on reaching it.
    for (int x = i, steps = 0; x >= 0 && x < nInodes && steps <= nInodes; steps++) {
      DirCheckRef r(&dotdot, x);
      if (!r || !r->has(E::Dir) || r->has(E::Checked))
        break;
      r->set(E::OnPath, false);
      r->set(E::Checked, true);
      x = r->parent();
    }
  }
  threadInfoP->putFreeCache(c);
  return result;
}

Errno Fsck::fixCycle(FsckCache* c, int d, int snapId)
{
  int x = d;
  // Once around the cycle from d, so that its members are settled before the cut and the walk in
  // checkAndFixCycles does not go round them again.
  for (int steps = 0; steps <= nInodes; steps++) {
    DirCheckRef r(&dotdot, x);
    if (!r)
      break;
    r->set(E::OnPath, false);
    r->set(E::Checked, true);
    x = r->parent();
    if (x == d)
      break;
  }
  int p;
  {
    DirCheckRef r(&dotdot, d);
    // An entry whose DotdotOk is already off has been cut loose before, and there is nothing to
    // remove.
    if (!r || !r->has(E::DotdotOk))
      return E_OK;
    // This is what hands d on to the orphan pass. It happens before the parent is opened, so d is
    // treated as unreferenced even if the removal below fails.
    r->set(E::DotdotOk, false);
    p = r->parent();
  }
  uint16_t pGen;
  {
    DirCheckRef r(&dotdot, p);
    pGen = r ? r->gen() : 0;
  }
  FsckDir parent;
  Errno e = parent.open(sgP, p, pGen, snapId, nullptr);
  if (e != E_OK) {
    char name[48];
    inodeName(p, snapId, name, sizeof name);
    rprintf(RemoteStderr, S, 17, "Error accessing directory inode %s.\n", name);
    printErrnoMsg(sock, e, sgP);
  } else if ((e = parent.deleteFirstNaming(d)) == E_OK) {
    // A subdirectory's ".." counts as a link to its parent, so losing one lowers the count: 5
    // links become 4. The open parent's cached count is set to the same value as the one
    // fixLinkCount writes, so that the flush afterwards does not carry the old one.
    int links = parent.nlink();
    parent.releaseAll();
    setCachedLinks(&parent, links - 1);
    e = fixLinkCount(c, p, snapId, links - 1);
    Errno f = parent.flush();
    if (e == E_OK)
      e = f;
  } else if (e == E_NOENT) {
    e = E_OK;
  }
  parent.close();
  if (e != E_OK)
    setFsckStatus(StatusDamaged);
  return e;
}

// ---- link counts and orphans

Errno Fsck::checkAndFixLinkAndOrphans(int snapId)
{
  FsckCache* c = threadInfoP->getFreeCache();
  ASSERT(c != nullptr);
  Errno result = E_OK;
  // Only the root file system has a lost+found to attach to; in a snapshot the repair deletes the
  // inode, so the question and its number differ.
  const char* const reattach = snapId == 0 ? "Reattach inode to lost+found? "
                                           : "Mark inode as deleted? ";
  const int reattachNo = snapId == 0 ? 117 : 118;
  for (int i = FirstOrdinaryInode; i < nInodes; i++) {
    if (i % PollEvery == 0 && (result = checkTerminated()) != E_OK)
      break;
    // Works on a copy, so the reference into the array is released before the repairs, which take
    // references to the same array themselves.
    E e;
    {
      DirCheckRef r(&dotdot, i);
      if (!r || !r->has(E::Allocated))
        continue;
      e = *r;
    }
    char name[48];
    inodeName(i, snapId, name, sizeof name);
    Errno err = E_OK;
    if (!e.has(E::Dir)) {
      // calcLinks is the number of directory entries found for the inode. Zero makes a file an
      // orphan; a log inode is kept apart, as it is listed in the file system descriptor and not
      // in a directory.
      if (e.calcLinks() == 0 && !e.has(E::Log)) {
        __atomic_add_fetch(&stats.inodes[StatOrphaned], 1, __ATOMIC_RELAXED);
        rprintf(RemoteStderr, 0, 0, "\n");
        rprintf(RemoteStderr, S, 116, "File inode %s is not referenced by any directory.\n", name);
        if (repairAgreed(reattachNo, reattach))
          err = fixNotReferenced(c, i, snapId);
        else
          setFsckStatus(StatusDamaged);
      } else if (e.calcLinks() == 0) {
        // Unlisted logs are deleted only in the root file system.
        if (snapId != 0)
          continue;
        rprintf(RemoteStderr, 0, 0, "\n");
        rprintf(RemoteStderr, S, 110, "Log inode %s is not referenced in the file system descriptor.\n",
                name);
        if (repairAgreed(114, "Delete log? "))
          err = deallocInode(c, i, 0, 0);
        else
          setFsckStatus(StatusDamaged);
      } else if (e.calcLinks() != e.links()) {
        rprintf(RemoteStderr, 0, 0, "\n");
        // The count can be corrected only where the inode's data is; otherwise the problem is
        // reported and the run marked as damaged. Example: stored count 3 with 2 entries found
        // reports 3, and agreeing writes 2.
        if (!e.has(E::Data)) {
          rprintf(RemoteStderr, S, 163,
                  "File inode %s in a more recent snapshot has an incorrect link count of %d.\n"
                  "Corrected link count would be %d.\nIt can only be fixed while checking that "
                  "snapshot.\n",
                  name, e.links(), e.calcLinks());
          setFsckStatus(StatusDamaged);
        } else {
          rprintf(RemoteStderr, S, 104,
                  "File inode %s has an incorrect link count of %d.\nCorrected link count would "
                  "be %d.\n",
                  name, e.links(), e.calcLinks());
          if (repairAgreed(105, "Correct link count? "))
            err = fixLinkCount(c, i, snapId, e.calcLinks());
          else
            setFsckStatus(StatusDamaged);
        }
      }
    } else if (!e.has(E::DotdotOk)) {
      rprintf(RemoteStderr, 0, 0, "\n");
      if (!e.has(E::Data)) {
        rprintf(RemoteStderr, S, 166,
                "Directory inode %s in a more recent snapshot is not referenced in any directory.\n"
                "It can only be fixed while checking that snapshot.\n",
                name);
        setFsckStatus(StatusDamaged);
      } else {
        __atomic_add_fetch(&stats.inodes[StatOrphaned], 1, __ATOMIC_RELAXED);
        rprintf(RemoteStderr, S, 115, "Directory inode %s is not referenced in any directory.\n",
                name);
        if (repairAgreed(reattachNo, reattach))
          err = fixNotReferenced(c, i, snapId);
        else
          setFsckStatus(StatusDamaged);
      }
    }
    if (err != E_OK)
      result = err;
  }
  threadInfoP->putFreeCache(c);
  return result;
}

Errno Fsck::fixNotReferenced(FsckCache* c, int iNum, int snapId)
{
  uint16_t gen;
  bool isDir;
  {
    DirCheckRef r(&dotdot, iNum);
    if (!r)
      return E_INVAL;
    gen = r->gen();
    isDir = r->has(E::Dir);
  }
  // In a snapshot the inode is deallocated, and nothing below, which changes the live tree, is
  // reached.
  if (snapId != 0)
    return deallocInode(c, iNum, snapId, 0);
  char name[48];
  Errno e;
  {
    // The root directory is open only in this block, and is closed before lost+found is opened for
    // the insertion. The place of lost+found is looked up on each call and kept in lostFound.
    FsckDir root;
    e = root.open(sgP, ROOT_DIR_INODE, ROOT_DIR_GEN, 0, nullptr);
    if (e != E_OK) {
      rprintf(RemoteStderr, S, 15, "Error accessing root directory.\n");
      printErrnoMsg(sock, e, sgP);
      setFsckStatus(StatusDamaged);
      return e;
    }
    FileUID lf{};
    e = findOrCreateLostAndFound(sgP, 0, &root.op, &lf);
    if (e != E_OK) {
      rprintf(RemoteStderr, S, 18, "Error finding or creating lost+found directory.\n");
      printErrnoMsg(sock, e, sgP);
      setFsckStatus(StatusDamaged);
      return e;
    }
    lostFound.inode = lf.inodeNum;
    lostFound.generation = (int32_t)lf.gen.value();
    lostFound.snapshot = lf.snapId;
    if (root.op.fsOfP != nullptr)
      (void)root.flush();
    root.close(0);
  }
  FsckDir lfDir;
  e = lfDir.open(sgP, lostFound.inode, (uint32_t)lostFound.generation, 0, nullptr);
  if (e != E_OK) {
    inodeName(lostFound.inode, 0, name, sizeof name);
    rprintf(RemoteStderr, S, 16, "Error accessing inode %s.\n", name);
    printErrnoMsg(sock, e, sgP);
    setFsckStatus(StatusDamaged);
    return e;
  }
  const FileUID lfUid = lfDir.fid();
  DirOperation dop(&lfDir.op);
  // insertOrphan is told whether the inode is a directory and gets the identity of lost+found as
  // the new parent.
  e = dop.insertOrphan(FileUID{iNum, GenNum::of(gen), 0}, isDir, sgP, lfUid);
  if (e == E_OK) {
    (void)lfDir.flush();
    __atomic_add_fetch(&stats.inodes[StatAttached], 1, __ATOMIC_RELAXED);
  } else {
    inodeName(iNum, 0, name, sizeof name);
    rprintf(RemoteStderr, S, 119, "Unable to move inode %s to lost+found.\n", name);
    printErrnoMsg(sock, e, sgP);
    // An inode that could not be moved is recorded as a problem of its own. The record may be
    // null, and its fields are changed under the list's mutex, which is released again before
    // markInodeFatal is called.
    InodeProblem* p = problemListP->findOrAddProblem(iNum, 0);
    if (p != nullptr) {
      problemListP->mutex.acquire();
      p->errors.set(InodeUnavail);
      p->flags |= InodeProblem::isNew;
      problemListP->mutex.release();
    }
    if (p != nullptr)
      markInodeFatal(p, Prompt);
    setFsckStatus(StatusDamaged);
  }
  lfDir.close();
  return e;
}

// ---- dump

void Fsck::dumpDirCheckArray(int fd, int snapId)
{
  // Without a backing file or with no entries there is nothing to print.
  if (dotdot.fd < 0 || dotdot.nObjects == 0)
    return;
  if (snapId == 0)
    dcprintf(fd, "\n  DirCheckArray: for root file system\n");
  else
    dcprintf(fd, "\n  DirCheckArray: for snapshot %d\n", snapId);
  dcprintf(fd, "  iNum       dir log data dotdotOk parent    links calcLinks gen\n"
               "  ---------- --- --- ---- -------- --------- ----- --------- --------\n");
  for (int i = 0; i < nInodes; i++) {
    DirCheckRef r(&dotdot, i);
    if (!r || !r->has(E::Allocated))
      continue;
    int dir = r->has(E::Dir), log = r->has(E::Log), data = r->has(E::Data);
    // The columns depend on the type: a directory shows its parent and leaves the two link columns
    // blank, other inodes show the stored and the counted links and leave the parent blank.
    if (!dir)
      dcprintf(fd, "  %10d %3d %3d %4d %8d           %5d %9d %10d\n", i, dir, log, data, log,
               r->links(), r->calcLinks(), r->gen());
    else
      dcprintf(fd, "  %10d %3d %3d %4d %8d %9d                 %10d\n", i, dir, log, data, log,
               r->parent(), r->gen());
  }
}
