// KVLRepairFS, the repair scan's steps on the file system's manager (see
// RepairFS.h): waiting for recovery and for other scans, the descriptor
// copies, spare logs and log migration, the metadata phases, the user-file
// phase over the traversal, the markers of the descriptor and the summary.
#include "bufmgr/Buffer.h"
#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/InodeTraverse.h"
#include "cfgmgr/InodeTraverseFormat.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrCalls.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpen.h"
#include "fs/ll/BlockValidate.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/Inode.h"
#include "fs/meta/Repair.h"
#include "fs/meta/RepairFS.h"
#include "log/LogFile.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"

namespace {

// Runs a repair over a whole file system: it opens it, waits for recovery, prepares descriptor and
// logs, repairs the metadata files and then traverses the user files. A step that must end the
// scan returns false and leaves the reason in the shared member r, which run() hands back. Results
// of single files collect in summary, whose worst one becomes the outcome of a scan that got
// through. Disk counters sampled before the metadata and user phases decide afterwards whether the
// descriptor's markers may be lowered.
constexpr int MsgSet = 8;
constexpr Errno E_CORRUPTED = 228;

class RepairScan {
 public:
  RepairScan(StripeGroup* sg, int fix, int fd, const int32_t* n, int nn)
      : sgP(sg), whatToFix(fix), fd(fd), nodes(n), nNodes(nn)
  {
    // With REPAIR_META_SCAN alone, userBits is 0 and run() leaves out the user files, while
    // metaBits still asks for REPAIR_EXPOSED and REPAIR_REPLICATION.
    userBits = fix & ~(REPAIR_META_SCAN | REPAIR_ATTENTION);
    metaBits = userBits | ((fix & REPAIR_META_SCAN) ? REPAIR_EXPOSED | REPAIR_REPLICATION : 0);
    attention = (fix & REPAIR_ATTENTION) != 0;
    logs = (fix & (REPAIR_META_SCAN | REPAIR_SPARE_LOGS)) != 0;
  }
  Errno run();

 private:
  bool clientGone();
  void report(int num, const char* text, Errno e);
  bool prepare();
  bool metadataPhases();
  bool inodeFilePhase();
  bool countMeta(Errno e, int num, const char* text);
  bool lowerMarkers(bool meta);
  bool userPhase();

  StripeGroup* sgP;
  int whatToFix, fd;
  const int32_t* nodes;
  int nNodes;
  int userBits, metaBits;
  bool attention, logs;
  Errno r = E_OK;
  // Both are passed by address to every metadata repairFile call. The metadata markers are lowered
  // only if inodeFlagsOk is still nonzero at the end, and a nonzero metadataLost prints the
  // closing warning.
  unsigned inodeFlagsOk = 1, metadataLost = 0;
  ErrorDetails summary;
  // Taken in run() and again in userPhase(), so that each comparison covers only its own phase.
  int32_t sampledChanges = 0, sampledSuspends = 0;
};

// The check of the command program before a step; true when it is gone.
bool RepairScan::clientGone()
{
  // A negative fd means there is no command program to lose, and the check passes. r is written
  // only on failure, so an earlier result survives.
  Errno e = fd >= 0 ? chk_for_client_term(fd) : E_OK;
  if (e != E_OK)
    r = e;
  return e != E_OK;
}

void RepairScan::report(int num, const char* text, Errno e)
{
  eprintf(fd, MsgSet, num, "%s", text);
  printErrnoMsg(fd, e, sgP);
}

// Steps 5-8: the descriptor copies, spare logs and the logs' migration.
bool RepairScan::prepare()
{
  if (clientGone())
    return false;
  // The assignments inside these conditions put the failure in r, where run() finds it once false
  // is returned.
  if ((whatToFix & REPAIR_MISSED_UPDATES) && (r = sgP->sgDesc.repairSGDesc(sgP)) != E_OK) {
    printCLEM(fd, CLEM_UPDATE_DESC_FAILED, r);
    return false;
  }
  if (logs && (r = sgP->makeSpareLogs(0)) != E_OK) {
    report(113, "Error creating spare logs.\n", r);
    return false;
  }
  if (clientGone())
    return false;
  if (sgP->lfP != nullptr && (r = sgP->lfP->migrate()) != E_OK) {
    report(78, "Error migrating log.\n", r);
    // The original error has to be reported before this point, because E_PANIC replaces it in r.
    sgP->SGPanic(__FILE__, __LINE__, r, 0, 0);
    r = E_PANIC;
    return false;
  }
  // Two failures lead here: the command program is gone, or the migration failed. The check is
  // repeated inside so that the message is printed only while someone is there to read it; r
  // already holds the error in both cases.
  if (logs && (clientGone() || (r = sgMigrateLogs(sgP)) != E_OK)) {
    if (r != E_OK && fd >= 0 && chk_for_client_term(fd) == E_OK)
      report(78, "Error migrating log.\n", r);
    return false;
  }
  return true;
}

// Counts a metadata file's result; false when it ends the scan.
bool RepairScan::countMeta(Errno e, int num, const char* text)
{
  // update() counts the result and is true only for one that must stop the scan. Lesser results,
  // such as E_DATA_UNAVAILABLE, stay in the summary and the next file is processed.
  if (!summary.update(e))
    return true;
  report(num, text, e);
  r = e;
  return false;
}

// Phase 1: the inode file of the active file system and of each snapshot.
bool RepairScan::inodeFilePhase()
{
  int inodeSize = sgP->getInodeSize();
  // Index -1 stands for the active file system, and the snapshot items follow from 0.
  for (int i = -1; i < sgP->sgDesc.nSGSnapItems; i++) {
    bool skip = false;
    LLOpenFile* f = inodeFileOfIndex(sgP, i, &skip);
    if (skip)
      continue;
    // Preset so that a missing inode file takes the same path as one whose repair finds
    // corruption.
    Errno e = E_CORRUPTED;
    if (f != nullptr) {
      // The first value is the number of inodes the file holds: a file of 1048576 bytes with
      // inodes of 512 bytes gives 2048.
      LLRepairHelpers check{(int)(f->inode().fileSize() / inodeSize), Inode::validateInode,
                            inodeSizeArg(inodeSize)};
      e = f->repairFile(metaBits, &check, &inodeFlagsOk, &metadataLost, fd);
    }
    if (e == E_CORRUPTED) {
      eprintf(fd, MsgSet, 99, "Unable to access vital system metadata. File system corrupted.\n");
      // Cleared so that run() does not add its warning about lost metadata to the message just
      // printed.
      metadataLost = 0;
      r = E_CORRUPTED;
      return false;
    }
    if (!countMeta(e, 79, "Error processing inodes.\n"))
      return false;
  }
  return true;
}

// Steps 9-12.
bool RepairScan::metadataPhases()
{
  if (clientGone() || !inodeFilePhase() || clientGone())
    return false;
  FileSystem* fs = sgP->getFsP();
  cprintf(fd, MsgSet, 67, "Scan completed successfully.\n");
  cprintf(fd, MsgSet, 126, "Scanning file system metadata, phase %d ... \n", 2);
  SGAllocMap* blockMap = static_cast<SGAllocMap*>(fs->blockAllocMapP);
  // An absent map is counted as a file with result E_OK.
  Errno e = blockMap != nullptr ? blockMap->repairFile(metaBits, &inodeFlagsOk, &metadataLost, fd)
                                : E_OK;
  if (!countMeta(e, 80, "Error processing allocation map.\n") || clientGone())
    return false;
  cprintf(fd, MsgSet, 67, "Scan completed successfully.\n");
  cprintf(fd, MsgSet, 126, "Scanning file system metadata, phase %d ... \n", 3);
  SGInodeMap* inodeMap = fs->inodeAllocMapP;
  e = inodeMap != nullptr ? inodeMap->repairFile(metaBits, &inodeFlagsOk, &metadataLost, fd)
                          : E_OK;
  if (!countMeta(e, 81, "Error processing inode allocation map.\n") || clientGone())
    return false;
  cprintf(fd, MsgSet, 67, "Scan completed successfully.\n");
  return true;
}

// Steps 13 and 19: the markers of the files that may need repair fall to
// "some" when no disk changed state in the way that matters meanwhile.
bool RepairScan::lowerMarkers(bool meta)
{
  int bits = meta ? metaBits : userBits;
  StripeGroupDesc& d = sgP->sgDesc;
  // The mutex is held from the comparison until the descriptor is written and broadcast, so
  // markers and version change together.
  sgP->sgMutex.acquire();
  bool suspendsSame = sgP->diskSuspendCount == sampledSuspends;
  bool changesSame = sgP->diskStatusChangeCount == sampledChanges;
  bool changed = false;
  // A marker that is already 1 leaves changed alone, so a scan that lowers nothing writes no
  // descriptor.
  auto lower = [&](int32_t* marker, bool when) {
    if (when && *marker != 1) {
      *marker = 1;
      changed = true;
    }
  };
  // The first two markers depend on the suspend count, the unbalanced one on the status change
  // count. If the suspend count went from 4 to 5 during the phase, the first two stay, while the
  // third may still fall.
  lower(meta ? &d.metaFilesExposed : &d.userFilesExposed, (bits & REPAIR_EXPOSED) && suspendsSame);
  lower(meta ? &d.metaFilesIllReplicated : &d.userFilesIllReplicated,
        (bits & REPAIR_REPLICATION) && suspendsSame);
  lower(meta ? &d.metaFilesUnbalanced : &d.userFilesUnbalanced,
        (bits & REPAIR_REBALANCE) && changesSame);
  Errno e = E_OK;
  // The mounting nodes take the markers with the disk items: without a new
  // disk-data version they would refuse the descriptor and unmount.
  if (changed) {
    d.diskDataVersion++;
    e = sgWriteSGDescAndBcast(sgP, 0);
  }
  sgP->sgMutex.release();
  // After the metadata phases this failure keeps the user phase from starting. After the user
  // phase the return value is ignored, but r still carries the error out.
  if (e != E_OK) {
    printCLEM(fd, CLEM_UPDATE_DESC_FAILED, e);
    r = e;
    return false;
  }
  return true;
}

// Steps 15-19.
bool RepairScan::userPhase()
{
  if (clientGone())
    return false;
  // Opened again for management because run() may have used OpenNoLog.
  if ((r = KVLOpenFS(sgP, OpenForMgmnt, 0, fd)) != E_OK || clientGone())
    return false;
  cprintf(fd, MsgSet, 82, "Scanning user file metadata ...\n");
  // Sampled before the traversal starts, since a disk change during it must show up as a
  // difference and keep the markers.
  sampledChanges = sgP->diskStatusChangeCount;
  sampledSuspends = sgP->diskSuspendCount;
  if ((r = sgBcastWaitForReplicatedWrites(sgP)) != E_OK)
    return false;
  r = ParallelInodeTraverse(sgP, PIT_FOR_REPAIR, userBits, nodes, nNodes, &summary, fd, nullptr,
                            0);
  if (r != E_OK) {
    report(83, "Error processing user file metadata.\n", r);
    return false;
  }
  summary.print(fd, sgP, attention);
  // The summary also holds the metadata results, so an earlier and worse one outweighs a clean
  // traversal.
  r = summary.worstErr;
  if (!IsFatalRepairError(whatToFix, r))
    lowerMarkers(false);
  return true;
}

Errno RepairScan::run()
{
  // True when no bit beyond these three is set.
  bool onlyLog = (whatToFix & ~(REPAIR_MISSED_UPDATES | REPAIR_ATTENTION | REPAIR_SPARE_LOGS)) == 0;
  // A failure here returns before beginRepair, so there is nothing to end. Past that call every
  // path reaches endRepair, stopped scans included.
  Errno e = openForScan(sgP, onlyLog ? OpenNoLog : OpenForMgmnt, fd);
  if (e != E_OK)
    return e;
  FileSystem* fs = sgP->getFsP();
  fs->repairInfo.beginRepair(fd);
  sampledChanges = sgP->diskStatusChangeCount;
  sampledSuspends = sgP->diskSuspendCount;
  cprintf(fd, MsgSet, 126, "Scanning file system metadata, phase %d ... \n", 1);
  if (prepare() && metadataPhases()) {
    r = E_OK;
    bool markersOk = true;
    // If a metadata repair cleared the flag, the metadata markers stay as they are, but the user
    // files are still scanned.
    if (inodeFlagsOk) {
      r = summary.worstErr;
      markersOk = lowerMarkers(true);
    }
    if (markersOk) {
      if (userBits == 0) {
        summary.print(fd, sgP, attention);
        r = summary.worstErr;
      } else {
        userPhase();
      }
    }
  }
  fs->repairInfo.endRepair();
  if (metadataLost)
    eprintf(fd, MsgSet, 97,
            "Some unreplicated file system metadata has been lost. File system\n"
            "               usable only in restricted mode.\n");
  return r;
}

}  // namespace

// Null has two meanings: with *skipP true the snapshot could not be looked up and is passed over;
// with *skipP false the inode file is missing, which inodeFilePhase treats as corruption. For
// index -1 there is no lookup, and snapId stays 0.
LLOpenFile* inodeFileOfIndex(StripeGroup* sgP, int index, bool* skipP)
{
  int snapId = 0;
  RepDiskAddr da;
  *skipP = index >= 0 && sgP->getSnapIdViaIndex(index, &snapId, &da) != E_OK;
  if (*skipP)
    return nullptr;
  return snapId == 0 ? fileInodeFileOf(sgP, 0) : sgP->getSnapshotFileP(snapId);
}

Errno openForScan(StripeGroup* sgP, OpenFSForWhat purpose, int fd)
{
  Errno e = KVLOpenFS(sgP, purpose, 0, fd);
  if (e != E_OK)
    return e;
  SGMgrData* m = SGMgrData::of(sgP);
  // The wait is entered holding the manager mutex, which is released whether the wait succeeds or
  // fails, but only if it was acquired.
  if ((e = m->acquireMgrMutex()) == E_OK) {
    e = m->sgm_recovery_wait(recovering_phase2);
    m->releaseMgrMutex();
  }
  if (e != E_OK)
    printErrnoMsg(fd, e, sgP);
  return e;
}

Errno KVLRepairFS(StripeGroup* sgP, int whatToFix, int fd, const int32_t* nodes, int nNodes)
{
  RepairScan scan(sgP, whatToFix, fd, nodes, nNodes);
  return scan.run();
}
