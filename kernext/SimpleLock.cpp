// The lock words the daemon hands over: the simple-lock word of a new open
// file (control-device code 28), into which the module writes the value that
// names the file, and the daemon's atomic-variable object (code 60).
#include <cstdint>

#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "platform/host/Cxi.h"

int kxGetSimpleLock(long value, long wordP)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  uint32_t word = uint32_t(value);
  return cxiCopyOut(&word, reinterpret_cast<void*>(wordP), sizeof word);
}

void* AVP = nullptr;

int kxAtomvarInit(unsigned long avp)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  AVP = reinterpret_cast<void*>(avp);
  return E_OK;
}
