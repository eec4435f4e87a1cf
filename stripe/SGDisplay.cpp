// The debug display of a file system (the dump command's stripe-group
// section): identity, use counts, manager, open and mount state, panic and
// exception state, counters and the administration programs running.
#include <cstdio>

#include "cfgmgr/RunRequester.h"
#include "classes/basic/NodeAddr.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/DebugOutput.h"

namespace {

// Prints the state of one file system through dprintf in a fixed order, changing nothing and
// acquiring no mutex itself. Identity, use counts and cleanup state come out for each file system;
// a closed one ends there, and the remaining sections follow only for an open one. The values come
// straight from members that other code keeps, such as the panic and exception fields set by
// SGPanic and raiseException. The helper's "not " carries its own trailing space, so format
// strings put %s directly before the word it negates.
const char* yesNot(int v) { return v ? "" : "not "; }

}  // namespace

void StripeGroup::display() const
{
  char uidText[32];
  uid.asString(uidText, sizeof uidText);
  dprintf("\nState of StripeGroup \"%s\"  @0x%08lX, uid %s, local id %d:\n", nameP,
          (unsigned long)(uintptr_t)this, uidText, localId);
  dprintf("  Device id %08lX, mount id %d; use count %d, vfs users %d\n", (unsigned long)devId,
          mountId, useCount, vfsUsers);
  // The tracker is dumped only while uses are held, since it breaks down the count just printed.
  if (useCount != 0)
    useTracker.dump();
  dprintf("  Stripe group manager is %s%s, mgrChangeCount %d\n",
          isMgr ? "this node" : "unknown or not yet assigned", isMgr ? " (this node)" : "", 0);
  // Final cleanup is tested first, so it alone is named when both flags are set.
  if (finalCleanupInProgress)
    dprintf("  Final cleanup is in progress.\n");
  else if (cleanupInProgress)
    dprintf("  Cleanup is in progress.\n");
  if (!isOpen) {
    dprintf("  Stripe group is closed\n");
    return;
  }
  // Kept in a variable because it decides both the word and the suffix. Read/write is tested
  // first, so " read-only" means mountable but not for writing.
  bool mountable = isMountable();
  dprintf("  Stripe group is %s formatted\n", beingFormatted ? "being" : "done being");
  dprintf("  Stripe group is %s, %sformatted, and %smountable%s\n", isOpen ? "online" : "offline",
          yesNot(formatted), yesNot(mountable),
          isMountableRW() ? " read/write" : mountable ? " read-only" : "");
  // The flag is inverted before the helper sees it: noAtime 1 becomes 0 and prints "not updated".
  dprintf("  File access times are %supdated\n", yesNot(!noAtime));
  dprintf("  File modification times are %s\n", mtimeApproximate ? "approximate " : "accurate");
  dprintf("  NFS mount options: %s\n", nfsSync ? "nfssync" : "nonfssync");
  // Null until cacheMountOptions has stored the text; the substitute keeps a null pointer away
  // from %s.
  dprintf("  options from Kbr or /etc/[filesystems/fstab]: \"%s\"\n",
          mountOptionsP ? mountOptionsP : "(not yet read)");
  dprintf("  Mount point from /etc/filesystems: \"%s\"\n", mountPointP ? mountPointP : "(not yet read)");
  dprintf("  Dmapi is %s for the stripe group\n", dmapiEnabled ? "enabled" : "disabled");
  dprintf("  %s mounted at this node in %s mode\n", mounted ? "Is" : "Not", mountedReadOnly ? "RO" : "RW");
  // SGPanic keeps the first nonzero reason, or rc if the reason was 0.
  dprintf("  State is %spanicked, reason %d, msg printed %d,\n", yesNot(panicked), panicReason,
          panicMsgPrinted);
  // Both arrays are indexed by SGException, and the labels below rely on that order. A pair of 1/0
  // is raised and waiting, 0/1 is being handled, and 1/1 was raised again while its handler ran.
  const int* n = exceptionNeeded;
  const int* r = exceptionRunning;
  dprintf("  Exception processing needed/running:\n    LocalPanic %d/%d, ForcedUnmount %d/%d "
          "RemoteFailure %d/%d,\n    QuiesceResign %d/%d, QuiesceQuota %d/%d, EndUse %d/%d\n"
          "    LogAlmostFull %d/%d, LogBufferFull %d/%d\n",
          n[0], r[0], n[1], r[1], n[2], r[2], n[3], r[3], n[4], r[4], n[5], r[5], n[6], r[6], n[7], r[7]);
  dprintf("  Deallocate error counts: Errors %d, fullblocks %d subblocks %d\n", deallocErrors[0],
          deallocErrors[1], deallocErrors[2]);
  // Counts nodes, not panics: counts of 0, 2, 0, 1 give 2 nodes and the list " 1:2 3:1".
  int nNodes = 0;
  for (int c : nodePanicCount)
    nNodes += c != 0;
  if (nNodes == 0) {
    // The text ends in an indented, unfinished line, which the newline at the start of the disk
    // status text closes in both branches.
    dprintf("  Panic counts by node: (none)\n  ");
  } else {
    dprintf("  Panic counts by node: %d nodes (nodeIndex:panicCount ...):\n  ", nNodes);
    for (int i = 0; i < MaxSGNodes; i++)
      if (nodePanicCount[i] != 0)
        dprintf(" %d:%d", i, nodePanicCount[i]);
  }
  dprintf("\n  Disk status change counts: %d total, %d suspensions\n", diskStatusChangeCount,
          diskSuspendCount);
  dprintf("  Disk status changes that affect free space: %d\n", freeSpaceChangeCount);
  dprintf("  Counts of sys mgmt pgms executing against the stripe group\n");
  // Five programs go on a line, and the last one always ends its line: 12 programs break after
  // indexes 4, 9 and 11.
  for (int i = 0; i < NumSysMgmtPgms; i++)
    dprintf("    %s(%d)%s", runRequesterName(i), runningPgmCount[i], i % 5 == 4 || i == NumSysMgmtPgms - 1 ? "\n" : "");
  dprintf("  Fsck recovery %srunning\n", yesNot(fsckRecoveryRunning));
  dprintf("  Quiesce all SG Ops: %s%s, users %d, I/Os suspended %s pending %d\n",
          quiesceAllOps ? "true" : "false", quiesceExternal ? " (external)" : "", quiesceUsers,
          ioSuspended ? "true" : "false", sgIOCount);
  dprintf("  Snapshot dir fileId inode %d gen 0x%X snap %d nextMountId %d\n", snapDirInode,
          snapDirGen, snapDirSnapId, nextMountId);
  dprintf("  Snapshot latest snapId %d mountId %d\n", latestSnapId, latestSnapMountId);
  if (dirLayoutP == nullptr)
    dprintf("  dirLayoutP = NULL\n");
  dprintf("  data Allocator: inUse %d max %d free %d max %d (%d%% fileCacheLimit)\n", dataAllocInUse,
          dataAllocMax, dataAllocFree, dataAllocFreeMax, 10);
  dprintf("  data Allocator: acquired %d created %d reset %d deleted %d\n", dataAllocAcquired,
          dataAllocCreated, dataAllocReset, dataAllocDeleted);
  dprintf("  metadata Allocator: inUse %d max %d pool %d max %d acq %d res %d wait %d\n",
          metaAllocInUse, metaAllocMax, metaAllocPool, metaAllocPoolMax, metaAllocAcquired,
          metaAllocReset, metaAllocWaits);
  dprintf("  restripe Allocator: creates %d resets %d deletes %d\n", restripeAllocCreates,
          restripeAllocResets, restripeAllocDeletes);
  dprintf("  DescUpdateFlags 0x%08X\n", descUpdateFlags);
  // The estimates are held in seconds, so 0.0042 prints as 4.200 ms.
  dprintf("  estFullBlockReadTime = %.3f ms estFullBlockWriteTime = %.3f ms\n",
          estFullBlockReadTime * 1000.0, estFullBlockWriteTime * 1000.0);
}
