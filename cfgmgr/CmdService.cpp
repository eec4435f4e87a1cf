// The command service (see the header).  A command's call-back connection
// has one owner at a time: the thread that connected, until it hands the
// request to another node (forwarded record) or ends it (final record).
#include "cfgmgr/CmdService.h"

#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/CmdPlacement.h"
#include "cfgmgr/QuotaEnabledFS.h"
#include "classes/basic/Console.h"
#include "classes/basic/NodeAddr.h"
#include "classes/basic/ThreadNames.h"
#include "logger/Assert.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"

enum { kFS, kFSPid, kPlain, kRef };

// The manager and remote commands come with the cluster configuration,
// which programs that link the command service alone (the queue tests) do
// not have: there these commands find no handler and answer 38.
#pragma weak runVRListMgr
#pragma weak runVRChangeMgr
#pragma weak runVRRemote

static Errno (*controlCommand)(int, int, char**);

void setControlCommand(Errno (*handler)(int fd, int argc, char** argv))
{
  controlCommand = handler;
}

static Errno runControlCommand(int fd, int argc, char** argv)
{
  return controlCommand != nullptr ? controlCommand(fd, argc, argv) : CMD_E_NOSYS;
}

// The rows of the tools' commands without a handler here get theirs when
// those layers register them (registerToolCommand).
#define H(fn) reinterpret_cast<void*>(fn)
static CmdTableEntry cmdTable[] = {
    {1, kFSPid, H(runVRCreateFS), thnVrcrfsCommand, true},
    {3, kFS, H(runVRDeleteFS), thnVrdelfsCommand, true},
    {4, kFS, H(runVRListFS), thnVrlsfsCommand, false},
    {5, kFS, H(runVRChangeFS), thnVrchfsCommand, true},
    {6, kFSPid, H(runVRAddDisk), thnVradddiskCommand, true},
    {7, kFS, H(runVRDelDisk), thnVrdeldiskCommand, true},
    {8, kFS, H(runVRReplaceDisk), thnVrrpldiskCommand, true},
    {9, kFS, H(runVRChangeDisk), thnVrchdiskCommand, true},
    {10, kFS, H(runVRListDisk), thnVrlsdiskCommand, false},
    {11, kFS, nullptr, thnVrfsckCommand, true},
    {13, kFS, H(runVRRestripeFS), thnVrrestripefsCommand, true},
    {14, kPlain, H(runVRDebug), thnKarvadmDumpCommand, false},
    {15, kFS, nullptr, thnVrdbfsCommand, true},
    {16, kPlain, H(runVRMount), thnMountCommand, true},
    {17, kFS, H(runVRDf), thnVrdfCommand, false},
    {18, kPlain, H(runVRQuotaOnOff), thnVrquotaonCommand, true},
    {19, kPlain, H(runVRQuotaOnOff), thnVrquotaoffCommand, true},
    {20, kPlain, H(runVRListQuota), thnVrlsquotaCommand, false},
    {21, kPlain, H(runVRReportQuota), thnVrrepquotaCommand, false},
    {22, kPlain, H(runVREditQuota), thnVredquotaCommand, true},
    {23, kRef, H(runVRCheckQuota), thnVrcheckquotaCommand, true},
    {24, kRef, H(runVRStatus), thnVrstatusCommand, false},
    {26, kPlain, H(runControlCommand), thnVrctlCommand, true},
    {27, kPlain, H(runVRChangePool), thnVrchpoolCommand, true},
    {28, kFS, nullptr, thnVrdbfsCommand, true},
    {29, kFS, nullptr, thnVrdefragfsCommand, true},
    {30, kPlain, H(runVRListMgr), thnVrlsmgrCommand, false},
    {31, kPlain, H(runVRChangeMgr), thnVrchmgrCommand, true},
    {32, kPlain, H(runVRRemote), thnVrdshCommand, true},
    {33, kFS, H(runVRCrSnapshot), thnVrcrsnapshotCommand, true},
    {34, kFS, H(runVRDelSnapshot), thnVrdelsnapshotCommand, true},
    {35, kFS, H(runVRResSnapshot), thnVrressnapshotCommand, true},
    {36, kFS, H(runVRLsSnapshot), thnVrlssnapshotHandler, false},
    {37, kPlain, H(runVRDefQuotaOnOff), thnVrdefquotaonCommand, true},
    {38, kPlain, H(runVRDefQuotaOnOff), thnVrdefquotaoffCommand, true},
    {39, kPlain, H(runVRDefEditQuota), thnVrdefedquotaCommand, true},
    {41, kFS, H(runVRSnapLatest), thnVrlssnapshotHandler, true},
    {42, kFS, H(runVRSnapDir), thnVrlssnapshotHandler, false},
    {43, kFS, H(runVRMevRepair), thnMevrolaVrmevrepairfsCommand, true},
    {44, kFSPid, H(runVRFileIDCmd), thnFileidCommand, true},
    {45, kFS, H(runVRCtlFSCmd), thnVrctlfsCommand, true},
};

const CmdTableEntry* cmdTableEntry(int code)
{
  for (const CmdTableEntry& e : cmdTable)
    if (e.code == code)
      return &e;
  return nullptr;
}

void registerToolCommand(int code, CmdHandlerFS handler)
{
  const CmdTableEntry* e = cmdTableEntry(code);
  ASSERT(e != nullptr && e->kind == kFS);
  const_cast<CmdTableEntry*>(e)->handler = H(handler);
}
#undef H

static void setThreadName(int name)
{
  if (Thread::currentThP() != nullptr)
    Thread::changeName((ThreadName)name);
}

// The argument vector over the block: argc words, each NUL-terminated
// inside the block; null (and 22) when the block does not hold them all.
static char** buildArgv(char* block, int length, int argc)
{
  char** argv = static_cast<char**>(std::calloc((size_t)argc + 1, sizeof(char*)));
  if (argv == nullptr)
    return nullptr;
  int pos = 0;
  for (int i = 0; i < argc; i++) {
    void* nul = pos < length ? std::memchr(block + pos, '\0', (size_t)(length - pos)) : nullptr;
    if (nul == nullptr) {
      std::free(argv);
      return nullptr;
    }
    argv[i] = block + pos;
    pos = (int)(static_cast<char*>(nul) - block) + 1;
  }
  if (const char* slash = std::strrchr(argv[0], '/'))
    argv[0] = const_cast<char*>(slash + 1);
  return argv;
}

// Calls the handler of e with the signature it has.
static Errno callHandler(const CmdTableEntry& e, int* fd, StripeGroup* fs, int argc, char** argv,
                         InitMessage* request)
{
  if (e.handler == nullptr)
    return CMD_E_NOSYS;
  switch (e.kind) {
    case kFS:
      return reinterpret_cast<CmdHandlerFS>(e.handler)(*fd, fs, argc, argv);
    case kFSPid:
      return reinterpret_cast<CmdHandlerFSPid>(e.handler)(*fd, fs, argc, argv, request->pid);
    case kPlain:
      return reinterpret_cast<CmdHandlerPlain>(e.handler)(*fd, argc, argv);
    default: {
      // Two extra words after word 0: the program's call-back address and
      // pid, so that the handler can call the program back again.
      char** v = static_cast<char**>(std::calloc((size_t)argc + 3, sizeof(char*)));
      if (v == nullptr)
        return CMD_E_NOMEM;
      v[0] = argv[0];
      v[1] = reinterpret_cast<char*>(&request->callback);
      v[2] = reinterpret_cast<char*>(&request->pid);
      for (int i = 1; i < argc; i++)
        v[i + 2] = argv[i];
      Errno rc = reinterpret_cast<CmdHandlerRef>(e.handler)(fd, argc + 2, v);
      std::free(v);
      return rc;
    }
  }
}

// The list-quota command shows an ordinary caller only its own ids: the
// identity words that its program appended (uid, K gids, K) must be the
// poster's real user id and groups as this node knows the process, or the
// command is refused.
static bool identityWordsAreCallers(int pid, int argc, char** argv)
{
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr)
    return false;
  long uid = -1, gid = -1;
  long groups[64];
  int nGroups = 0;
  char line[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "Uid: %ld", &uid) == 1 || std::sscanf(line, "Gid: %ld", &gid) == 1)
      continue;
    if (std::strncmp(line, "Groups:", 7) == 0) {
      char* p = line + 7;
      char* end;
      for (long g; nGroups < 64 && (g = std::strtol(p, &end, 10), end != p); p = end)
        groups[nGroups++] = g;
    }
  }
  std::fclose(f);
  if (argc < 3 || uid < 0)
    return false;
  long k = std::strtol(argv[argc - 1], nullptr, 10);
  if (k < 0 || argc - 3 - k < 0 || std::strtol(argv[argc - 2 - k], nullptr, 10) != uid)
    return false;
  for (long i = 0; i < k; i++) {
    long g = std::strtol(argv[argc - 1 - k + i], nullptr, 10);
    bool known = g == gid;
    for (int j = 0; j < nGroups && !known; j++)
      known = groups[j] == g;
    if (!known)
      return false;
  }
  return true;
}

Errno RunClientCmd(InitMessage* request, int fd, StripeGroup* fs)
{
  Errno rc = 0;
  if (fd == -1 && (rc = socketConnect(request->callback, request->pid, &fd)) != 0)
    return rc;
  int argc = 0, length = 0;
  char* block = nullptr;
  char** argv = nullptr;
  char* line = nullptr;
  const CmdTableEntry* e = cmdTableEntry(request->code);
  rc = getParams(fd, request->pid, &argc, &block, &length);
  if (rc == 0 && (argv = buildArgv(block, length, argc)) == nullptr)
    rc = CMD_E_INVAL;
  if (rc == 0 && (line = buildCommandLine(argv, argc)) == nullptr)
    rc = CMD_E_NOMEM;
  if (rc == 0) {
    if (e != nullptr && e->echo)
      consprintf(stdout, "Command: %s\n", line);
    if (e == nullptr) {
      rc = CMD_E_INVAL;
    } else if (request->code == 20 && !identityWordsAreCallers(request->pid, argc, argv)) {
      printErrnoMsg(fd, 1, nullptr);
      rc = 1;
    } else {
      setThreadName(e->threadName);
      rc = callHandler(*e, &fd, fs, argc, argv, request);
      setThreadName(thnCommandMsgHandler);
    }
    // 216: the handler has printed the reason already.
    if (rc == 216)
      rc = CMD_E_INVAL;
    if (e != nullptr && e->echo && rc != 0)
      consprintf(stdout, "Command err %d: %s\n", rc, line);
  }
  if (fd != -1)
    resetConnection(fd, request->pid, cmdFinalResult, rc);
  std::free(argv);
  std::free(block);
  std::free(line);
  return rc;
}

// The acknowledgement on the program's reply queue: the request's first
// word as the message type, then -1, the result and the program's pid.
static void sendReplyAck(const InitMessage& m, int result, int flags)
{
  struct {
    long mtype;
    int32_t w[3];
  } ack;
  ack.mtype = (long)(3u | (uint32_t)m.code << 8 | ((uint32_t)getpid() & 0xFFFF) << 16);
  ack.w[0] = -1;
  ack.w[1] = result;
  ack.w[2] = m.pid;
  while (msgsnd(m.replyQueue, &ack, sizeof ack.w, flags) < 0 && errno == EINTR) {
  }
}

// The segment is referenced weakly: programs that link the queue worker
// without the segment (its tests) do not pull the segment's code in; the
// daemon always has it.
extern SharedSeg* SharedSegmentBase __attribute__((weak));

static bool daemonReady()
{
  return &SharedSegmentBase != nullptr && SharedSegmentBase != nullptr &&
         SharedSegmentBase->ready == 1;
}

static const char* bypassDevPrefix(const char* name)
{
  return std::strncmp(name, "/dev/", 5) == 0 ? name + 5 : name;
}

// Steps 8 of the intake: find the manager and run the command there.  Only
// a forward that failed starts another attempt; a command that ran here has
// ended the connection with its own result and is never run again.
static Errno runOnManager(InitMessage* m, int* fd, StripeGroup* fs)
{
  Errno prev = 0;
  for (int attempt = 0; attempt < 10; attempt++) {
    m->callback.sin_addr.s_addr = cmdLocalAddress();
    if (*fd == -1) {
      Errno rc = socketConnect(m->callback, m->pid, fd);
      if (rc != 0)
        return prev != 0 ? prev : rc;
    }
    bool local = false;
    Errno rc = cmdFindManager(fs, prev, m->code == 1 ? 8 : 0, &local);
    if (rc != 0) {
      IpAddr unknown;
      std::memset(unknown.b, 0xFF, sizeof unknown.b);
      printCLEM(*fd, CLEM_SEND_FAILED, unknown, rc, fs);
      return rc;
    }
    if (local) {
      int held = *fd;
      *fd = -1;
      return RunClientCmd(m, held, fs);
    }
    prev = cmdForwardRequest(m, fs);
    resetConnection(*fd, m->pid, cmdForwarded, 0);
    *fd = -1;
    if (prev == 0)
      return 0;
  }
  return prev;
}

static bool isQuotaCode(int code)
{
  static const int codes[] = {18, 19, 20, 21, 22, 23, 37, 38, 39};
  for (int c : codes)
    if (c == code)
      return true;
  return false;
}

// Every quota-enabled file system gets a manager before a quota command
// runs; names whose file system cannot be pinned are passed over.
static void appointQuotaManagers(int fd)
{
  char* names[MAX_QUOTA_FS];
  int n = getQuotaEnabledFS(names);
  for (int i = 0; i < n; i++) {
    StripeGroup* fs = nullptr;
    bool local;
    if (cmdUseStripeGroup(names[i], 0, fd, &fs) == 0) {
      cmdFindManager(fs, 0, 0, &local);
      cmdEndUse(fs);
    }
    std::free(names[i]);
  }
}

static Errno dispatch(InitMessage* m, int* fd, StripeGroup** fs)
{
  if (!daemonReady() && m->code != 14 && m->code != 26) {
    printCLEM(*fd, WaitingForQuorum() ? CLEM_WAITING_QUORUM : CLEM_NOT_READY);
    return CMD_E_AGAIN;
  }
  const char* name = bypassDevPrefix(m->name);
  int held = *fd;
  if (m->code == 30 || m->code == 31) {
    *fd = -1;
    if (cmdIsConfigManager())
      return RunClientCmd(m, held, nullptr);
    Errno rc = cmdForwardRequest(m, nullptr);
    if (rc != 0) {
      // Nobody will call the program back: it gets the error now.
      printErrnoMsg(held, rc, nullptr);
      *fd = held;
      return rc;
    }
    resetConnection(held, m->pid, cmdForwarded, 0);
    return rc;
  }
  if (name[0] == '\0') {
    if (isQuotaCode(m->code))
      appointQuotaManagers(held);
    *fd = -1;
    return RunClientCmd(m, held, nullptr);
  }
  Errno rc = cmdUseStripeGroup(name, m->code, *fd, fs);
  if (rc == 19 && name[0] == '-') {
    *fd = -1;
    return RunClientCmd(m, held, nullptr);
  }
  if (rc != 0)
    return rc;
  return runOnManager(m, fd, *fs);
}

void HandleCmdMsg(void* request)
{
  InitMessage m;
  auto* raw = static_cast<unsigned char*>(request);
  if (!decodeInitMessage(raw, INIT_MSG_FIXED + INIT_MSG_NAME_MAX, &m)) {
    std::free(request);
    return;
  }
  if (m.replyQueue != -1)
    sendReplyAck(m, 0, 0);
  m.callback.sin_addr.s_addr = cmdLocalAddress();
  int fd = -1;
  StripeGroup* fs = nullptr;
  if (socketConnect(m.callback, m.pid, &fd) == 0) {
    Errno rc = dispatch(&m, &fd, &fs);
    if (fd != -1)
      resetConnection(fd, m.pid, cmdFinalResult, rc);
    if (fs != nullptr) {
      setThreadName(thnCommandMsgHandler);
      cmdEndUse(fs);
    }
  }
  std::free(request);
}

void CmdNoCortn(void* request)
{
  InitMessage m;
  if (!decodeInitMessage(static_cast<unsigned char*>(request), INIT_MSG_FIXED + INIT_MSG_NAME_MAX, &m))
    return;
  if (m.replyQueue != -1) {
    sendReplyAck(m, CMD_E_NOMEM, IPC_NOWAIT);
    return;
  }
  m.callback.sin_addr.s_addr = cmdLocalAddress();
  int fd = -1;
  if (socketConnect(m.callback, m.pid, &fd) == 0)
    resetConnection(fd, m.pid, cmdFinalResult, CMD_E_NOMEM);
}
