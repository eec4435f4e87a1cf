// The I/O scheduler of one disk: its request queues, its one or two I/O
// slots, its state (normal, error recovery, quiescing) and its statistics.
// It lies in the shared segment, where the kernel module's direct-I/O path
// takes its mutex and counts its transfers, so the layout is common to the
// daemon and the module.
#pragma once

#include <cstdint>

#include "classes/basic/HiResTime.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "disk/DiskIOParms.h"
#include "tasking/ThMutex.h"

class Disk;

// A doubly linked FIFO of physical requests, without locking of its own.
struct DiskReqQueue {
  MBDoDiskIOParms* headP;
  MBDoDiskIOParms* tailP;
  int32_t nQueued;

  void init() { headP = tailP = nullptr, nQueued = 0; }
  int getNQueued() const { return nQueued; }
  void enqueue(MBDoDiskIOParms* p)
  {
    p->qNextP = nullptr;
    p->qPrevP = tailP;
    if (tailP)
      tailP->qNextP = p;
    else
      headP = p;
    tailP = p;
    nQueued++;
  }
  MBDoDiskIOParms* dequeue()
  {
    if (nQueued < 1)
      return nullptr;
    MBDoDiskIOParms* p = headP;
    remove(p);
    return p;
  }
  void remove(MBDoDiskIOParms* p)
  {
    if (p->qPrevP)
      p->qPrevP->qNextP = p->qNextP;
    else
      headP = p->qNextP;
    if (p->qNextP)
      p->qNextP->qPrevP = p->qPrevP;
    else
      tailP = p->qPrevP;
    p->qNextP = p->qPrevP = nullptr;
    nQueued--;
  }
  bool contains(const MBDoDiskIOParms* p) const
  {
    for (MBDoDiskIOParms* q = headP; q; q = q->qNextP)
      if (q == p)
        return true;
    return false;
  }
};

enum DiskIOState : int32_t { ioAllIO = 0, ioErrRecoveryOnly = 1, ioQuiescing = 2 };

constexpr int N_IO_SLOTS = 2;
constexpr int PBT_MAX = 19;             // buffer types counted
constexpr int N_THREAD_ROWS = 257;      // thread names, 256 and up in the last row
constexpr int N_SIZE_ROWS = 513;        // sectors, 512 and more in the last row
constexpr int N_DEPTH_BUCKETS = 10;     // queue depths 0-8 and 9 or more
constexpr int N_SUB_DISKS = 1;
constexpr int MN_DISK_SCHEDULING = mtxDiskScheduling;
constexpr int CN_DISK_SCHEDULING = cvDiskQuiesce;

class DiskSched {
 public:
  StaticThMutex mutex;
  Disk* dP;
  uint32_t devId;
  uint32_t devIdHigh;
  volatile int32_t nDirectIO;
  DiskReqQueue inProgress;
  DiskReqQueue waitQ[N_DISK_QUEUES];
  volatile int32_t ioState;
  StaticThCond cond;
  int32_t ioParallelism;       // -1 unlimited, else 1 or 2 slots
  int32_t nSlotsInUse;
  MBDoDiskIOParms* ioSlotPP[N_IO_SLOTS];
  int32_t lastOp[N_IO_SLOTS];
  HiResTime lastStartTime[N_IO_SLOTS];
  HiResTime lastDuration[N_IO_SLOTS];
  int32_t lastSectors[N_IO_SLOTS];
  uint32_t nReads;
  uint32_t nWrites;
  int64_t bytesTransferred[N_DISK_QUEUES_PSEUDO];
  int32_t nFullBlockIO[2];
  int64_t fullBlockTimeNs[2];
  HiResTime lastQueueChange[N_SUB_DISKS];
  HiResTime statsStart;
  int32_t queueDepth[N_SUB_DISKS];
  HiResTime timeAtDepth[N_SUB_DISKS][N_DEPTH_BUCKETS];
  uint32_t ioCountByType[PBT_MAX][2];

  // A direct transfer of the module begins (211, or 666 after a panic, while
  // quiescing) and ends; quiesce waits for those in flight
  // (kernext/linux/DirectIO.cpp).
  Errno dioStart();
  void dioComplete();

#ifndef KARV_KERNEL
  DiskSched(Disk* dP, int ioParallelism, Errno* errP);
  ~DiskSched();

  static void classInit();
  void setDiskInfo();
  int quiesce(unsigned int noWait);
  void resetIOifQuiescing();
  void setIOParallelism(int newIOParallelism);
  void redriveOnLease();
  void schedule(MBDoDiskIOParms* doioP);
  static Errno awaitIOCompletion(MBIOParms* ioP, MBDoDiskIOParms** doneP);
  int haveDiskLease();
  static void setAuxXtraMajMin(MBDoDiskIOParms* firstP);

  // Statistics and reports.
  void updateUtilization(const HiResTime& now, int delta, int subDisk);
  void resetStats();
  void IOStats(long long* bytes, long long* reads, long long* writes);
  void updateIOTimeEstimatesAndClearStats(double* readSecs, double* writeSecs);
  void dump();
  static void countScheduled(int threadRow, int bufType, int op, int nSectors);
  static void displayIOCountDetail();
  static void resetIOCountDetail();

  // Mutex held.
  void redrive();
  void startIO(MBDoDiskIOParms* doioP, int slot);
  void cancelQueuedIO(Errno err);

 private:
  void refuse(MBDoDiskIOParms* doioP, Errno err);
  Errno startChecks(MBDoDiskIOParms* doioP);
  void fileTransfer(MBDoDiskIOParms* doioP);
  void nsdTransfer(MBDoDiskIOParms* doioP);
  void kernelTransfer(MBDoDiskIOParms* doioP);
  static MBDoDiskIOParms* nextCompletion(MBIOParms* ioP);
  Errno completeIO(MBDoDiskIOParms* doneIO);
  void completionStats(MBDoDiskIOParms* doioP);
  Errno recoverFromIOError(MBDoDiskIOParms* doioP, bool viaServerRetry);
  Errno completeOnQuiescing(MBDoDiskIOParms* doioP, Errno err);
#endif
};

#ifndef KARV_KERNEL
// The daemon-wide counts by thread, buffer type and size (diagnostic).
extern uint32_t IOCountDetail[N_THREAD_ROWS][PBT_MAX][2];
extern uint32_t IOSizeDetail[N_SIZE_ROWS][PBT_MAX][2];
extern MBDoDiskIOParms* LastIOStartedP;
// The error-log entry of a transfer that took longer than the file
// system's long-I/O threshold.
void logLongIO(int op, const HiResTime& service, const char* diskName);
// The dump's disk sections: one I/O line per file system for "diskIO",
// else the stamp and every disk of every file system.
void dumpDisks(const char* word, const char* stamp);
#endif
