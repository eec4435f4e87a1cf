// The kernel's mount, unmount and sync-all requests (see FsRequests.h).  The
// mount's two texts travel in one shared buffer, since the daemon reads them
// at the addresses the request carries.
#include "kernext/FsRequests.h"

#include <cstring>

#include "kernext/KernelErrorLog.h"
#include "logger/Assert.h"
#include "kernext/KernelOperation.h"
#include "pagemgr/KernelPoolInterim.h"

Errno kKVLMount(MailboxMsgType type, const char* name, const char* options, int helperPid,
                unsigned mountId, unsigned mountFlags)
{
  ASSERT(type == MBMountBegin || type == MBMountEnd);
  KernelMailbox* mbP = nullptr;
  Errno rc = KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mbP);
  if (rc)
    return rc;
  size_t nameLen = std::strlen(name), optLen = std::strlen(options);
  int err = 0;
  char* textP = static_cast<char*>(kShAlloc(int(nameLen + optLen + 2), 0, 0,
                                            "kKVLMount name-opt", &err));
  if (!textP) {
    mbP->kFree();
    return err ? err : E_NOMEM;
  }
  std::memcpy(textP, name, nameLen + 1);
  std::memcpy(textP + nameLen + 1, options, optLen + 1);
  mbP->msgType = type;
  MBMountParms* p = mbP->parms<MBMountParms>();
  p->mountId = mountId;
  p->mountFlags = mountFlags;
  p->nameP = textP;
  p->optionsP = textP + nameLen + 1;
  p->helperPid = helperPid;
  p->result = 0;
  rc = mbP->sendToDaemonWithReply();
  if (rc == E_OK)
    rc = p->result;
  mbP->kFree();
  kShFree(textP, 0);
  return rc;
}

Errno kKVLUnmount(KernelOperation* kop, unsigned mountId, unsigned force)
{
  kop->releaseSG();
  KernelMailbox* mbP = nullptr;
  Errno rc = KernelMailbox::getFree(kop, MBKernelWorker, 1, &mbP);
  if (rc)
    return rc;
  mbP->msgType = MBUnmount;
  MBUnmountParms* p = mbP->parms<MBUnmountParms>();
  p->mountId = mountId;
  p->force = force;
  p->result = 0;
  rc = mbP->sendToDaemonWithReply();
  if (rc == E_OK)
    rc = p->result;
  mbP->kFree();
  return rc;
}

Errno kKVLSyncFS(KernelOperation* kop, unsigned flags)
{
  KernelMailbox* mbP = nullptr;
  // At most three syncs are outstanding; a further one is dropped (41).
  Errno rc = KernelMailbox::getFree(kop, MBKernelSync, 0, &mbP);
  if (rc)
    return rc;
  mbP->msgType = MBSyncFS;
  mbP->parms<MBSyncFSParms>()->flags = flags;
  rc = mbP->sendToDaemon();
  if (rc)
    mbP->kFree();
  return rc;
}
