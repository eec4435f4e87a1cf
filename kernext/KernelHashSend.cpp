// How the kernel's shared-hash requests reach the daemon: a worker-class
// mailbox carries the parameter block; the requests that wait sleep until
// the reply and read the block back.  Alone in its file, so that a test
// program that stands in for the daemon with its own is linked without it.
#include <cstring>

#include "kernext/KernelHashRequests.h"
#include "tasking/Mailbox.h"

Errno kSendHashRequest(void* kop, int msgType, void* parms, int parmLen, int wait)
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
