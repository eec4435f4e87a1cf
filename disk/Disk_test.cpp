// Disks against a host of their own: opening "file" disks and loop-device
// "disk" disks, transfers and their refusals, the scheduler's slots and
// queues, quiescing, fault injection, the size probe, the disk descriptor
// and the reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "bufmgr/Buffer.h"
#include "karvd/ConfigSettings.h"
#include "karvd/StripeGroupHooks.h"
#include "classes/basic/Checksum.h"
#include "disk/DiskTestEnv.h"
#include "stripe/DiskDesc.h"
#include "stripe/StripeGroup.h"
#include "tasking/Mailbox.h"
#include "tasking/Thread.h"
#include "tasking/TriggerPoint.h"
#include "tasking/linux/KernelCalls.h"

extern TriggerPoint ignoreIO;

// The file-system manager accepts every disk-failure report.
static const bool acceptDiskFailures =
    (registerStripeGroupHooks(),
     sgDiskFailedHook = [](StripeGroup*, int, const int*, const int*) -> Errno { return E_OK; }, true);

namespace {

constexpr int SECTOR = 512;

// A "file" disk over a backing file of n bytes, opened as a new disk.
struct FileDisk {
  std::string path;
  Disk* d;
  Errno openRc;
  FileDisk(const char* name, long bytes, int ioParallelism = 1, int sectorSize = SECTOR)
      : path(diskTestFile(name, bytes)), d(diskTestNew(path, "file", sectorSize, ioParallelism))
  {
    openRc = d ? d->devOpen(nullptr, DEVOPEN_QUIET, nullptr) : E_NOMEM;
    if (d && openRc == E_OK)
      d->size = d->totalSectors;
  }
  ~FileDisk()
  {
    if (d)
      diskTestDelete(d);
  }
};

// A loop-device "disk" disk over a backing file of n bytes.
struct LoopDisk {
  std::string file, dev;
  Disk* d = nullptr;
  Errno openRc = E_NODEV;
  LoopDisk(const char* name, long bytes) : file(diskTestFile(name, bytes)), dev(diskTestLoop(file))
  {
    if (dev.empty())
      return;
    d = diskTestNew(dev, "disk");
    openRc = d->devOpen(nullptr, DEVOPEN_QUIET, nullptr);
    if (openRc == E_OK)
      d->size = d->totalSectors;
  }
  ~LoopDisk()
  {
    if (d)
      diskTestDelete(d);
    diskTestLoopRelease(dev);
  }
};

}  // namespace

// A test process of this environment that dies ends, and its death test
// with it: the host and the folders' sweeper it started keep none of the
// death test's pipes open once it has gone.
TEST(DiskTestEnvironment, ADyingTestProcessEnds)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");   // a fresh process with a host of its own
  EXPECT_DEATH(std::abort(), "");
}

namespace {

Errno io(Disk* d, DiskOperation op, int sector, int n, Buffer* b, int queue = 0)
{
  return d->doIO(op, sector, n, b, nullptr, nullptr, 0, queue, 0);
}

// Waits (with a deadline) until the scheduler holds `started` requests in
// progress and `queued` in its queues.
bool waitForScheduler(DiskSched* s, int started, int queued)
{
  for (int i = 0; i < 2000; i++) {
    s->mutex.acquire();
    bool ok = s->inProgress.getNQueued() == started &&
              s->waitQ[0].getNQueued() + s->waitQ[1].getNQueued() == queued;
    s->mutex.release();
    if (ok)
      return true;
    usleep(1000);
  }
  return false;
}

// Completes a request that ignoreIO left in progress, as a device would.
void completeHeld(MBDoDiskIOParms* p, Errno err)
{
  p->startTime = p->endTime = HiResTime::now();
  p->err = err;
  kxQueueCompletedIO(long(p), long(p->parentP));
}

}  // namespace

TEST(DiskOpen, FileDisksBySizeSectorSizeAndDriver)
{
  struct Case {
    long bytes;
    const char* driver;
    int sectorSize;
    Errno rc;
    int sectors;
  } cases[] = {
      {1000, "file", 512, 0, 2},          // a partial last sector counts
      {0, "file", 512, 0, 8192},          // an empty file counts as 4 MiB
      {4096, "file", 1024, 202, 0},       // the file's sectors are 512 bytes
      {4096, "tape", 512, 203, 0},        // no such driver
  };
  for (const Case& c : cases) {
    std::string path = diskTestFile("sized", c.bytes);
    Disk* d = diskTestNew(path, c.driver, c.sectorSize);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->devOpen(nullptr, DEVOPEN_QUIET, nullptr), c.rc) << c.bytes << c.driver;
    if (c.rc == E_OK) {
      EXPECT_EQ(d->totalSectors, c.sectors);
      EXPECT_EQ(d->isOpen, 1);
      EXPECT_EQ(d->devType, 'Z');
      EXPECT_EQ(d->descAreaStart, 8);
      EXPECT_NE(d->uid.word[1], 0u);   // a new disk gets a unique id
    } else {
      EXPECT_EQ(d->isOpen, 0);
      EXPECT_EQ(d->fd, -1);
      EXPECT_EQ(d->devOpenErr, c.rc);
    }
    diskTestDelete(d);
  }
  char path[64];
  Disk* d = diskTestNew("rdrum5", "file");
  d->devicePath(path, sizeof path);
  EXPECT_STREQ(path, "/dev/rdrum5");
  diskTestDelete(d);
}

TEST(DiskIO, FileDiskTransfersAndRefusals)
{
  FileDisk f("file1", 1000);
  ASSERT_EQ(f.openRc, 0);
  Buffer* b = diskTestBuffer(4096);
  char* p = b->getDataAddr();
  EXPECT_EQ(io(f.d, diskRead, 0, 1, b), 0);   // sector 0 may be read
  EXPECT_EQ(io(f.d, diskWrite, 0, 1, b), 210);
  EXPECT_EQ(io(f.d, diskRead, 1, 1, b), 0);   // 488 bytes, then zeros
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[487], 1);
  EXPECT_EQ(p[488], 0);
  EXPECT_EQ(io(f.d, diskRead, 1, 2, b), 6);   // past the end of raw I/O
  std::memset(p, 'w', SECTOR);
  EXPECT_EQ(io(f.d, diskWrite, 1, 1, b), 0);
  std::memset(p, 0, SECTOR);
  EXPECT_EQ(io(f.d, diskRead, 1, 1, b), 0);
  EXPECT_EQ(p[SECTOR - 1], 'w');
  EXPECT_EQ(f.d->devClose(0, 0), 0);
  EXPECT_EQ(io(f.d, diskRead, 1, 1, b), 208);
  EXPECT_EQ(f.d->devOpenErr, 19);
  delete b;
}

// Memory not aligned for the disk file's direct I/O (a record's copy
// outside the page pool) is read into and written from all the same.
TEST(DiskIO, AFileDiskMovesDataAtAnyAddress)
{
  FileDisk f("unaligned1", 16 * SECTOR);
  ASSERT_EQ(f.openRc, 0);
  Buffer* b = diskTestBuffer(4096);
  char* p = b->getDataAddr();
  constexpr int Off = 8;
  std::memset(p, 0, 4096);
  EXPECT_EQ(f.d->doIO(diskRead, 2, 1, b, nullptr, nullptr, Off, 0, 0), 0);
  EXPECT_EQ(p[Off - 1], 0);
  EXPECT_EQ(p[Off], 2);
  EXPECT_EQ(p[Off + SECTOR - 1], 2);
  EXPECT_EQ(p[Off + SECTOR], 0);
  std::memset(p + Off, 'u', SECTOR);
  EXPECT_EQ(f.d->doIO(diskWrite, 3, 1, b, nullptr, nullptr, Off, 0, 0), 0);
  std::memset(p, 0, 4096);
  EXPECT_EQ(io(f.d, diskRead, 3, 1, b), 0);
  EXPECT_EQ(p[0], 'u');
  EXPECT_EQ(p[SECTOR - 1], 'u');
  delete b;
}

// The disk has lost its end: a write there must not grow the file again
// (with a hole where the cut-off data was), as reads there fail.
TEST(DiskIO, AFileDiskShortenedUnderItsOpenFailsItsReadsAndWritesPastItsEnd)
{
  FileDisk f("short1", 64 * SECTOR);
  ASSERT_EQ(f.openRc, 0);
  Buffer* b = diskTestBuffer(4096);
  EXPECT_EQ(io(f.d, diskRead, 40, 4, b), 0);
  ASSERT_EQ(truncate(f.path.c_str(), 42 * SECTOR), 0);
  EXPECT_EQ(io(f.d, diskRead, 40, 2, b), 0);   // still within the file
  EXPECT_EQ(io(f.d, diskRead, 40, 4, b), E_IO);   // ends beyond it
  EXPECT_EQ(io(f.d, diskRead, 50, 1, b), E_IO);   // wholly beyond it
  EXPECT_EQ(io(f.d, diskWrite, 41, 1, b), 0);   // within the file
  EXPECT_EQ(io(f.d, diskWrite, 41, 2, b), E_IO);   // ends beyond it
  EXPECT_EQ(io(f.d, diskWrite, 50, 1, b), E_IO);
  struct stat st;
  ASSERT_EQ(stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 42 * SECTOR);
  EXPECT_EQ(io(f.d, diskRead, 50, 1, b), E_IO);
  delete b;
}

TEST(DiskIO, LoopDeviceThroughTheHost)
{
  LoopDisk l("loop1", 1 << 20);
  if (l.dev.empty())
    GTEST_SKIP() << "no loop device";
  ASSERT_EQ(l.openRc, 0);
  EXPECT_EQ(l.d->totalSectors, 2048);
  EXPECT_EQ(l.d->devType, 'x');
  Buffer* b = diskTestBuffer(8192);
  char* p = b->getDataAddr();
  EXPECT_EQ(io(l.d, diskWrite, 0, 1, b), 210);
  std::memset(p, 'L', 8192);
  EXPECT_EQ(io(l.d, diskWrite, 100, 16, b), 0);
  std::memset(p, 0, 8192);
  EXPECT_EQ(io(l.d, diskRead, 100, 16, b), 0);
  EXPECT_EQ(p[8191], 'L');
  EXPECT_EQ(io(l.d, diskRead, 99, 1, b), 0);
  EXPECT_EQ(p[0], 99);   // the backing file's own bytes
  // Memory of the daemon alone goes through the host's bounce.
  alignas(512) static char own[SECTOR];
  EXPECT_EQ(l.d->doIO(diskRead, 100, 1, nullptr, own, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(own[0], 'L');
  delete b;
}

TEST(DiskIO, SizeProbeFindsTheReadableSectors)
{
  LoopDisk l("loop2", 1000 * SECTOR);
  if (l.dev.empty())
    GTEST_SKIP() << "no loop device";
  ASSERT_EQ(l.openRc, 0);
  int size = 0;
  EXPECT_EQ(l.d->calcDiskSize(&size), 0);
  EXPECT_EQ(size, 1000);
  long long bytes = 0, reads = 0, writes = 0;
  l.d->resetStats();
  l.d->totalSectors = 0;   // a device that reports no size: bisection
  EXPECT_EQ(l.d->calcDiskSize(&size), 0);
  EXPECT_EQ(size, 1000);
  l.d->IOStats(&bytes, &reads, &writes);
  EXPECT_EQ(reads, 31);
}

TEST(DiskSched, SlotsQueuesAndTheImmediateQueue)
{
  // ioParallelism, then how many of two requests start at once and which
  // slots they hold.
  struct Case {
    int parallelism, started;
    bool slot0, slot1;
  } cases[] = {{1, 1, true, false}, {2, 2, true, true}, {-1, 2, false, false}};
  for (const Case& c : cases) {
    int parallelism = c.parallelism;
    FileDisk f("sched", 64 * SECTOR, parallelism);
    ASSERT_EQ(f.openRc, 0);
    DiskSched* s = f.d->schedP;
    TriggerPoint::arm("ignoreIO", 0);
    std::atomic<int> done{0};
    Buffer* b1 = diskTestBuffer(SECTOR);
    Buffer* b2 = diskTestBuffer(SECTOR);
    b2->getDataAddr()[0] = 0;
    std::thread t1([&] { done += io(f.d, diskRead, 1, 1, b1) == 0; });
    ASSERT_TRUE(waitForScheduler(s, 1, 0));
    std::thread t2([&] { done += io(f.d, diskRead, 2, 1, b2) == 0; });
    // One slot: the second waits in the high-priority queue; two: slot 1;
    // unlimited: both start without a slot.
    ASSERT_TRUE(waitForScheduler(s, c.started, 2 - c.started)) << parallelism;
    EXPECT_EQ(s->ioSlotPP[0] != nullptr, c.slot0) << parallelism;
    EXPECT_EQ(s->ioSlotPP[1] != nullptr, c.slot1) << parallelism;
    // An error-recovery request starts at once beside busy slots.
    Buffer* b3 = diskTestBuffer(SECTOR);
    std::thread t3([&] { done += io(f.d, diskRead, 3, 1, b3, 2) == 0; });
    ASSERT_TRUE(waitForScheduler(s, c.started + 1, 2 - c.started));
    EXPECT_EQ(s->inProgress.tailP->slot, -1);
    TriggerPoint::arm("ignoreIO", -1);
    // Complete what was held; a queued request then starts in the freed slot.
    s->mutex.acquire();
    MBDoDiskIOParms* held[3];
    int n = 0;
    for (MBDoDiskIOParms* p = s->inProgress.headP; p; p = p->qNextP)
      held[n++] = p;
    s->mutex.release();
    for (int i = 0; i < n; i++)
      completeHeld(held[i], 0);
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(done, 3);
    EXPECT_EQ(b2->getDataAddr()[0], parallelism == 1 ? 2 : 0);   // read only when queued
    delete b1;
    delete b2;
    delete b3;
  }
}

// An I/O waits for its completion in the kernel module when the host dies:
// the wait ends with the host's loss reported, and the program with it.
TEST(DiskSchedDeathTest, AnIOWaitEndsWhenTheHostDies)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto waitThroughHostDeath = [] {
    FileDisk f("hostdeath", 64 * SECTOR);
    Buffer* b = diskTestBuffer(SECTOR);
    TriggerPoint::arm("ignoreIO", 0);
    std::thread([s = f.d->schedP] {
      if (waitForScheduler(s, 1, 0))
        diskTestKillHost();
      sleep(30);   // the wait outlasted the host's loss
      _exit(3);
    }).detach();
    io(f.d, diskRead, 1, 1, b);
  };
  EXPECT_DEATH(waitThroughHostDeath(), "WaitForShutdown called .*device: ");
}

TEST(DiskSched, QuiescingKeepsTheTransfersResult)
{
  FileDisk f("quiesce", 64 * SECTOR, 2);   // a slot stays free for a new request
  ASSERT_EQ(f.openRc, 0);
  DiskSched* s = f.d->schedP;
  Buffer* b = diskTestBuffer(SECTOR);
  TriggerPoint::arm("ignoreIO", 0);
  Errno held = -1;
  std::thread t([&] { held = io(f.d, diskRead, 1, 1, b); });
  ASSERT_TRUE(waitForScheduler(s, 1, 0));
  TriggerPoint::arm("ignoreIO", -1);
  EXPECT_EQ(f.d->devClose(1, 211), 211);   // busy: the device stays open
  EXPECT_EQ(f.d->isOpen, 1);
  Buffer* b2 = diskTestBuffer(SECTOR);
  EXPECT_EQ(io(f.d, diskRead, 2, 1, b2), 211);
  s->mutex.acquire();
  MBDoDiskIOParms* p = s->inProgress.headP;
  s->mutex.release();
  completeHeld(p, 0);
  t.join();
  EXPECT_EQ(held, 0);   // the transfer succeeded, and says so
  EXPECT_EQ(f.d->isOpen, 0);   // its completion closed the drained device
  delete b;
  delete b2;
}

// A request queued while the disk was held for error recovery, with no
// transfer left to complete: the quiesce itself must start it (to fail with
// 211), or the quiescer, who may hold what the recovery waits for, waits
// for ever.
TEST(DiskSched, AQuiesceFailsWhatWaitsInTheQueueWithNothingInProgress)
{
  FileDisk f("quiesceq", 64 * SECTOR);
  ASSERT_EQ(f.openRc, 0);
  DiskSched* s = f.d->schedP;
  Buffer* b = diskTestBuffer(SECTOR);
  s->mutex.acquire();
  s->ioState = ioErrRecoveryOnly;
  s->mutex.release();
  Errno queued = -1;
  std::thread t([&] { queued = io(f.d, diskRead, 1, 1, b); });
  ASSERT_TRUE(waitForScheduler(s, 0, 1));
  std::atomic<int> stillBusy{-1};
  std::thread q([&] { stillBusy = s->quiesce(0); });
  bool drained = false;
  for (int i = 0; i < 2000 && !drained; i++) {
    drained = stillBusy.load() != -1;
    if (!drained)
      usleep(1000);
  }
  if (!drained)
    s->redriveOnLease();   // lets the old scheduler's waiters go before failing
  q.join();
  t.join();
  EXPECT_TRUE(drained);
  EXPECT_EQ(stillBusy.load(), 0);
  EXPECT_EQ(queued, 211);
  delete b;
}

TEST(DiskSched, FileSystemRequestsOutsideTheDiskAndAfterAnIOError)
{
  FileDisk f("fsreq", 64 * SECTOR);
  ASSERT_EQ(f.openRc, 0);
  alignas(StripeGroup) static char sgMem[sizeof(StripeGroup)];
  StripeGroup* sg = reinterpret_cast<StripeGroup*>(sgMem);
  sg->nameP = const_cast<char*>("fs1");
  f.d->sgP = sg;
  Buffer* b = diskTestBuffer(2 * SECTOR);
  auto fsIO = [&](int sector, int n) {
    return f.d->doIO(diskRead, sector, n, b, nullptr, nullptr, 0, 0, 1);
  };
  EXPECT_EQ(fsIO(63, 2), 214);   // one sector past the end, with an error record
  EXPECT_EQ(io(f.d, diskRead, 63, 2, b), 6);
  // The probe after the error fails as well: the disk is declared failed.
  ASSERT_TRUE(TriggerPoint::arm(f.d->diskErrorName, 0));
  EXPECT_EQ(fsIO(1, 1), 217);
  EXPECT_EQ(f.d->schedP->ioState, ioAllIO);   // the recovery has ended
  TriggerPoint::arm(f.d->diskErrorName, -1);
  EXPECT_EQ(fsIO(1, 1), 0);
  f.d->sgP = nullptr;
  delete b;
}

TEST(DiskSched, TriggerPointsFailCompletions)
{
  FileDisk f("faults", 64 * SECTOR);
  ASSERT_EQ(f.openRc, 0);
  Buffer* b = diskTestBuffer(SECTOR);
  ASSERT_TRUE(TriggerPoint::arm(f.d->diskSpecErrorName, 0));
  EXPECT_EQ(io(f.d, diskRead, 1, 1, b), 5);
  EXPECT_EQ(io(f.d, diskRead, 1, 1, b), 0);   // it fires once
  ASSERT_TRUE(TriggerPoint::arm(f.d->diskErrorName, 2));   // its second pass
  EXPECT_EQ(io(f.d, diskRead, 1, 1, b), 0);
  EXPECT_EQ(io(f.d, diskRead, 1, 1, b), 5);   // from the moment it fires ...
  EXPECT_EQ(io(f.d, diskRead, 1, 1, b), 5);   // ... every completion
  TriggerPoint::arm(f.d->diskErrorName, -1);
  EXPECT_EQ(io(f.d, diskRead, 1, 1, b), 0);
  delete b;
}

TEST(DiskDesc, RoundTripAndInvalidLabels)
{
  FileDisk f("label", 64 * SECTOR);
  ASSERT_EQ(f.openRc, 0);
  DiskDesc w{};
  w.magic.set(DISK_DESC_MAGIC);
  w.version.set(DISK_DESC_VERSION);
  w.length.set(DISK_DESC_LEN);
  w.setUid(f.d->uid);
  w.areaStart.set(8);
  w.areaSectors.set(128);
  ASSERT_EQ(WriteDiskDesc(f.d, &w), 0);
  DiskDesc r{};
  ASSERT_EQ(ReadDiskDesc(f.d, &r, nullptr), 0);
  EXPECT_TRUE(r.uid() == f.d->uid);
  EXPECT_EQ(r.descAreaStart(), 8);
  EXPECT_EQ(r.descAreaSectors(), 128u);
  EXPECT_NE(r.checksum.get(), 0u);

  // The label read on open gives the id and the area.
  Disk* again = diskTestNew(f.path, "file");
  ASSERT_EQ(again->devOpen(nullptr, DEVOPEN_HAS_LABEL | DEVOPEN_QUIET, nullptr), 0);
  EXPECT_TRUE(again->uid == f.d->uid);
  EXPECT_EQ(again->descAreaSectors, 128);
  diskTestDelete(again);

  // Sector 1 as stored, changed: what a reader accepts.
  Buffer* b = diskTestBuffer(SECTOR);
  unsigned char* s = reinterpret_cast<unsigned char*>(b->getDataAddr());
  ASSERT_EQ(io(f.d, diskRead, 1, 1, b), 0);
  unsigned char good[SECTOR];
  std::memcpy(good, s, SECTOR);
  struct Case {
    const char* what;
    void (*change)(unsigned char*);
    Errno rc;
  } cases[] = {
      {"all zeros", [](unsigned char* p) { std::memset(p, 0, SECTOR); }, 126},
      {"version 2", [](unsigned char* p) { p[7] = 2; }, 126},
      {"a byte after the record", [](unsigned char* p) { p[100] ^= 1; }, 126},
      {"length 52", [](unsigned char* p) {
         p[11] = 52;
         uint32_t c = CalcChecksum(p, SECTOR, 12);
         p[12] = c >> 24, p[13] = c >> 16, p[14] = c >> 8, p[15] = c;
       }, 0},
      {"no checksum", [](unsigned char* p) {
         p[12] = p[13] = p[14] = 0, p[15] = 66;
         p[100] ^= 1;
       }, 0},
  };
  for (const Case& c : cases) {
    std::memcpy(s, good, SECTOR);
    c.change(s);
    ASSERT_EQ(io(f.d, diskWrite, 1, 1, b), 0);
    EXPECT_EQ(ReadDiskDesc(f.d, &r, nullptr), c.rc) << c.what;
  }
  Disk* bad = diskTestNew(f.path, "file");
  std::memset(s, 0, SECTOR);
  ASSERT_EQ(io(f.d, diskWrite, 1, 1, b), 0);
  EXPECT_EQ(bad->devOpen(nullptr, DEVOPEN_HAS_LABEL | DEVOPEN_QUIET, nullptr), 126);
  EXPECT_EQ(bad->notFormatted, 1);
  diskTestDelete(bad);
  delete b;
}

TEST(DiskStats, CountsAndReports)
{
  DiskSched::resetIOCountDetail();
  DiskSched::countScheduled(300, btData, diskRead, 600);   // rows 256 and 512
  EXPECT_EQ(IOCountDetail[256][btData][diskRead], 1u);
  EXPECT_EQ(IOSizeDetail[512][btData][diskRead], 1u);
  FileDisk f("stats", 64 * SECTOR);
  ASSERT_EQ(f.openRc, 0);
  Buffer* b = diskTestBuffer(SECTOR);
  ASSERT_EQ(io(f.d, diskRead, 3, 1, b), 0);
  ASSERT_EQ(io(f.d, diskWrite, 3, 1, b), 0);
  std::string sched = diskTestDump([](void* d) { static_cast<Disk*>(d)->display(); }, f.d);
  for (const char* line : {"  Scheduling state:\n", "state 'all I/O'\n",
                           "    ioParallelism 1 scheduling slots in use 0\n",
                           "    read operations completed: 1\n",
                           "    write operations completed: 1\n",
                           "        total reads 1 total writes 1\n", " read data\n",
                           "  dtype 'file'\n"})
    EXPECT_NE(sched.find(line), std::string::npos) << line << "\n" << sched;
  std::string detail = diskTestDump([](void*) { DiskSched::displayIOCountDetail(); }, nullptr);
  for (const char* line : {"\nI/O counts by thread name and buffer type:\n", "  MsgHandlers: 1 reads\n",
                           "\nI/O sizes by buffer type:\n", "  data: 2 reads 1 writes\n",
                           "    512 or more sectors:      1 reads      0 writes\n"})
    EXPECT_NE(detail.find(line), std::string::npos) << line << "\n" << detail;
  delete b;
}

TEST(KernelDiskIO, CompletionQueueInOrderAndDisabledIO)
{
  DaemonMailbox *a, *r1, *r2;
  ASSERT_EQ(DaemonMailbox::getFree(MBDaemonIO, &a), 0);
  ASSERT_EQ(DaemonMailbox::getFree(MBDaemonDiskIO, &r1), 0);
  ASSERT_EQ(DaemonMailbox::getFree(MBDaemonDiskIO, &r2), 0);
  MBIOParms* owner = static_cast<MBIOParms*>(a);
  owner->completedHead = owner->completedTail = nullptr;
  owner->nCompleted = 0;
  owner->waiting = 0;
  // Finished before the wait: taken at once, in the order of completion.
  EXPECT_EQ(kxQueueCompletedIO(long(r2), long(owner)), 0);
  EXPECT_EQ(kxQueueCompletedIO(long(r1), long(owner)), 0);
  MBDoDiskIOParms* got = nullptr;
  EXPECT_EQ(kxAwaitIOCompletion(long(owner), long(&got)), 0);
  EXPECT_EQ(got, static_cast<Mailbox*>(r2));
  EXPECT_EQ(kxAwaitIOCompletion(long(owner), long(&got)), 0);
  EXPECT_EQ(got, static_cast<Mailbox*>(r1));
  EXPECT_EQ(owner->nCompleted, 0);

  // A waiter woken after the path was disabled gets 307; so does a new wait.
  std::atomic<int> rc{-1};
  std::thread waiter([&] {
    MBDoDiskIOParms* p = nullptr;
    rc = kxAwaitIOCompletion(long(owner), long(&p));
  });
  for (int i = 0; i < 2000 && !owner->waiting; i++)
    usleep(1000);
  ASSERT_EQ(owner->waiting, 1u);
  kxEnableIO(0);
  kxQueueCompletedIO(long(r1), long(owner));
  waiter.join();
  EXPECT_EQ(rc.load(), 307);
  EXPECT_EQ(kxAwaitIOCompletion(long(owner), long(&got)), 307);
  kxEnableIO(1);
  EXPECT_EQ(kxAwaitIOCompletion(long(owner), long(&got)), 0);   // the one queued meanwhile
  r2->dFree();
  r1->dFree();
  a->dFree();
}

namespace {

// A request as Disk::doIO builds it, for the scheduler's own entry points.
struct Request {
  MBIOParms* ioP = nullptr;
  MBDoDiskIOParms* doioP = nullptr;
  Request(Disk* d, int sector, Buffer* b, int queue)
  {
    DaemonMailbox *a, *r;
    bool recovery = queue == ERR_RECOVERY_QUEUE;
    EXPECT_EQ(DaemonMailbox::getFree(recovery ? MBDaemonErrIO : MBDaemonIO, &a), 0);
    EXPECT_EQ(DaemonMailbox::getFree(recovery ? MBDaemonErrDiskIO : MBDaemonDiskIO, &r), 0);
    ioP = static_cast<MBIOParms*>(a);
    doioP = static_cast<MBDoDiskIOParms*>(r);
    RepDiskAddr* rep = new (ioP->inlineDiskAddr) RepDiskAddr();
    DiskAddr48 da;
    da.setSector(uint32_t(sector));
    rep->append(da);
    ioP->diskAddrP = rep;
    ioP->nDiskAddrs = ioP->nDoio = ioP->nSectors = 1;
    ioP->nBytes = SECTOR;
    ioP->bufP = b;
    ioP->dataP = b->getDataAddr();
    ioP->bufType = b->getType();
    ioP->doioListP = doioP;
    ioP->completedHead = ioP->completedTail = nullptr;
    ioP->nCompleted = 0;
    ioP->waiting = 0;
    doioP->parentP = ioP;
    doioP->nextDoioP = nullptr;
    doioP->op = diskRead;
    doioP->queueNum = queue;
    doioP->fsRequest = 0;
    doioP->daIndex = doioP->copyIndex = 0;
    doioP->dP = d;
  }
  Errno run()
  {
    doioP->dP->schedP->schedule(doioP);
    MBDoDiskIOParms* done = nullptr;
    DiskSched::awaitIOCompletion(ioP, &done);
    EXPECT_EQ(done, doioP);
    return done->err;
  }
  ~Request()
  {
    doioP->dFree();
    ioP->dFree();
  }
};

}  // namespace

TEST(DiskSched, WithoutALeaseRecoveryIsRefusedAndQueuedRequestsWait)
{
  FileDisk f("lease", 64 * SECTOR);
  ASSERT_EQ(f.openRc, 0);
  Buffer* b = diskTestBuffer(SECTOR);
  useDiskLease = 1;
  f.d->validLease = leaseInvalid;
  {
    Request r(f.d, 1, b, ERR_RECOVERY_QUEUE);
    EXPECT_EQ(r.run(), 695);
  }
  Errno rc = -1;
  std::thread waiter([&] {
    Request r(f.d, 2, b, 0);
    rc = r.run();
  });
  ASSERT_TRUE(waitForScheduler(f.d->schedP, 0, 1));   // queued until the lease returns
  f.d->validLease = leaseInitial;   // usable again (a valid one also needs the lease's time)
  f.d->redriveOnLease();
  waiter.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(b->getDataAddr()[0], 2);
  useDiskLease = 0;
  delete b;
}

TEST(DiskSched, HighPriorityRequestsStartBeforeLowPriorityOnes)
{
  FileDisk f("priority", 64 * SECTOR);
  ASSERT_EQ(f.openRc, 0);
  DiskSched* s = f.d->schedP;
  Buffer* b = diskTestBuffer(SECTOR);
  TriggerPoint::arm("ignoreIO", 0);
  Request holder(f.d, 1, b, 0), low(f.d, 2, b, 1), high(f.d, 3, b, 0);
  Errno rc[3] = {-1, -1, -1};
  std::thread t0([&] { rc[0] = holder.run(); });
  ASSERT_TRUE(waitForScheduler(s, 1, 0));
  std::thread t1([&] { rc[1] = low.run(); });
  ASSERT_TRUE(waitForScheduler(s, 1, 1));
  std::thread t2([&] { rc[2] = high.run(); });
  ASSERT_TRUE(waitForScheduler(s, 1, 2));
  TriggerPoint::arm("ignoreIO", -1);
  completeHeld(holder.doioP, 0);
  t0.join();
  t1.join();
  t2.join();
  EXPECT_EQ(rc[0] + rc[1] + rc[2], 0);
  EXPECT_LE(high.doioP->startTime, low.doioP->startTime);
  EXPECT_GE(low.doioP->startTime, high.doioP->endTime);   // one slot: one after the other
  delete b;
}

// Once the daemon's shutdown has terminated the mailboxes (switching the
// kernel's disk I/O off), a file disk starts no transfer: a request taken
// before writes nothing, its thread ends as one whose transfer the kernel
// refused, and no I/O is left counted for the shutdown's wait.
TEST(DiskSchedDeathTest, AFileDiskStartsNoTransferOnceTheMailboxesAreTerminated)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto writeAfterTermination = [] {
    FileDisk f("terminated", 64 * SECTOR);
    Buffer* b = diskTestBuffer(SECTOR);
    char* p = b->getDataAddr();
    std::memset(p, 'a', SECTOR);
    if (io(f.d, diskWrite, 1, 1, b) != 0)
      _exit(1);
    Request* r = new Request(f.d, 1, b, 0);
    r->doioP->op = diskWrite;
    std::memset(p, 'z', SECTOR);
    Mailbox::terminateAll();
    std::atomic<bool> returned{false};
    std::thread([&] {
      r->run();
      returned = true;
    }).detach();
    sleep(1);
    char c = 0;
    FILE* file = std::fopen(f.path.c_str(), "rb");
    bool read = file && std::fseek(file, SECTOR, SEEK_SET) == 0 && std::fread(&c, 1, 1, file) == 1;
    std::fprintf(stderr, "returned %d byte %c in progress %d\n", int(returned.load()), read ? c : '?',
                 Mailbox::stateP->nIOsInProgress);
    std::fflush(stderr);
    _exit(0);
  };
  EXPECT_EXIT(writeAfterTermination(), ::testing::ExitedWithCode(0),
              "returned 0 byte a in progress 0");
}
