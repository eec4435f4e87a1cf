// The inode pass: the scan job over the inode files, the checks of one
// inode's own fields, the questions and repairs of the problems the scans
// recorded, the deletion of fatal inodes at the end of a run and the file
// system's replication indicators.
#include "pfsck/CheckInodes.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "cfgmgr/CmdOutput.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/cache/FileSystem.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/Inode.h"
#include "logger/Assert.h"
#include "pfsck/FsckBitmap.h"
#include "pfsck/FsckCache.h"
#include "pfsck/FsckSegCache.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"

namespace {
constexpr int S = FsckMsgSet;

// Must come after the last change to the inode's bytes: a later write would leave the stored
// checksum stale. Setting modified tells the inode cache that its copy has to be written back, so
// each repair in this pass ends here.
void seal(uint8_t* ip, int inodeSize, InodeCache* c)
{
  putBE32(ip + inode_off::checksum, CalcChecksum(ip, inodeSize, inode_off::checksum));
  c->modified = 1;
}
}  // namespace

// ---- the job

CheckInodesWork::~CheckInodesWork()
{
  // Whoever sets a lock window has to clear it again. start and doRendezvous reset both ends to -1
  // on their error paths too, and this assertion depends on that.
  ASSERT(firstInodeLocked == -1 && lastInodeLocked == -1);
}

// Turns an inode range into steps of one inode block each, rounding outward. With first 5, last 20
// and 8 inodes per block, alignedFirst is 0, alignedLast is 23 and nSteps is 3. doOneStep trims
// the surplus at both ends. A perBlock of zero or less counts as 1, which keeps the divisions
// valid.
void CheckInodesWork::init(Fsck* f, int threads, int first, int last, int snap, CheckPhase ph,
                           int perBlock)
{
  fsckP = f;
  phase = ph;
  nThreads = threads;
  snapId = snap;
  firstInode = first;
  lastInode = last;
  inodesPerBlock = perBlock > 0 ? perBlock : 1;
  alignedFirst = first / inodesPerBlock * inodesPerBlock;
  alignedLast = last / inodesPerBlock * inodesPerBlock + inodesPerBlock - 1;
  nSteps = last < first ? 0 : (alignedLast + 1 - alignedFirst) / inodesPerBlock;
  const bool online = (f->flags & OptOnline) != 0;
  // Online, the job halts for a rendezvous after as many steps as there are threads, or after all
  // steps if there are fewer. Offline, -1 switches rendezvous and window locking off.
  rendezvousInterval = nextRendezvous = online ? (nThreads < nSteps ? nThreads : nSteps) : -1;
  // An empty range has zero steps and would give an interval of 0, so it is treated like an
  // offline run.
  if (online && rendezvousInterval <= 0)
    rendezvousInterval = nextRendezvous = -1;
  firstInodeLocked = lastInodeLocked = -1;
  MultiThreadWork::init(0, nSteps, online ? 1 : 0);
}

// The window of inode records locked cluster-wide while an online scan
// reads them.
Errno CheckInodesWork::lockWindow(bool lock)
{
  // Without an open inode file or a window there is nothing to lock, and that counts as success.
  // Both window ends are inclusive. The function does not reset them; the callers do.
  LLOpenFile* f = fsckP->inode0[0].fileP;
  if (f == nullptr || firstInodeLocked < 0)
    return E_OK;
  const int n = lastInodeLocked - firstInodeLocked + 1;
  auto* set = new (std::nothrow) LLRecNum_t[size_t(n)];
  if (set == nullptr)
    return E_NOMEM;
  for (int i = 0; i < n; i++)
    set[i] = LLRecNum_t(firstInodeLocked + i);
  Errno e = lock ? f->LockSet(n, set, false) : f->UnlockSet(n, set, false);
  delete[] set;
  return e;
}

// Runs the job. Online, the first window has to be locked before any step reads an inode; if that
// fails, no step runs. With inodes 5 to 20, 8 per block and an interval of 2 steps, the first
// window is 5 to 15.
Errno CheckInodesWork::start(int threads)
{
  if (rendezvousInterval > 0) {
    firstInodeLocked = firstInode;
    int end = alignedFirst + rendezvousInterval * inodesPerBlock - 1;
    lastInodeLocked = end < lastInode ? end : lastInode;
    Errno e = lockWindow(true);
    if (e != E_OK) {
      firstInodeLocked = lastInodeLocked = -1;
      return e;
    }
  }
  Errno e = doit(threads);
  // doRendezvous may already have given up the last window and set it to -1, so the release is
  // conditional. Its result is dropped and the caller gets the result of the scan.
  if (firstInodeLocked >= 0)
    lockWindow(false);
  firstInodeLocked = lastInodeLocked = -1;
  return e;
}

// Moves the lock window on between two groups of steps. The old window is released before the next
// one is taken, and it is forgotten even if the release fails, so that start does not try to
// release it again.
Errno CheckInodesWork::doRendezvous(int)
{
  Errno e = lockWindow(false);
  firstInodeLocked = lastInodeLocked = -1;
  if (e != E_OK)
    return e;
  // nextRendezvous still holds the step at which the old window ended, so the new start must be
  // computed before it is advanced. Continuing the example of 5 to 20 with interval 2: the window
  // starts at 0 + 2 * 8 = 16, its end of 31 is cut to 20, and nextRendezvous goes from 4 down to
  // nSteps, 3.
  const int lockedFrom = alignedFirst + nextRendezvous * inodesPerBlock;
  nextRendezvous += rendezvousInterval;
  if (nextRendezvous > nSteps)
    nextRendezvous = nSteps;
  // After the final group the computed start lies beyond the range, so the job ends with no window
  // held.
  if (lockedFrom > lastInode)
    return E_OK;
  firstInodeLocked = lockedFrom;
  int end = lockedFrom + rendezvousInterval * inodesPerBlock - 1;
  lastInodeLocked = end < lastInode ? end : lastInode;
  e = lockWindow(true);
  if (e != E_OK)
    firstInodeLocked = lastInodeLocked = -1;
  return e;
}

Errno CheckInodesWork::doOneStep(int step)
{
  // The first and last blocks may reach outside the requested range. For 5 to 20 with 8 per block,
  // step 0 covers 5 to 7 and step 2 covers 16 to 20.
  int first = alignedFirst + step * inodesPerBlock;
  int last = first + inodesPerBlock - 1;
  if (first < firstInode)
    first = firstInode;
  if (last > lastInode)
    last = lastInode;
  if (phase == Dirs || phase == DirEntries)
    return fsckP->checkDirRange(first, last, snapId, phase);
  // The cache is borrowed for one step and handed back whatever the result, so an error does not
  // drain the pool.
  FsckCache* c = fsckP->threadInfoP->getFreeCache();
  Errno e = fsckP->checkInodeBlock(first, last, phase, c);
  fsckP->threadInfoP->putFreeCache(c);
  return e;
}

Errno Fsck::checkInodeRange(int startInode, int endInode, CheckPhase phase, int snapId)
{
  if (endInode < startInode)
    return E_OK;
  CheckInodesWork job(sgP);
  job.init(this, nThreads, startInode, endInode, snapId, phase,
           sgdP->inodesPerBlock > 0 ? sgdP->inodesPerBlock : 1);
  return job.start(nThreads);
}

// ---- one range of the scan

Errno Fsck::checkInodeBlock(int first, int last, CheckPhase phase, FsckCache* cacheP)
{
  InodeCache* ic = cacheP->inodeCacheP;
  const bool online = (flags & OptOnline) != 0;
  const int perBlock = sgdP->inodesPerBlock > 0 ? sgdP->inodesPerBlock : 1;
  // One inode block is visited in every inode file, the active one and the snapshots, before the
  // next block starts. The block start is rounded down, and the inner loop skips the inodes ahead
  // of first.
  for (int blockStart = first / perBlock * perBlock; blockStart <= last; blockStart += perBlock) {
    for (int k = 0; k < nInode0Files; k++) {
      const int snap = inode0[k].snapId;
      for (int iNum = blockStart < first ? first : blockStart;
           iNum <= last && iNum < blockStart + perBlock; iNum++) {
        if (iNum % 50 == 0) {
          Errno t = checkTerminated();
          if (t != E_OK)
            return t;
        }
        Errno e = E_OK;
        uint8_t* ip = ic->getInode(iNum, snap, GetInodeReportFix, &e);
        InodeProblem* listed = nullptr;
        if (e != E_OK) {
          // An inode that does not exist in a snapshot is normal there and gets no problem entry.
          if (snap != 0 && e == E_NOT_IN_SNAPSHOT)
            continue;
          listed = problemListP->newProblem(iNum, snap, 1);
          if (listed == nullptr)
            continue;
          // The read succeeded after a bad replica was dealt with, so the inode is usable. It is
          // listed so that the prompt pass can offer the rewrite, and the ordinary checks go on
          // with the error cleared.
          if (e == E_REPLICA_MENDED) {
            if (ip != nullptr && Inode(ip).status() != INODE_DELETED) {
              problemListP->mutex.acquire();
              listed->errors.set(RepCorrupt);
              listed->flags |= InodeProblem::isNew;
              problemListP->mutex.release();
            }
            e = E_OK;
          } else {
            // No fields can be checked here. noScan stays with the entry and later makes
            // deallocInode clear the inode without following its disk addresses. The shared list
            // is changed under its mutex because several threads scan at once.
            problemListP->mutex.acquire();
            listed->errors.set(InodeUnavail);
            if (e == E_VALIDATE)
              listed->errors.set(CksumBad);
            listed->flags |= InodeProblem::isNew | InodeProblem::noScan;
            problemListP->mutex.release();
            continue;
          }
        }
        Inode in(ip);
        if (in.status() == INODE_DELETED)
          continue;
        // The order of these tests matters: setInode marks the inode in the map as a side effect,
        // so it has to run even when counting is off or this is a later region pass. A nonzero
        // return from it suppresses the count.
        if (phase == Inodes && !online && snap == 0 && !inodeMapP->setInode(iNum) &&
            firstRegionPass && !stats.noCount)
          __atomic_add_fetch(&stats.inodes[0], 1, __ATOMIC_SEQ_CST);
        // An inode not yet listed is checked against a record on the stack, so one without errors
        // costs no list entry. Only if an error was set is the record copied to the list; flags
        // set without an error are lost with it.
        InodeProblem local;
        InodeProblem* p = problemListP->findProblem(iNum, snap, 1);
        if (p == nullptr) {
          local.init(iNum, snap, short(in.status()));
          if ((in.mode() & S_TYPEMASK) == S_TYPEDIR)
            local.flags |= InodeProblem::isDir;
          p = &local;
        }
        ASSERT(phase >= Reserved && phase <= DupFrags);
        checkOrFixInodeMeta(iNum, snap, ip, Check, phase, cacheP, p);
        if (p == &local && local.errors.isError()) {
          InodeProblem* q = problemListP->newProblem(iNum, snap, 1);
          if (q != nullptr) {
            problemListP->mutex.acquire();
            q->init(&local);
            problemListP->mutex.release();
          }
        }
      }
    }
  }
  return E_OK;
}

// ---- recording, prompting and repairing one problem

void Fsck::inodeName(int iNum, int snapId, char* buf, int size) const
{
  if (snapId == 0)
    std::snprintf(buf, size_t(size), "%d", iNum);
  else
    std::snprintf(buf, size_t(size), "%d in snapshot id %d", iNum, snapId);
}

// Common gate for every finding. Check only records the error and returns 0, so the caller changes
// nothing. Prompt prints the message and asks. Any other action skips both message and question
// and goes straight to the repair. A return of 1 means the caller must now make the change.
int Fsck::problem(CheckFixAction action, InodeProblem* p, FsckErrorType type, int qNo,
                  const char* question, int msgNo, const char* fmt, ...)
{
  if (action == Check) {
    p->errors.set(type);
    p->flags |= InodeProblem::isNew;
    return 0;
  }
  if (action == Prompt && msgNo > 0) {
    va_list ap;
    va_start(ap, fmt);
    vrprintf(RemoteStderr, S, msgNo, fmt, ap);
    va_end(ap);
  }
  // A refused repair leaves the file system marked damaged. With qNo 0 there is no question: the
  // function returns 1 without touching the status, and callers use that to pass the inode on to
  // markInodeFatal.
  if (action == Prompt && qNo > 0 && !getAnswer(S, qNo, question)) {
    setFsckStatus(StatusDamaged);
    return 0;
  }
  p->fixes.set(type);
  if (qNo > 0)
    setFsckStatus(StatusRepaired);
  return 1;
}

// Type and status are tested first and hold for any snapshot. After that the special file numbers
// are compared, taken from the snapshot's own descriptor entry or, for snapshot 0, from the file
// system descriptor. An unknown snapshot id gives 0.
int Fsck::isMetadataFile(int iNum, int snapId, const uint8_t* ip) const
{
  const uint32_t type = getBE32(ip + inode_off::mode) & S_TYPEMASK;
  const int st = ip[inode_off::statusLevel] & 7;
  if (type == S_TYPEDIR || type == S_TYPELNK || st == RESERVED || st == LOGFILE)
    return 1;
  if (snapId != 0) {
    for (int i = 0; i < sgdP->nSGSnapItems; i++) {
      const SGSnapData& s = sgdP->snapDataP[i];
      if (s.snapId == snapId)
        return iNum == s.snapXAttrFileInode || iNum == s.snapUserQFInode ||
               iNum == s.snapGroupQFInode;
    }
    return 0;
  }
  return iNum == INODENUM_ACLDATA_FILE || iNum == sgdP->xAttrFileInode ||
         iNum == sgdP->userQFInode || iNum == sgdP->groupQFInode;
}

namespace {

// The reserved fields of an inode, and their clearing.
bool reservedNonzero(const uint8_t* ip, int fmt)
{
  // The masks pick single bits out of shared bytes: the low five bits of dirHashLevel and bits 3
  // to 6 of dmOpaque are in use and must survive clearReserved. The two snapshot id fields count
  // as reserved only below format 500. Test and clearing have to name the same bits, or a repaired
  // inode would be reported again.
  if ((ip[inode_off::dirHashLevel] & 0xE0) || (ip[inode_off::dmOpaque] & 0x87) ||
      getBE16(ip + inode_off::carried86) || getBE32(ip + inode_off::dataRate))
    return true;
  return fmt < 500 && (getBE32(ip + inode_off::fileModifiedSnapId) ||
                       getBE32(ip + inode_off::dataCopiedSnapId));
}
void clearReserved(uint8_t* ip, int fmt)
{
  ip[inode_off::dirHashLevel] &= 0x1F;
  ip[inode_off::dmOpaque] &= uint8_t(~0x87);
  putBE16(ip + inode_off::carried86, 0);
  putBE32(ip + inode_off::dataRate, 0);
  if (fmt < 500) {
    putBE32(ip + inode_off::fileModifiedSnapId, 0);
    putBE32(ip + inode_off::dataCopiedSnapId, 0);
  }
}

}  // namespace

// The scan and the repair share this code: the scan calls it with Check, and the prompt pass reads
// the inode again and calls it with Prompt, so each condition is evaluated afresh on the current
// bytes. Early returns leave out the block, size and checksum steps that follow.
void Fsck::checkOrFixInodeMeta(int iNum, int snapId, uint8_t* ip, CheckFixAction action,
                               CheckPhase phase, FsckCache* cacheP, InodeProblem* p)
{
  ASSERT(action == Check || openedForRepair);
  InodeCache* ic = cacheP->inodeCacheP;
  char name[48];
  inodeName(iNum, snapId, name, sizeof name);
  const int fmt = sgdP->curFmtVersion;
  uint8_t* b = ip;
  // Rows 1-4: the replica counts.
  struct Row {
    int curOff, maxOff;
  } rows[2] = {{inode_off::currentMetadataReplicas, inode_off::maxMetadataReplicas},
               {inode_off::currentDataReplicas, inode_off::maxDataReplicas}};
  // The maximum is handled before the current count because the latter is judged against it. With
  // maximum 7 and current 2, Check flags only the maximum; on repair the maximum becomes 1, and
  // the current 2 is then too high and is set to 1 as well.
  for (int r = 0; r < 2; r++) {
    const int maxMsg = r == 0 ? 79 : 81, curMsg = r == 0 ? 78 : 80;
    const char* what = r == 0 ? "metadata" : "user data";
    if (b[rows[r].maxOff] == 0 || b[rows[r].maxOff] > 2) {
      int v = b[rows[r].maxOff];
      if (problem(action, p, RepCountBad, 82, "Correct replication count? ", maxMsg,
                  r == 0 ? "Inode %s has an incorrect maximum metadata replica count of %d.\n"
                         : "Inode %s has an incorrect maximum user data replica count of %d.\n",
                  name, v)) {
        b[rows[r].maxOff] = 1;
        b[inode_off::flagsBlockSize] |= IF_ILLREPLICATED;
        seal(ip, inodeSize, ic);
      }
    }
    (void)what;
    if (b[rows[r].curOff] == 0 || b[rows[r].curOff] > b[rows[r].maxOff]) {
      int v = b[rows[r].curOff];
      if (problem(action, p, RepCountBad, 82, "Correct replication count? ", curMsg,
                  r == 0 ? "Inode %s has an incorrect current metadata replica count of %d.\n"
                         : "Inode %s has an incorrect current user data replica count of %d.\n",
                  name, v)) {
        // The operator may have refused to correct the maximum, so it can still be out of range
        // here. In that case the current count falls back to 1.
        int m = b[rows[r].maxOff];
        b[rows[r].curOff] = uint8_t(m == 1 || m == 2 ? m : 1);
        b[inode_off::flagsBlockSize] |= IF_ILLREPLICATED;
        seal(ip, inodeSize, ic);
      }
    }
  }
  // Row 5: reserved fields.
  if (reservedNonzero(b, fmt) &&
      problem(action, p, ReservedBad, 177, "Zero unused field? ", 176,
              "Inode %s has an unused field which is currently nonzero.\nIt is safe to allow "
              "correction of this field.\n",
              name)) {
    clearReserved(b, fmt);
    seal(ip, inodeSize, ic);
  }
  // One byte holds two values: the upper five bits are the indirection level and the lower three
  // the status. A byte of 17, for example, is level 2 with status 1.
  const int level = b[inode_off::statusLevel] >> 3;
  if (level >= 1) {
    // Levels above 2 are accepted from format 8 on. In an older format the level cannot be
    // believed, so noScan keeps a later deletion from walking the disk addresses.
    if (level > 2 && fmt < 8) {
      if (action == Check)
        p->flags |= InodeProblem::noScan;
      if (problem(action, p, LevelBad, 0, nullptr, 75,
                  "Inode %s has an incorrect indirection level of %d.\n", name, level))
        markInodeFatal(p, action);
      return;
    }
  } else {
    // Level 0 is reserved for block and character devices, whose file size must be 4. A wrong size
    // can be corrected, but a mode that is not a device makes the inode fatal.
    if (Inode(b).fileSize() != 4 &&
        problem(action, p, SpecialBad, 68, "Correct file size? ", 83,
                "Inode %s device special file has an incorrect size of %lld.\n", name,
                (long long)Inode(b).fileSize())) {
      Inode(b).setFileSize(4);
      seal(ip, inodeSize, ic);
    }
    if (!isDeviceMode(Inode(b).mode())) {
      if (action == Check)
        p->flags |= InodeProblem::noScan;
      if (problem(action, p, LevelBad, 0, nullptr, 84,
                  "Inode %s has an indirection level of %d but is not a block or\ncharacter "
                  "device.\n",
                  name, level))
        markInodeFatal(p, action);
      return;
    }
  }
  CheckInodeStatus st;
  // Fills st, which the block totals and the size check below both use, so it has to run first.
  checkOrFixBlocks(iNum, snapId, ip, action, phase, cacheP, &st, p);
  const bool counting = phase == Inodes && firstRegionPass && !stats.noCount;
  if (phase == Inodes && action == Check) {
    if (p->errors.isFatal()) {
      const int spb = 1 << Inode(b).fblockSize();
      // Space in subblocks, over all replicas. The last block may be shorter, so its addresses are
      // counted apart: with 10 addresses, 2 of them for the last block, 32 subblocks per block and
      // 5 in the last one, the sum is 8 * 32 + 5 * 2 = 266. Only a larger value replaces the
      // stored one.
      int64_t blocks = (st.dataAddrs - st.lastBlockValidAddrs) * spb +
                       int64_t(Inode(b).lastBlockSubblocks()) * st.lastBlockValidAddrs;
      if (blocks > p->blocks)
        p->blocks = blocks;
    }
    if (counting) {
      __atomic_add_fetch(&stats.subblocks[6], st.dataAddrs, __ATOMIC_SEQ_CST);
      __atomic_add_fetch(&stats.subblocks[7], st.suspendedAddrs, __ATOMIC_SEQ_CST);
    }
  }
  if (!p->errors.isFatal() && (action != Check || !(flags & OptOnline)))
    checkOrFixSize(iNum, snapId, ip, action, cacheP, &st, p);
  if (counting) {
    __atomic_add_fetch(&stats.subblocks[8], st.hyperAllocAddrs, __ATOMIC_SEQ_CST);
    if (p->flags & InodeProblem::hyperAllocated)
      __atomic_add_fetch(&stats.inodes[7], 1, __ATOMIC_SEQ_CST);
  }
  const uint32_t sum = getBE32(b + inode_off::checksum);
  if (!p->errors.isError() && sum != NoChecksum &&
      sum != CalcChecksum(b, inodeSize, inode_off::checksum)) {
    if (problem(action, p, CksumBad, 0, nullptr, 72, "Inode %s has an incorrect checksum.\n", name))
      markInodeFatal(p, action);
  }
  // If a repair above already changed the inode, it will be written back anyway and no question is
  // needed. Otherwise a yes just marks it modified, which makes the flush rewrite it.
  if (p->errors.get(RepCorrupt) && !ic->modified && action != Check) {
    if (problem(action, p, RepCorrupt, 187, "Re-write corrupt replica from a valid copy? ", 186,
                "Inode %s has a corrupt replica.\n", name))
      ic->modified = 1;
  }
}

// ---- the prompt pass

namespace {
struct PromptLine {
  int msgNo;
  const char* fmt;
};
}  // namespace

Errno Fsck::promptInodeProblems(CheckPhase phase) { return promptInodeProblems(phase, 0, 0); }

// Goes through the entries still flagged isNew, reports each and, offline, reads the inode again
// and repeats the matching check with Prompt. With fatalOnly, just the fatal inodes not yet marked
// del or keep are taken; with reservedOnly, just inodes 0 to 5.
Errno Fsck::promptInodeProblems(CheckPhase phase, int fatalOnly, int reservedOnly)
{
  if (problemListP->getCount() == 0)
    return E_OK;
  if (flags & OptDumpAll)
    problemListP->dump(sock, (flags & OptVerbose) != 0);
  FsckCache* c = threadInfoP->getFreeCache();
  InodeCache* ic = c->inodeCacheP;
  bool printed = false;
  Errno result = E_OK;
  for (int i = 0; i < problemListP->getCount(); i++) {
    InodeProblem* p = problemListP->getByIndex(i);
    if (p == nullptr)
      continue;
    const int iNum = int(p->iNum), snap = int(p->snapId);
    const bool fatal = p->errors.isFatal();
    if (reservedOnly && iNum > 5)
      continue;
    if (fatalOnly && (!fatal || (p->flags & (InodeProblem::del | InodeProblem::keep))))
      continue;
    if (!(p->flags & InodeProblem::isNew))
      continue;
    char name[48], errs[72];
    inodeName(iNum, snap, name, sizeof name);
    p->errors.errorToString(errs, 64);
    PromptLine line{38, "Error in inode %s: %s\n"};
    // The first match wins, so the special files come before the general directory wording. In a
    // snapshot only inode 0 keeps its own message; the others are reported as a directory or a
    // plain inode.
    if (p->status == LOGFILE && snap == 0)
      line = {33, "Error in log file inode %s: %s\n"};
    else if (snap == 0 && iNum == sgdP->xAttrFileInode)
      line = {34, "Error in extended attribute file inode %s: %s\n"};
    else if (snap == 0 && iNum == INODENUM_ACLDATA_FILE)
      line = {35, "Error in access control list file inode %s: %s\n"};
    else if (iNum == 0)
      line = {88, "Error in inodes file inode %s: %s\n"};
    else if (snap == 0 && iNum == 1)
      line = {89, "Error in block allocation map file inode %s: %s\n"};
    else if (snap == 0 && iNum == 2)
      line = {90, "Error in inode allocation map file inode %s: %s\n"};
    else if (snap == 0 && iNum == sgdP->userQFInode)
      line = {36, "Error in user quota file inode %s: %s\n"};
    else if (snap == 0 && iNum == sgdP->groupQFInode)
      line = {37, "Error in group quota file inode %s: %s\n"};
    else if (p->flags & InodeProblem::isDir)
      line = {39, "Error in directory inode %s: %s\n"};
    rprintf(RemoteStderr, 0, 0, "\n");
    rprintf(RemoteStderr, S, line.msgNo, line.fmt, name, errs);
    printed = true;
    // The inode file and the two allocation maps of the active file system carry everything else,
    // so a fatal error in one of them ends the pass. The break still reaches the flush and the
    // return of the cache below.
    if (fatal && snap == 0 && iNum <= 2) {
      setFsckStatus(StatusUncorrectable);
      rprintf(RemoteStderr, S, 10, "Unable to continue.\n");
      result = E_INVAL;
      break;
    }
    // An online run only reports. Clearing isNew keeps the next prompt pass from printing the same
    // entry again.
    if (flags & OptOnline) {
      ASSERT(flags & OptNo);
      p->flags &= ~InodeProblem::isNew;
      continue;
    }
    Errno e = E_OK;
    uint8_t* ip = ic->getInode(iNum, snap, 0, &e);
    if (e == E_NOT_IN_SNAPSHOT && snap != 0)
      continue;
    // A validation error still delivers the inode's bytes, so it is let through to the checks;
    // other read errors leave nothing but marking the inode fatal.
    if (ip == nullptr || (e != E_OK && e != E_VALIDATE)) {
      rprintf(RemoteStderr, S, 16, "Error accessing inode %s.\n", name);
      printErrnoMsg(sock, e, sgP);
      markInodeFatal(p, Prompt);
      continue;
    }
    p->flags &= ~InodeProblem::isNew;
    if (p->errors.get(InodeUnavail)) {
      // Unreadable or of an impossible shape: only deletion is offered.
      markInodeFatal(p, Prompt);
      continue;
    }
    if (phase == Inodes)
      checkOrFixInodeMeta(iNum, snap, ip, Prompt, Inodes, c, p);
    else if (phase == Dirs)
      checkOrFixInodeDir(iNum, snap, ip, unsigned(ic->isDataAlloc(ip)), Prompt, c, p);
    else
      checkOrFixDirEntries(iNum, snap, ip, Prompt, c, p);
  }
  // The indirect block caches are flushed ahead of the inode, and only then is the cache reset and
  // given back. A failed inode flush is printed and marks the file system damaged, but the return
  // value stays as it was.
  c->indCacheP->flushCache(c->indCacheP->inodeP);
  c->indCache2P->flushCache(c->indCache2P->inodeP);
  Errno f = ic->flushCache();
  if (f != E_OK && result == E_OK) {
    setFsckStatus(StatusDamaged);
    printErrnoMsg(sock, f, sgP);
  }
  if (printed)
    rprintf(RemoteStderr, 0, 0, "\n");
  c->reinit();
  threadInfoP->putFreeCache(c);
  return result;
}

// ---- fatal inodes and their deletion

Errno Fsck::fixFatalInodes()
{
  for (int i = 0; i < problemListP->getCount(); i++) {
    InodeProblem* p = problemListP->getByIndex(i);
    if (p == nullptr || !p->errors.isFatal() || !(p->flags & InodeProblem::del))
      continue;
    if (p->snapId == 0 && p->iNum == INODENUM_ACLDATA_FILE) {
      recreateAclFile();
      continue;
    }
    deallocInode(nullptr, int(p->iNum), int(p->snapId), (p->flags & InodeProblem::noScan) != 0);
  }
  return E_OK;
}

// Releases the inode's blocks, resets its fields, writes it and then frees its number. A caller
// may lend its own cache; with a null cacheP one is borrowed, and just that one is given back, on
// the error path too.
Errno Fsck::deallocInode(FsckCache* cacheP, int iNum, int snapId, int noScan)
{
  ASSERT(openedForRepair);
  FsckCache* c = cacheP != nullptr ? cacheP : threadInfoP->getFreeCache();
  // The cached map segments are dropped before the maps are changed. They must hold no unsaved
  // changes, since dropping them would lose these.
  if (blockSegCacheP != nullptr) {
    ASSERT(!blockSegCacheP->isModified());
    blockSegCacheP->drop();
  }
  if (inodeSegCacheP != nullptr) {
    ASSERT(!inodeSegCacheP->isModified());
    inodeSegCacheP->drop();
  }
  char name[48];
  inodeName(iNum, snapId, name, sizeof name);
  Errno e = E_OK;
  uint8_t* ip = c->inodeCacheP->getInode(iNum, snapId, 0, &e);
  // A bad checksum is no obstacle, because the contents are about to be overwritten and sealed
  // again.
  if (e == E_VALIDATE)
    e = E_OK;
  if (ip == nullptr || e != E_OK) {
    rprintf(RemoteStderr, S, 131, "Unable to delete inode %s.\n", name);
    printErrnoMsg(sock, e, sgP);
    setFsckStatus(StatusDamaged);
    if (cacheP == nullptr)
      threadInfoP->putFreeCache(c);
    return e;
  }
  // The addresses are followed only if they can be believed and the level is at least 1, since
  // level 0 is a device. The walk gets a local problem record, not the listed one.
  if (!noScan && (ip[inode_off::statusLevel] >> 3) >= 1) {
    InodeProblem local;
    local.init(iNum, snapId, short(Inode(ip).status()));
    local.errors.set(InodeUnavail);
    CheckInodeStatus st;
    checkOrFixBlocks(iNum, snapId, ip, Fix, CheckPhase(0), c, &st, &local);
  }
  Inode in(ip);
  in.setFileSize(0);
  in.setNFullBlocks(0);
  in.setLastBlockSubblocks(0);
  in.setNlink(0);
  putBE16(ip + inode_off::carried86, 0);
  putBE32(ip + inode_off::uid, 123456789);
  putBE32(ip + inode_off::gid, 987654321);
  // The value 8 is level 1 with status 0, so the cleared inode does not look like a device special
  // file.
  ip[inode_off::statusLevel] = 8;
  for (int i = 0; i < sgdP->diskAddrsPerInode; i++)
    std::memcpy(ip + inode_off::diskAddrs + i * DISKADDR48_SIZE, DiskAddr48::invalidDiskAddrP->bytes,
                DISKADDR48_SIZE);
  seal(ip, inodeSize, c->inodeCacheP);
  e = c->inodeCacheP->flushCache();
  FileSystem* fsP = sgP->getFsP();
  // The cleared inode must be written before its number is released. If the flush fails, the
  // number stays allocated and cannot be handed out while the old contents are still there.
  // Snapshot inodes do not touch the map.
  if (e == E_OK && snapId == 0 && fsP != nullptr && fsP->inodeAllocMapP != nullptr) {
    e = fsP->inodeAllocMapP->deallocInode(iNum, 1, nullptr);
    if (e == E_OK)
      e = fsP->inodeAllocMapP->flushIAlloc();
  }
  if (e == E_OK && !stats.noCount) {
    __atomic_add_fetch(&stats.inodes[4], 1, __ATOMIC_SEQ_CST);
    __atomic_sub_fetch(&stats.inodes[0], 1, __ATOMIC_SEQ_CST);
  }
  if (e != E_OK) {
    rprintf(RemoteStderr, S, 131, "Unable to delete inode %s.\n", name);
    printErrnoMsg(sock, e, sgP);
    setFsckStatus(StatusDamaged);
  } else {
    setFsckStatus(StatusRepaired);
  }
  c->reinit();
  if (cacheP == nullptr)
    threadInfoP->putFreeCache(c);
  return e;
}

// ---- replication indicators

Errno Fsck::checkAndFixSGRepFlags()
{
  // An indicator is changed only where the scans found such files and the
  // descriptor says none: marking every zero indicator would make a clean
  // file system never report clean.
  int32_t* const ind[4] = {&sgdP->metaFilesExposed, &sgdP->userFilesExposed,
                           &sgdP->metaFilesIllReplicated, &sgdP->userFilesIllReplicated};
  bool any = false;
  for (int i = 0; i < 4; i++) {
    // An indicator the descriptor already has set needs no change, so its flag is dropped. If the
    // scans found files for two indicators and one is already 1, only the other leads to the
    // question and is written by fixSGRepFlags.
    if (repStats.flag[i] && *ind[i] != 0)
      repStats.flag[i] = 0;
    any |= repStats.flag[i] != 0;
  }
  if (!any)
    return E_OK;
  rprintf(RemoteStderr, S, 127, "File system replication status indicators need to be modified.\n");
  if (!getAnswer(S, 128, "Change replication status indicators? ")) {
    setFsckStatus(StatusDamaged);
    return E_OK;
  }
  return fixSGRepFlags();
}

Errno Fsck::fixSGRepFlags()
{
  // The order must match the array in checkAndFixSGRepFlags, since both index repStats.flag with
  // it. Indicators are only raised to 1 here, never lowered.
  int32_t* const ind[4] = {&sgdP->metaFilesExposed, &sgdP->userFilesExposed,
                           &sgdP->metaFilesIllReplicated, &sgdP->userFilesIllReplicated};
  sgP->sgMutex.acquire();
  for (int i = 0; i < 4; i++)
    if (repStats.flag[i])
      *ind[i] = 1;
  // The mutex covers the change in memory and is released before the descriptor is written and
  // broadcast. A write failure shows in the fsck status, not in the return value.
  sgP->sgMutex.release();
  Errno e = sgWriteSGDescAndBcast(sgP, 0);
  if (e != E_OK) {
    rprintf(RemoteStderr, S, 129, "Unable to modify file system replication status indicators.\n");
    setFsckStatus(StatusDamaged);
  } else {
    setFsckStatus(StatusRepaired);
  }
  return E_OK;
}
