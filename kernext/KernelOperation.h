// The context of one kernel call (KernelOperation): the mount-state check,
// the hold on the daemon's shared segment, the pin of the mounted file
// system's StripeGroup, a mailbox usage right and the pages declared
// against the module's page budget; its destructor gives back all of them.
// Also the segment holds with a file system, the page budget and the
// quiesce of kernel operations on one file system.
#pragma once

#include "classes/basic/Errno.h"
#include "kernext/KernelState.h"
#include "kernext/MountRecord.h"
#include "platform/host/Cxi.h"

class StripeGroup;
typedef int cxiContext_t;
typedef int PudDeclType;        // 1 declares pages, -1 none

constexpr int KOP_MUST_BE_MOUNTED = 1;
constexpr int KOP_CHANGES_FS = 2;

class KernelOperation {
 public:
  SegMapStatus segStatus = SegNotMapped;
  int segHandle = 0;
  int held = 0;
  StripeGroup* sgP = nullptr;
  int nPages = 0;
  int dmEventsAllowed = 1;
  int dmWord = 0;
  unsigned newVfsUseIncremented = 0;
  unsigned usageRight = 0;
  cxiContext_t context = 0;

  KernelOperation() = default;
  ~KernelOperation();
  KernelOperation(const KernelOperation&) = delete;
  KernelOperation& operator=(const KernelOperation&) = delete;

  Errno kBegin(zeltVfsData_t* vfs, int checks, PudDeclType type, cxiContext_t ctx);
  Errno holdDaemonSeg(zeltVfsData_t* vfs, unsigned blocking);
  void mapDaemonSeg();
  void releaseSG();
  Errno declarePageUsage(zeltVfsData_t* vfs, PudDeclType type);
  void resetPageUsage();
  int waitMBUsageRight();
  int releaseMBUsageRight();
  void restoreCallerSeg(unsigned long*) {}
  void reloadDaemonSeg(unsigned long) {}
};

// Module-wide page budget (guarded by SegmentLock).
inline int& nPagesAvailable = segmentHold.nPagesAvailable;
inline int& nPagesDeclared = segmentHold.nPagesDeclared;
// Mailbox usage rights held (guarded by SegmentLock).
inline int& mbUseThreads = segmentHold.mbUseThreads;

Errno HoldDaemonSegAndSG(SegMapStatus* statusP, int* wordP, zeltVfsData_t* vfs, StripeGroup** sgPP,
                         unsigned* newVfsUseIncrementedP, int* nPagesDeclaredP,
                         unsigned* usageRightP);
Errno HoldDaemonSegAndSGNonBlock(SegMapStatus* statusP, int* wordP, zeltVfsData_t* vfs,
                                 StripeGroup** sgPP, unsigned* newVfsUseIncrementedP);
void ReleaseDaemonSegAndSG(SegMapStatus status, int word, StripeGroup* sg,
                           unsigned newVfsUseIncremented, int nPagesDeclared, unsigned usageRight);
void waitForSimplePageDecl(int n);
void wakeupSimplePageDeclWaiters();
void ReclaimIfNeeded(int, unsigned);

// Usage rights; the caller holds SegmentLock.  1 when a right was taken, 0
// when the daemon is gone.
int WaitMBUsageRight();
void ReleaseMBUsageRight();

void kxQuiesceInit();
// The daemon is gone: no one may sleep for a file system any longer.
inline bool daemonGone() { return DaemonPID <= 0; }
