// The file system's device special file on every node, through the remote
// command: the node's administration script makes or removes it.
#include "cfgmgr/FSDevice.h"

#include <cstdio>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/RemoteCmd.h"

Errno fsDeviceOnAllNodes(int sock, const char* name, bool make)
{
  if (theClusterCfg == nullptr)
    return E_OK;
  char line[QX_LINE_MAX + 1];
  int n = std::snprintf(line, sizeof line, "%s %s %s", qxRemoteScript(), make ? "mkdevice" : "rmdevice", name);
  if (n < 0 || n >= int(sizeof line))
    return E_2BIG;
  return qxRemote(sock, nullptr, 0, 0, line);
}
