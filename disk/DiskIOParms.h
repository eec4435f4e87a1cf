// The physical disk request: one transfer on one disk, in a daemon mailbox
// of class 1 or 3, built by the daemon, started by its disk scheduler and
// completed on the completion queue of its block-level request (MBIOParms,
// tasking/Mailbox.h).  One declaration for the daemon and the kernel module.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "diskaddr/DiskAddr.h"
#include "tasking/Mailbox.h"

class Disk;
class DiskSched;

// The caller's cross-memory descriptor; its first word is the caller's
// address of the data.
struct cxiXmem_t {
  uintptr_t word0;
};

enum DiskOperation : int32_t { diskRead = 0, diskWrite = 1 };

// Queues of a scheduler: 0 high priority, 1 low priority, 2 error recovery
// (started at once, never queued).
constexpr int N_DISK_QUEUES = 2;
constexpr int N_DISK_QUEUES_PSEUDO = 3;
constexpr int ERR_RECOVERY_QUEUE = 2;

// Message types of the disk-I/O mailboxes.
constexpr MailboxMsgType MBDaemonRead = 24;
constexpr MailboxMsgType MBDaemonWrite = 25;
constexpr MailboxMsgType MBDaemonFlaggedWrite = 26;
constexpr MailboxMsgType MBDaemonDirectIO = 27;
constexpr MailboxMsgType MBDoDiskIO = 28;

struct MBDoDiskIOParms : public DaemonMailbox {
  MBIOParms* parentP;
  MBDoDiskIOParms* nextDoioP;
  int32_t op;                  // DiskOperation
  int32_t queueNum;
  int32_t fsRequest;           // file-system I/O: disk errors are disk failures
  int32_t daIndex;             // index into the parent's disk addresses
  int32_t copyIndex;           // which copy of that address
  Disk* dP;
  char* diskNameP;
  uint32_t devNumLow;
  uint32_t devNumHigh;
  int32_t alignSectors;
  int32_t ioBufOffset;         // byte offset of this request's data in the parent's
  MBDoDiskIOParms* qNextP;
  MBDoDiskIOParms* qPrevP;
  DiskSched* schedP;           // while scheduled
  DiskAddr48 diskAddr;          // the copy addressed, as on disk
  int32_t slot;                // the I/O slot that carries it, -1 none
  int32_t maxRequestSectors;
  int32_t hasTrackBoundaries;
  int32_t sectorSize;
  HiResTime schedTime;
  HiResTime startTime;
  HiResTime endTime;
  volatile int32_t inKernel;
  HiResTime totalTime;
  int32_t err;
  int32_t resid;
  int32_t viaKernel;

  // The sector of diskAddr, signed as the range check takes it.
  int64_t sector() const { return int64_t(int32_t(diskAddr.getSector())); }
};
