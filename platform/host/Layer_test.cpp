// The daemon-death watch in this process: the host's end of a daemon returns
// only once the module's death path has run for it, so that the unload that
// follows finds the dead daemon's session given back.
#include "platform/host/Cxi.h"
#include "platform/host/Host.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kDeathPathSlot = 57;

std::mutex deathPathLock;
std::condition_variable deathPathChanged;
bool started = false;

// A death path that the scheduler keeps from finishing for a second: only
// then does it give back the session's use of the module.
int slowDeathPath()
{
  {
    std::lock_guard<std::mutex> g(deathPathLock);
    started = true;
  }
  deathPathChanged.notify_all();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    std::lock_guard<std::mutex> g(deathPathLock);
    cxiIncModuleCounter(0);
  }
  deathPathChanged.notify_all();
  return 0;
}

TEST(DaemonWatch, TheHostsEndWaitsForTheDeathPathToReturn)
{
  zelt_ops[kDeathPathSlot] = reinterpret_cast<cxiOpFunc>(&slowDeathPath);
  struct Case {
    const char* name;
    bool endsByItself;  // before the host's end, whose SIGTERM then finds it gone
    int signal;
  } cases[] = {{"ended by the host", false, SIGTERM}, {"ended by itself", true, SIGKILL}};
  for (const Case& c : cases) {
    started = false;
    pid_t daemon = fork();
    if (daemon == 0) {
      pause();
      _exit(0);
    }
    ASSERT_GT(daemon, 0);
    cxiIncModuleCounter(1);  // the daemon's session
    cxiRegisterCleanup(daemon);
    if (c.endsByItself) {
      kill(daemon, SIGKILL);
      std::unique_lock<std::mutex> g(deathPathLock);
      deathPathChanged.wait(g, [] { return started; });
    }
    EXPECT_TRUE(host::endDaemon(std::chrono::seconds(5))) << c.name;
    EXPECT_EQ(host::moduleUseCount(), 0) << c.name;
    int status = 0;
    EXPECT_EQ(waitpid(daemon, &status, 0), daemon);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.name << " " << status;
    // What a failed check left running is over before the next case.
    std::unique_lock<std::mutex> g(deathPathLock);
    deathPathChanged.wait(g, [] { return host::moduleUseCount() == 0; });
  }
  zelt_ops[kDeathPathSlot] = nullptr;
}

}  // namespace
