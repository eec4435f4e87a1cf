// The module's list of this node's data-management sessions (control-device
// calls 103-105).  It lives in the module, so that a daemon that restarts
// finds the sessions its predecessor had and can recover them.
#include <pthread.h>

#include <cstring>

#include "dm/DmFormat.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "pagemgr/KernelPool.h"
#include "platform/host/Cxi.h"

namespace {

// Guards kxSessions and nKx, and the static record buffer of kxDmUpdateSessions as well.
pthread_mutex_t listMutex = PTHREAD_MUTEX_INITIALIZER;
// Entries 0 to nKx - 1 are in use, in no lasting order, since a removal moves the last one.
dmList kxSessions[DM_MAX_KX_SESSIONS];
int nKx = 0;

// Call with listMutex held; the index holds only until the mutex is released.
int find(dm_sessid_t sid)
{
  for (int i = 0; i < nKx; i++)
    if (kxSessions[i].sid == sid)
      return i;
  return -1;
}

// Starts from zeros, so a field not set here is cleared when the record overwrites an entry.
dmList recordOf(const dmRecoverySessInfo& r)
{
  dmList l{};
  l.sid = r.sid;
  l.regForMount = r.regForMount;
  std::memcpy(l.partialInfo, r.info, 8);
  l.cleanupTicks = r.cleanupTicks;
  l.status = r.status;
  return l;
}

}  // namespace

int kxDmRemoveSession(long sid)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  pthread_mutex_lock(&listMutex);
  int i = find((dm_sessid_t)sid);
  // The last entry fills the gap: removing index 0 of three moves entry 2 there and leaves nKx at
  // 2.
  if (i >= 0)
    kxSessions[i] = kxSessions[--nKx];
  pthread_mutex_unlock(&listMutex);
  return i >= 0 ? E_OK : E_INVAL;
}

// Passes out the address of a kShAlloc copy, not the records themselves; on success the buffer is
// left to the caller. An empty list gives a null pointer and zero length and count.
int kxDmGetSessions(long bufPP, long lenP, long countP)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  pthread_mutex_lock(&listMutex);
  int n = nKx;
  void* buf = nullptr;
  int err = 0;
  if (n > 0 && (buf = kShAlloc(n * (int)sizeof(dmList), 0, 0, "dmList", &err)) != nullptr)
    std::memcpy(buf, kxSessions, n * sizeof(dmList));
  pthread_mutex_unlock(&listMutex);
  if (n > 0 && buf == nullptr)
    return err ? err : E_NOMEM;
  int len = n * (int)sizeof(dmList);
  if (cxiCopyOut(&buf, reinterpret_cast<void*>(bufPP), sizeof buf) != 0 ||
      cxiCopyOut(&len, reinterpret_cast<void*>(lenP), sizeof len) != 0 ||
      cxiCopyOut(&n, reinterpret_cast<void*>(countP), sizeof n) != 0) {
    if (buf)
      kShFree(buf, 0);
    return E_FAULT;
  }
  return E_OK;
}

int kxDmUpdateSessions(long recsP, long count, long flag)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  if (count < 0 || count > DM_MAX_KX_SESSIONS)
    return E_INVAL;
  static dmRecoverySessInfo recs[DM_MAX_KX_SESSIONS];
  pthread_mutex_lock(&listMutex);
  int rc = E_OK;
  // Copied in before the list is touched, so a failed copy leaves it unchanged.
  if (count > 0 &&
      cxiCopyIn(reinterpret_cast<void*>(recsP), recs, count * sizeof(dmRecoverySessInfo)) != 0)
    rc = E_FAULT;
  else if (flag == DM_UPDATE_REPLACE) {
    // A count of 0 empties the list.
    nKx = (int)count;
    for (int i = 0; i < nKx; i++)
      kxSessions[i] = recordOf(recs[i]);
  } else if (flag == DM_UPDATE_MERGE || flag == DM_UPDATE_TICKS) {
    // A merge that runs out of room stops there with E_NOMEM and keeps the records already merged;
    // a ticks update skips unknown sessions.
    for (long k = 0; k < count && rc == E_OK; k++) {
      int i = find(recs[k].sid);
      if (flag == DM_UPDATE_TICKS) {
        if (i >= 0)
          kxSessions[i].cleanupTicks = recs[k].cleanupTicks;
      } else if (i >= 0) {
        kxSessions[i] = recordOf(recs[k]);
      } else if (nKx < DM_MAX_KX_SESSIONS) {
        kxSessions[nKx++] = recordOf(recs[k]);
      } else {
        rc = E_NOMEM;
      }
    }
  } else {
    rc = E_INVAL;
  }
  pthread_mutex_unlock(&listMutex);
  return rc;
}
