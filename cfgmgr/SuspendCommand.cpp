// vrctlfs on the file system's manager (command 45): "suspendandflush"
// writes everything out and leaves every mounting node quiesced with its
// disk I/O suspended, until "resume" lets them all go on.
#include <cstring>

#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/Quiesce.h"
#include "cfgmgr/RunRequester.h"
#include "fs/cache/FsOpen.h"
#include "stripe/StripeGroup.h"
#include "tasking/ThMutex.h"

namespace {

constexpr int MsgSet = 8;
constexpr Errno E_USAGE = 216;
constexpr Errno E_ALREADY_SUSPENDED = 114;

// The file systems whose suspend holds a use here, so that a resume drops
// exactly the use its suspend took (none after a manager takeover).
constexpr int MaxSuspended = 32;
StripeGroup* suspendedHere[MaxSuspended];
ThMutex suspendedMutex(mtxUnknown);

bool noteSuspendUse(StripeGroup* sg, bool add)
{
  suspendedMutex.acquire();
  bool done = false;
  for (int i = 0; i < MaxSuspended && !done; i++) {
    if (add && suspendedHere[i] == nullptr) {
      suspendedHere[i] = sg;
      done = true;
    } else if (!add && suspendedHere[i] == sg) {
      suspendedHere[i] = nullptr;
      done = true;
    }
  }
  suspendedMutex.release();
  return done;
}

void usageVrCtlFS(int sock, char* prog)
{
  eprintf(sock, MsgSet, 165, "Usage: %s Device { suspendandflush | resume }\n",
          usageProgramName(prog));
}

Errno badArgs(int sock, StripeGroup* sg, int argc, char** argv)
{
  if (sg == nullptr) {
    if (argc < 2)
      printCLEM(sock, CLEM_NO_DEVICE);
    usageVrCtlFS(sock, argv[0]);
    return E_NODEV;
  }
  if (argc <= 2) {
    printCLEM(sock, CLEM_TOO_FEW_ARGS);
    usageVrCtlFS(sock, argv[0]);
    return E_USAGE;
  }
  if (argc > 3) {
    printCLEM(sock, CLEM_TOO_MANY_ARGS);
    usageVrCtlFS(sock, argv[0]);
    return E_INVAL;
  }
  Errno e = std::strcmp(argv[2], "suspendandflush") != 0 && std::strcmp(argv[2], "resume") != 0
                ? Errno(E_INVAL)
            : !sg->isSGMgr()  ? Errno(E_NOT_MANAGER)
            : sg->isPanicked() ? Errno(E_PANIC)
                               : Errno(E_OK);
  if (e != E_OK)
    printErrnoMsg(sock, e, sg);
  return e;
}

// The steps of a suspend; *quiescedP tells whether a quiesce was asked
// for, so that a failure resumes the nodes that did quiesce.
Errno suspend(int sock, StripeGroup* sg, bool* quiescedP)
{
  cprintf(sock, MsgSet, 3, "Writing dirty data to disk\n");
  Errno e = syncFsEverywhere(sg, 1);
  if (e != E_OK) {
    cprintf(sock, MsgSet, 4, "Unable to sync all nodes, rc=%d\n", e);
    return e;
  }
  cprintf(sock, MsgSet, 6, "Quiescing all file system operations\n");
  *quiescedP = true;
  if ((e = quiesceOperationsEverywhere(sg, 0, QUIESCE_SUSPEND)) != E_OK) {
    cprintf(sock, MsgSet, 7, "Unable to quiesce all nodes, rc=%d\n", e);
    return e;
  }
  cprintf(sock, MsgSet, 8, "Writing dirty data to disk again\n");
  if ((e = syncFsEverywhere(sg, 0)) != E_OK) {
    cprintf(sock, MsgSet, 4, "Unable to sync all nodes, rc=%d\n", e);
    return e;
  }
  if ((e = quiesceOperationsEverywhere(sg, 0, QUIESCE_SUSPEND_IO)) != E_OK)
    cprintf(sock, MsgSet, 7, "Unable to quiesce all nodes, rc=%d\n", e);
  return e;
}

}  // namespace

Errno runVRCtlFSCmd(int sock, StripeGroup* sg, int argc, char** argv)
{
  Errno e = badArgs(sock, sg, argc, argv);
  if (e != E_OK)
    return e;
  if ((e = sg->getPermissionToRun(sock, RRCtlFS)) != E_OK)
    return e;
  bool resume = std::strcmp(argv[2], "resume") == 0;
  bool quiesced = false, used = false;
  if (!resume && sg->quiesceExternal) {
    printErrnoMsg(sock, E_ALREADY_SUSPENDED, sg);
    e = E_INVAL;
  } else if (!resume) {
    if ((e = KVLOpenFS(sg, OpenForMgmnt, 0, sock)) != E_OK) {
      printErrnoMsg(sock, e, sg);
    } else {
      sg->BeginUse();
      used = true;
      e = suspend(sock, sg, &quiesced);
      // A suspended file system stays pinned and quiesced until "resume".
      if (e == E_OK) {
        quiesced = false;
        used = !noteSuspendUse(sg, true);
      }
    }
  } else if (!sg->quiesceExternal) {
    printErrnoMsg(sock, E_INVAL, sg);
    e = E_INVAL;
  } else {
    cprintf(sock, MsgSet, 10, "Resuming operations.\n");
    sg->quiesceExternal = 0;
    quiesced = true;
    used = noteSuspendUse(sg, false);
  }
  if (quiesced) {
    Errno r = resumeOperationsEverywhere(sg, 0, 0);
    if (r != E_OK) {
      cprintf(sock, MsgSet, 11, "Unable to resume all nodes, rc=%d\n", r);
      if (e == E_OK)
        e = r;
    }
  }
  sg->relPermissionToRun(sock, RRCtlFS);
  if (used)
    sg->EndUse();
  return e;
}
