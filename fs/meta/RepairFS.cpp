// The repair scan of a file system (see RepairFS.h): the descriptor copies,
// spare logs and log migration, the three metadata phases on the manager,
// then every inode of every inode file over the traversal's nodes; the
// results counted by kind, the summary printed, and the descriptor's
// markers of files that may need repair lowered when the scan succeeded.
#include "fs/meta/RepairFS.h"

#include "bufmgr/Buffer.h"
#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "classes/basic/WaitReasons.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpen.h"
#include "fs/ll/BlockValidate.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileRepair.h"
#include "fs/meta/Inode.h"
#include "fs/meta/Repair.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int MsgSet = 8;
constexpr Errno E_CORRUPTED = 228;
constexpr Errno E_CLIENT_GONE = 127;

}  // namespace

// Each call raises nFiles and exactly one of the kinds, so the kinds always add up to nFiles. The
// return value concerns e alone, while worstErr keeps the worst of all calls.
bool ErrorDetails::update(Errno e)
{
  nFiles++;
  switch (e) {
    case E_OK: nOk++; break;
    case E_DATA_UNAVAILABLE: nUnavailable++; break;
    case E_DATA_LOST: nLost++; break;
    case E_FEW_FAILURE_GROUPS: nNoFailureGroups++; break;
    case E_NO_REPLICA_SPACE: nNoSpace++; break;
    case E_NOT_BALANCED_SPACE:
    case E_NOT_BALANCED: nNotBalanced++; break;
    default: nOtherErrors++; break;
  }
  return IsFatalRepairError(0, e, &worstErr);
}

bool ErrorDetails::merge(const ErrorDetails* o)
{
  nUnavailable += o->nUnavailable;
  nLost += o->nLost;
  nNoFailureGroups += o->nNoFailureGroups;
  nNoSpace += o->nNoSpace;
  nNotBalanced += o->nNotBalanced;
  nOtherErrors += o->nOtherErrors;
  nOk += o->nOk;
  nFiles += o->nFiles;
  IsFatalRepairError(0, o->worstErr, &worstErr);
  // Asked again without a place to store it, so the answer is about the other side's worst result
  // and not the merged one.
  return IsFatalRepairError(0, o->worstErr);
}

void ErrorDetails::toWords(uint32_t w[WORDS]) const
{
  // The order must match fromWords() and the struct; messages carry these words, so moving one
  // field alone would mix up the counts.
  uint32_t v[WORDS] = {nUnavailable, nLost, nNoFailureGroups, nNoSpace, nNotBalanced,
                       nOtherErrors, nOk,   nFiles,           (uint32_t)worstErr};
  for (int i = 0; i < WORDS; i++)
    w[i] = v[i];
}

void ErrorDetails::fromWords(const uint32_t w[WORDS])
{
  nUnavailable = w[0];
  nLost = w[1];
  nNoFailureGroups = w[2];
  nNoSpace = w[3];
  nNotBalanced = w[4];
  nOtherErrors = w[5];
  nOk = w[6];
  nFiles = w[7];
  worstErr = (Errno)w[8];
}

void PrintFileCount(int fd, int count)
{
  if (count == 1)
    eprintf(fd, MsgSet, 65, "%5d file:  ", count);
  else
    eprintf(fd, MsgSet, 66, "%5d files: ", count);
}

void ErrorDetails::print(int fd, StripeGroup* sgP, unsigned attention) const
{
  // Everything that did not end in E_OK counts as failed, whatever its kind.
  int failed = (int)(nFiles - nOk);
  if (failed == 0) {
    cprintf(fd, MsgSet, 67, "Scan completed successfully.\n");
    return;
  }
  // The milder heading needs both the caller's wish and a scan without unavailable data or other
  // errors.
  if (attention && nUnavailable == 0 && nOtherErrors == 0) {
    if (nFiles == 1)
      eprintf(fd, MsgSet, 70, "Attention: %d user or system files are not properly replicated:\n",
              failed);
    else
      eprintf(fd, MsgSet, 71,
              "Attention: %d out of %d user or system files are not properly replicated:\n",
              failed, (int)nFiles);
  } else if (nFiles == 1) {
    eprintf(fd, MsgSet, 68, "Scan failed on %d user or system files:\n", failed);
  } else {
    eprintf(fd, MsgSet, 69, "Scan failed on %d out of %d user or system files:\n", failed,
            (int)nFiles);
  }
  struct Line {
    uint32_t count;
    int num;
    const char* text;
  };
  const Line lines[] = {
      {nNoFailureGroups, 72,
       "The desired replication factor exceeds the number of available failure groups.\n"},
      {nNoSpace, 73, "Not enough space for the desired number of replicas.\n"},
      {nNotBalanced, 74, "Not enough space or available disks to properly balance the file.\n"},
      {nUnavailable, 75, "Some data are unavailable.\n"},
      {nLost, 100, "Some data has been lost.\n"},
      {nOtherErrors, 76, "Some data could not be read or written.\n"},
  };
  for (const Line& l : lines) {
    if (l.count == 0)
      continue;
    // The count is printed only for a kind that does not explain all failures. With 5 failed
    // files, 5 short of space give the bare text, while 3 and 2 of different kinds each get their
    // number.
    if ((int)l.count < failed)
      PrintFileCount(fd, (int)l.count);
    eprintf(fd, MsgSet, l.num, "%s", l.text);
    // This kind collects unrelated errors, so the worst one is spelled out after it.
    if (l.num == 76)
      printErrnoMsg(fd, worstErr, sgP);
  }
}

void RepairInfo::beginRepair(int fd)
{
  mutex.acquire();
  // The count is tested again after each wakeup, since another waiting scan may have started
  // first. It is raised under the mutex, so one scan runs at a time.
  while (count > 0) {
    if (count == 1)
      cprintf(fd, MsgSet, 84, "Waiting for pending file system scan to finish ...\n");
    else
      cprintf(fd, MsgSet, 85, "Waiting for %d pending file system scans to finish ...\n", count);
    cond.wait(wrDelayed, "waiting for pending repair");
  }
  count++;
  mutex.release();
}

// Must follow each beginRepair(), on error paths too, or the next scan waits forever.
void RepairInfo::endRepair()
{
  mutex.acquire();
  count--;
  cond.broadcast(0);
  mutex.release();
}

namespace {

// Whether the record at inode i of the block needs the repair asked.
bool inodeNeedsWork(const Inode& rec, int whatToFix, const StripeGroupDesc& d)
{
  int f = rec.inodeFlags();
  // A value of 2 in the descriptor selects every inode whatever its own flag says. Missed updates
  // are judged by the inode's flags alone. The three requests at the end select every inode, as
  // they depend on where the blocks lie, which the flags do not tell.
  return ((whatToFix & REPAIR_REBALANCE) && ((f & IF_UNBALANCED) || d.userFilesUnbalanced == 2)) ||
         ((whatToFix & REPAIR_REPLICATION) &&
          ((f & IF_ILLREPLICATED) || d.userFilesIllReplicated == 2)) ||
         ((whatToFix & REPAIR_EXPOSED) && ((f & IF_EXPOSED) || d.userFilesExposed == 2)) ||
         ((whatToFix & REPAIR_MISSED_UPDATES) && (f & (IF_METAUPDATEMISS | IF_DATAUPDATEMISS))) ||
         (whatToFix & (REPAIR_SEARCH_ONLY | REPAIR_EMPTY_DISKS | REPAIR_REPLACE));
}

Errno forceLog(StripeGroup* sgP)
{
  LogFile* lf = sgP->lfP;
  if (lf == nullptr)
    return E_OK;
  // Taken before the lock: records logged later need not be forced, since the repairs of this
  // range are already behind it. A file system without a log, or with position 0, has nothing to
  // force.
  long long last = lf->getLastLsn();
  if (last == 0)
    return E_OK;
  lf->acquire();
  Errno e = lf->forceHaveLock(last);
  lf->release();
  return e;
}

}  // namespace

Errno RepairInodeRange(StripeGroup* sgP, int firstInode, int snapId, int inodesPerBlock,
                       Buffer* bufP, int whatToFix, ErrorDetails* detailsP, BrokenAddrMsg* msgP)
{
  int inodeSize = sgP->getInodeSize();
  int perBlock = sgP->sgDesc.inodesPerBlock;
  ASSERT(inodeSize > 0 && perBlock > 0 && inodesPerBlock * inodeSize <= bufP->getDataLen());
  int64_t block = firstInode / perBlock;
  LLOpenFile* f = snapId == 0 ? fileInodeFileOf(sgP, 0) : sgP->getSnapshotFileP(snapId);
  if (f == nullptr)
    return E_CORRUPTED;
  Errno r = f->readBlock(block, bufP, LLREAD_INODE_VALIDATE, nullptr, nullptr);
  // A hole in a snapshot's inode file means that there is nothing to repair in this range; for the
  // active file system it is returned as an error.
  if (r == E_HOLE && snapId != 0)
    return E_OK;
  if (r != E_OK && r != E_VALIDATE)
    return r;
  // One bad record fails the whole block's validation, so the records are then checked one by one
  // and the sound ones still get repaired.
  bool checkEach = r == E_VALIDATE;
  // With 128 inodes per block, inode 300 lies in block 2 at position 44. The loop below ends at
  // position 127, so it never runs into the next block.
  int first = firstInode - (int)(block * perBlock);
  for (int i = 0; i < inodesPerBlock && first + i < perBlock; i++) {
    char* recP = bufP->getDataAddr() + (first + i) * inodeSize;
    Inode rec(recP);
    int ino = firstInode + i;
    if (checkEach && Inode::validateInode(recP, inodeSizeArg(inodeSize)) != E_OK) {
      // Counted among the other errors; the record's fields are not used.
      detailsP->update(E_VALIDATE);
      continue;
    }
    // Deleted inodes and inodes up to 2 do not enter the counts at all, unlike the files below
    // that need no work and count as done.
    if (rec.status() == INODE_DELETED || ino <= 2)
      continue;
    if (rec.status() == LOGFILE && !(whatToFix & REPAIR_SEARCH_ONLY)) {
      detailsP->update(E_OK);
      continue;
    }
    if (!inodeNeedsWork(rec, whatToFix, sgP->sgDesc)) {
      detailsP->update(E_OK);
      continue;
    }
    unsigned ok = 1;
    Errno e = KVLRepairFile(sgP, FileUID{ino, rec.generation(), snapId}, whatToFix, &ok, msgP);
    // The file may have been deleted since the block was read; then there is nothing to report.
    if (e != E_NOENT)
      detailsP->update(e);
  }
  // The log is forced once for the whole range. Only this result and a failed read are returned;
  // failures of single files show up in detailsP alone.
  Errno e = forceLog(sgP);
  if (e != E_OK)
    detailsP->update(e);
  return e;
}
