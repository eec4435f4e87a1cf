// The disk I/O scheduler: a requesting thread hands its physical request to
// the disk's scheduler, which starts it at once or queues it for one of the
// disk's I/O slots, and then waits for its completion; the completing thread
// does the completion work, recovers from an I/O error on file-system I/O,
// and starts the queued requests that now fit.  There is no I/O thread.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bufmgr/Buffer.h"
#include "bufmgr/PageAllocator.h"
#include "classes/basic/DirectIOAlign.h"
#include "classes/basic/ErrnoMap.h"
#include "classes/basic/ThreadNames.h"
#include "classes/basic/WaitReasons.h"
#include "disk/Disk.h"
#include "disk/DiskLeaseWait.h"
#include "disk/DiskFS.h"
#include "disk/DiskOutsideWait.h"
#include "disk/DiskNsd.h"
#include "disk/DiskSched.h"
#include "fs/ll/FSError.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "quintal/DiskFence.h"
#include "quintal/GsStateFormat.h"
#include "quintal/Quintal.h"
#include "stripe/StripeGroupDesc.h"
#include "stripe/StripeGroup.h"
#include "tasking/Mailbox.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"
#include "tasking/TraceFormat.h"
#include "tasking/TriggerPoint.h"
#include "tasking/linux/KernelCalls.h"

MBDoDiskIOParms* LastIOStartedP = nullptr;
TriggerPoint ignoreIO("ignoreIO", "Stop starting I/O");

namespace {

constexpr int AUX_XTRA_NONE = 0;
constexpr int AUX_XTRA_DEVICES = 2;
constexpr int NSD_DEV_CLUSTER_VIRTUAL_DISK = 0;
constexpr unsigned SLOWDOWN_SECONDS = 60;
constexpr double INITIAL_SLOT_DURATION = 0.001;   // seconds
constexpr unsigned HOOK_DISK_SCHED = 0x30706601;
// write, file, block, buffer type, disk, sector, sectors
constexpr unsigned HOOK_DISK_START_IO = 0x30706602;

int callerThreadName()
{
  Thread* thP = Thread::currentThP();
  return thP ? int(thP->name) : int(UnknownThread);
}

// The completions a thread made itself, while it scheduled, of the request
// it is about to wait for: a "file" or NSD disk's transfer runs on the
// scheduling thread, so its completion needs no trip through the kernel
// module and back.  Completions of other threads' requests (started by a
// redrive) still go through the module, where their requesters wait.
struct OwnCompletions {
  MBIOParms* scheduling = nullptr;   // the parent of the request being scheduled
  Mailbox* head = nullptr;
  Mailbox* tail = nullptr;
};
thread_local OwnCompletions ownCompletions;

class SchedulingFor {
 public:
  explicit SchedulingFor(MBIOParms* ioP) : saved_(ownCompletions.scheduling)
  {
    ownCompletions.scheduling = ioP;
  }
  ~SchedulingFor() { ownCompletions.scheduling = saved_; }

 private:
  MBIOParms* saved_;
};

void queueCompletion(MBDoDiskIOParms* doioP)
{
  OwnCompletions& own = ownCompletions;
  if (doioP->parentP != own.scheduling) {
    kxQueueCompletedIO(long(doioP), long(doioP->parentP));
    return;
  }
  doioP->nextP = nullptr;
  if (own.tail)
    own.tail->nextP = doioP;
  else
    own.head = doioP;
  own.tail = doioP;
}

// The oldest of this thread's own completions for ioP, taken off its list.
MBDoDiskIOParms* takeOwnCompletion(MBIOParms* ioP)
{
  OwnCompletions& own = ownCompletions;
  Mailbox* prevP = nullptr;
  for (Mailbox* p = own.head; p != nullptr; prevP = p, p = p->nextP) {
    auto* doioP = static_cast<MBDoDiskIOParms*>(p);
    if (doioP->parentP != ioP)
      continue;
    (prevP ? prevP->nextP : own.head) = p->nextP;
    if (own.tail == p)
      own.tail = prevP;
    p->nextP = nullptr;
    return doioP;
  }
  return nullptr;
}

void slowDownIfArmed(MBDoDiskIOParms* doneIO)
{
  if (doneIO->dP->diskSlowdownTP && doneIO->dP->diskSlowdownTP->fires())
    Thread::delayFor(HiResTime(SLOWDOWN_SECONDS, 0), wrDelayed, "disk slowdown");
}

// A thread whose kernel module has stopped daemon I/O (the daemon is going
// down) goes no further.  A call that never reached the module (its host is
// gone: rc < 0) ends the same way, but reported, so that a program whose
// host died ends with an error instead of waiting for ever.
[[noreturn]] void endThreadForShutdown(const void* object, int rc)
{
  BaseMutexClass::waitForShutdown(object, rc < 0 ? rc : E_DAEMON_DEATH);
}

bool isNsdWithServers(Disk* dP)
{
  return dP->driverType == dtNsd && dP->nsdClientP != nullptr && nsdServerCount(dP->nsdClientP) > 0;
}

// The daemon's own transfer of a "file" disk: the code and the data moved.
// A disk file whose size is no multiple of the sector reads its last
// sector as far as the file goes, then zeros.
constexpr size_t minSectorBytes = 512;

// Once the daemon's mailboxes are terminated, no transfer starts: the
// shutdown has switched the kernel's disk I/O off and waits only for what
// is in progress, so one that started after would keep that wait going for
// as long as the daemon's threads had work.  The count is raised before
// the look, as the shutdown clears the word before it reads the count:
// either the transfer sees the word cleared, or the shutdown sees it.
bool startCounted(MailboxState* st)
{
  __atomic_fetch_add(&st->nIOsInProgress, 1, __ATOMIC_SEQ_CST);
  if (!st->wasInitialized || __atomic_load_n(&st->active, __ATOMIC_SEQ_CST))
    return true;
  __atomic_fetch_sub(&st->nIOsInProgress, 1, __ATOMIC_SEQ_CST);
  return false;
}

// The transfer counts as I/O in progress, which the daemon's shutdown
// waits to see end.  It runs on the daemon's own thread, which the shutdown
// parks with SIGUSR1: held back until the transfer is over, the signal parks
// the thread after it, as a transfer in the kernel ends whatever the thread
// that started it does (parked inside, the thread would keep the count up
// and the shutdown waiting for minutes).  After the mailboxes' termination
// the answer is E_DAEMON_DEATH with nothing moved, as the kernel answers.
Errno fileReadWrite(int fd, int op, off_t at, char* p, size_t n)
{
  MailboxState* counted = Mailbox::stateP;
  if (counted != nullptr && !startCounted(counted))
    return E_DAEMON_DEATH;
  sigset_t park, before;
  sigemptyset(&park);
  sigaddset(&park, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &park, &before);
  errno = 0;
  size_t got = 0;
  ssize_t done = 1;
  // A disk file cut short under the mount has failed: a write past its end
  // would only grow it again, with a hole where the cut-off data was.
  struct stat st;
  if (op == diskWrite && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      at + off_t(n) > st.st_size + off_t(minSectorBytes) - 1) {
    errno = EIO;
    done = -1;
  }
  while (got < n && done > 0) {
    done = op == diskWrite ? pwrite(fd, p + got, n - got, at + off_t(got))
                           : pread(fd, p + got, n - got, at + off_t(got));
    if (done > 0)
      got += size_t(done);
  }
  Errno rc = E_OK;
  if (done < 0)
    rc = errno ? LinuxToOruErrno(errno) : E_IO;
  else if (got < n && op == diskWrite)
    rc = E_NOSPC;
  else if (got < n && n - got < minSectorBytes)
    std::memset(p + got, 0, n - got);   // the partial last sector of a disk file
  else if (got < n)
    rc = E_IO;   // the disk ends before the sectors asked for: a failed read
  if (counted != nullptr)
    __atomic_fetch_sub(&counted->nIOsInProgress, 1, __ATOMIC_SEQ_CST);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return rc;
}

// A disk file now shorter than the sectors the file system records for it
// has lost its end: its descriptor still reads, but the disk has failed.
bool cutShort(const Disk* dP)
{
  struct stat st;
  if (dP->devType != 'Z' || dP->viaServer || dP->fd < 0 || dP->size == DISK_SIZE_UNSET ||
      fstat(dP->fd, &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  int ss = dP->sectorSize == -1 ? DEFAULT_SECTOR_SIZE : dP->sectorSize;
  return st.st_size / ss < off_t(dP->size);
}

// A disk file is open for direct I/O, which takes only memory aligned to
// the file's blocks: data elsewhere (a record's copy in the segment's
// storage pool) goes through an aligned bounce, as the host's block devices
// do.
Errno fileIO(int fd, int op, off_t at, char* p, size_t n)
{
  if (reinterpret_cast<uintptr_t>(p) % DIRECT_IO_ALIGN == 0)
    return fileReadWrite(fd, op, at, p, n);
  bool own = false;
  char* b = directIOBounce(n, &own);
  if (b == nullptr)
    return E_NOMEM;
  if (op == diskWrite)
    std::memcpy(b, p, n);
  Errno rc = fileReadWrite(fd, op, at, b, n);
  if (rc == E_OK && op != diskWrite)
    std::memcpy(p, b, n);
  if (own)
    std::free(b);
  return rc;
}

}  // namespace

DiskSched::DiskSched(Disk* d, int parallelism, Errno* errP)
{
  ASSERT(parallelism != 0);
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  mutex.init(MN_DISK_SCHEDULING);
  cond.init(&mutex, CN_DISK_SCHEDULING);
  dP = d;
  inProgress.init();
  for (DiskReqQueue& q : waitQ)
    q.init();
  ioState = ioAllIO;
  ioParallelism = parallelism;
  for (int i = 0; i < N_IO_SLOTS; i++) {
    lastOp[i] = diskRead;
    lastDuration[i] = HiResTime(INITIAL_SLOT_DURATION);
    lastSectors[i] = 1;
  }
  resetStats();
  queueDepth[0] = 0;
  *errP = E_OK;
}

DiskSched::~DiskSched()
{
  ASSERT(inProgress.getNQueued() == 0);
  for (int i = 0; i < N_DISK_QUEUES; i++)
    ASSERT(waitQ[i].getNQueued() == 0);
}

void DiskSched::classInit()
{
  // Registered sizes count the specified mailbox header.
  int doio = int(sizeof(MBDoDiskIOParms)) - MB_HEADER_GROWTH;
  int parent = int(sizeof(MBIOParms)) - MB_HEADER_GROWTH;
  Mailbox::registerHandler(MBDoDiskIO, MBDaemonDiskIO, nullptr, doio, ThreadName(0), noReply);
  Mailbox::registerHandler(MBDoDiskIO, MBDaemonErrDiskIO, nullptr, doio, ThreadName(0), noReply);
  for (MailboxMsgType t : {MBDaemonRead, MBDaemonWrite}) {
    Mailbox::registerHandler(t, MBDaemonIO, nullptr, parent, ThreadName(0), noReply);
    Mailbox::registerHandler(t, MBDaemonErrIO, nullptr, parent, ThreadName(0), noReply);
  }
  for (MailboxMsgType t : {MBDaemonFlaggedWrite, MBDaemonDirectIO})
    Mailbox::registerHandler(t, MBDaemonIO, nullptr, parent, ThreadName(0), noReply);
}

void DiskSched::setDiskInfo()
{
  mutex.acquire();
  ioState = ioAllIO;
  devId = dP->devId;
  devIdHigh = dP->devIdHigh;
  mutex.release();
}

int DiskSched::quiesce(unsigned int noWait)
{
  mutex.acquire();
  ioState = ioQuiescing;
  // What waits in the queues must fail now: a request queued while the disk
  // was held for error recovery has no completion to start it, and that
  // recovery may itself wait for what our caller holds.
  redrive();
  auto busy = [this] {
    return inProgress.getNQueued() != 0 || nDirectIO != 0 || waitQ[0].getNQueued() != 0 ||
           waitQ[1].getNQueued() != 0;
  };
  while (busy() && !noWait)
    cond.wait(wrWaitForDiskIOToQuiesce, "wait for disk I/O to quiesce");
  int stillBusy = busy() ? 1 : 0;
  mutex.release();
  return stillBusy;
}

void DiskSched::resetIOifQuiescing()
{
  mutex.acquire();
  if (ioState == ioQuiescing)
    ioState = ioAllIO;
  mutex.release();
}

void DiskSched::setIOParallelism(int n)
{
  ASSERT(n != 0);
  ASSERT(n <= 2);
  mutex.acquire();
  ioParallelism = n;
  redrive();
  mutex.release();
}

void DiskSched::redriveOnLease()
{
  mutex.acquire();
  redrive();
  mutex.release();
}

int DiskSched::haveDiskLease()
{
  if (useDiskLease == 0)
    return 1;
  gs_state s;
  int up = 0;
  if (useSingleNodeQuorum == 1 && GetKarvState(&s, &up) == 0 && s.state == SINGLENODE &&
      up == 1) {
    if (dP->sgP == nullptr || dP->fenceVerified)
      return 1;
    DisklistEntry entry = {dP->name, dtNsd, 0};
    Disklist list{};
    list.nDisks = 1;
    list.disks = &entry;
    int result = 0;
    if (QueryAndFence(&list, dP->sgP, QF_CHECK_OWN, &result) != E_OK)
      return 0;
    if (result == -1)
      dP->fenceVerified = 1;
    return result == 0 || result == -1 ? 1 : 0;
  }
  switch (dP->getValidLease()) {
    case leaseInvalid:
      return 0;
    case leaseInitial:
      return 1;
    default:
      return leaseTimeLeft() ? 1 : 0;
  }
}

void DiskSched::schedule(MBDoDiskIOParms* doioP)
{
  MBIOParms* parentP = doioP->parentP;
  SchedulingFor requester(parentP);
  doioP->diskAddr = parentP->diskAddrP[doioP->daIndex].extract(doioP->copyIndex);
  doioP->schedTime = HiResTime::now();
  int j = parentP->bufType;
  ASSERT(j >= 0 && j < PBT_MAX);
  ASSERT(doioP->op == diskRead || doioP->op == diskWrite);
  countScheduled(callerThreadName(), j, doioP->op, parentP->nSectors);
  __atomic_fetch_add(&ioCountByType[j][doioP->op], 1, __ATOMIC_RELAXED);
  if (parentP->bufP)
    PagePoolP->startIO(parentP->bufP);

  mutex.acquire();
  ASSERT(doioP->dP == dP);
  doioP->schedP = this;
  updateUtilization(doioP->schedTime, +1, 0);
  doioP->maxRequestSectors = dP->maxRequestSectors;
  doioP->hasTrackBoundaries = dP->hasTrackBoundaries;
  doioP->sectorSize = dP->sectorSize == -1 ? DEFAULT_SECTOR_SIZE : dP->sectorSize;
  if (!haveDiskLease()) {
    int th = callerThreadName();
    Errno refusal = th == thnKARVGroupRecovery || th == thnKARVGroupRecoveryPhase2
                        ? E_NO_DISK_LEASE
                        : doioP->queueNum == ERR_RECOVERY_QUEUE ? E_NO_LEASE_ERR_RECOVERY : E_OK;
    if (refusal != E_OK) {
      doioP->slot = -1;
      inProgress.enqueue(doioP);
      refuse(doioP, refusal);
      mutex.release();
      return;
    }
  } else if (doioP->queueNum == ERR_RECOVERY_QUEUE ||
             (ioParallelism == -1 && ioState == ioAllIO)) {
    startIO(doioP, -1);
    mutex.release();
    return;
  }
  ASSERT(doioP->queueNum >= 0 && doioP->queueNum < 2);
  waitQ[doioP->queueNum].enqueue(doioP);
  redrive();
  mutex.release();
}

void DiskSched::redrive()
{
  if (ioState == ioErrRecoveryOnly || !haveDiskLease())
    return;
  if (ioParallelism == -1) {
    for (DiskReqQueue& q : waitQ)
      while (MBDoDiskIOParms* p = q.dequeue())
        startIO(p, -1);
    return;
  }
  while (nSlotsInUse < ioParallelism && ioState != ioErrRecoveryOnly) {
    int q = waitQ[0].getNQueued() ? 0 : waitQ[1].getNQueued() ? 1 : -1;
    if (q < 0 || !haveDiskLease())
      return;
    int slot = 0;
    while (slot < ioParallelism && ioSlotPP[slot] != nullptr)
      slot++;
    if (slot >= ioParallelism)
      return;
    startIO(waitQ[q].dequeue(), slot);
  }
}

void DiskSched::refuse(MBDoDiskIOParms* doioP, Errno err)
{
  doioP->startTime = doioP->endTime = HiResTime::now();
  doioP->err = err;
  queueCompletion(doioP);
}

// The checks before a transfer; 0 when it may start.
Errno DiskSched::startChecks(MBDoDiskIOParms* doioP)
{
  StripeGroup* sg = dP->sgP;
  if (!dP->isOpen) {
    if (sg == nullptr)
      return E_IO;
    if (sgIsPanicked(sg))
      return E_PANIC;
    if (sgDiskAvailability(sg, dP->diskNum) == 2)
      return E_DISK_UNAVAIL;
    if (!doioP->fsRequest)
      return E_IO;
    mutex.release();
    int num = dP->diskNum;
    Errno err = E_IO;
    Errno rc = sg->SGDiskFailed(1, &num, &err);
    mutex.acquire();
    if (rc == E_OK)
      return E_DISK_UNAVAIL;
    SGPanic(sg, "disk/sched", __LINE__, rc, 0, 0);
    return E_PANIC;
  }
  int64_t first = doioP->sector();
  int64_t last = first + doioP->parentP->nSectors - 1;
  if (first < 0 || last >= dP->size) {
    if (doioP->fsRequest && sg != nullptr) {
      LogFSError(FSErrPastDiskEnd, sg->nameP, "d2 2", &doioP->diskAddr, doioP->parentP->nSectors,
                 doioP->parentP->bufType);
      return E_VALIDATE;
    }
    return E_NXIO;
  }
  if (ioState == ioQuiescing)
    return sg != nullptr && sgIsPanicked(sg) ? E_PANIC : E_DISK_QUIESCING;
  return E_OK;
}

void DiskSched::startIO(MBDoDiskIOParms* doioP, int slot)
{
  doioP->slot = slot;
  if (slot != -1) {
    nSlotsInUse++;
    ASSERT(ioSlotPP[slot] == __null);
    ioSlotPP[slot] = doioP;
  }
  inProgress.enqueue(doioP);
  if (Errno rc = startChecks(doioP)) {
    refuse(doioP, rc);
    return;
  }
  LastIOStartedP = doioP;
  // What each transfer is for (the requester's file and block; the inode
  // file's block is the inode number, an indirect block is -1), so that a
  // trace shows which node writes which of a file's blocks.
  TRACE_S(TRACE_IO, 0, HOOK_DISK_START_IO, 7, TraceFormat::POS_NONE, unsigned(doioP->op == diskWrite),
          unsigned(doioP->parentP->dataFile), unsigned(doioP->parentP->dataBlock),
          unsigned(doioP->parentP->bufType), unsigned(dP->diskNum), unsigned(doioP->sector()),
          unsigned(doioP->parentP->nSectors));
  ASSERT(doioP->sectorSize >= DEFAULT_SECTOR_SIZE);   // doioP->sectorSize >= 512
  ASSERT(doioP->parentP->nSectors > 0);
  if (ignoreIO.fires())
    return;
  doioP->viaKernel = 0;
  if (dP->devType == 'Z' && !dP->viaServer)
    fileTransfer(doioP);
  else if (dP->devType == 'Z')
    nsdTransfer(doioP);
  else
    kernelTransfer(doioP);
}

void DiskSched::fileTransfer(MBDoDiskIOParms* doioP)
{
  MBIOParms* parentP = doioP->parentP;
  doioP->startTime = HiResTime::now();
  Errno rc = E_WRITE_SECTOR0;
  if (!(doioP->op == diskWrite && doioP->sector() == 0)) {
    DiskOutsideWait w("Direct I/O completion");
    size_t n = size_t(doioP->sectorSize) * size_t(parentP->nSectors);
    rc = fileIO(dP->fd, doioP->op, off_t(doioP->sector()) * doioP->sectorSize,
                parentP->dataP + doioP->ioBufOffset, n);
  }
  // Refused by the shutdown: the thread ends as one whose transfer the
  // kernel refused.
  if (rc == E_DAEMON_DEATH) {
    mutex.release();
    endThreadForShutdown(this, rc);
  }
  doioP->endTime = HiResTime::now();
  doioP->err = rc;
  queueCompletion(doioP);
}

void DiskSched::nsdTransfer(MBDoDiskIOParms* doioP)
{
  MBIOParms* parentP = doioP->parentP;
  ASSERT(dP->nsdClientP != NULL);
  doioP->startTime = HiResTime::now();
  Errno rc = E_WRITE_SECTOR0;
  if (!(doioP->op == diskWrite && doioP->sector() == 0)) {
    mutex.release();
    DiskOutsideWait w("NSD I/O completion");
    cxiXmem_t xmem = {parentP->xmem};
    rc = nsdDoIO(dP->nsdClientP, DiskOperation(doioP->op), int(doioP->sector()),
                 doioP->sectorSize * parentP->nSectors, parentP->bufP, parentP->dataP, &xmem,
                 doioP->ioBufOffset);
    doioP->endTime = HiResTime::now();
    mutex.acquire();
  } else {
    doioP->endTime = HiResTime::now();
  }
  doioP->err = rc;
  queueCompletion(doioP);
}

void DiskSched::kernelTransfer(MBDoDiskIOParms* doioP)
{
  mutex.release();
  setAuxXtraMajMin(doioP->parentP->doioListP ? static_cast<MBDoDiskIOParms*>(doioP->parentP->doioListP)
                                             : doioP);
  int rc;
  {
    DiskOutsideWait w("I/O completion");
    doioP->viaKernel = 1;
    rc = kxStartIO(long(doioP), long(doioP->sector()));
  }
  if (rc == E_DAEMON_DEATH)
    endThreadForShutdown(this, rc);
  mutex.acquire();
  if (rc != E_OK)
    refuse(doioP, rc);
}

void DiskSched::cancelQueuedIO(Errno err)
{
  for (DiskReqQueue& q : waitQ)
    while (MBDoDiskIOParms* p = q.dequeue()) {
      p->slot = -1;
      inProgress.enqueue(p);
      refuse(p, err);
    }
}

void DiskSched::setAuxXtraMajMin(MBDoDiskIOParms* firstP)
{
  Thread* thP = Thread::currentThP();
  if (thP == nullptr)
    return;
  int k = 0;
  for (MBDoDiskIOParms* p = firstP; p != nullptr && k < 2; p = p->nextDoioP) {
    DiskSched* s = p->schedP;
    if (s == nullptr)
      continue;
    s->mutex.acquire();
    bool found = s->inProgress.contains(p);
    s->mutex.release();
    if (found) {
      uint64_t dev = uint64_t(p->devNumHigh) << 32 | p->devNumLow;
      thP->outsideWaitDev[k][0] = major(dev);
      thP->outsideWaitDev[k][1] = minor(dev);
      k++;
    }
  }
  for (; k < 2; k++)
    thP->outsideWaitDev[k][0] = thP->outsideWaitDev[k][1] = 0;
  thP->outsideWaitKind = AUX_XTRA_DEVICES;
}

// The next completed request of ioP, waited for in the kernel module; a
// thread whose module has stopped daemon I/O goes no further.
MBDoDiskIOParms* DiskSched::nextCompletion(MBIOParms* ioP)
{
  MBDoDiskIOParms* doneIO = takeOwnCompletion(ioP);
  if (doneIO != nullptr) {
    slowDownIfArmed(doneIO);
    return doneIO;
  }
  Thread* thP = Thread::currentThP();
  for (;;) {
    int savedKind = thP ? thP->outsideWaitKind : AUX_XTRA_NONE;
    setAuxXtraMajMin(static_cast<MBDoDiskIOParms*>(ioP->doioListP));
    int rc;
    {
      DiskOutsideWait w("I/O completion");
      rc = kxAwaitIOCompletion(long(ioP), long(&doneIO));
      if (rc == E_OK)
        slowDownIfArmed(doneIO);
    }
    if (thP)
      thP->outsideWaitKind = savedKind;
    if (rc == E_OK)
      return doneIO;
    if (rc != E_INTR)
      endThreadForShutdown(ioP, rc);
  }
}

Errno DiskSched::awaitIOCompletion(MBIOParms* ioP, MBDoDiskIOParms** doneP)
{
  MBDoDiskIOParms* doneIO = nextCompletion(ioP);
  DiskSched* d = doneIO->schedP;
  if (ioP->bufP)
    PagePoolP->endIO(ioP->bufP);
  d->mutex.acquire();
  d->inProgress.remove(doneIO);
  if (doneIO->slot != -1) {
    ASSERT(d->ioSlotPP[doneIO->slot] == doneIO);   // schedP->ioSlotPP[slot] == doioP
    d->ioSlotPP[doneIO->slot] = nullptr;
    d->nSlotsInUse--;
  }
  doneIO->err = d->completeIO(doneIO);
  d->cond.broadcast(0);
  *doneP = doneIO;
  d->mutex.release();
  return E_OK;
}

// The completion work of a collected request (mutex held): statistics,
// error recovery, the start of what now fits, and the close of a quiescing
// disk; the request's final code.
Errno DiskSched::completeIO(MBDoDiskIOParms* doneIO)
{
  if (doneIO->err == E_COMPLETED_OK)
    doneIO->err = E_OK;
  completionStats(doneIO);
  Errno err = doneIO->err;
  bool viaServerRetry = false;
  if (err == E_NODEV && doneIO->viaKernel && isNsdWithServers(dP) &&
      nsdLocalDevType(dP->nsdClientP) == NSD_DEV_CLUSTER_VIRTUAL_DISK) {
    err = E_IO;
    viaServerRetry = true;
  }
  if (err == E_IO && doneIO->fsRequest)
    err = recoverFromIOError(doneIO, viaServerRetry);
  redrive();
  doneIO->schedP = nullptr;
  if (err == E_DISK_QUIESCING || ioState == ioQuiescing)
    err = completeOnQuiescing(doneIO, err);
  return err;
}

// Counting of one completion (mutex held); the fault-injection points may
// turn its code into an I/O error.
void DiskSched::completionStats(MBDoDiskIOParms* doioP)
{
  MBIOParms* parentP = doioP->parentP;
  if (doioP->op == diskRead)
    nReads++;
  else
    nWrites++;
  if (doioP->err == E_OK)
    bytesTransferred[doioP->queueNum] += parentP->nBytes;
  updateUtilization(doioP->endTime, -1, 0);
  HiResTime service = doioP->endTime - doioP->startTime;
  doioP->totalTime = doioP->endTime - doioP->schedTime;
  StripeGroup* sg = dP->sgP;
  if (sg != nullptr && parentP->nSectors == sgSectorsPerFullBlock(sg) && doioP->err == E_OK &&
      doioP->totalTime <= HiResTime(1u, 0u)) {
    nFullBlockIO[doioP->op]++;
    fullBlockTimeNs[doioP->op] += doioP->totalTime.nanoseconds;
  }
  dP->calcPerMonStats(doioP, service, doioP->totalTime);
  if (sg != nullptr && sgLongIOWarnLen(sg) > 0 &&
      double(service) * 1000 > double(sgLongIOWarnLen(sg)))
    logLongIO(doioP->op, service, dP->name);
  if (doioP->slot != -1) {
    lastOp[doioP->slot] = doioP->op;
    lastStartTime[doioP->slot] = doioP->startTime;
    lastDuration[doioP->slot] = service;
    lastSectors[doioP->slot] = parentP->nSectors;
  }
  if (dP->diskErrorTP && dP->diskErrorTP->fires())
    doioP->err = E_IO;
  if (dP->diskSpecErrorTP && dP->diskSpecErrorTP->fires()) {
    dP->diskSpecErrorTP->remaining = -1;   // fires once
    doioP->err = E_IO;
  }
}

// After an I/O error on file-system I/O (mutex held): one thread at a time
// probes the disk; the disk is then declared failed, or only this requester
// sees the error.  viaServerRetry marks a request to retry through a server.
Errno DiskSched::recoverFromIOError(MBDoDiskIOParms* doioP, bool viaServerRetry)
{
  Errno err = E_IO;
  while (ioState == ioErrRecoveryOnly)
    cond.wait(wrWaitForErrorRecoveryDiskIO, "wait for error recovery disk I/O");
  StripeGroup* sg = dP->sgP;
  if (sg == nullptr)
    return err;
  if (sgIsPanicked(sg))
    return E_PANIC;
  if (sgDiskAvailability(sg, dP->diskNum) == 2)
    return E_DISK_UNAVAIL;
  int saved = ioState;
  ioState = ioErrRecoveryOnly;
  mutex.release();

  Errno probe;
  if (viaServerRetry || (doioP->viaKernel && dP->driverType == dtNsd && dP->devType == 'Z')) {
    probe = E_IO;
  } else {
    probe = StripeGroupDesc::ReadDiskDescForEio(dP);
    if (dP->diskErrorTP && dP->diskErrorTP->fires())
      probe = E_IO;
    if (probe == E_OK && cutShort(dP))
      probe = E_IO;
  }
  bool recovered = false;
  if (probe == E_OK) {
    recovered = true;   // the disk answers: only this requester sees the error
  } else if (probe == E_PANIC) {
    err = E_PANIC;
    recovered = true;
  } else if (probe == E_IO && doioP->viaKernel && isNsdWithServers(dP)) {
    // All later requests of the disk go through its NSD server.
    doioP->viaKernel = 0;
    dP->viaServer = 1;
    dP->devType = 'Z';
    MBIOParms* parentP = doioP->parentP;
    if (parentP->bufP)
      PagePoolP->startIO(parentP->bufP);
    cxiXmem_t xmem = {parentP->xmem};
    err = nsdDoIO(dP->nsdClientP, DiskOperation(doioP->op), int(doioP->sector()),
                  doioP->sectorSize * parentP->nSectors, parentP->bufP, parentP->dataP, &xmem,
                  doioP->ioBufOffset);
    if (parentP->bufP)
      PagePoolP->endIO(parentP->bufP);
    recovered = err == E_OK;
  }
  if (!recovered) {
    int num = dP->diskNum;
    Errno failed = err;
    Errno rc = sg->SGDiskFailed(1, &num, &failed);
    if (rc == E_OK) {
      err = E_DISK_UNAVAIL;
    } else {
      SGPanic(sg, "disk/sched", __LINE__, rc, 0, 0);
      err = E_PANIC;
    }
  }
  mutex.acquire();
  if (ioState != ioQuiescing) {
    ASSERT(ioState == ioErrRecoveryOnly);   // schedP->ioState == ioErrRecoveryOnly
    ioState = saved;
    cond.broadcast(0);
  }
  if (err == E_DISK_UNAVAIL || err == E_PANIC)
    cancelQueuedIO(err);
  return err;
}

// A completion on a quiescing disk (mutex held): the device is closed once
// nothing is in progress or waiting.  The request keeps its own result
// unless its file system has panicked or given the disk up.
Errno DiskSched::completeOnQuiescing(MBDoDiskIOParms* doioP, Errno err)
{
  mutex.release();
  dP->devClose(1, E_DISK_QUIESCING);
  mutex.acquire();
  StripeGroup* sg = dP->sgP;
  if (sg != nullptr && sgIsPanicked(sg))
    return E_PANIC;
  if (sg != nullptr && sgDiskAvailability(sg, dP->diskNum) == 2)
    return E_DISK_UNAVAIL;
  // A disk of a file system is quiesced only after the file system has
  // panicked or given the disk up; otherwise the request keeps its result.
  if (sg != nullptr && doioP->fsRequest)
    TRACE_X(TRACE_DISK, 0, HOOK_DISK_SCHED,
            "I/O completion: Unexpected disk availability after quiesce");
  return err;
}
