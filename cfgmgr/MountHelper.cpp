// The mount helper: the daemon's mount command registers this helper's
// mount and sends the go-ahead record (call-back type 13); the helper then
// makes our nodes' mount system call on the mount point that the site's
// options name, and the kernel's mount request completes the command.
#include "cfgmgr/MountHelper.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cfgmgr/CmdClient.h"
#include "cfgmgr/CmdFormat.h"
#include "cfgmgr/EFOptions.h"
#include "cfgmgr/UnmountEnd.h"
#include "classes/basic/ErrnoMap.h"
#include "classes/basic/MsgCatalog.h"
#include "tasking/linux/HostMount.h"

namespace {

constexpr int MsgSet = 19;
constexpr int MountCommand = 16;
constexpr int ExitUsage = 1, ExitNoDaemon = 2, ExitBadParameter = 22;
// "M|U 0 nodename(ignored) object stub options": the object and the last
// word.
constexpr int ObjectArg = 4, OptionsArg = 6;
constexpr int E_CANNOT_MOUNT = 74, E_ALREADY_MOUNTED = 16;

const char* objectName;
const char* commandOptions;   // the usage's options word, when given
char mountPointOf[EF_OPTIONS_MAX];   // the file system's mount point, once read
volatile sig_atomic_t childSignalled;
siginfo_t childInfo;

void onChild(int, siginfo_t* info, void*)
{
  childInfo = *info;
  childSignalled = 1;
}

void catchChildren()
{
  struct sigaction sa;
  sigaction(SIGCHLD, nullptr, &sa);
  sa.sa_sigaction = onChild;
  sa.sa_flags |= SA_SIGINFO;
  sigaction(SIGCHLD, &sa, nullptr);
}

// The mount's options: the site's for the file system, then those asked on
// the command line, so that the module and the daemon see both.
Errno mountOptions(char* options, char* mountPoint)
{
  Errno e = getEFOptions(objectName, options, -1, mountPoint);
  if (e != 0 || commandOptions == nullptr || *commandOptions == '\0')
    return e;
  size_t len = std::strlen(options);
  int n = std::snprintf(options + len, EF_OPTIONS_MAX - len, "%s%s", len ? "," : "", commandOptions);
  // The helper's errors are in the internal numbering that report() turns
  // into Linux's.
  return n < 0 || size_t(n) >= EF_OPTIONS_MAX - len ? LinuxToOruErrno(ENAMETOOLONG) : 0;
}

// The go-ahead: the daemon waits for the kernel's mount request, which our
// nodes' mount call makes.  The call runs on a thread of its own, since the
// daemon may still write to, and ask, this helper until the mount ends; a
// failed call ends the connection, so that the daemon's pending mount sees
// the helper go.
struct HostMountCall {
  pthread_t thread;
  bool started = false;
  int sock = -1;   // our own descriptor of the connection
  int result = 0;
} call;
ClientConnection conn;

void* runHostMount(void*)
{
  char options[EF_OPTIONS_MAX], mountPoint[EF_OPTIONS_MAX];
  Errno e = mountOptions(options, mountPoint);
  std::snprintf(mountPointOf, sizeof mountPointOf, "%s", mountPoint);
  if (e == 0) {
    int rc = hostMount(objectName, mountPoint, options);
    e = rc != 0 ? LinuxToOruErrno(rc) : 0;
  }
  call.result = e;
  if (e != 0)
    shutdown(call.sock, SHUT_RDWR);
  return nullptr;
}

int goAhead(int)
{
  if (call.started)
    return 0;
  call.sock = dup(conn.sock);
  if (call.sock < 0)
    return LinuxToOruErrno(errno);
  int rc = pthread_create(&call.thread, nullptr, runHostMount, nullptr);
  if (rc != 0) {
    close(call.sock);
    return LinuxToOruErrno(rc);
  }
  call.started = true;
  return 0;
}

int mount(const char* object)
{
  objectName = object;
  catchChildren();
  if (attachKernel() != 0)
    return ExitNoDaemon;
  char pid[16], word0[] = "mount";
  std::snprintf(pid, sizeof pid, "%d", int(getpid()));
  char* args[] = {word0, const_cast<char*>(object), pid, nullptr};
  int rc = runCommand(&conn, MountCommand, "", 3, args, goAhead);
  rc = finishCommand(&conn, rc);
  bool local = rc != 0 && !conn.answered;
  if (call.started) {
    pthread_join(call.thread, nullptr);
    close(call.sock);
    // The daemon's own answer says more than the lost connection.
    if (call.result != 0 && (rc == 0 || rc == CMD_E_LOST)) {
      rc = call.result;
      local = false;
    }
  }
  // A failure of this side's own calls is Linux's number (the daemon's are
  // internal, as report() reads them); a request that could not be posted
  // is a daemon that cannot be reached.
  if (local && rc != E_CANNOT_MOUNT)
    rc = rc == CMD_E_NODAEMON ? ExitNoDaemon : LinuxToOruErrno(rc);
  return rc;
}

void report(const char* object, int rc)
{
  // The host keeps a mount that was unmounted lazily (umount -l) while
  // files were open served until they are closed: the file system is
  // mounted still, though no mount point shows it.
  if (rc == E_ALREADY_MOUNTED && mountPointOf[0] != '\0' && !mountPointListed(mountPointOf)) {
    std::fprintf(stderr,
                 CatGets(MsgSet, 20, "Cannot mount %s: it was unmounted lazily (umount -l) and "
                                     "files opened through %s are still open; it can be "
                                     "mounted again once they are closed.\n"),
                 object, mountPointOf);
    return;
  }
  if (rc == E_CANNOT_MOUNT)
    std::fprintf(stderr, CatGets(MsgSet, 17, "Cannot mount %s\n"), object);
  else if (rc == E_ALREADY_MOUNTED)
    std::fprintf(stderr, CatGets(MsgSet, 19, "Cannot mount %s: Already mounted.\n"), object);
  else if (rc != 0)
    std::fprintf(stderr, CatGets(MsgSet, 18, "Cannot mount %s: %s\n"), object,
                 std::strerror(OruToLinuxErrno(rc)));
}

}  // namespace

int karvmountMain(int argc, char** argv)
{
  InitPelorNLS();
  if (argc < 2) {
    std::fprintf(stderr, CatGets(MsgSet, 4, "Usage:  %s M|U 0 nodename(ignored) object stub options\n"),
                 argv[0]);
    return ExitUsage;
  }
  const char* op = argv[1];
  // The object follows the operation ("M:fs1"), or stands where the usage
  // puts it ("M 0 node fs1").
  const char* object = op[0] != 'M' ? nullptr
                       : op[1] != '\0' && op[2] != '\0' ? op + 2
                       : op[1] == '\0' && argc > ObjectArg && argv[ObjectArg][0] != '\0'
                           ? argv[ObjectArg]
                           : nullptr;
  int rc = 0;
  if (object != nullptr) {
    commandOptions = argc > OptionsArg ? argv[OptionsArg] : nullptr;
    rc = mount(object);
    report(object, rc);
  } else if (op[0] != 'U') {
    // An "M" without an object is refused like any other word.
    std::fprintf(stderr, CatGets(MsgSet, 3, "Incorrect parameter: %s.\n"), op);
    rc = ExitBadParameter;
  }
  CleanupPelorNLS();
  return exitStatusOf(rc);
}
