// Interim body of kSendHashRequest (KernelHashRequests.h): weak, so that the
// kernel's mailboxes replace it.
#include "kernext/KernelHashRequests.h"

__attribute__((weak)) Errno kSendHashRequest(void*, int, void*, int, int)
{
  return E_DAEMON_DEATH;
}
