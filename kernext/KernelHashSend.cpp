// How the kernel's shared-hash requests reach the daemon: a worker-class
// mailbox carries the parameter block; the requests that wait sleep until
// the reply and read the block back.  (Weak, so that the module's tests can
// stand in for the daemon.)
#include <cstring>

#include "kernext/KernelHashRequests.h"
#include "tasking/Mailbox.h"

__attribute__((weak)) Errno kSendHashRequest(void* kop, int msgType, void* parms, int parmLen,
                                             int wait)
{
  KernelMailbox* mbP = nullptr;
  Errno rc = KernelMailbox::getFree((class KernelOperation*)kop, MBKernelWorker, 1, &mbP);
  if (rc)
    return rc;
  mbP->msgType = msgType;
  std::memcpy(mbP->body(), parms, parmLen);
  if (!wait)
    return mbP->sendToDaemon();   // the daemon returns the mailbox to its free list
  rc = mbP->sendToDaemonWithReply();
  if (rc == E_OK)
    std::memcpy(parms, mbP->body(), parmLen);
  mbP->kFree();
  return rc;
}
