// Interim lookup of a file system in the administration database, until the
// external file-system options are built (weak, so that their definition
// replaces it): the script runs without a shell with the name as one
// argument; its first line counts when it holds a "disks=" option.  The
// /etc/fstab fall-back, the mount point and the script's error output are
// not handled here.
#include <cstdio>
#include <cstring>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/EFOptions.h"
#include "classes/basic/ParseStr.h"

__attribute__((weak)) Errno getEFOptions(const char* device, char* options, int sock,
                                         char* mountPoint)
{
  options[0] = '\0';
  if (mountPoint)
    mountPoint[0] = '\0';
  int out = sock < 0 ? 2 : sock;
  char script[512];
  snprintf(script, sizeof script, "%s/bin/qxcommon", vrcSettings_installDir());
  const char* const argv[] = {script, "getEFOptions", device, nullptr};
  FILE* f = nullptr;
  int pid = ccRunPipe(argv, &f);
  if (pid < 0)
    return 1;
  char line[EF_OPTIONS_MAX];
  bool counted = fgets(line, sizeof line, f) != nullptr;
  if (counted) {
    line[strcspn(line, "\n")] = '\0';
    counted = parseOptions(line, "disks=", nullptr, 0) != nullptr;
  }
  if (counted)
    memcpy(options, line, strlen(line) + 1);
  // Whatever else the script writes is read, so that it never blocks.
  char rest[512];
  while (fgets(rest, sizeof rest, f) != nullptr) {
  }
  Errno status = ccClosePipe(pid, f);
  if (counted)
    return E_OK;
  if (status != 19 && status != 131)
    eprintf(out, 1, 179, "qxcommon getEFOptions %s failed. Return code %d.\n", device, status);
  if (status != E_OK && theClusterCfg) {
    char node[64];
    eprintf(out, 1, 237, "The previous error was detected on node %s.\n",
            theClusterCfg->getNodeString(myNodeAddr, node));
  }
  return status;
}
