// Snapshots on the file system's manager: the create and delete commands,
// the deletion engine that interrupted creations share, the conflict check
// between snapshots, the new snapshot's inode file, and the completion of
// interrupted deletions after a takeover.
#pragma once

#include "classes/basic/Errno.h"
#include "stripe/StripeGroupDesc.h"

class StripeGroup;
class RepDiskAddr;

// Results of the snapshot commands.
constexpr Errno E_SNAP_RESTORING = 312;   // a snapshot is marked for restore
constexpr Errno E_SNAP_INVALID = 313;     // a snapshot is half made or half deleted
constexpr Errno E_SNAP_CLUSTER = 125;     // a node did not sync, quiesce or resume

// checkOp values of checkForConflict.
constexpr int SNAP_CHECK_CREATE = 1, SNAP_CHECK_DELETE = 2, SNAP_CHECK_RESTORE = 4;

// The deletion engine; status is the item's status now.  full 0 asks, for
// an item "BeingEmptied", only that every node discard the snapshot again.
// sock -1 prints nothing.
Errno delSnapshot(int sock, StripeGroup* sg, int snapId, SGSnapStatus status, const char* name,
                  const RepDiskAddr& inodeFileAddr, unsigned full);
// The first conflict of the items other than snapId with checkOp; for a
// restore *restoreSnapIdP gets the other item marked for restore, or -1.
Errno checkForConflict(int sock, StripeGroup* sg, int snapId, int checkOp, int* restoreSnapIdP);
// Makes the snapshot's inode file: its first block a copy of the active
// one's, the rest left to copy-on-write.  *addrP: its first block.
Errno mkSnapInodeFile(StripeGroup* sg, int snapId, RepDiskAddr* addrP);
// The restore engine (SnapshotRestore.cpp): the snapshot is "Restoring";
// with continueOnError a failed inode does not end the restore.
Errno restoreSnapshot(int sock, StripeGroup* sg, int snapId, const char* name,
                      unsigned continueOnError);
// The manager's checks of the snapshot commands: this node manages the
// file system, which is not panicked and has at least minFormat.  A file
// system mounted nowhere has its descriptor read first, by the open for
// management.  Prints why a check failed.
Errno snapManagerState(int sock, StripeGroup* sg, int minFormat);
// Finishes the deletions a failed manager left; always 0.
Errno KVLCompleteDeleteSnapItems(int sock, StripeGroup* sg);
