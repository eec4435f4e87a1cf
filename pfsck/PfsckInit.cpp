// RPC service 3: its registration, the four handlers, which reach the
// node's running check only through a counted reference, and the thread of
// a participating node.
#include "pfsck/PfsckInit.h"

#include <cstring>
#include <new>

#include "cfgmgr/FsckHooks.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/basic/ThreadNames.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/cache/FsOpen.h"
#include "pfsck/FsckWire.h"
#include "pfsck/ParallelFsck.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/DumpCommand.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"

namespace {

const unsigned HOOK_PFSCK = 0x30D11304;

// The running check of the file system that an 8-byte id names, with a
// reference; null (and 22) when none runs here.
struct RunRef {
  // Destruction undoes exactly what take acquired, on every return path of a handler: each field
  // stays null until its step succeeds. The check goes back before the file system, because mgr
  // was reached through sg.
  StripeGroup* sg = nullptr;
  SGMgrData* mgr = nullptr;
  Fsck* f = nullptr;
  ~RunRef()
  {
    if (f != nullptr)
      mgr->putFsckReference(f);
    if (sg != nullptr)
      sg->EndUse();
  }
  Errno take(const void* id, bool needServed)
  {
    DiskUID uid;
    // The id is copied out because it may point into a raw message buffer, where nothing
    // guarantees the alignment of a DiskUID.
    std::memcpy(&uid, id, sizeof uid);
    Errno e = StripeGroupCfg::useStripeGroup(&sg, nullptr, &uid, 0, 0, -1);
    if (e != E_OK) {
      // Cleared so that the destructor does not call EndUse for a use that was not obtained.
      sg = nullptr;
      return e;
    }
    // On this return sg stays set, and the destructor ends its use. Only the step request asks for
    // this test; work information and stop still reach the check of a panicked file system.
    if (needServed && sg->isPanicked())
      return E_PANIC;
    mgr = SGMgrData::of(sg);
    f = mgr != nullptr ? mgr->getFsckReference() : nullptr;
    return f != nullptr ? E_OK : E_INVAL;
  }
};

// What a participant's thread owns: the file system, the manager's
// characteristics and the start message (name, record, duplicates).
struct StartData {
  StripeGroup* sg;
  NodeChar sender;
  int length;
  int nameLength;
  pfsckStartMsg start;
  // First byte of a copy of the whole message; the allocation adds the message length to the
  // struct's size, so the copy runs on past the struct.
  char bytes[1];
};

// Length of the string at p including its terminator, so "fs1" gives 4, which is also the offset
// of the record behind it. Gives -1 when the len bytes hold no terminator, so the scan does not
// leave the message.
int nameLengthIn(const char* p, uint32_t len)
{
  const void* z = std::memchr(p, 0, len);
  return z == nullptr ? -1 : int(static_cast<const char*>(z) - p) + 1;
}

}  // namespace

Errno pfsckStartMH(RpcContext* ctx, void* data)
{
  const char* p = static_cast<const char*>(data);
  uint32_t len = ctx->msgP->msg_len;
  int nameLen = p != nullptr ? nameLengthIn(p, len) : -1;
  if (nameLen < 0 || len < uint32_t(nameLen + pfsckStartMsg::Length))
    return E_INVAL;
  // Raw storage from operator new, so it must be released with ::operator delete, not a delete
  // expression. The message is copied into it because the thread goes on after this handler has
  // returned.
  auto* sd = static_cast<StartData*>(::operator new(sizeof(StartData) + len, std::nothrow));
  if (sd == nullptr)
    return E_NOMEM;
  sd->sender = *ctx->nodeCharP;
  sd->length = int(len);
  sd->nameLength = nameLen;
  std::memcpy(sd->bytes, p, len);
  sd->start.decode(sd->bytes + nameLen, pfsckOtherOrder(ctx->nodeCharP));
  Errno e = E_OK;
  // The sign is tested before the cast: a length of -1 would become 4294967295, the unsigned sum
  // would wrap to one less than the fixed part, and the size test would pass.
  if (sd->start.dupFragLength < 0 ||
      uint32_t(nameLen + pfsckStartMsg::Length) + uint32_t(sd->start.dupFragLength) > len)
    e = E_INVAL;
  if (Thread::currentThP() != nullptr)
    Thread::changeName(thnVrfsckCommand);
  StripeGroup* sg = nullptr;
  if (e == E_OK)
    e = StripeGroupCfg::useAndVerifyStripeGroup(&sg, sd->bytes, -1, 0);
  bool opened = false;
  if (e == E_OK) {
    e = KVLOpenFS(sg, OpenForOffLineFSCKHelper, 1, -1);
    // Remembers that the open succeeded, so the error path closes only what was opened, even when
    // a later step sets e.
    opened = e == E_OK;
  }
  // Must be stored before the thread is created, since the thread may run at once and reads it.
  // Once newThread succeeds, the thread owns sd, the open and the use of sg, and this handler
  // leaves them alone.
  sd->sg = sg;
  if (e == E_OK && newThread(thnPFSCKParallelWorker, pfsckWorkerThreadH, sd, ThPoolNonCritical) ==
                       nullptr)
    e = E_NOMEM;
  if (e != E_OK) {
    TRACE_X(TRACE_FSCK, 1, HOOK_PFSCK, "pfsckStartMH: err %d\n", e);
    if (opened)
      KVLCloseFSForFsck(sg);
    if (sg != nullptr)
      sg->EndUse();
    ::operator delete(sd);
    return e;
  }
  // Acknowledges only that the worker was started; the check's own result does not travel in this
  // reply.
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

void pfsckWorkerThreadH(void* arg)
{
  auto* sd = static_cast<StartData*>(arg);
  StripeGroup* sg = sd->sg;
  const pfsckStartMsg& s = sd->start;
  Errno e = E_OK;
  // The arguments mean no console socket (-1), participant (1), log recovery not failed (0) and no
  // single inode (-1). The constructor reports through e, so a non-null f can still be unusable.
  auto* f = new (std::nothrow) Fsck(-1, sg, int(s.flags), "/tmp", 1, 0, s.nThreads, s.mgrNode, &e,
                                    0, -1, 0);
  // When the allocation fails the constructor does not run and e is still E_OK, so the error is
  // set here.
  if (f == nullptr)
    e = E_NOMEM;
  if (e == E_OK) {
    e = f->parallelP->clientCheckRegions(&sd->sender, s.phase, s.mgrNode, s.lowRegion,
                                         s.highRegion, s.dupFragLength,
                                         sd->bytes + sd->nameLength + pfsckStartMsg::Length);
  } else {
    // The manager learns why this node takes no step.
    pfsckStepMsg msg{};
    std::memcpy(msg.sgId, &sg->uid, 8);
    msg.phase = s.phase;
    msg.err = e;
    msg.lowRegion = s.lowRegion;
    msg.highRegion = s.highRegion;
    // No step was taken, so step and both inode bounds are -1; the regions are echoed from the
    // start message.
    msg.step = -1;
    msg.startInode = msg.endInode = -1;
    char buf[pfsckStepMsg::Length];
    msg.encode(buf);
    VrcReply reply;
    int32_t mgr = s.mgrNode;
    vrcSendVa(PFSCK_SERVICE_WORD, PFSCK_GETSTEP, 1, &mgr, &reply, int(sizeof buf), buf, -1);
    vrcFreeReplyData(1, &reply);
  }
  TRACE_X(TRACE_FSCK, 2, HOOK_PFSCK, "PFSCK parallel worker: err %d\n", e);
  // Released in reverse order of acquisition: the check holds a pointer to sg, so it goes before
  // the close and EndUse. s refers into sd, which is therefore freed last. f may be null here,
  // which delete accepts.
  delete f;
  KVLCloseFSForFsck(sg);
  sg->EndUse();
  ::operator delete(sd);
}

Errno pfsckGetStepMH(RpcContext* ctx, void* data)
{
  if (data == nullptr || ctx->msgP->msg_len < uint32_t(pfsckStepMsg::Length))
    return E_INVAL;
  pfsckStepMsg req;
  req.decode(static_cast<const char*>(data), ctx->nodeCharP);
  RunRef run;
  Errno e = run.take(req.sgId, true);
  if (e != E_OK)
    return e;
  // The result is computed before run is destroyed, so the reference covers the whole call.
  return run.f->parallelP->getStepMH(ctx, req);
}

Errno pfsckWorkInfoMH(RpcContext* ctx, void* data)
{
  uint32_t len = ctx->msgP->msg_len;
  if (data == nullptr || len < uint32_t(pfsckWorkInfoMsg::Length))
    return E_INVAL;
  const char* p = static_cast<const char*>(data);
  pfsckWorkInfoMsg m;
  m.decode(p, pfsckOtherOrder(ctx->nodeCharP));
  RunRef run;
  Errno e = run.take(m.sgID, false);
  if (e != E_OK)
    return e;
  // What follows the fixed record is passed on with its own length, which is 0 when the message
  // holds just the record; the test above keeps it from going negative.
  return run.f->parallelP->workInfoMH(ctx, m, p + pfsckWorkInfoMsg::Length,
                                      int(len) - pfsckWorkInfoMsg::Length);
}

Errno pfsckStopMH(RpcContext* ctx, void* data)
{
  // The message needs only the 8-byte file system id, which take reads directly.
  if (data == nullptr || ctx->msgP->msg_len < 8)
    return E_INVAL;
  RunRef run;
  Errno e = run.take(data, false);
  if (e != E_OK)
    return e;
  run.f->parallelP->stopRequest();
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

// The dump command's "fsck": each file system's running check, held by a
// reference while it prints.
static void dumpAllFsck()
{
  for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++) {
    StripeGroup* sg = StripeGroupCfg::stripeGroupP[i];
    SGMgrData* mgr = sg != nullptr ? SGMgrData::of(sg) : nullptr;
    Fsck* f = mgr != nullptr ? mgr->getFsckReference() : nullptr;
    // Nothing was acquired for an empty slot or a file system without a running check, so there is
    // nothing to give back.
    if (f == nullptr)
      continue;
    f->dumpall(-1);
    mgr->putFsckReference(f);
  }
}

Errno pfsckInitMH()
{
  // The rows stand in the order start, get step, work information, stop. The count passed to
  // vrcRegisterService has to agree with their number.
  static const VrcMsgDesc table[] = {
      {pfsckStartMH, "PFSCK_START", 0},
      {pfsckGetStepMH, "PFSCK_GETSTEP", 0},
      {pfsckWorkInfoMH, "PFSCK_WORKINFO", 0},
      {pfsckStopMH, "PFSCK_STOP", 0},
  };
  dumpSections.fsck = dumpAllFsck;
  return vrcRegisterService(PFSCK_SERVICE, 1, 4, table);
}

// The check's part of a node failure: a participant whose manager failed
// stops; the manager gives back the failed nodes' steps.
void fsckNodeFailure(StripeGroup* sg)
{
  SGMgrData* mgr = SGMgrData::of(sg);
  Fsck* f = mgr != nullptr ? mgr->getFsckReference() : nullptr;
  if (f == nullptr)
    return;
  // The reference keeps the check in place until the failure has been handled; the call gets the
  // manager node recorded when the run was created.
  f->parallelP->handleNodeFailurePhase0(f->mgrNode);
  mgr->putFsckReference(f);
}
