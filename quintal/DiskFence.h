// Disk fencing by cluster type: the fence descriptor of two-node operation
// ("LC" with single-node quorum), the entry points of the Mirl layer and of
// the HA cluster's and the peer domain's methods (which answer without
// doing anything), and the shutdowns of a node that cannot fence.
#pragma once

#include "classes/basic/Errno.h"
#include "disk/Disklist.h"
#include "quintal/FenceDescFormat.h"

class StripeGroup;

// The modes of QueryAndFence.
enum Qfval : int {
  QF_FENCE = 0,       // take the disks
  QF_QUERY = 1,       // count the disks the partner has taken
  QF_CHECK_OWN = 2,   // a single disk carrying this node's descriptor
};

// What the Mirl layer's fencing answers: not supported.
constexpr Errno MIRL_NOT_SUPPORTED = 38;

// Reason codes of the fencing shutdowns.
enum : int {
  REASON_FENCE_FAILED = 672,
  REASON_FENCED_AT_STARTUP = 695,
};

// cmdFd: the command program's socket, handed to the method (-1 none).
Errno FenceDisk(Disklist* list, StripeGroup* sg, int cmdFd);
Errno QueryFence(Disklist* list, int* nFenced, StripeGroup* sg, int cmdFd);
Errno QueryAndFence(Disklist* list, StripeGroup* sg, Qfval mode, int* nFenced);
Errno clearFence(Disklist* list, StripeGroup* sg);
void fillFenceDesc(fence_disk_desc_t* d, short id);
// The cleared descriptor: zeros and a text, no magic.
void fillClearedFenceDesc(fence_disk_desc_t* d);
void MarkDiskDown(Disklist* list, StripeGroup* sg, unsigned flag);
Errno run_fence_cmd(char* command);
[[noreturn]] void diskFenceFailed();
[[noreturn]] void ActToWrongStartupState();

// Methods of other cluster types.
Errno Mirlfence(Disklist*, FenceList*, FenceList*, int, int, StripeGroup*);
Errno Mirlquery(Disklist*, int*, StripeGroup*, int);
Errno Diskfence(Disklist*, FenceList*, FenceList*, int, int, StripeGroup*, unsigned);
Errno DiskQuery(Disklist*, int*, StripeGroup*, int);
int IsMirlActive(int);
Errno getMinorNumber(const char*, DTVal, StripeGroup*, int* minor, int);

// Milliseconds between writing descriptors and reading them back (500).
extern int fenceRereadDelayMs;
