// The receiving side of the remote command (service-1 message 14): a node
// of this cluster may ask this daemon to run the remote administration
// script and nothing else.  The script is started directly (no shell) with
// the command line's words as its argument vector.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cfgmgr/CCMsgFormat.h"
#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/RemoteCmd.h"
#include "classes/vrcomm/Vrc.h"
#include "tasking/linux/SigChildNotify.h"

constexpr int QX_ASYNC_ARGS = 8;

// Splits line in place at blanks (runs of blanks count as one) into at most
// max words; with a limit, the last word keeps the rest of the line.
static int splitWords(char* line, char** words, int max)
{
  int n = 0;
  char* p = line;
  while (n < max) {
    while (*p == ' ')
      p++;
    if (*p == '\0')
      break;
    words[n++] = p;
    if (n == max)
      break;
    p += strcspn(p, " ");
    if (*p == '\0')
      break;
    *p++ = '\0';
  }
  words[n] = nullptr;
  return n;
}

// In a new child, before exec: no blocked or ignored signals from the
// daemon's threads, standard input from /dev/null, no daemon descriptors.
static void childSetup(int out)
{
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0)
    dup2(devnull, 0);
  dup2(out >= 0 ? out : devnull, 1);
  dup2(out >= 0 ? out : devnull, 2);
  close_range(3, ~0U, 0);
}

// Runs the script synchronously with its output on a pipe; up to
// QX_LINE_MAX bytes of it are kept in out, the rest is read and dropped.
// The completion status, -1 when the script could not be started.
static int runSync(char** argv, char* out, int* outLen)
{
  *outLen = 0;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0)
    return -1;
  int pid = SCN.fork(argv[0]);
  if (pid == 0) {
    childSetup(fds[1]);
    execv(argv[0], argv);
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  char junk[512];
  for (;;) {
    char* to = *outLen < QX_LINE_MAX ? out + *outLen : junk;
    size_t room = *outLen < QX_LINE_MAX ? (size_t)(QX_LINE_MAX - *outLen) : sizeof junk;
    ssize_t k = read(fds[0], to, room);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      break;
    if (to != junk)
      *outLen += (int)k;
  }
  FILE* f = fdopen(fds[0], "r");
  if (f == nullptr) {
    close(fds[0]);
    int status;
    SCN.waitpid(pid, &status);
    return -1;
  }
  return SCN.pipeClose(f, pid);
}

// Starts the script and does not wait for it: an intermediate child that
// ends at once leaves the script to the system's reaper.  The script gets a
// process group of its own, so that its priority change leaves the daemon's
// group alone.
static void runDetached(char* line)
{
  char* argv[QX_ASYNC_ARGS + 2];
  if (splitWords(line, argv, QX_ASYNC_ARGS + 1) == 0 || access(argv[0], X_OK) != 0)
    return;
  pid_t pid = fork();
  if (pid == 0) {
    if (fork() != 0)
      _exit(0);
    setpgid(0, 0);
    setpriority(PRIO_PGRP, 0, 0);
    childSetup(-1);
    execv(argv[0], argv);
    kill(getpid(), SIGKILL);
  }
  if (pid > 0)
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// A node that may have the script run here: this node, or a node of this
// nodeset in the node list that is not known to be down.  The RPC layer
// accepts a connection only from the address the peer claims, so the
// sender's node address is the connection's checked address.
static bool listedPeer(int32_t from)
{
  ClusterConfiguration* cc = theClusterCfg;
  if (from == myNodeAddr)
    return true;
  NodeInfo* ni = cc ? cc->info(from) : nullptr;
  return ni && !ni->outsider && ni->status != NodeInfo::down && ni->status != NodeInfo::failed;
}

Errno handleQXRemote(RpcContext* ctx, const char* data, uint32_t len)
{
  if (!listedPeer(ctx->incarnationP->node))
    return E_PERM;
  if (len < 5)
    return E_INVAL;
  CCReader rd(data, len, ctx->nodeCharP && ctx->nodeCharP->bigEndian);
  uint32_t flags = rd.u32();
  const char* text = rd.name();
  if (text == nullptr)
    return E_INVAL;
  if (strlen(text) > (size_t)QX_LINE_MAX)
    return E_2BIG;
  char line[QX_LINE_MAX + 1];
  strcpy(line, text);
  // The whole first word must be the script: no other program, and no path
  // that merely begins with the script's.
  const char* script = qxRemoteScript();
  size_t first = strcspn(line, " ");
  if (first != strlen(script) || strncmp(line, script, first) != 0)
    return E_PERM;
  CCWriter w;
  if (flags & QX_ASYNC) {
    w.u32(0);
    vrcSendReplyVa(ctx, w.len(), w.data(), -1);
    runDetached(line);
    return E_OK;
  }
  char* argv[QX_LINE_MAX / 2 + 2];
  splitWords(line, argv, QX_LINE_MAX / 2 + 1);
  char out[QX_LINE_MAX + 1];
  int outLen = 0;
  int status = runSync(argv, out, &outLen);
  out[outLen] = '\0';
  w.u32((uint32_t)status);
  w.bytes(out, (size_t)outLen + 1);
  vrcSendReplyVa(ctx, w.len(), w.data(), -1);
  return E_OK;
}
