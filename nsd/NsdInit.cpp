// Start-up and shutdown of the network-shared-disk layer (see NsdInit.h):
// the server's service 16, the configuration, and the serving of this
// node's disks.
#include "nsd/NsdInit.h"

#include <cstdio>

#include "classes/basic/Console.h"
#include "nsd/NsdConfig.h"
#include "nsd/NsdServer.h"

Errno nsdInit()
{
  Errno rc = nsdServerRegister();
  if (rc != E_OK)
    return rc;
  // A site without network shared disks has no configuration to read:
  // that is no reason to stop the daemon.
  rc = NsdDiskConfig::reReadConfig();
  if (rc == E_NOMEM)
    return rc;
  if (rc != E_OK)
    consprintf(stderr, "The NSD configuration could not be read (%d); no NSD is configured.\n",
               int(rc));
  return E_OK;
}

void nsdTerm()
{
  nsdServerTerm();
  nsdConfigTerm();
}

Errno nsdReReadConfig() { return NsdDiskConfig::reReadConfig(); }
