// One file system as the daemon sees it.  Declared so far: its disks, for
// the disk-descriptor parser, its name and id and the token prefetch level,
// and the fields that kernel operations change in place under the module's
// segment lock; the rest comes with the stripe-group layer.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

#include "tasking/ThMutex.h"

class Disk;
class TokenClass;

class StripeGroup {
 public:
  int nDisks;
  Disk** disks;   // nDisks entries; an entry may be null
  char sgName[32];
  uint8_t sgId[8];            // the file system's DiskUID
  int tokenPrefetchLevel;     // 0-4
  TokenClass* stcP;           // its token domain; none in single-node mode

  // Kernel users of the file system.
  int32_t vfsUsers;                   // kernel operations that pin it ("vfs users")
  int32_t transitionToNewVfsUsers;    // set while the daemon waits for earlier users
  int32_t newVfsUsers;                // users that came while the flag was set
  // "transitioning to newVfsUser mutex" and "... threads"; plain records
  // here (a ThCond adds no fields), built by the daemon's stripe-group code.
  NotGlobalMutexClass transitionMutex;
  BaseCondvarClass transitionCond;
  int32_t quiesceAllOps;              // set by the quiesce call, cleared by resume
  int32_t quiesceUsers;               // kernel threads waiting because of it

  // The index of the named disk, negative when the file system lacks it.
  int getDiskIndex(const char* name) const;
  // Marks the disks of those indices down with their fence states.
  // Interim until the file-system manager: 0.
  Errno SGDiskFailed(int n, const int* indices, const int* states);
};
