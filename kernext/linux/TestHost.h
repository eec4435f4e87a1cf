// Test fixture: a karvhost of its own, on a device path unique to the test
// process, and helpers to run a step in another process.
#pragma once

#include "tasking/linux/QdDevice.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

class TestHost {
 public:
  bool start()
  {
    static int n = 0;
    dir_ = "/tmp/karv-host-" + std::to_string(getpid()) + "-" + std::to_string(n++);
    mkdir(dir_.c_str(), 0755);
    path_ = dir_ + "/qd0";
    pid_t owner = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The host goes with the test process however that ends (a failed
      // assertion's abort, a death test, a kill): left behind, it would
      // keep the test's output pipes open and whoever reads them waiting.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != owner)
        _exit(0);
      execl(KARVHOST_PATH, KARVHOST_PATH, "--device", path_.c_str(), "--module",
            KARV_MODULE_PATH, static_cast<char*>(nullptr));
      _exit(127);
    }
    QdDevice::setPath(path_.c_str());
    for (int i = 0; i < 500; i++) {
      QdDevice::closeThread();
      if (QdDevice::ioctl(0, 0) == -1 && QdDevice::transportError() == 0)
        return true;
      usleep(10000);
    }
    return false;
  }
  // SIGTERM; the exit status, or -1 when the host is still running after it.
  int stop(bool force = false, int tries = 300)
  {
    if (pid_ <= 0)
      return 0;
    QdDevice::closeThread();
    kill(pid_, force ? SIGKILL : SIGTERM);
    for (int i = 0; i < tries; i++) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        removeDir();
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      usleep(10000);
    }
    return -1;
  }
  ~TestHost()
  {
    if (pid_ > 0 && stop() == -1)
      stop(true);
  }
  const std::string& path() const { return path_; }
  const std::string& folder() const { return dir_; }
  // The host ended and was reaped by the caller.
  void forget()
  {
    pid_ = 0;
    removeDir();
  }
  pid_t pid() const { return pid_; }

 private:
  // The host leaves its socket behind; the folder goes with it.
  void removeDir()
  {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
  pid_t pid_ = 0;
};

// Runs fn in a child process (optionally as user nobody) and returns its
// result (the child's exit status).
inline int inChild(const std::function<int()>& fn, bool asNobody = false)
{
  pid_t p = fork();
  if (p == 0) {
    if (asNobody && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
      _exit(250);
    _exit(fn() & 0xff);
  }
  int st = 0;
  waitpid(p, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 255;
}
