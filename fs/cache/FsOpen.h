// Opening a file system for the file layer, for one of the purposes below,
// and closing it again (the two halves of the close are declared with the
// stripe-group layer's other asks, in FileLayerCalls.h).
#pragma once

#include "classes/basic/Errno.h"

class StripeGroup;

enum OpenFSForWhat {
  OpenForRecovery = 0,
  OpenForMount = 1,
  OpenForRestrictedMount = 2,
  OpenForMgmnt = 3,
  OpenNoLog = 4,
  OpenNoLogForOffLineFSCK = 5,
  OpenForOffLineFSCK = 6,
  OpenForRestoreFS = 7,
  OpenForOffLineFSCKHelper = 8,
  OpenForDebug = 9,
};
// The purpose's name as the trace prints it.
const char* openFSForWhatName(int why);

// readOnly: no log; cmdSock: the command's call-back connection, -1 none.
// 12 no memory, 224 no usable copy of this node's log, 228 the inode file
// cannot be opened; the steps' own errors otherwise.
Errno KVLOpenFS(StripeGroup* sg, OpenFSForWhat why, unsigned readOnly, int cmdSock);
// Drops this node's cached files of one snapshot (its open instances
// closed), when the file system is mounted here.
void KVLDiscardSnapshotFiles(StripeGroup* sg, int snapId);
// The close for the offline checker: both halves, retried while files are
// busy, for at most a minute.
Errno KVLCloseFSForFsck(StripeGroup* sg);
