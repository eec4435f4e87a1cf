// The daemon's mount command (16) and its pending mount: the command
// registers the helper's mount with the file system, tells the helper to
// make its mount call and waits; the kernel's mount request finds the
// pending mount by the helper's pid and ends it, and a watcher thread ends
// it when the helper goes away or its request does not come in time.
#include "cfgmgr/PendingVfsMount.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdOutput.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/ThreadNames.h"
#include "classes/basic/WaitReasons.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"

int PendingVfsMount::maxChecks = 60;

namespace {

constexpr Errno E_NO_MOUNT_REQUEST = 32;
constexpr double CheckIntervalSeconds = 1.0;
constexpr int UseFlags = 7;
StaticThMutex& tableMutex() { return StripeGroupCfg::SGTableMutex; }

PendingVfsMount* pendingOf(StripeGroup* sg, int pid)
{
  auto* p = static_cast<PendingVfsMount*>(sg->pendingVfsMountP);
  return p != nullptr && p->mountHelperPid == pid ? p : nullptr;
}

// The helper's pid: one decimal number.
bool parsePid(const char* text, int* pid)
{
  char* end = nullptr;
  long v = text != nullptr ? std::strtol(text, &end, 10) : 0;
  if (text == nullptr || end == text || *end != '\0' || v <= 0 || v > 0x7FFFFFFF)
    return false;
  *pid = int(v);
  return true;
}

}  // namespace

PendingVfsMount::PendingVfsMount(StripeGroup* sg, int sock, int pid)
    : sgP(sg), socket(sock), mountHelperPid(pid), condition(&tableMutex(), cvWaitForPendingVfsMount),
      refCount(0), running(0), mbMountMsg(0), err(E_OK)
{
}

void PendingVfsMount::beginUse() { refCount++; }

void PendingVfsMount::endUse()
{
  if (--refCount == 0)
    delete this;
}

void PendingVfsMount::doneInternal(Errno e)
{
  if (!running)
    return;
  running = 0;
  if (sgP->pendingVfsMountP == this)
    sgP->pendingVfsMountP = nullptr;
  err = e;
  condition.broadcast(0);
}

Errno PendingVfsMount::run()
{
  tableMutex().acquire();
  beginUse();
  running = 1;
  sgP->pendingVfsMountP = this;
  beginUse();
  if (newThread(thnCmdSocketWatcher, SocketWatcherThread, this) == nullptr) {
    endUse();
    doneInternal(E_NOMEM);
  } else {
    tableMutex().release();
    CmdCallback(socket, socket);
    tableMutex().acquire();
  }
  while (running)
    condition.wait(wrWaitingForVmountToComplete, "waiting for vmount to complete");
  Errno e = err;
  endUse();
  tableMutex().release();
  return e;
}

void PendingVfsMount::SocketWatcherThread(void* arg)
{
  auto* p = static_cast<PendingVfsMount*>(arg);
  Thread* self = Thread::currentThP();
  tableMutex().acquire();
  if (self != nullptr) {
    self->outsideWaitText = "Checking mount command socket.";
    self->waitStart = HiResTime::now();
  }
  for (int checks = 0; p->running; checks++) {
    Errno e = p->mbMountMsg || checks < maxChecks ? chk_for_client_term(p->socket) : E_NO_MOUNT_REQUEST;
    if (e != E_OK) {
      p->doneInternal(e);
      break;
    }
    tableMutex().release();
    Thread::delayFor(HiResTime(CheckIntervalSeconds), wrRunVRMount, "runVRMount");
    tableMutex().acquire();
  }
  if (self != nullptr)
    self->outsideWaitText = nullptr;
  p->endUse();
  tableMutex().release();
}

int PendingVfsMount::getMsgSock(StripeGroup* sg, int pid)
{
  tableMutex().acquire();
  PendingVfsMount* p = pendingOf(sg, pid);
  int sock = -1;
  if (p != nullptr && p->running) {
    p->mbMountMsg = 1;
    sock = p->socket;
  }
  tableMutex().release();
  return sock;
}

bool PendingVfsMount::killed(StripeGroup* sg, int pid)
{
  tableMutex().acquire();
  PendingVfsMount* p = pendingOf(sg, pid);
  bool gone = true;
  if (p != nullptr && p->running) {
    Errno e = chk_for_client_term(p->socket);
    if (e != E_OK)
      p->doneInternal(e);
    gone = !p->running;
  }
  tableMutex().release();
  return gone;
}

void PendingVfsMount::done(StripeGroup* sg, int pid, Errno e)
{
  tableMutex().acquire();
  if (PendingVfsMount* p = pendingOf(sg, pid))
    p->doneInternal(e);
  tableMutex().release();
}

void PendingVfsMount::dump() const
{
  dprintf("  PendingVfsMount: socket %d mountHelperPid %d refCount %d running %d mbMountMsg %d err %d\n",
          socket, mountHelperPid, refCount, running, mbMountMsg, err);
}

Errno runVRMount(int sock, int argc, char** argv)
{
  int pid = 0;
  if (argc < 3 || !parsePid(argv[2], &pid))
    return E_INVAL;
  StripeGroup* sg = nullptr;
  Errno e = StripeGroupCfg::useStripeGroup(&sg, argv[1], nullptr, 0, UseFlags, -1);
  if (e == E_PANIC) {
    // The system unmounted it under a mount that is still there: that
    // mount must go before the file system can be mounted again.
    (void)printErrnoMsg(sock, e, nullptr);
    return E_BUSY;
  }
  if (e != E_OK)
    return e;
  e = sg->getPermissionToRun(sock, 0);
  if (e == E_OK) {
    auto* p = new (std::nothrow) PendingVfsMount(sg, sock, pid);
    e = p != nullptr ? p->run() : E_NOMEM;
    sg->relPermissionToRun(sock, 0);
  }
  sg->EndUse();
  return e;
}
