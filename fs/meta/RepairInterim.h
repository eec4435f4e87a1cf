// What the file allocator asks of replica repair: whether a new block's
// replicas leave it readable, and a replacement replica when they do not.
// Interim until replica repair is built: each says what it answers now.
#pragma once

#include "classes/basic/Errno.h"

class Bitmap;
class DiskAddr48;
class StripeGroup;
class fsDiskAddr;

// 0 with *replacedIndexP = -1 when da has a readable replica; otherwise a
// replacement for replica *replacedIndexP in *newP, or an error.
// Interim: 0 and -1, every block is readable.
Errno CheckFsDaAvailability(StripeGroup* sgP, const fsDiskAddr& da, int kind,
                            unsigned acceptRecovering, Bitmap** scratchPP, int* replacedIndexP,
                            DiskAddr48* newP, long long* lsnP);

class NodeAddr;

// The whole file system brought into line with the repair bits whatToFix:
// the scan that moves the blocks off disks being emptied or replaced, on
// this node and the nNodes worker nodes; fd is the command program's.
// Interim: 38, nothing is moved (a disk must never leave the file system
// while blocks still lie on it).
Errno KVLRepairFS(StripeGroup* sgP, int whatToFix, int fd, NodeAddr* nodes, int nNodes);
// Whether e ends what a repair with whatToFix was for.  Interim: every error.
bool IsSevereRepairError(int whatToFix, Errno e);
