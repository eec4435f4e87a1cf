// The simple-lock word of a new open file (control-device code 28): the
// module writes the value that names the file into the daemon's word.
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
