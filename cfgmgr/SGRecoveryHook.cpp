// The site's recovery script "zeltrecover.scr" in the daemon's
// configuration directory: run, when it is executable, before the tokens of
// failed nodes are blocked, with the file system, the phase and the
// failed nodes' numbers; its exit status is the site's own business.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/MsgCatalog.h"
#include "tasking/SharedSeg.h"
#include "tasking/linux/SigChildNotify.h"

namespace {

constexpr int ScriptPathLen = 1024;
constexpr int NumberLen = 12;   // a decimal int and its NUL

void printRunFailure(const char* path, int err)
{
  std::fprintf(stderr, CatGets(1, 242, "File %s could not be run:\n"), path);
  std::fprintf(stderr, "%s\n", std::strerror(err));
  std::fflush(stderr);
}

// In the child, before exec: none of the daemon's blocked signals or open
// descriptors; the script's output goes where the daemon's goes.
void childSetup()
{
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0 && devnull != 0) {
    dup2(devnull, 0);
    close(devnull);
  }
  close_range(3, ~0U, 0);
}

}  // namespace

Errno CallRecoveryHookScript(const char* fsName, int phase, const int32_t* nodes, int n)
{
  // Only a daemon, which has its configuration directory, runs the script.
  if (SharedSegmentBase == nullptr || SharedSegmentBase->configDirP == nullptr)
    return E_OK;
  char path[ScriptPathLen];
  std::snprintf(path, sizeof path, "%s/zeltrecover.scr", SharedSegmentBase->configDirP);
  if (access(path, X_OK) != 0)
    return E_OK;
  // path, file system, phase, one number per node, the end.
  char** argv = static_cast<char**>(std::calloc(size_t(n) + 4, sizeof(char*)));
  char* numbers = static_cast<char*>(std::calloc(size_t(n) + 1, NumberLen));
  if (argv == nullptr || numbers == nullptr) {
    std::free(argv);
    std::free(numbers);
    printRunFailure(path, E_NOMEM);
    return E_NOMEM;
  }
  int a = 0;
  argv[a++] = path;
  argv[a++] = const_cast<char*>(fsName);
  std::snprintf(numbers, NumberLen, "%d", phase);
  argv[a++] = numbers;
  for (int i = 0; i < n; i++) {
    int no = -1;
    if (theClusterCfg == nullptr || theClusterCfg->getNodeNo(nodes[i], &no, 0) != E_OK)
      continue;
    char* s = numbers + NumberLen * (i + 1);
    std::snprintf(s, NumberLen, "%d", no);
    argv[a++] = s;
  }
  int pid = SCN.fork(path);
  if (pid == 0) {
    childSetup();
    execvp(path, argv);
    int err = errno;
    printRunFailure(path, err);
    _exit(err);
  }
  Errno e = E_OK;
  if (pid < 0) {
    e = errno != 0 ? errno : E_NOMEM;
    printRunFailure(path, e);
  } else {
    int status = 0;
    (void)SCN.waitpid(pid, &status);
  }
  std::free(argv);
  std::free(numbers);
  return e;
}
