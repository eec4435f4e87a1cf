// Tests of the shared segment against a host of its own: creation, attach
// from another process at the same address, refusal of bad headers, the
// storage pools' memory, the removal of a killed daemon's segment, one
// cleanup at a time, and the cleanup's end while parked threads hold the C
// library's locks.
#include "tasking/SharedSeg.h"

#include <sys/mman.h>
#include <sys/msg.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "classes/basic/KxRequestCodes.h"
#include "kernext/linux/TestHost.h"
#include "tasking/Cleanup.h"
#include "tasking/Trace.h"

namespace {

// What the start-up does up to the storage pools.
void startSegment()
{
  CleanOldSharedMemory();
  int available = 0;
  CreateSharedMemory(&available);
  SharedSeg* seg = SharedSegmentBase;
  seg->daemonPid = getpid();
  seg->processGroup = getpgrp();
  seg->sessionId = (uint32_t(getpid()) << 16) | 0x1234;
  std::strcpy(seg->programName, "karvd");
}

// A forked child made to look like a command program that starts afresh:
// without the daemon's mapping and with private trace levels.
void asNewProcess()
{
  munmap(reinterpret_cast<void*>(SharedSegAddr), SharedSegHeaderKB * 1024);
  SharedSegmentBase = nullptr;
  SharedSegmentValid = 0;
  TraceFlagsP = PrivateTraceFlagsArray;
}

// A process acting as a daemon: registered, with its segment and a message
// queue; reports the queue id on fd and waits to be killed.
[[noreturn]] void runDaemon(int fd)
{
  startSegment();
  QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, getpid());
  SharedSeg* seg = SharedSegmentBase;
  seg->queueId = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  int qid = seg->queueId;
  (void)!write(fd, &qid, sizeof qid);
  for (;;)
    pause();
}

class SegTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.start()); }
  void TearDown() override
  {
    QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, (unsigned long)-2);
    qdCall(KX_FREE_ALL_SHARED_MEMORY);
    EXPECT_EQ(host.stop(), 0);
  }
  // Starts runDaemon in a child; returns its pid and the queue id.
  pid_t startDaemon(int* qidP)
  {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      runDaemon(fds[1]);
    }
    close(fds[1]);
    EXPECT_EQ(read(fds[0], qidP, sizeof *qidP), (ssize_t)sizeof *qidP);
    close(fds[0]);
    return pid;
  }
  TestHost host;
};

}  // namespace

TEST_F(SegTest, CreatedHeaderIsSeenByAnotherProcessAtTheSameAddress)
{
  EXPECT_EQ(inChild([] {
              startSegment();
              SharedSeg* seg = SharedSegmentBase;
              if (seg != reinterpret_cast<SharedSeg*>(SharedSegAddr) || seg->segAddress != seg)
                return 1;
              if (seg->magic != SharedSegMagic || seg->version != 7 || !SharedSegmentValid)
                return 2;
              if (seg->memMapping[0].address != SharedSegAddr || seg->memMapping[0].index != 0 ||
                  seg->memMapping[1].index != -1 || seg->memMapping[1].size != 0)
                return 3;
              if (TraceFlagsP != seg->traceLevels || seg->pinRequest != -1 || seg->queueId != -1)
                return 4;
              uint32_t session = seg->sessionId;
              // A command program: attaches and reads the session id.
              int rc = inChild([session] {
                asNewProcess();
                if (cxiMapShSeg() != 0 || SharedSegmentBase != reinterpret_cast<SharedSeg*>(SharedSegAddr))
                  return 10;
                return SharedSegmentBase->sessionId == session ? 0 : 11;
              });
              if (rc != 0)
                return rc;
              // Wrong version or magic: refused, no mapping left.
              for (int bad = 0; bad < 2; bad++) {
                uint32_t* word = bad == 0 ? &seg->version : &seg->magic;
                uint32_t keep = *word;
                *word = bad == 0 ? 6 : 0x12345678;
                rc = inChild([] {
                  asNewProcess();
                  return cxiMapShSeg() == -1 && SharedSegmentBase == nullptr && !SharedSegmentValid ? 0 : 20;
                });
                *word = keep;
                if (rc != 0)
                  return rc + bad;
              }
              return 0;
            }),
            0);
}

TEST_F(SegTest, PoolsGetTheirMemory)
{
  EXPECT_EQ(inChild([] {
              startSegment();
              SharedSeg* seg = SharedSegmentBase;
              uintptr_t low, high;
              int start, length;
              char* contig;
              long contigLen;
              if (LayoutStoragePools(seg, &low, &high, 4 << 20, &start, &length,
                                     TmPoolRegionLen, &contig, &contigLen) != E_OK)
                return 1;
              if (low != PagePoolLowerBound || start != 0 || length != 4 << 20 ||
                  contig != reinterpret_cast<char*>(TmPoolRegionAddr))
                return 2;
              // The range is taken now: a clear error.
              if (LayoutStoragePools(seg, &low, &high, 0, &start, &length, TmPoolRegionLen,
                                     &contig, &contigLen) != E_EXIST)
                return 3;
              seg->unpinnedAllocator.kind = DiscontigAllocatorKind;
              seg->unpinnedAllocator.absoluteMaxBytes = 4 << 20;
              seg->unpinnedMallocPool.initPool(2, &seg->unpinnedAllocator, 131072);
              seg->tmAllocator.initContigPool(reinterpret_cast<char*>(TmPoolRegionAddr),
                                              TmPoolRegionLen, 0);
              seg->tmMallocPool.initPool(3, &seg->tmAllocator, 131072);
              if (seg->unpinnedAllocator.totalBytesAssigned != 1 << 20 ||
                  seg->tmAllocator.totalBytesAssigned != 262144)
                return 4;
              seg->unpinnedMallocPool.initTrigger();
              // Pieces beyond the first: one of the size needed when over 1 MB.
              void* big = seg->unpinnedMallocPool.shAlloc(1500000, 3, muGeneral);
              void* small = seg->unpinnedMallocPool.shAlloc(100, 0, muGeneral);
              if (big == nullptr || small == nullptr ||
                  seg->unpinnedAllocator.totalBytesAssigned != (1 << 20) + 1500160)
                return 5;
              // That piece ends inside a page: the next is mapped from the
              // page after it.
              if (seg->unpinnedMallocPool.shAlloc(1200000, 3, muGeneral) == nullptr ||
                  seg->unpinnedAllocator.totalBytesAssigned <= (1 << 20) + 1500160)
                return 7;
              // More than is left of the allowed size.
              Errno err = 0;
              if (seg->unpinnedMallocPool.shAlloc(3 << 20, 0, muGeneral, &err) != nullptr ||
                  err != E_NOMEM)
                return 6;
              return inChild([] {
                asNewProcess();
                if (cxiMapShSeg() != 0)
                  return 10;
                return SharedSegmentBase->unpinnedMallocPool.poolId == 2 &&
                               SharedSegmentBase->tmMallocPool.poolId == 3
                           ? 0
                           : 11;
              });
            }),
            0);
}

TEST_F(SegTest, SecondDaemonExits101AndLeavesTheSegment)
{
  int qid;
  pid_t first = startDaemon(&qid);
  EXPECT_EQ(inChild([] {
              CleanOldSharedMemory();
              return 0;
            }),
            101);
  EXPECT_EQ(inChild([first] {
              if (cxiMapShSeg() != 0)
                return 1;
              return SharedSegmentBase->daemonPid == first ? 0 : 2;
            }),
            0);
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  msgctl(qid, IPC_RMID, nullptr);
}

TEST_F(SegTest, KilledDaemonsSegmentIsResetAndStartUpGoesOn)
{
  int qid;
  pid_t old = startDaemon(&qid);
  kill(old, SIGKILL);
  waitpid(old, nullptr, 0);
  EXPECT_EQ(inChild([qid] {
              alarm(60);   // a wait for ever fails the test instead
              // The cleanup on the old segment, as CleanOldSharedMemory runs it.
              if (cxiMapShSeg() != 0)
                return 1;
              SharedSeg* seg = SharedSegmentBase;
              // The host notices the death a little after the process is gone.
              int rc;
              for (int i = 0;
                   (rc = (int)QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, seg->daemonPid)) == E_BUSY && i < 100; i++)
                usleep(100000);
              if (rc != 0)
                return 2;
              seg->daemonPid = SegDaemonRetired;
              CleanupState("Reset old shared segment");
              if (seg->magic != SharedSegDeletedMagic || seg->queueId != -1 || SharedSegmentValid)
                return 3;
              msqid_ds ds;
              if (msgctl(qid, IPC_STAT, &ds) != -1)
                return 4;
              cxiUnmapShSeg();
              DaemonShuttingDown = 0;
              return 0;
            }),
            0);
  // Again from the start, the way a new daemon starts.
  old = startDaemon(&qid);
  kill(old, SIGKILL);
  waitpid(old, nullptr, 0);
  EXPECT_EQ(inChild([] {
              alarm(60);
              startSegment();
              return SharedSegmentValid && SharedSegmentBase->magic == SharedSegMagic &&
                             !DaemonShuttingDown
                         ? 0
                         : 1;
            }),
            0);
}

TEST_F(SegTest, CleanupWaitsForOtherUsersOnly)
{
  int qid;
  pid_t old = startDaemon(&qid);
  kill(old, SIGKILL);
  waitpid(old, nullptr, 0);
  // A command program that keeps the old segment attached for a while.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t user = fork();
  if (user == 0) {
    close(fds[0]);
    asNewProcess();
    char ok = cxiMapShSeg() == 0 ? 1 : 0;
    (void)!write(fds[1], &ok, 1);
    sleep(3);
    _exit(0);
  }
  close(fds[1]);
  char ok = 0;
  ASSERT_EQ(read(fds[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  close(fds[0]);
  // The new daemon waits while that program is attached, and only for it.
  time_t start = time(nullptr);
  EXPECT_EQ(inChild([] {
              alarm(60);
              asNewProcess();
              CleanOldSharedMemory();
              return DaemonShuttingDown ? 1 : 0;
            }),
            0);
  EXPECT_GE(time(nullptr) - start, 2);
  waitpid(user, nullptr, 0);
}

// A cleanup asked for while another one runs (a repeated shutdown signal
// during the orderly shutdown's) waits for it to end instead of running
// the same steps beside it: one set of shutdown lines.
TEST_F(SegTest, ASecondCleanupWhileOneRunsWaitsForIt)
{
  int qid;
  pid_t old = startDaemon(&qid);
  kill(old, SIGKILL);
  waitpid(old, nullptr, 0);
  // A command program that keeps the old segment attached until told.
  int attached[2], leave[2];
  ASSERT_EQ(pipe(attached), 0);
  ASSERT_EQ(pipe(leave), 0);
  pid_t user = fork();
  if (user == 0) {
    asNewProcess();
    char ok = cxiMapShSeg() == 0 ? 1 : 0;
    (void)!write(attached[1], &ok, 1);
    (void)!read(leave[0], &ok, 1);
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(attached[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  static int leaveFd;
  leaveFd = leave[1];
  EXPECT_EQ(inChild([] {
              alarm(30);
              asNewProcess();
              int lines[2];
              if (pipe2(lines, O_NONBLOCK) != 0 || dup2(lines[1], 2) < 0)
                return 3;
              static std::atomic<bool> secondDone{false};
              // The reset of the old segment waits while the user is attached.
              std::thread first([] { CleanOldSharedMemory(); });
              while (!DaemonShuttingDown)
                usleep(1000);
              std::thread second([] {
                CleanupState("Shutdown signal handler entered again");
                secondDone = true;
              });
              usleep(200000);
              bool waited = !secondDone;
              (void)!write(leaveFd, "x", 1);
              first.join();
              second.join();
              char text[4096] = {};
              (void)!read(lines[0], text, sizeof text - 1);
              std::string out = text;
              bool oneSet = out.find("Reason for shutdown: Reset old shared segment") !=
                                std::string::npos &&
                            out.find("entered again") == std::string::npos;
              return waited && oneSet ? 0 : 1;
            }),
            0);
  (void)!write(leave[1], "x", 1);
  waitpid(user, nullptr, 0);
  for (int fd : {attached[0], attached[1], leave[0], leave[1]})
    close(fd);
}

namespace {

// Whether a thread sleeps in a futex: /proc/self/task/N/syscall begins with
// the call's number while the thread is inside it.  Read without stdio,
// whose list of streams the sleeper may hold.
bool inFutexWait(pid_t tid)
{
  char path[64], text[32] = {};
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", (int)tid);
  int fd = open(path, O_RDONLY);
  if (fd < 0)
    return false;
  bool waiting = read(fd, text, sizeof text - 1) > 4 && std::strncmp(text, "202 ", 4) == 0;
  close(fd);
  return waiting;
}

}  // namespace

// Threads parked inside the C library keep its locks: one holds a stream
// (standard error, or a file of its own) and another, in a flush of every
// stream, waits for it holding the streams' list, which fork takes.  The
// cleanup still writes its lines, runs the down script and ends.
TEST_F(SegTest, CleanupEndsWhileParkedThreadsHoldTheStreamLocks)
{
  char dir[] = "/tmp/karvclean.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string script = std::string(dir) + "/karvdown.scr";
  std::string ran = std::string(dir) + "/ran";
  FILE* f = std::fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "#!/bin/sh\ntouch %s\n", ran.c_str());
  std::fclose(f);
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  for (bool heldIsStderr : {true, false}) {
    SCOPED_TRACE(heldIsStderr ? "standard error held" : "another stream held");
    unlink(ran.c_str());
    EXPECT_EQ(inChild([&] {
                alarm(60);   // a cleanup that hangs fails the test instead
                startSegment();
                QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, getpid());
                SharedSeg* seg = SharedSegmentBase;
                seg->queueId = -1;
                // The directory's copy in memory the host shares, past the header.
                static_assert(sizeof(SharedSeg) + 64 <= SharedSegHeaderKB * 1024);
                seg->configDirP = reinterpret_cast<char*>(seg) + sizeof(SharedSeg);
                std::strcpy(seg->configDirP, dir);
                static FILE* held;
                held = heldIsStderr ? stderr : std::fopen("/dev/null", "w");
                static std::atomic<pid_t> holderTid{0}, flusherTid{0};
                std::thread([] {
                  flockfile(held);
                  holderTid = gettid();
                  for (;;)
                    pause();
                }).detach();
                while (holderTid == 0)
                  usleep(1000);
                std::thread([] {
                  flusherTid = gettid();
                  std::fflush(nullptr);
                }).detach();
                while (flusherTid == 0 || !inFutexWait(flusherTid))
                  usleep(1000);
                CleanupState("Normal shutdown");
                if (seg->magic != SharedSegDeletedMagic)
                  return 1;
                for (int i = 0; i < 1000 && access(ran.c_str(), F_OK) != 0; i++)
                  usleep(10000);
                if (access(ran.c_str(), F_OK) != 0)
                  return 2;
                linux_exit(0);
              }),
              0);
  }
  unlink(ran.c_str());
  unlink(script.c_str());
  rmdir(dir);
}
