// The module's generation of data-management events: the event box of one
// event, filled with the session that has the event's disposition, handed
// to the daemon and waited for as its kind says; the namespace, no-space
// and mount events.  A file system without data management never comes
// here (dmEventEnabled), and one without a disposition for the event
// returns at once.
#include <cstring>

#include "dm/DmFormat.h"
#include "dm/DmQueryFormat.h"
#include "kernext/KernelCalls.h"
#include "cfgmgr/ClusterConfig.h"
#include "fs/cache/GlobalFS.h"
#include "kernext/KernelNode.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelRequest.h"
#include "fs/cache/OpenFile.h"
#include "kernext/MountRecord.h"
#include "kernext/TruncOps.h"
#include "kernext/linux/NamespaceOps.h"
#include "pagemgr/KernelPool.h"
#include "platform/host/Cxi.h"
#include "stripe/StripeGroup.h"

// Every event but INVALID, DEBUT and CANCEL.
unsigned char masterSupportedEvents[DM_N_EVENTS] = {0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1,
                                                    1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1};

namespace {

void count(int c, int d)
{
  if (DmSharedBlock* b = dmShared())
    __atomic_add_fetch(&b->counters[c], (uint32_t)d, __ATOMIC_SEQ_CST);
}

// parity: 0 odd, 1 even, 2 either (a user event's says whether it waits).
Errno newToken(DmSharedBlock* b, dm_scalar128* t, int parity)
{
  uint32_t sec = 0, ns = 0;
  cxiGetTOD(&sec, &ns);
  Errno e = b->seqMutex.kAcquire();
  if (e)
    return e;
  b->lastSeq64 = dmSeqNext64(b->lastSeq64, sec, parity);
  *t = {(uint64_t)b->ownNodeNo, b->lastSeq64};
  b->seqMutex.release();
  return E_OK;
}

dmFileHandle handleOf(const StripeGroup* sg, const zeltNode_t* n)
{
  dmFileHandle h{};
  h.fsid = sg->uid;
  if (n == nullptr) {
    h.inode = ~0ull;
    h.gen = ~0u;
  } else {
    h.inode = (uint64_t)(uint32_t)n->fileId.inodeNum;
    h.gen = n->fileId.gen.raw;
  }
  return h;
}

// The event of one box: what the box kind and the event carry.
struct EventSpec {
  int type;
  dmSessionLocator loc;
  const StripeGroup* sg;
  DiskUID fsid;                 // when there is no sg (an unmount event)
  bool mount;
  bool data;
  bool user;                    // with userSync: whether the sender waits
  bool userSync;
  dmNamespFields ns;
  dmDataFields de;
  dmMountFields mt;
  const char* name1;
  const char* name2;
  const char* msg;              // a user event's message
  uint32_t msgLen;
};

// Fills, sends and waits for one box; the answer, re-post and retry rules
// of the box statuses.  251 with the application's code for an abort.
Errno sendEvent(KernelOperation* kop, EventSpec& s, int* appErrP)
{
  DmSharedBlock* b = dmShared();
  if (b == nullptr)
    return E_OK;
  const bool sync = s.user ? s.userSync : isSyncEvent[s.type] != 0;
  const MailboxAllocType cls = sync ? MBKernelDmEventBox : MBKernelWorker;
  const MailboxMsgType type = s.mount  ? MBdmMountEvent
                              : s.data ? (sync ? MBdmDataEventSync : MBdmDataEventASync)
                              : s.user ? (sync ? MBdmUserEventSync : MBdmUserEventASync)
                              : sync   ? MBdmNamespEventSync
                                       : MBdmNamespEventASync;
  uint32_t l1 = s.user ? s.msgLen : s.name1 ? (uint32_t)std::strlen(s.name1) + 1 : 0;
  uint32_t l2 = s.name2 ? (uint32_t)std::strlen(s.name2) + 1 : 0;
  const char* v1 = s.user ? s.msg : s.name1;
  dm_scalar128 token;
  Errno rc = newToken(b, &token, s.user ? (sync ? 1 : 0) : 2);
  if (rc)
    return rc;
  count(sync ? dmcGenSync : dmcGenAsync, 1);
  int retries = 0, reposts = 0;
  for (;;) {
    KernelMailbox* mb = nullptr;
    rc = KernelMailbox::getFree(kop, cls, 0, &mb);
    if (rc == E_WOULDBLOCK) {
      // Counted while it waits, so that the response tick can end the wait
      // (678) when every box stays taken.
      count(dmcFreeWaiters, 1);
      rc = KernelMailbox::getFree(kop, cls, 1, &mb);
      count(dmcFreeWaiters, -1);
    }
    if (rc) {
      count(sync ? dmcSyncAllocFail : dmcFailed, 1);
      return rc;
    }
    auto* box = static_cast<MBdmEventbox*>(mb);
    std::memset(reinterpret_cast<char*>(box) + sizeof(KernelMailbox), 0,
                sizeof(MBdmEventbox) - sizeof(KernelMailbox));
    box->msgType = type;
    box->eventToken = token;
    box->eventType = s.type;
    box->session = s.loc;
    box->fsid = s.sg ? s.sg->uid : s.fsid;
    box->repost = reposts > 0;
    box->elem = {s.type, token, token, b->ownNodeNo};
    if (s.data) {
      box->u.de = s.de;
    } else if (s.user) {
      box->u.ue.dataLen = l1;
    } else if (s.mount) {
      box->u.mt = s.mt;
      box->u.mt.name1Len = l1;
      box->u.mt.name2Len = l2;
    } else {
      box->u.ns = s.ns;
      box->u.ns.name1Len = l1;
      box->u.ns.name2Len = l2;
    }
    char* var = nullptr;
    if (l1 + l2 > 0) {
      int err = 0;
      var = static_cast<char*>(kShAlloc((int)(l1 + l2), 0, 0, "dmEventNames", &err));
      if (var == nullptr) {
        mb->kFree();
        return err ? err : E_NOMEM;
      }
      if (l1)
        std::memcpy(var, v1, l1);
      if (l2)
        std::memcpy(var + l1, s.name2, l2);
    }
    box->varDataP = var;
    // The configured response time-out holds for every data and namespace
    // event here (no request comes through NFS on these nodes).
    if (sync && !s.mount && !s.user && b->eventPeriod > 0 && b->eventTicks > 0) {
      box->doTimeout = 1;
      box->timeoutCounter = b->eventTicks;
      count(dmcActiveResponse, 1);
    }
    if (sync)
      count(dmcSyncAllocOk, 1);
    rc = mb->sendToDaemonWithReply();
    if (var)
      kShFree(var, 0);
    // An orphan now (its response time-out expired): the box is the
    // daemon's until its orphan time-out gives it back.
    if (rc == E_DM_EVENTBOX_GONE || box->status == timeoutExpired) {
      count(dmcFailed, 1);
      return E_DM_EVENTBOX_GONE;
    }
    int status = box->status, response = box->response, dmrc = box->dmrc;
    if (box->doTimeout)
      count(dmcActiveResponse, -1);
    if (box->doRecovery)
      count(dmcActiveRecovery, -1);
    mb->kFree();
    if (rc)
      return rc;
    if (!sync || status == replyReceived) {
      if (sync && response == DM_RESP_ABORT) {
        if (appErrP)
          *appErrP = dmrc;
        return E_DM_ABORTED;
      }
      return E_OK;
    }
    if (status == busyRetry && retries < DM_MAX_EVENT_RETRIES) {
      retries++;
      count(dmcRetries, 1);
      continue;
    }
    if (status == failedRepost && reposts < DM_MAX_EVENT_RETRIES + 1) {
      reposts++;
      continue;
    }
    count(dmcFailed, 1);
    return E_IO;
  }
}

bool routed(const StripeGroup* sg, int ev, dmSessionLocator* loc)
{
  const dmDisp* d = sg ? sg->dmRouteDispP : nullptr;
  if (d == nullptr || ev <= 0 || ev >= DM_EVENT_MAX)
    return false;
  // One 16-byte entry; a torn read is caught by the session's node, which
  // refuses an event for a session it does not have.
  dmDispEntry e = d->e[ev];
  if (e.sessionId == 0 || e.node < 0)
    return false;
  *loc = {e.sessionId, e.node, 0};
  return true;
}

// Whether [offset, offset + len) touches a region of the file whose flags
// ask for this data event; the regions as the file's metanode keeps them.
Errno regionHit(const dmFileHandle& h, int ev, int64_t offset, int64_t len, bool* hitP)
{
  *hitP = false;
  const uint32_t want = ev == DM_EVENT_READ    ? DM_REGION_READ
                        : ev == DM_EVENT_WRITE ? DM_REGION_WRITE
                                               : DM_REGION_TRUNCATE;
  dm_region r[DM_MAX_REGIONS];
  uint32_t n = 0;
  Errno rc = dmGetFileRegions(h, r, &n);
  // A file that is not the applications' (a reserved one) has no regions.
  if (rc == E_BADF || rc == E_INVAL)
    return E_OK;
  if (rc != E_OK)
    return rc;
  for (uint32_t i = 0; i < n && i < DM_MAX_REGIONS; i++)
    if ((r[i].rg_flags & want) && dmRegionOverlaps(r[i], offset, len))
      *hitP = true;
  return E_OK;
}

}  // namespace

Errno dmGenerateDataEvent(KernelOperation* kop, zeltVfsData_t*, cxiNode_t* cnP, int event, int,
                          int64_t offset, int64_t len, int* checkFileSizeP, int64_t* fileSizeP,
                          int* appErrorP)
{
  if (checkFileSizeP != nullptr)
    *checkFileSizeP = 0;
  if (fileSizeP != nullptr)
    *fileSizeP = 0;
  EventSpec s{};
  s.type = event;
  s.sg = kop->sgP;
  s.data = true;
  if (cnP == nullptr || event < DM_EVENT_READ || event > DM_EVENT_TRUNCATE ||
      !masterSupportedEvents[event] || !routed(s.sg, event, &s.loc))
    return E_OK;
  // A truncation changes everything from the new size on.
  const int64_t span = event == DM_EVENT_TRUNCATE ? 0 : len;
  // The application names the file by its full generation.
  auto* node = static_cast<zeltNode_t*>(cnP);
  Errno rc = node->dmGetFullGeneration(kop);
  if (rc != E_OK)
    return rc;
  s.de.handle = handleOf(s.sg, node);
  s.de.offset = offset;
  s.de.length = (uint64_t)span;
  bool hit = false;
  rc = regionHit(s.de.handle, event, offset, span, &hit);
  if (rc != E_OK || !hit)
    return rc;
  return sendEvent(kop, s, appErrorP);
}

Errno dmGenerateNamespaceEvent(int ev, KernelOperation* kop, int, zeltVfsData_t*, zeltNode_t* first,
                               zeltNode_t* second, const char* name1, const char* name2,
                               unsigned mode, int* appErrP, int opResult, int*, unsigned* outModeP,
                               int, int)
{
  EventSpec s{};
  s.type = ev;
  s.sg = kop->sgP;
  if (!routed(s.sg, ev, &s.loc))
    return E_OK;
  s.ns.mode = mode;
  s.ns.handle1 = handleOf(s.sg, first);
  s.ns.handle2 = handleOf(s.sg, second);
  s.ns.retcode = opResult;
  s.name1 = name1;
  s.name2 = name2;
  if (outModeP)
    *outModeP = mode;
  return sendEvent(kop, s, appErrP);
}

Errno dmGenerateNospaceEvent(KernelOperation* kop, zeltVfsData_t*, cxiNode_t* cnP, int,
                             int* appErrorP)
{
  EventSpec s{};
  s.type = DM_EVENT_NOSPACE;
  s.sg = kop->sgP;
  if (!routed(s.sg, s.type, &s.loc))
    return E_OK;
  s.ns.handle1 = handleOf(s.sg, static_cast<zeltNode_t*>(cnP));
  s.ns.handle2 = handleOf(s.sg, nullptr);
  return sendEvent(kop, s, appErrorP);
}

Errno dmGenerateMountEvent(KernelOperation* kop, int, zeltVfsData_t* vfs, zeltNode_t* root,
                           int* appErrP)
{
  GlobalFS* g = gblFS();
  const StripeGroup* sg = static_cast<const StripeGroup*>(vfs->sgPtr);
  auto* known = g ? static_cast<const dmSessionLocatorAndInfo*>(g->sessionTabP) : nullptr;
  // The first session registered for mount events takes them.
  if (sg == nullptr || known == nullptr || g->mountEventSessions <= 0)
    return E_OK;
  EventSpec s{};
  s.type = DM_EVENT_MOUNT;
  s.mount = true;
  s.sg = sg;
  s.loc = {known[0].sid, known[0].node, 0};
  s.mt.handle1 = {sg->uid, 0, ~0u, 0};
  s.mt.handle2 = handleOf(sg, nullptr);
  s.mt.rootHandle = handleOf(sg, root);
  s.name1 = "";
  s.name2 = vfs->devName ? vfs->devName : "";
  kop->sgP = const_cast<StripeGroup*>(sg);
  return sendEvent(kop, s, appErrP);
}

// Both name the file system; the pre-unmount names its root too and
// keeps the unmount event's session for after the daemon's unmount, which
// the unmount event follows with its result.  The flags go as the mode.
Errno dmGenerateUnmountEvent(KernelOperation* kop, int event, unsigned flags, zeltVfsData_t* vfs,
                             int retcode, int* appErrP)
{
  EventSpec s{};
  s.type = event;
  s.sg = kop->sgP;
  std::memcpy(s.fsid.word, &vfs->uniqueId, sizeof s.fsid.word);
  if (event == DM_EVENT_PREUNMOUNT) {
    dmSessionLocator um{};
    const bool to = routed(s.sg, DM_EVENT_UNMOUNT, &um);
    vfs->dmUnmountSid = to ? um.sid : 0;
    vfs->dmUnmountNode = to ? um.node : -1;
    if (s.sg == nullptr || !routed(s.sg, event, &s.loc))
      return E_OK;
    s.ns.handle2 = handleOf(s.sg, static_cast<zeltNode_t*>(vfs->gnRootP));
  } else {
    if (vfs->dmUnmountSid == 0)
      return E_OK;
    s.loc = {vfs->dmUnmountSid, vfs->dmUnmountNode, 0};
    s.sg = nullptr;
    s.ns.handle2 = {s.fsid, ~0ull, ~0u, 0};
  }
  s.ns.mode = flags;
  s.ns.handle1 = {s.fsid, 0, ~0u, 0};
  s.ns.retcode = retcode;
  return sendEvent(kop, s, appErrP);
}

// The last open of a file on this node ends: the daemon asks the other
// nodes that hold the file and raises the close event when none has it
// open.  The file is held while the request is out.
Errno kKVLdmCloseEvent(KernelOperation* kop, OpenFile* of)
{
  dmSessionLocator loc;
  StripeGroup* sg = kop->sgP;
  if (!kop->dmEventsAllowed || of == nullptr || sg == nullptr || !sg->dmapiEnabled ||
      !routed(sg, DM_EVENT_CLOSE, &loc))
    return E_OK;
  Errno rc = of->mutex.kAcquire();
  if (rc != E_OK)
    return rc;
  const bool last = of->openInstCount <= 1;
  if (last)
    of->cacheObjHoldM();
  of->mutex.release();
  if (!last)
    return E_OK;
  rc = runRequest<MBdmCloseEventParm>(kop, MBdmCloseEvent,
                                      [&](KernelRequest&, MBdmCloseEventParm* p) -> Errno {
                                        *p = MBdmCloseEventParm{of, E_OK};
                                        return E_OK;
                                      });
  if (of->mutex.kAcquire() == E_OK)
    of->cacheObjReleM();
  if (rc == E_OK)
    kop->dmEventsAllowed = 0;
  return rc;
}

Errno dmSendUserEvent(const dmSessionLocator& loc, bool sync, const char* msg, uint32_t len,
                      int* appErrP)
{
  KernelOperation kop;
  kop.mapDaemonSeg();
  EventSpec s{};
  s.type = DM_EVENT_USER;
  s.loc = loc;
  s.user = true;
  s.userSync = sync;
  s.msg = msg;
  s.msgLen = len;
  return sendEvent(&kop, s, appErrP);
}
