// The command handlers that the command service dispatches to, by the
// signatures the service calls them with.  Handlers print only through the
// call-back routines on fd and return the command's result.
#pragma once

#include "classes/basic/Errno.h"

// Names the four shapes a command handler can have and declares handlers that fit them. A handler
// that works on a file system is passed its StripeGroup, one that needs the process number gets
// pid as well, and the others get just the connection and the words. StripeGroup is declared but
// not defined, which is enough for passing pointers.
class StripeGroup;

typedef Errno (*CmdHandlerFS)(int fd, StripeGroup* fs, int argc, char** argv);
typedef Errno (*CmdHandlerFSPid)(int fd, StripeGroup* fs, int argc, char** argv, int pid);
typedef Errno (*CmdHandlerPlain)(int fd, int argc, char** argv);
// Takes the descriptor's address, so the handler can change the caller's own variable, which the
// by-value shapes cannot do.
typedef Errno (*CmdHandlerRef)(int* fd, int argc, char** argv);

Errno runVRCreateFS(int, StripeGroup*, int, char**, int);
Errno runVRDeleteFS(int, StripeGroup*, int, char**);
Errno runVRListFS(int, StripeGroup*, int, char**);
Errno runVRChangeFS(int, StripeGroup*, int, char**);
Errno runVRAddDisk(int, StripeGroup*, int, char**, int);
Errno runVRDelDisk(int, StripeGroup*, int, char**);
Errno runVRReplaceDisk(int, StripeGroup*, int, char**);
Errno runVRChangeDisk(int, StripeGroup*, int, char**);
Errno runVRListDisk(int, StripeGroup*, int, char**);
Errno runVRRestripeFS(int, StripeGroup*, int, char**);
Errno runVRDebug(int, int, char**);
Errno runVRMount(int, int, char**);
Errno runVRDf(int, StripeGroup*, int, char**);
Errno runVRQuotaOnOff(int, int, char**);
Errno runVRListQuota(int, int, char**);
Errno runVRReportQuota(int, int, char**);
Errno runVREditQuota(int, int, char**);
Errno runVRCheckQuota(int*, int, char**);
Errno runVRStatus(int*, int, char**);
Errno runVRChangePool(int, int, char**);
Errno runVRListMgr(int, int, char**);
Errno runVRChangeMgr(int, int, char**);
Errno runVRRemote(int, int, char**);
Errno runVRCrSnapshot(int, StripeGroup*, int, char**);
Errno runVRDelSnapshot(int, StripeGroup*, int, char**);
Errno runVRResSnapshot(int, StripeGroup*, int, char**);
Errno runVRLsSnapshot(int, StripeGroup*, int, char**);
Errno runVRDefQuotaOnOff(int, int, char**);
Errno runVRDefEditQuota(int, int, char**);
Errno runVRSnapLatest(int, StripeGroup*, int, char**);
Errno runVRSnapDir(int, StripeGroup*, int, char**);
// A weak definition returns CMD_E_NOSYS. A strong one replaces it at link time if its parameter
// list is identical; with other parameters it would be a different overload.
Errno runVRMevRepair(int, StripeGroup*, int, char**);
Errno runVRFileIDCmd(int, StripeGroup*, int, char**, int);
Errno runVRCtlFSCmd(int, StripeGroup*, int, char**);
