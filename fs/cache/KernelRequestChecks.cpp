// What the handlers of the kernel's file requests share: the ready test,
// the checks of names and credentials in a parameter block, and the
// serving thread's quota flags, context and answered mark.
#include <cstring>

#include "fs/cache/FileCacheCalls.h"
#include "fs/cache/KernelRequests.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"

bool kernelRequestReady(int readyTest)
{
  int32_t ready = SharedSegmentBase ? SharedSegmentBase->ready : 0;
  // The ready sequence serves the kernel already: the mounts kept over a
  // daemon's restart are bound again there, and binding one reads its root.
  bool starting = SharedSegmentBase && SharedSegmentBase->starting != 0;
  switch (readyTest) {
    case READY_ONE:
      return ready == 1;
    case READY_NONZERO:
      return ready != 0 || starting;
    default:
      return true;
  }
}

bool requestRefused(int readyTest, Errno* resultP)
{
  if (kernelRequestReady(readyTest))
    return false;
  *resultP = E_DAEMON_NOT_READY;
  return true;
}

Errno checkBlockName(const char* name, int bytes)
{
  if (std::memchr(name, 0, size_t(bytes)) == nullptr || name[0] == '\0')
    return E_INVAL;
  return E_OK;
}

Errno checkBlockCred(const MBCredArea& cred)
{
  if (cred.credP == nullptr)
    return E_INVAL;
  if (reinterpret_cast<const char*>(cred.credP) == cred.inlineCred &&
      credBytes(cred.credP->nGroups) > CRED_INLINE_BYTES)
    return E_INVAL;
  return E_OK;
}

void setThreadQuotaFlags(uint32_t flags)
{
  if (Thread* thP = Thread::currentThP())
    thP->perThreadWord[PTW_PRIVILEGE] = flags;
}

uint32_t threadContext()
{
  Thread* thP = Thread::currentThP();
  return thP ? uint32_t(thP->perThreadWord[PTW_CALLER_CONTEXT]) : 0;
}

void markThreadAnswered()
{
  if (Thread* thP = Thread::currentThP())
    thP->perThreadWord[PTW_ANSWERED] |= 1;
}

bool nameRequestAccepted(int readyTest, const char* name, const MBCredArea& cred, Errno* resultP)
{
  if (requestRefused(readyTest, resultP))
    return false;
  return (*resultP = checkBlockName(name, MB_NAME_BYTES)) == E_OK &&
         (*resultP = checkBlockCred(cred)) == E_OK;
}
