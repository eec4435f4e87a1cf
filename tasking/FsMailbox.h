// The bodies of the kernel's whole-file-system requests: mount, unmount,
// sync of all file systems or of one, the inode scan's blocks, the
// incremental read, the snapshot directory's smallest snapshot id and the
// readiness probe.  The module fills them (kernext/FsRequests.cpp) and the
// daemon's handlers read them; both sides include this header.
#pragma once

#include <cstdint>

#include "classes/basic/DiskUID.h"
#include "fs/meta/Inode.h"
#include "tasking/Mailbox.h"

class Buffer;
class StripeGroup;

constexpr MailboxMsgType MBMountBegin = 14;
constexpr MailboxMsgType MBMountEnd = 15;
constexpr MailboxMsgType MBGetInodeBlock = 8;
constexpr MailboxMsgType MBFreeInodeBlock = 9;
constexpr MailboxMsgType MBNoOp = 12;
constexpr MailboxMsgType MBUnmount = 22;
constexpr MailboxMsgType MBSyncOneFS = 102;
constexpr MailboxMsgType MBGetSnapDirMinSnapId = 107;
constexpr MailboxMsgType MBIReadX = 110;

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

// The restore-control record, passed whole: the first word selects a
// restore step (0 none); its bit 1 asks for the sync after the step.
struct zelt_rcontrol {
  uint32_t flags;
  uint32_t resIdVersion;
  uint64_t resIdSnapId;
  DiskUID resIdStripeId;
  uint64_t resIdTime;
};
static_assert(sizeof(zelt_rcontrol) == 32);
constexpr uint32_t RCONTROL_SYNC_AFTER = 2;

// Type 102: sync one file system, after the restore step of the record.
struct MBSyncOneFSParms {
  StripeGroup* sgP;
  zelt_rcontrol rc;
  int32_t result;
};

// Type 8: the next inode-file block of an inode scan; the daemon answers
// the buffer that holds it and the count that comes with it.
struct MBGetInodeBlockParms {
  StripeGroup* sgP;
  int32_t snapId;
  int64_t scanId;
  int64_t blockNum;
  Buffer* bufP;
  int32_t count;
  int32_t result;
};

// Type 9: a block's buffer goes back (the first word is not used).
struct MBFreeInodeBlockParms {
  void* unused;
  Buffer* bufP;
  int32_t result;
};

// Type 110: records of the byte ranges that changed between two snapshots,
// from the position on; the daemon answers the new position and the bytes
// filled.
struct MBIReadXParms {
  StripeGroup* sgP;
  FileUID fid;
  int32_t arg;
  int64_t limit;
  int64_t pos;
  void* bufP;
  int32_t bufLen;
  int32_t len;
  int32_t result;
};

// Type 107: the smallest snapshot id for a snapshot directory.
struct MBGetSnapDirMinSnapIdParms {
  StripeGroup* sgP;
  FileUID dir;
  int32_t minSnapId;
  int32_t result;
};

// Type 12: 0 when the daemon is ready, 116 otherwise.
struct MBNoOpParms {
  StripeGroup* sgP;
  FileUID fid;
  int32_t result;
};
