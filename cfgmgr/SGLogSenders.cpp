// This node's requests about its recovery log to the file system's
// manager (giving a spare back, a replica moved, a group dissolved) and
// the ACL file's garbage collection, through the senders' request loop;
// on the manager the call is direct.
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrFormat.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

// Carries the arguments of a replica change through the void pointer to changeHere when this node
// is the manager; a remote manager gets the same three values from the message body.
struct LogChange {
  int group;
  DiskAddr48 oldLog, newLog;
};

// Each body starts with the file system's id, so it must be written before other fields.
CCWriter idBody(StripeGroup* sg)
{
  CCWriter w;
  w.uid(sg->uid);
  return w;
}

// Addresses travel in the 96-bit form, so a 48-bit one is converted before its bytes are copied.
void putDA(CCWriter& w, const DiskAddr48& da)
{
  DiskAddr96 x;
  x = da;
  w.bytes(&x, sizeof x);
}

// The requester is this node itself, hence myNodeIncarnation. The lambda returns E_OK whatever
// release_spare does.
Errno releaseHere(StripeGroup* sg, void* arg)
{
  SGMgrData* m = SGMgrData::of(sg);
  DiskAddr48 da = *static_cast<DiskAddr48*>(arg);
  return sgmAsOperation(m, [&] {
    m->release_spare(myNodeIncarnation, da);
    return E_OK;
  }, sgmOpLogChange, true);
}

Errno changeHere(StripeGroup* sg, void* arg)
{
  SGMgrData* m = SGMgrData::of(sg);
  const LogChange* c = static_cast<LogChange*>(arg);
  return sgmAsOperation(m, [&] {
    return m->change_log_group(myNodeIncarnation, c->group, c->oldLog, c->newLog);
  }, sgmOpLogChange, true);
}

Errno dissolveHere(StripeGroup* sg, void* arg)
{
  SGMgrData* m = SGMgrData::of(sg);
  int group = *static_cast<int*>(arg);
  return sgmAsOperation(m, [&] { return m->dissolve_log_group(myNodeIncarnation, group, 0); },
                        sgmOpLogChange, true);
}

// Takes no argument and, unlike the other local handlers, does not go through sgmAsOperation.
Errno collectHere(StripeGroup* sg, void*) { return SGMgrData::of(sg)->garbageCollectAcl(); }

}  // namespace

Errno StripeGroup::SGReleaseSpareLogFile(DiskAddr48 da)
{
  SGMgrData* m = SGMgrData::of(this);
  m->clientMutex.acquire();
  // The caller may give back only the spare recorded here. The record is cleared before the
  // request is sent and stays cleared if that fails.
  ASSERT(m->myLogInodeDA == da);
  m->myLogInodeDA = DiskAddr48();
  m->clientMutex.release();
  CCWriter w = idBody(this);
  putDA(w, da);
  return sgmSendToMgr(this, sgmMsgSGReleaseSpareLogFile, w.data(), w.len(), 0, releaseHere, &da);
}

Errno StripeGroup::SGChangeLogGroup(DiskAddr48 oldLog, DiskAddr48 newLog)
{
  SGMgrData* m = SGMgrData::of(this);
  LogChange c{m->myLogGroupNum, oldLog, newLog};
  CCWriter w = idBody(this);
  // The cast keeps the bits of a negative number: -1 goes out as 0xFFFFFFFF.
  w.u32(uint32_t(c.group));
  putDA(w, oldLog);
  putDA(w, newLog);
  Errno e = sgmSendToMgr(this, sgmMsgSGChangeLogGroup, w.data(), w.len(), 0, changeHere, &c);
  // The spare now belongs to the group.
  if (e == E_OK && newLog != DiskAddr48()) {
    m->clientMutex.acquire();
    // The mutex was not held during the request, so the record is cleared only if it still names
    // newLog.
    if (m->myLogInodeDA == newLog)
      m->myLogInodeDA = DiskAddr48();
    m->clientMutex.release();
  }
  return e;
}

Errno StripeGroup::SGDissolveLogGroup(int group, int)
{
  CCWriter w = idBody(this);
  w.u32(uint32_t(group));
  return sgmSendToMgr(this, sgmMsgSGDissolveLogGroup, w.data(), w.len(), 0, dissolveHere, &group);
}

Errno StripeGroup::SGGarbageCollectAcl()
{
  CCWriter w = idBody(this);
  return sgmSendToMgr(this, sgmMsgSGGarbageCollectAcl, w.data(), w.len(), 0, collectHere, nullptr);
}

Errno sgDissolveLogGroup(StripeGroup* sgP, int logGroupNum, bool recovering)
{
  return sgP->SGDissolveLogGroup(logGroupNum, recovering);
}
