// The caller's limits and signals: the largest file size, the signal a
// request sends its caller (a file grown past that size), and what kind of
// server thread the caller is.
#include "platform/host/Cxi.h"
#include "platform/host/KernelThread.h"

#include <climits>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

int64_t cxiGetMaxFileSize()
{
  return LLONG_MAX;   // the host's file-system interface's own limit
}

void cxiSendSigThread(int sig)
{
  host::KernelThread* kt = host::currentKernelThread();
  // A thread that no longer serves a caller keeps its last caller's ids;
  // that process has its answer already, or is gone and its number reused.
  if (host::actsForCaller(kt) && kt->callerPid > 0 && kt->callerTid > 0)
    ::syscall(SYS_tgkill, kt->callerPid, kt->callerTid, sig);
}

bool cxiIsNFSThread()
{
  return false;
}

bool cxiIsSambaOrLockdThread()
{
  return false;
}
