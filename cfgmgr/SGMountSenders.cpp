// This node's mount registration, its spare log files, the mount list and
// its local-panic notice, each through the senders' request
// loop to the file system's manager; on the manager the call is direct.
#include <cstdlib>
#include <cstring>

#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrCalls.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "classes/basic/WaitReasons.h"
#include "tasking/Thread.h"

namespace {

// Purposes of an open that the mount flags name.
constexpr int OpenForRestrictedMount = 2, OpenForRestore = 7, OpenForOfflineCheck = 8,
              OpenForDebug = 9;
// Answers of a manager that has no usable file system: final for a mount.
constexpr Errno E_NO_USABLE_MGR = 212;
constexpr int SpareRetrySeconds = 5;

bool finalMountError(Errno e) { return e == 214 || e == 218 || e == E_RECOVERY_FAILED || e == 228; }

struct MountArgs {
  int flags;
  int fd;
  int group = -1;
};

Errno mountHere(StripeGroup* sg, void* arg)
{
  MountArgs* a = static_cast<MountArgs*>(arg);
  return SGMgrData::of(sg)->sg_mount(a->fd, myNodeIncarnation, a->flags, &a->group, nullptr);
}

// The mount reply after its log group, in the manager's byte order; every
// piece is checked to be there before it is read.
Errno readMountReply(StripeGroup* sg, CCReader& r, int flags, unsigned* gotFreeInfo, AllocFreeInfo* fi)
{
  SGMgrData* m = SGMgrData::of(sg);
  if (!r.has(4))
    return EBADMSG;
  uint32_t nParts = r.u32();
  if (nParts > uint32_t(MAX_NODES_PER_STRIPE_GROUP) * 64 || !r.has(nParts * 12 + 4))
    return EBADMSG;
  // No online check runs here, so there is no one to report allocations to.
  r.skip(nParts * 12);
  sg->llLockMask = int32_t(r.u32());
  if ((flags & MyMountMounted) && !(flags & MyMountRestricted)) {
    if (!r.has(24))
      return EBADMSG;
    fi->total1 = int64_t(r.u64());
    fi->total2 = int64_t(r.u64());
    fi->value = r.i32();
    fi->nDisks = r.i32();
    if (fi->nDisks < 0 || fi->nDisks > sgdesc::MaxDiskDataItems || !r.has(uint32_t(fi->nDisks) * 8))
      return EBADMSG;
    fi->perDisk = static_cast<AllocFreePerDisk*>(std::calloc(size_t(fi->nDisks) + 1, sizeof *fi->perDisk));
    if (fi->perDisk == nullptr)
      return E_NOMEM;
    for (int i = 0; i < fi->nDisks; i++) {
      fi->perDisk[i].a = r.i32();
      fi->perDisk[i].b = r.i32();
    }
    *gotFreeInfo = 1;
    if (m->dmDispP != nullptr) {
      char name[8];
      if (!r.has(sizeof *m->dmDispP + sizeof m->dispWords + sizeof name + 4))
        return EBADMSG;
      r.bytes(m->dmDispP, sizeof *m->dmDispP);
      r.bytes(m->dispWords, sizeof m->dispWords);
      r.bytes(name, sizeof name);
      uint32_t enabled = r.u32();
      m->dmSetAttrname(name, enabled == 1 ? 1 : 0);
    }
  }
  if (!r.has(5))
    return EBADMSG;
  uint32_t exported = r.boolean();
  char* desc = const_cast<char*>(reinterpret_cast<const char*>(r.rest()));
  int descLen = int(r.remaining());
  sg->almServerMutex.acquire();
  sg->sgMutex.acquire();
  Errno e = sgDescUpdate(sg, desc, descLen);
  sg->sgMutex.release();
  sg->almServerMutex.release();
  if (e == E_OK && exported)
    e = sg->setMevrolaExport(1);
  return e;
}

Errno panicHere(StripeGroup*, void*)
{
  ASSERT_FAIL("!\"SGPanicLocal on the manager\"");
  return E_OK;
}

}  // namespace

namespace {

// This node's mount requests to the managers: how many began and ended,
// so that a manager's update that names a file system this node learns of
// only from its mount reply waits for that reply instead of being refused.
struct MountRPCs {
  ThMutex mutex{mtxSGMountRPCPendingMutex};
  ThCond cond{&mutex, cvWaitForPendingSGMountRPC};
  uint64_t started = 0;
  uint64_t completed = 0;
};

MountRPCs& mountRPCs()
{
  static MountRPCs r;
  return r;
}

// One mount request counted from its start to its every exit.
struct MountRPCCount {
  SGMgrData* m;
  explicit MountRPCCount(SGMgrData* data) : m(data)
  {
    MountRPCs& r = mountRPCs();
    r.mutex.acquire();
    r.started++;
    m->mountRequestDone = 0;
    r.mutex.release();
  }
  ~MountRPCCount()
  {
    MountRPCs& r = mountRPCs();
    r.mutex.acquire();
    r.completed++;
    m->mountRequestDone = 1;
    r.cond.broadcast(E_OK);
    r.mutex.release();
  }
};

}  // namespace

Errno SGMountRPCWait(StripeGroup** sg, DiskUID id)
{
  MountRPCs& r = mountRPCs();
  r.mutex.acquire();
  uint64_t want = r.started;
  r.mutex.release();
  auto lookup = [&] { return StripeGroupCfg::useStripeGroup(sg, nullptr, &id, 0, 0, -1); };
  for (;;) {
    Errno e = lookup();
    if (e == E_OK)
      return e;
    r.mutex.acquire();
    bool pending = r.completed < want;
    if (pending)
      r.cond.wait(wrWaitForPendingSGMountRPCs, "wait for pending SGMount RPCs");
    r.mutex.release();
    // The last request may have ended between the lookup and the check.
    if (!pending)
      return lookup();
  }
}

void SGMountFinishWait(StripeGroup* sg)
{
  MountRPCs& r = mountRPCs();
  SGMgrData* m = SGMgrData::of(sg);
  r.mutex.acquire();
  while (!m->mountRequestDone)
    r.cond.wait(wrWaitingForSGMountToFinish, "waiting for SGMount to finish");
  r.mutex.release();
}

Errno StripeGroup::SGMount(unsigned readOnly, int purpose, unsigned logWanted, unsigned mountProper,
                           unsigned* gotFreeInfo, AllocFreeInfo* freeInfo, int fd)
{
  SGMgrData* m = SGMgrData::of(this);
  MountRPCCount counted(m);
  MountArgs a;
  a.fd = fd;
  a.flags = (readOnly ? int(MyMountReadOnly) : 0) | (purpose == OpenForRestrictedMount ? int(MyMountRestricted) : 0) |
            (logWanted ? int(MyMountWantsLog) : 0) | (mountProper ? int(MyMountMounted) : 0) |
            (purpose == OpenForRestore ? int(MyMountRestore) : 0) |
            (purpose == OpenForOfflineCheck ? int(MyMountOfflineCheck) : 0) |
            (purpose == OpenForDebug ? int(MyMountDebug) : 0);
  *gotFreeInfo = 0;
  CCWriter w;
  w.u32(uint32_t(a.flags));
  w.name(nameP);
  for (;;) {
    // The count as the answering pass found its manager: a first mount
    // learns of the manager inside the send, which is no replacement.
    uint32_t before = 0;
    VrcReply r;
    r.status = VrcReply::prepared;
    Errno e = sgmSendToMgr(this, sgmMsgSGMount, w.data(), w.len(), 0, mountHere, &a, &r, false,
                           &before);
    if (e != E_OK) {
      if (!finalMountError(e))
        return e;
      printRemoteErr(this, fd, m->sgMgr, e);
      return E_NO_USABLE_MGR;
    }
    bool remote = r.status == VrcReply::success;
    m->clientMutex.acquire();
    if (m->mgrChangeCount != before) {
      // The answer came from a manager that has been replaced.
      m->clientMutex.release();
      if (remote)
        vrcFreeReplyData(1, &r);
      continue;
    }
    if (remote) {
      CCReader rd(r.reply_data, r.reply_len, r.nodeCharP != nullptr && r.nodeCharP->bigEndian);
      a.group = rd.has(4) ? rd.i32() : -1;
      e = readMountReply(this, rd, a.flags, gotFreeInfo, freeInfo);
      vrcFreeReplyData(1, &r);
    } else {
      if (mountProper && !(a.flags & MyMountRestricted)) {
        sgAllocServerFreeInfo(this, freeInfo);
        *gotFreeInfo = 1;
      }
      if (m->mevExportRequested)
        e = setMevrolaExport(1);
    }
    if (e == E_OK) {
      if (a.flags & MyMountWantsLog)
        m->myLogGroupNum = a.group;
      m->myMountFlags = uint32_t(a.flags);
      int32_t server = m->sgMgr;
      e = m->createTokenDomains(server);
    }
    m->clientMutex.release();
    if (e != E_OK)
      SGPanic(__FILE__, __LINE__, e, 0, 0);
    return e;
  }
}

Errno StripeGroup::SGGetSpareLogFile(unsigned create, unsigned widen1, unsigned widen2, DiskAddr48 oldLog,
                                     DiskAddr48* spare)
{
  StripeGroup* sg = this;
  SGMgrData* m = SGMgrData::of(sg);
  ASSERT(m->myLogInodeDA == DiskAddr48());
  int flags = (create ? 8 : 0) | (widen1 ? 4 : 0) | (widen2 ? 2 : 0);
  CCWriter w;
  w.uid(sg->uid);
  w.u32(uint32_t(m->myLogGroupNum));
  w.u32(uint32_t(flags));
  DiskAddr96 old96;
  old96 = oldLog;
  w.bytes(&old96, sizeof old96);
  struct Ask {
    SGMgrData* m;
    int flags;
    DiskAddr48 oldLog, got;
  } ask{m, flags, oldLog, DiskAddr48()};
  auto here = [](StripeGroup*, void* arg) -> Errno {
    Ask* k = static_cast<Ask*>(arg);
    return sgmAsOperation(k->m, [k] {
      return k->m->get_spare_log_file(myNodeIncarnation, k->m->myLogGroupNum, k->flags, k->oldLog, &k->got);
    }, (k->flags & 8) ? sgmOpMgrInit : sgmOpLogChange, true);
  };
  for (int attempt = 0; attempt < 2; attempt++) {
    if (attempt > 0)
      Thread::delayFor(HiResTime(unsigned(SpareRetrySeconds), 0u), wrWaitToRetryAcquiringASpareLogFile,
                       "wait to retry acquiring a spare log file");
    VrcReply r;
    r.status = VrcReply::prepared;
    Errno e = sgmSendToMgr(sg, sgmMsgSGGetSpareLogFile, w.data(), w.len(), 0, here, &ask, &r);
    if (e != E_OK)
      return e;
    bool remote = r.status == VrcReply::success;
    if (remote) {
      DiskAddr96 got;
      e = r.reply_len >= sizeof got ? E_OK : EBADMSG;
      if (e == E_OK) {
        std::memcpy(&got, r.reply_data, sizeof got);
        e = ask.got.from96(got);
      }
      vrcFreeReplyData(1, &r);
      if (e != E_OK)
        return e;
    }
    // Only a remote manager is asked a second time.
    if (ask.got != DiskAddr48() || !remote)
      break;
  }
  m->clientMutex.acquire();
  m->myLogInodeDA = ask.got;
  m->clientMutex.release();
  *spare = ask.got;
  return E_OK;
}

Errno sgQueryMountDests(StripeGroup* sg, int32_t* nodes, int* n)
{
  SGMgrData* m = SGMgrData::of(sg);
  *n = 0;
  auto here = [](StripeGroup* s, void* arg) -> Errno {
    auto* out = static_cast<std::pair<int32_t*, int*>*>(arg);
    SGMgrData* d = SGMgrData::of(s);
    d->mountListMutex.acquire();
    d->getMountDests(out->first, out->second);
    d->mountListMutex.release();
    return E_OK;
  };
  std::pair<int32_t*, int*> out{nodes, n};
  CCWriter w;
  w.uid(sg->uid);
  VrcReply r;
  r.status = VrcReply::prepared;
  Errno e = sgmSendToMgr(sg, sgmMsgSGQueryMountList, w.data(), w.len(), 0, here, &out, &r);
  if (e != E_OK || r.status != VrcReply::success)
    return e;
  CCReader rd(r.reply_data, r.reply_len, r.nodeCharP != nullptr && r.nodeCharP->bigEndian);
  uint32_t count = rd.has(4) ? rd.u32() : ~0u;
  if (count > uint32_t(MAX_NODES_PER_STRIPE_GROUP + 1) || !rd.has(count * 4))
    e = EBADMSG;
  for (uint32_t i = 0; e == E_OK && i < count; i++) {
    int32_t node = rd.i32();
    if (node != myNodeAddr)
      nodes[(*n)++] = node;
  }
  vrcFreeReplyData(1, &r);
  (void)m;
  return e;
}

Errno sgPanicLocal(StripeGroup* sg)
{
  CCWriter w;
  w.uid(sg->uid);
  w.u32(uint32_t(sg->panicked));
  // Proceed although panicked, and wait for no takeover.
  return sgmSendToMgr(sg, sgmMsgSGPanicLocal, w.data(), w.len(), 3, panicHere, nullptr);
}
