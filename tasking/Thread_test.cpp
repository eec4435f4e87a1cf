// The thread system: pools and the 512-thread limit, handles across reuse
// and renames, suspend and resume, delays, select, and the optional site
// script for a hung wait.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "tasking/CurrentThreadName.h"
#include "tasking/TaskingTestEnv.h"
#include "tasking/Thread.h"
#include "tasking/ThreadStats.h"

extern const char* ConfigDirP;

namespace {

void sleepForever(void*)
{
  Thread::delayUntil(*HiResTime::neverP, 3, "test", nullptr);
}

TEST(ThreadDeathTest, The512thThreadRequestReturnsNone)
{
  // In a fresh process: threads are never destroyed.
  EXPECT_EXIT(
      {
        int got = 1;   // the main thread
        while (got < 512 && newThread(thnTestThread, sleepForever, nullptr, ThPoolNonCritical))
          got++;
        while (got < 512 && newThread(thnMsgQueueWorker, sleepForever, nullptr, ThPoolNone))
          got++;
        bool refused = newThread(thnMsgQueueWorker, sleepForever, nullptr, ThPoolNone) == nullptr;
        _exit(got == 512 && refused && TH.nThreads == 512 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

struct Seen {
  std::atomic<int> runs{0};
  std::atomic<uint32_t> handle{0};
};

void noteHandle(void* arg)
{
  Seen* s = (Seen*)arg;
  s->handle = Thread::currentThP()->handle;
  s->runs++;
}

// Waits until the thread has parked on the idle list.
void waitIdle(Thread* t)
{
  while (t->status != statIdle)
    usleep(1000);
}

TEST(Thread, ReuseAndRenameGiveNewGenerationsInTheSameSlot)
{
  Seen s;
  Thread* t = newThread(thnTestThread, noteHandle, &s, ThPoolNone);
  ASSERT_NE(t, nullptr);
  while (s.runs < 1)
    usleep(1000);
  waitIdle(t);
  // The newest parked thread takes the next work.
  TH.thMutex.acquire();
  Thread* head = TH.idleHeadP;
  uint32_t first = head->handle;
  TH.thMutex.release();
  uint64_t reused = ThreadStatsP->counter[tsThreadReused];
  Thread* again = newThread(thnTestThread, noteHandle, &s, ThPoolNone);
  ASSERT_EQ(again, head);
  while (s.runs < 2)
    usleep(1000);
  waitIdle(again);
  EXPECT_EQ(ThreadStatsP->counter[tsThreadReused], reused + 1);
  EXPECT_NE(s.handle, first);
  EXPECT_EQ(s.handle & 511, first & 511);

  uint32_t before = again->handle;
  Thread::changeThName(again, thnLoop);
  EXPECT_EQ(again->handle & 511, before & 511);
  EXPECT_NE(again->handle, before);
  EXPECT_EQ(again->name, thnLoop);
}

// What the error log and the suballocator ask of the calling thread: its
// name, or -1 on a thread that the thread system did not start.
TEST(Thread, CurrentThreadNameIsTheThreadsOwn)
{
  static std::atomic<int> seen{-2};
  Thread* t = newThread(thnTestThread, [](void*) { seen = currentThreadName(); }, nullptr,
                        ThPoolNone);
  ASSERT_NE(t, nullptr);
  while (seen == -2)
    usleep(1000);
  EXPECT_EQ(seen.load(), (int)thnTestThread);
  int outside = 0;
  std::thread([&] { outside = currentThreadName(); }).join();
  EXPECT_EQ(outside, -1);
}

TEST(Thread, AFullPoolRefusesAtOnceAndAParkedThreadMakesRoom)
{
  Thread::changeThreadPoolSize(ThPoolSGException, 1);
  Seen s;
  Thread* t = newThread(thnSGExceptionLocalPanic, noteHandle, &s, ThPoolNone);
  ASSERT_NE(t, nullptr);
  // While its body runs or before it parks the pool is full.
  while (TH.currentPoolSizeP[ThPoolSGException] != 0)
    usleep(1000);
  Thread* u = newThread(thnSGExceptionLocalPanic, sleepForever, nullptr, ThPoolNone);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(newThread(thnSGExceptionLocalPanic, noteHandle, &s, ThPoolNone), nullptr);
  EXPECT_EQ(TH.highestPoolSizeP[ThPoolSGException], 1);
  // The work of pool 9 may run on a thread that last served pool 1.
  EXPECT_EQ(u->pool, ThPoolSGException);
}

struct SuspendCase {
  Thread* target = nullptr;
  std::atomic<int> phase{0};
};

void suspendTwice(void* arg)
{
  SuspendCase* c = (SuspendCase*)arg;
  c->target = Thread::currentThP();
  c->phase = 1;
  Thread::suspend(2, "test suspend");
  c->phase = 2;
  // Resumed before it suspended: the count is -1 and this returns at once.
  while (c->target->suspendCount != -1)
    usleep(1000);
  Thread::suspend(2, "test suspend");
  c->phase = 3;
}

TEST(Thread, SuspendAndResume)
{
  SuspendCase c;
  ASSERT_NE(newThread(thnTestThread, suspendTwice, &c, ThPoolNone), nullptr);
  while (c.phase < 1 || c.target->suspendCount != 1)
    usleep(1000);
  usleep(20000);
  EXPECT_EQ(c.phase, 1);
  EXPECT_STREQ(c.target->reason, "test suspend");
  Thread::resume(c.target);
  while (c.phase < 2)
    usleep(1000);
  Thread::resume(c.target);
  while (c.phase < 3)
    usleep(1000);
}

TEST(Thread, DelaysLastTheirIntervalAndClearTheirRecord)
{
  HiResTime start = HiResTime::now();
  Thread::delayFor(HiResTime(0u, 50000000u), 3, "delayed");
  EXPECT_GE(HiResTime::now() - start, HiResTime(0u, 50000000u));
  EXPECT_TRUE(Thread::currentThP()->delayEnd == *HiResTime::neverP);
  EXPECT_STREQ(Thread::currentThP()->reason, "");
}

TEST(Thread, SelectDeadlines)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  int closed = fds[1];
  // A passed deadline answers before select is called: the closed
  // descriptor would give EBADF otherwise.
  HiResTime past = HiResTime::now() - HiResTime(1u, 0u);
  EXPECT_EQ(Thread::select(closed, 1, &past), 110);
  EXPECT_EQ(Thread::select(closed, 1, nullptr), 9);
  // Readable at end of file.
  EXPECT_EQ(Thread::select(fds[0], 1, nullptr), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  HiResTime soon = HiResTime::now() + HiResTime(0u, 30000000u);
  EXPECT_EQ(Thread::select(p[0], 1, &soon), 110);
  EXPECT_EQ(Thread::currentThP()->selectFd, -1);
  close(fds[0]);
  close(p[0]);
  close(p[1]);
}

struct PollWaiter {
  int fd;
  std::atomic<int> result{-1};
};

void pollOnPipe(void* arg)
{
  PollWaiter* w = (PollWaiter*)arg;
  w->result = Thread::poll(w->fd, 0x001);
}

TEST(Thread, HungWaitScriptIsOptional)
{
  char dir[] = "/tmp/karv-syncwait-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const char* saved = ConfigDirP;
  ConfigDirP = dir;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  PollWaiter w{p[0]};
  Thread* t = newThread(thnTestThread, pollOnPipe, &w, ThPoolNone);
  ASSERT_NE(t, nullptr);
  while (t->outsideWaitText == nullptr)
    usleep(1000);
  EXPECT_STREQ(t->outsideWaitText, ("poll on fd " + std::to_string(p[0])).c_str());

  // No script, then a failing one: the daemon goes on.
  Thread::freezeIfLongWait(HiResTime(0u, 0u));
  std::string script = std::string(dir) + "/syncwait.scr";
  std::string out = std::string(dir) + "/args";
  { std::ofstream(script) << "#!/bin/sh\necho \"$@\" > " << out << "\nexit 3\n"; }
  chmod(script.c_str(), 0755);
  Thread::freezeIfLongWait(HiResTime(0u, 0u));
  std::string args;
  std::getline(std::ifstream(out), args);
  char handle[16];
  std::snprintf(handle, sizeof handle, "%08X", t->handle);
  EXPECT_NE(args.find(handle), std::string::npos) << args;

  ASSERT_EQ(write(p[1], "x", 1), 1);
  while (w.result < 0)
    usleep(1000);
  EXPECT_EQ(w.result, 0);
  EXPECT_EQ(t->outsideWaitText, nullptr);
  ConfigDirP = saved;
  close(p[0]);
  close(p[1]);
  unlink(out.c_str());
  unlink(script.c_str());
  rmdir(dir);
}

TEST(Thread, LookupsByStackAndKernelId)
{
  char here = 0;
  int distance = 0;
  EXPECT_EQ(Thread::stack2ThP(&here, &distance), TH.mainP);
  EXPECT_GE(distance, 0);
  EXPECT_EQ(Thread::ptr2ThP(TH.mainP->highStackP + 1), TH.mainP);
  EXPECT_EQ(Thread::tid2ThP(TH.mainP->kThread), TH.mainP);
  EXPECT_STREQ(ThreadName2String(thnMain, nullptr), "Main");
}

}  // namespace
