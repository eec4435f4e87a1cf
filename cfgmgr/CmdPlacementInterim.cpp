// Interim placement of commands on a file system (see the header); weak, so
// that the file-system manager replaces them.
#include "cfgmgr/CmdPlacement.h"

__attribute__((weak)) Errno cmdFindManager(StripeGroup*, Errno, int, bool* local)
{
  *local = true;
  return 0;
}
