// Shell pipes: the child's side, the signal actions during waits, the plain
// pipe routines that do not use the child-process table, and the pipe from a
// program run without a shell.
#include "tasking/linux/Pipe.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

#include "classes/basic/CmdOutputSink.h"
#include "classes/basic/Console.h"

namespace {

constexpr const char* SHELL = "/bin/ksh";
constexpr int WAIT_SIGNALS[3] = {SIGHUP, SIGINT, SIGQUIT};

std::mutex waitSignalsMutex;
int waitersIgnoring;
struct sigaction savedActions[3];

bool readsFromChild(const char* mode)
{
  return mode[0] == 'r' && mode[1] == '\0';
}

// Ends closed on exec, so that the children of other threads' pipes do not
// hold them open.
int pipeCreate(int fds[2])
{
  return pipe2(fds, O_CLOEXEC);
}

// In the forked child: empty signal mask, the child's end on descriptor 1
// (mode "r") or 0, then the shell; 127 without "/bin/ksh", 1 when the exec
// failed.
[[noreturn]] void pipeChildExec(const char* command, const char* mode, int fds[2])
{
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  bool reading = readsFromChild(mode);
  int mine = reading ? fds[1] : fds[0];
  int target = reading ? 1 : 0;
  close(reading ? fds[0] : fds[1]);
  if (mine != target) {
    dup2(mine, target);   // the copy is not closed on exec
    close(mine);
  } else {
    fcntl(mine, F_SETFD, 0);
  }
  if (access(SHELL, F_OK) != 0)
    _exit(127);
  execl(SHELL, "ksh", "-c", command, (char*)nullptr);
  _exit(1);
}

FILE* pipeParentStream(const char* mode, int fds[2])
{
  bool reading = readsFromChild(mode);
  close(reading ? fds[1] : fds[0]);
  int mine = reading ? fds[0] : fds[1];
  FILE* stream = fdopen(mine, reading ? "r" : "w");
  if (!stream)
    close(mine);
  return stream;
}

}  // namespace

void pipeWaitBegin()
{
  std::lock_guard<std::mutex> g(waitSignalsMutex);
  if (waitersIgnoring++ > 0)
    return;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int i = 0; i < 3; i++)
    sigaction(WAIT_SIGNALS[i], &ignore, &savedActions[i]);
}

void pipeWaitEnd()
{
  std::lock_guard<std::mutex> g(waitSignalsMutex);
  if (--waitersIgnoring > 0)
    return;
  for (int i = 0; i < 3; i++)
    sigaction(WAIT_SIGNALS[i], &savedActions[i], nullptr);
}

FILE* pipeOpenVia(const char* command, const char* mode, int* childPid,
                  int (*forkChild)(void* context, const char* command), void* context)
{
  int fds[2];
  if (pipeCreate(fds) != 0)
    return nullptr;
  int pid = forkChild(context, command);
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  if (pid == 0)
    pipeChildExec(command, mode, fds);
  *childPid = pid;
  return pipeParentStream(mode, fds);
}

FILE* pipeOpen(const char* command, const char* mode, int* childPid)
{
  return pipeOpenVia(command, mode, childPid,
                     [](void*, const char*) { return (int)::fork(); }, nullptr);
}

int pipeClose(FILE* stream, int childPid)
{
  std::fclose(stream);
  pipeWaitBegin();
  int result = -1;
  if (childPid != 0) {
    int status;
    int rc;
    while ((rc = ::waitpid(childPid, &status, 0)) < 0 && errno == EINTR)
      ;
    if (rc == childPid)
      result = status;
  }
  pipeWaitEnd();
  return result;
}

int showErrorFile(const char* path, int clientSocket, bool toClient)
{
  FILE* f = std::fopen(path, "r");
  if (!f)
    return errno;
  char text[1024];
  while (std::fgets(text, sizeof text, f)) {
    consprintf(stderr, "%s", text);
    if (toClient)
      sinkEprintf(clientSocket, -1, -1, "%s", text);
  }
  std::fclose(f);
  return 0;
}

int pipeShowErrors(const char* path)
{
  return showErrorFile(path, -1, false);
}

int pipeRunArgv(const char* const* argv, FILE** out, int errFd)
{
  // Plain ends: the child's dup of its end onto descriptor 1 would keep a
  // close-on-exec flag when the pipe's end already is descriptor 1.
  int fds[2];
  if (pipe(fds) < 0)
    return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    int err = errFd >= 0 ? errFd : open("/dev/null", O_WRONLY);
    if (err >= 0)
      dup2(err, 2);
    close(fds[0]);
    close(fds[1]);
    execv(argv[0], (char* const*)argv);
    _exit(127);
  }
  *out = pipeParentStream("r", fds);
  if (*out == nullptr) {
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

Errno pipeRunClose(int pid, FILE* f)
{
  fclose(f);
  int st = 0;
  if (waitpid(pid, &st, 0) < 0)
    return E_CHILD;
  return WIFEXITED(st) ? WEXITSTATUS(st) : E_INTR;
}
