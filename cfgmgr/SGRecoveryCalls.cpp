// What the manager's recovery asks of the file layer and the recovery log:
// the open here, the replay of one log, the maps' flushes and the
// clean-ups after a replay.  Kept in one file of its own so that the
// manager's tests put their own in its place.
#include "cfgmgr/SGMgrCalls.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpen.h"
#include "fs/cache/FsOpenCalls.h"
#include "log/InodeRecoveryList.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "stripe/StripeGroup.h"

// Buffers of one log's replay.
static constexpr int ReplayBuffers = 4;

Errno sgRecoveryOpenFS(StripeGroup* sg, int why, int fd)
{
  return KVLOpenFS(sg, OpenFSForWhat(why), 0, fd);
}

Errno sgLogReplayOpen(StripeGroup* sg, int group, const RepDiskAddr& addr, LogRecovery** recP,
                      unsigned* need)
{
  if (*recP == nullptr)
    *recP = new LogRecovery(sg, new InodeRecoveryList);
  return (*recP)->open(group, addr, need);
}

Errno sgLogReplayRun(StripeGroup* sg, LogRecovery* rec)
{
  Errno e = rec->recover(ReplayBuffers);
  if (e == E_OK)
    e = static_cast<InodeRecoveryList*>(rec->getInodeRecoveryList())->processInodes(sg);
  if (e == E_OK)
    e = rec->getLogFile()->markAvailable(LogFile::lfRecovering);
  return e;
}

void sgLogReplayEnd(LogRecovery* rec)
{
  if (rec == nullptr)
    return;
  auto* list = static_cast<InodeRecoveryList*>(rec->getInodeRecoveryList());
  delete rec;
  delete list;
}

Errno sgOfflineRecoveryDeletions(StripeGroup* sg)
{
  Errno e = sgDoDeferredDeletions(sg, 1);
  FileSystem* fs = sg->getFsP();
  Errno f = fs != nullptr ? sgInodeMapFlush(fs->inodeAllocMapP) : E_OK;
  return e != E_OK ? e : f;
}

Errno sgRecoveryAllocServerInit(StripeGroup* sg) { return sgAllocServerInit(sg); }

Errno sgMigrateDesc(StripeGroup* sg) { return sg->sgDesc.migrate(sg); }

Errno sgMigrateMyLog(StripeGroup* sg) { return sg->lfP != nullptr ? sg->lfP->migrate() : E_OK; }

Errno sgRecoveryFlushMaps(StripeGroup* sg)
{
  FileSystem* fs = sg->getFsP();
  if (fs == nullptr)
    return E_OK;
  Errno e = sgInodeMapFlush(fs->inodeAllocMapP);
  return e == E_OK ? sgAllocMapFlush(fs->blockAllocMapP) : e;
}
