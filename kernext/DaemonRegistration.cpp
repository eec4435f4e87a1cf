// The daemon's registration and state calls: its process and session, its
// message channel, this node's address, the multi-node values, trace levels,
// local file-system ids, and the diagnostic calls.
#include "kernext/KTrace.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "kernext/ModuleLocks.h"
#include "kernext/MountRecord.h"

#include <cstring>

namespace {

int refusedWithErrno()
{
  cxiSetErrno(E_PERM);
  return -1;
}

int succeeded()
{
  cxiSetErrno(0);
  return 0;
}

}  // namespace

void markAllDaemonUnmounted()
{
  karv_mounts_lock();
  for (zeltVfsData_t* v = karv_mount_list; v; v = v->next) {
    v->vfsFlags &= ~VFS_MOUNTED;
    incrAllMountVersions(v);
    KTRACE(TRACE_VNODE, 1, TRC_UNMOUNTED, 2, v->localId, v->vfsFlags);
    v->sgPtr = nullptr;
  }
  karv_mounts_unlock();
}

int kxRegisterKARVDaemon(unsigned long arg)
{
  int pid = int(long(arg));
  if (!kxIsRoot())
    return E_PERM;
  if (pid > 0 && (DaemonPID > 0 || DaemonPID == DaemonEnding))
    return E_BUSY;
  KTRACE(TRACE_CLEANUP, 0, TRC_REGISTER_DAEMON, 2, pid, DaemonPID);
  DaemonPID = pid;
  if (pid > 0) {
    cxiRegisterCleanup(pid);
    return 0;
  }
  BaseMutexClass_disableMutexWaits();
  markAllDaemonUnmounted();
  return 0;
}

int kxRegisterKARVSessionId(unsigned long arg)
{
  if (!kxIsRoot())
    return refusedWithErrno();
  int id = int(long(arg));
  KTRACE(TRACE_CLEANUP, 0, TRC_SESSION_ID, 2, id, KARVSessionId);
  // The daemon's two unordered clean-ups each withdraw the id (-2) and end
  // with -1: only the first -1 gives the session's use back (or a mount's
  // use would go with the second), and a withdrawal after it finds no
  // session left to withdraw.
  int was = __atomic_load_n(&KARVSessionId, __ATOMIC_SEQ_CST);
  int next;
  do {
    next = id == -2 && was == -1 ? -1 : id;
  } while (!__atomic_compare_exchange_n(&KARVSessionId, &was, next, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST));
  if (id == -1) {
    if (was != -1)
      cxiIncModuleCounter(0);
  } else if (id != -2) {
    cxiIncModuleCounter(1);
  }
  return succeeded();
}

int kxSetCommState(unsigned long arg)
{
  if (!kxIsRoot())
    return refusedWithErrno();
  int state = int(long(arg));
  RecLocModuleReset(state);
  if (state == 0)
    kxQuiesceCleanup();
  return succeeded();
}

int kxRegisterNodeAddr(unsigned long addrP)
{
  if (!kxIsRoot())
    return refusedWithErrno();
  int addr;
  int rc = cxiCopyIn(reinterpret_cast<void*>(addrP), &addr, sizeof addr);
  if (rc) {
    cxiSetErrno(rc);
    return -1;
  }
  myNodeAddr = addr;
  return succeeded();
}

int kxGetLocalSGIdCounter(unsigned long nameP)
{
  if (!kxIsDaemonOrRoot())
    return refusedWithErrno();
  char name[272];
  char path[284];
  size_t len = 0;
  int rc = cxiCopyInstr(reinterpret_cast<void*>(nameP), name, sizeof name, &len);
  if (rc) {
    // A name without a terminator within its buffer is refused.
    cxiSetErrno(rc);
    return -1;
  }
  const char* dev = name;
  if (name[0] != '/') {
    std::memcpy(path, "/dev/", 5);
    std::memcpy(path + 5, name, len + 1);
    dev = path;
  }
  int id = -1;
  karv_mounts_lock();
  for (zeltVfsData_t* v = karv_mount_list; v; v = v->next)
    if (std::strcmp(v->devName, dev) == 0) {
      id = v->localId;
      break;
    }
  karv_mounts_unlock();
  if (id < 0)
    id = __atomic_fetch_add(&LocalSGIdCounter, 1, __ATOMIC_SEQ_CST);
  KTRACE(TRACE_VNODE, 1, TRC_LOCAL_SGID, 1, id);
  cxiSetErrno(0);
  return id;
}

int kxGetMapCount(unsigned long)
{
  if (!kxIsDaemonOrRoot())
    return refusedWithErrno();
  cxiSetErrno(0);
  // The other processes that have the daemon's shared memory mapped.
  return cxiSharedMemoryMapCount(cxiGetPid());
}

int kxSetTraceLevel(long cls, long level)
{
  if (!kxIsDaemonOrRoot())
    return refusedWithErrno();
  if (level < 0)
    level = 0;
  if (level > 127)
    level = 127;
  if (cls >= 0 && cls < TRACE_CLASSES)
    TraceFlagsP[cls] = (signed char)level;
  bool allZero = true;
  for (int i = 0; i < TRACE_CLASSES; i++)
    allZero = allZero && TraceFlagsP[i] == 0;
  if (allZero)
    trc_fsync();
  return succeeded();
}

int kxNoOp(long, long)
{
  return succeeded();
}

int kxSetMultiNode(long flag, long type)
{
  if (!kxIsRoot())
    return refusedWithErrno();
  multiNode = int(flag);
  clusterType = int(type);
  return succeeded();
}
