// The bodies of the kernel's whole-file-system requests: mount, unmount and
// sync of all file systems.  The module fills them (kernext/FsRequests.cpp)
// and the daemon's handlers read them; both sides include this header.
#pragma once

#include <cstdint>

#include "tasking/Mailbox.h"

constexpr MailboxMsgType MBMountBegin = 14;
constexpr MailboxMsgType MBMountEnd = 15;
constexpr MailboxMsgType MBUnmount = 22;

// Type 14 (and 15): the helper's pending mount is finished by the daemon.
// name and options point into one shared buffer: the name with its zero,
// then the options with theirs.
struct MBMountParms {
  uint32_t mountId;
  uint32_t mountFlags;
  char* nameP;
  char* optionsP;
  int32_t helperPid;
  int32_t result;
};

// Type 22: the daemon unmounts the file system of the mount id.
struct MBUnmountParms {
  uint32_t mountId;
  uint32_t force;
  int32_t result;
};

// Type 23 (class MBKernelSync, one way): sync all file systems.
struct MBSyncFSParms {
  uint32_t flags;
};
