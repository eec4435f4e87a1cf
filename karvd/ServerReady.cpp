// The ready sequence (see ServerReady.h): runs once per daemon life, on the
// thread the membership layer calls it from.
#include "cfgmgr/DiskLease.h"
#include "karvd/ServerReady.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/CmdLineMsg.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/cache/FsInit.h"
#include "fs/cache/FsMount.h"
#include "stripe/StripeGroupTable.h"
#include "kernext/KernelCalls.h"
#include "karvd/ConfigSettings.h"
#include "karvd/Startup.h"
#include "logger/ErrorLog.h"
#include "stripe/StripeGroupInit.h"
#include "tasking/Cleanup.h"
#include "tasking/SharedSeg.h"
#include "tasking/Trace.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/linux/SigChildNotify.h"
#include "dm/Dm.h"

namespace {

const unsigned HOOK_READY = 0x30703331;
const char* const RespawnLog = "/var/karv/gen/runkarv.respawnlog";

void traceReady(const char* text)
{
  TRACE_X(TRACE_TASKING, 0, HOOK_READY, "%s", text);
}

[[noreturn]] void fail(const char* reason, int code)
{
  CleanupState(reason);
  DaemonShuttingDown = 1;
  linux_exit(code);
}

bool scriptPath(char* path, size_t len, const char* name)
{
  const char* dir = SharedSegmentBase->configDirP ? SharedSegmentBase->configDirP : "";
  return std::snprintf(path, len, "%s/%s", dir, name) < (int)len && access(path, X_OK) == 0;
}

// Forks the script through the child table with its arguments; the child
// empties its signal mask.  Returns the child's pid, or -1.
int forkScript(const char* path, const char* arg1, const char* arg2)
{
  int pid = SCN.fork(path);
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execl(path, path, arg1, arg2, (char*)nullptr);
    int err = errno;
    std::fprintf(stderr, CatGets(13, 2, "Initialization file %s could not be run:\n"), path);
    std::fprintf(stderr, "%s\n", std::strerror(err));
    _exit(err);
  }
  return pid > 0 ? pid : -1;
}

// Logs a remount that failed: one console line, with the system's own text
// of the error (most of its codes are no C library numbers), and two
// entries of the same tag (each text cut to 200 bytes).
void reportRemountFailure(int mountId, const char* fsName, Errno err)
{
  std::fprintf(stderr, CatGets(13, 3, "Remount failed for mountid %d: %s\n"), mountId,
               errnoLine(err).c_str());
  char text[201];
  uint32_t tag = logGetTag();
  std::snprintf(text, sizeof text, CatGets(13, 5, "Remount failed for %s after daemon restart.\n"),
                fsName);
  LOGSPECIFIC(0, KARV_QUINTAL, tag, " Reason code %d Failure Reason %s", (int)err, text);
  std::snprintf(text, sizeof text, "%s",
                CatGets(13, 6, "Perform qxlsdisk for any disk failures and re-mount.\n"));
  LOGSPECIFIC(0, KARV_QUINTAL, tag, " Reason code %d Failure Reason %s", (int)err, text);
}

// Mounts again every file system the kernel module kept mounted when an
// earlier daemon ended.  Busy (16) is skipped silently.
void remountKernelMounts()
{
  traceReady("calling kxCatalogGetMounts");
  uint32_t list[33] = {};
  if (kxCatalogGetMounts(list) != 0)
    return;
  for (uint32_t i = 0; i < list[0] && i < 32; i++) {
    int id = (int)list[1 + i];
    MountInfoRecord info;
    std::memset(&info, 0, sizeof info);
    Errno err = kxGetMountInfoByID(id, (long)&info);
    if (err == E_OK) {
      StripeGroup* sgP = nullptr;
      // A restarted daemon has no object of the file system yet: the pin
      // makes it, as a command's pin does.
      err = StripeGroupCfg::useStripeGroup(&sgP, info.devName, nullptr, 0,
                                           SG_USE_CREATE | SG_USE_WAIT_CLEANUP | SG_USE_WAIT_PANIC, -1);
      if (err == E_OK) {
        err = KVLMountFS(sgP, unsigned(id), 0, 0, info.options, -1, -1);
        sgP->EndUse();
      }
    }
    if (err != E_OK && err != E_BUSY)
      reportRemountFailure(id, info.devName, err);
  }
}

}  // namespace

// Only root may write it: owned by root, and writable by no one else.
static bool onlyRootWrites(const struct stat& st)
{
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool signalMountHelper(const char* path)
{
  // The pid names a process to signal: trust it only from a file that only
  // root can have written, in a directory that only root can change; follow
  // no link.
  std::string dir(path);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  struct stat ds;
  if (stat(dir.c_str(), &ds) != 0 || !onlyRootWrites(ds))
    return false;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool sent = false;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && onlyRootWrites(st)) {
    char buf[9] = {};
    ssize_t n = read(fd, buf, 8);
    char* end = nullptr;
    long pid = n > 0 ? std::strtol(buf, &end, 10) : 0;
    if (n > 0 && end != buf && pid > 0 && pid <= INT32_MAX)
      sent = kill((pid_t)pid, SIGUSR1) == 0;
  }
  close(fd);
  return sent;
}

void ServerReady(NodeAddr manager)
{
  traceReady("ServerReady called");
  if (clusterType != 0 && vrcEnableReceive() != E_OK)
    fail("Could not initialize inter-node communication", 118);
  traceReady("calling changeMgr");
  if (ClusterConfiguration::get()->changeMgr(manager.value()) != E_OK)
    fail("Could not initialize config manager", 122);
  SharedSeg* seg = SharedSegmentBase;
  seg->starting = 1;
  seg->readySeqEntered = 1;
  seg->dmEventBoxWord = 0;
  if (seg->dmapienable) {
    traceReady("calling dmGetSessRecoveryInfo");
    dmGetSessRecoveryInfo();
  }

  char path[1024];
  if (scriptPath(path, sizeof path, "zeltready")) {
    traceReady("forking zeltready script");
    int pid = forkScript(path, wait4Tromirl ? "1" : "0", cluster_typeToString(clusterType));
    int status = 0;
    if (pid > 0)
      SCN.waitpid(pid, &status);
  }
  if (useDiskLease) {
    kxStartDMS(leaseDuration + 1);
    goodToGo4IO = 1;
  }
  remountKernelMounts();

  ServerHasStarted = 1;
  seg->ready = 1;
  seg->starting = 0;

  const char* signalled = signalMountHelper(MountHelperPidFile) ? "1" : "0";
  int upPid = -1;
  if (scriptPath(path, sizeof path, "karvup.scr")) {
    traceReady("forking karvup.scr");
    upPid = forkScript(path, signalled, nullptr);
  }
  traceReady("unlinking runkarv.respawnlogcalling ");
  unlink(RespawnLog);
  traceReady("setting priority");
  if (setpriority(PRIO_PGRP, 0, MasterPriority - 60) != 0) {
    int err = errno;
    TRACE_X(TRACE_TASKING, 0, HOOK_READY, "setpriority failed: errno %d", err);
    logGenIF(0, __FILE__, __LINE__, -1, err, nullptr, nullptr, 0);
  }
  std::printf(CatGets(13, 1, "%sd ready\n"), "karv");
  std::fflush(stdout);
  if (upPid > 0) {
    int status = 0;
    SCN.waitpid(upPid, &status);
  }
}
