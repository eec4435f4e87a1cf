// The per-open records of the module (vinfo): the kernel's companion of
// each open instance of the daemon's segment that the kernel uses, holding
// what only the kernel touches while the file is open.  The records of open
// instances are linked on one module-wide list, so that the daemon can
// disconnect them when it drops a file system and the module can free them.
#pragma once

#include <cstdint>

#include "lockmgr/ByteRange.h"
#include "platform/host/Cxi.h"

class OpenInstance;
class StripeGroup;

// oiP of a record taken from its open instance.
#define VINFO_DISCONNECTED_OI ((OpenInstance*)-1L)

struct KARVVInfo {
  uint8_t viInUse;            // an OS open uses the record
  uint8_t disconnected;       // taken from its open instance; freed at discard
  uint8_t viIsNFS;            // a record of the NFS open cache
  uint8_t rwPageDone;         // the read/write path's flag
  int32_t osWord;             // -1; the file operations' own
  int32_t openMountIndex;     // 0-31, -1 initially
  OpenInstance* oiP;
  cxiBlockingMutex_t vinfoMutex;
  KARVVInfo* vinfoNext;
  // The synchronous writers' group commit: the union of the ranges the
  // group wrote (empty: start SYNC_RANGE_EMPTY, end 0) and the flags of its
  // flush (SYNC_FLAGS_NO_OSYNC until one writer had O_SYNC).
  ByteRange pendingSyncRange;
  int32_t pendingSyncFlags;
  int32_t nActiveSyncWriters;
  int32_t nWaitingSyncWriters;
  cxiWaitEvent_t vinfoEvent;
  uint32_t openMountVersion;  // the mount's version for openMountIndex at the open
};

constexpr uint64_t SYNC_RANGE_EMPTY = 0x7FFFFFFFFFFFFFFFull;
constexpr int32_t SYNC_FLAGS_NO_OSYNC = 0x200;
inline void resetPendingSync(KARVVInfo* vinfoP)
{
  vinfoP->pendingSyncRange = ByteRange{SYNC_RANGE_EMPTY, 0};
  vinfoP->pendingSyncFlags = SYNC_FLAGS_NO_OSYNC;
}

extern KARVVInfo* vinfoListHeadP;   // under VinfoListLock

void VinfoInit(KARVVInfo* vinfoP);
void VinfoTerm(KARVVInfo* vinfoP);
inline void vinfoLock(KARVVInfo* vinfoP) { cxiBlockingMutexAcquire(&vinfoP->vinfoMutex); }
inline void vinfoUnlock(KARVVInfo* vinfoP) { cxiBlockingMutexRelease(&vinfoP->vinfoMutex); }
// A listed record for the open instance, in its vinfoP; 0 or 12.
int allocVinfo(OpenInstance* oiP);
// The OS is done with the record: a disconnected one is freed, any other
// stays with its open instance for the next open.
void VinfoDiscard(KARVVInfo* vinfoP);
// Disconnects the in-use records of a file system's open files (of one
// snapshot unless snapId is -1); with no file system the whole list goes.
int cleanupVinfos(StripeGroup* sgP, int snapId);
