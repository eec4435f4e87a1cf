// Interim placement of commands (see the header); weak, so that the cluster
// configuration and the file-system manager replace them.
#include <arpa/inet.h>

#include "cfgmgr/CmdPlacement.h"

__attribute__((weak)) in_addr_t cmdLocalAddress() { return htonl(INADDR_LOOPBACK); }
__attribute__((weak)) bool WaitingForQuorum() { return false; }
__attribute__((weak)) bool cmdIsConfigManager() { return true; }
__attribute__((weak)) Errno cmdUseStripeGroup(const char*, int, int, StripeGroup** fs)
{
  *fs = nullptr;
  return 0;
}
__attribute__((weak)) void cmdEndUse(StripeGroup*) {}
__attribute__((weak)) Errno cmdFindManager(StripeGroup*, Errno, int, bool* local)
{
  *local = true;
  return 0;
}
__attribute__((weak)) Errno cmdForwardRequest(const InitMessage*, StripeGroup*) { return 38; }
