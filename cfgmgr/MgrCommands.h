// The manager list and change commands (vrlsmgr, vrchmgr): they run on the
// configuration manager and print to the command program through the
// call-back routines.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

Errno runVRListMgr(int fd, int argc, char** argv);
Errno runVRChangeMgr(int fd, int argc, char** argv);
void usageVRListMgr(int fd, const char* program);
void usageVRChangeMgr(int fd, const char* program);
// The console's "sgmop" moves of a file system's manager: to a given node,
// or to the best node.
Errno ccMigrateSGMgr(const char* name, int32_t node);
Errno ccMigrateSGBest(const char* name);

// One line of the manager list: the manager's node number (-3 none
// available, -2 none appointed, -1 not known yet) and node address.
struct MgrInfo {
  char* name;
  int nodeNo;
  int32_t node;
};
// Orders list lines by node number, then by name.
int mgrInfoCmp(const void* a, const void* b);
