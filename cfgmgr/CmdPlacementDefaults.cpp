// Where commands run in programs without the cluster configuration (the
// queue tests): here, on the loopback address, with no quorum to wait for.
// Weak: the daemon links the configuration's own (CmdPlacementCC.cpp).
#include <arpa/inet.h>

#include "cfgmgr/CmdPlacement.h"

__attribute__((weak)) in_addr_t cmdLocalAddress() { return htonl(INADDR_LOOPBACK); }
__attribute__((weak)) bool WaitingForQuorum() { return false; }
__attribute__((weak)) bool cmdIsConfigManager() { return true; }
__attribute__((weak)) Errno cmdForwardRequest(const InitMessage*, StripeGroup*) { return 38; }
