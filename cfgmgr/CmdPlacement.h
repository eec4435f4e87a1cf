// Where a command runs: what the command service needs of the cluster
// configuration and of the file-system manager: the pin of the file system
// a command names and its manager (CmdPlacementUse.cpp), the configuration
// manager and forwarding (CmdPlacementCC.cpp).
#pragma once

#include <netinet/in.h>

#include "cfgmgr/CmdFormat.h"
#include "classes/basic/Errno.h"

class StripeGroup;

// The daemon's own address for the program's call-back.
in_addr_t cmdLocalAddress();
bool WaitingForQuorum();
bool cmdIsConfigManager();
// Pins the file system named (flags as the command's code asks); 0 with *fs
// (which may stay null), or the pin's error.  The pin prints its own error.
Errno cmdUseStripeGroup(const char* name, int code, int fd, StripeGroup** fs);
void cmdEndUse(StripeGroup* fs);
// The manager of fs for an attempt after prevErr: 0 with *local set, or an
// error when no further attempt is worth making.
Errno cmdFindManager(StripeGroup* fs, Errno prevErr, int flags, bool* local);
// Hands the request to the manager (or the configuration manager when fs
// is null); the reply's error.
Errno cmdForwardRequest(const InitMessage* request, StripeGroup* fs);
