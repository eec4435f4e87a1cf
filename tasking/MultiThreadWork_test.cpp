// Parallel jobs: every step runs once, the caller takes part, rendezvous
// steps run alone after every earlier step, the first failure stops the job.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include "cfgmgr/ClientFormat.h"
#include "cfgmgr/CmdFormat.h"
#include "cfgmgr/CmdOutput.h"
#include "tasking/MultiThreadWork.h"
#include "tasking/Thread.h"

// The command layer's output carries the lower layers' messages, as the
// daemon has it from its start.
static const bool commandOutputStarted = (cmdOutputStart(), true);

namespace {

class Job : public MultiThreadWork {
 public:
  explicit Job(int n, int progress = -1, int stepMs = 2)
      : MultiThreadWork(nullptr, progress), runs(n), byCaller(n), stepUs(stepMs * 1000) {}

  std::vector<std::atomic<int>> runs;
  std::vector<std::atomic<int>> byCaller;
  int rendezvousAt = -1;
  int failAt = -1;
  std::atomic<int> inProgress{0};
  std::atomic<int> rendezvousRuns{0};
  bool rendezvousSawAllEarlier = false;
  bool laterStepBeforeRendezvous = false;
  Thread* caller = Thread::currentThP();
  int stepUs;

  Errno doOneStep(int step) override
  {
    inProgress++;
    if (rendezvousAt >= 0 && step > rendezvousAt && rendezvousRuns == 0)
      laterStepBeforeRendezvous = true;
    runs[step]++;
    if (Thread::currentThP() == caller)
      byCaller[step]++;
    usleep(stepUs);
    inProgress--;
    return step == failAt ? E_IO : E_OK;
  }
  int doIsRendezvous(int step) override { return step == rendezvousAt; }
  Errno doRendezvous(int step) override
  {
    bool all = inProgress == 0;
    for (int s = 0; s < step; s++)
      all = all && runs[s] == 1;
    rendezvousSawAllEarlier = all && runs[step] == 0;
    rendezvousRuns++;
    return E_OK;
  }
};

TEST(MultiThreadWork, EveryStepRunsOnceAndTheCallerTakesPart)
{
  Job job(40);
  job.init(0, 40, 0);
  EXPECT_EQ(job.doit(4), E_OK);
  int caller = 0;
  for (int s = 0; s < 40; s++) {
    EXPECT_EQ(job.runs[s], 1) << "step " << s;
    caller += job.byCaller[s];
  }
  EXPECT_GT(caller, 0);
}

TEST(MultiThreadWork, RendezvousRunsAloneBetweenTheSteps)
{
  Job job(30);
  job.rendezvousAt = 17;
  job.init(0, 30, 1);
  EXPECT_EQ(job.doit(6), E_OK);
  EXPECT_EQ(job.rendezvousRuns, 1);
  EXPECT_TRUE(job.rendezvousSawAllEarlier);
  EXPECT_FALSE(job.laterStepBeforeRendezvous);
  for (int s = 0; s < 30; s++)
    EXPECT_EQ(job.runs[s], 1) << "step " << s;
}

TEST(MultiThreadWork, FirstFailureStopsTheJob)
{
  Job job(10);
  job.failAt = 2;
  job.init(0, 10, 0);
  EXPECT_EQ(job.doit(1), E_IO);
  for (int s = 0; s < 10; s++)
    EXPECT_EQ(job.runs[s], s <= 2 ? 1 : 0) << "step " << s;
}

TEST(MultiThreadWork, NoStepsNoThreadsAndFewStepsFewThreads)
{
  int before = TH.highestPoolSizeP[ThPoolNonCritical];
  int running = TH.currentPoolSizeP[ThPoolNonCritical];
  Job none(1);
  none.init(0, 0, 0);
  EXPECT_EQ(none.doit(8), E_OK);
  EXPECT_EQ(TH.currentPoolSizeP[ThPoolNonCritical], running);
  // Three steps left: two workers and the caller.
  Job three(5);
  three.init(2, 5, 0);
  EXPECT_EQ(three.doit(8), E_OK);
  EXPECT_LE(TH.highestPoolSizeP[ThPoolNonCritical], std::max(before, running + 2));
  EXPECT_EQ(three.runs[0] + three.runs[1], 0);
  EXPECT_EQ(three.runs[2] + three.runs[3] + three.runs[4], 3);
}

TEST(MultiThreadWork, ProgressLinesAreSpacedAndEndAt100)
{
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Four steps of 1.8 s on one thread: the first line may come after the
  // third step (5.4 s), the last when all are done.
  Job job(4, fds[0], 1800);
  job.init(0, 4, 0);
  EXPECT_EQ(job.doit(1), E_OK);
  close(fds[0]);
  // What the command program shows of the print records it received.
  std::string raw, out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[1], buf, sizeof buf)) > 0)
    raw.append(buf, n);
  auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  int left = (int)raw.size(), used = 0;
  char line[CMD_PRINT_BUF_SIZE];
  while (left > 0 && printRecordText(p, left, &used, line, sizeof line) == 0) {
    out += line;
    p += used;
    left -= used;
  }
  EXPECT_EQ(out.find("  75 % complete on "), 0u) << out;
  EXPECT_NE(out.find("\n 100 % complete on "), std::string::npos) << out;
  EXPECT_EQ(out.find(" 50 %"), std::string::npos);
  close(fds[1]);
}

}  // namespace
