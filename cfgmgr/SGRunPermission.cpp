// Permission to run administrative programs on a file system: the fixed
// table of actions between the 26 programs, and the counts of the running
// ones under the file system's program-permission mutex.
#include <cstring>

#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/RunRequester.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/basic/WaitReasons.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

// Decides whether an administrative program may start now, must wait, or is refused.
// getPermissionToRun first applies the refusals that hold whatever is running, then checks the
// asker's table row against each program with a positive count, and counts the asker in once
// nothing conflicts. relPermissionToRun takes that count back and wakes the waiters, so every
// successful request needs one matching release, while a refused one holds nothing to release.
static_assert(RRMax == NumSysMgmtPgms);

// The program number indexes these names and both dimensions of the table below, so a new program
// needs a name, a row and a digit in every row, all at the same position.
static const char* const requesterNames[RRMax] = {
    "mount", "vrchfs", "vrchdisk", "vradddisk", "vrdeldisk", "vrrpldisk", "vrrestripefs",
    "vrdelfs", "vrfsck", "vrcrfs", "unmount", "vrfsck -o", "vrdf", "vrcheckquota",
    "vrcheckquota online", "vrquotaon", "vrquotaoff", "vrdefragfs",
    "vrcrsnapshot/vrdelsnapshot", "vrrestorefs", "vrlssnapshot", "vrdefquotaon/off",
    "vrdefedquota", "vrmevrepairfs", "vrfileid", "vrctlfs"};

// Row: the program asking; column: a running program.
static const char* const actionsMatrix[RRMax] = {
    "20000002111001000011001002", "01000001221212200211001122", "00222222221212200211000122",
    "00012221221212200211000122", "00012221221212200211000122", "00012221221212200211000122",
    "01212221221212200211000122", "11212221221212200211001122", "11212221221212200211000122",
    "11212221221212200211000122", "11111111121001000111000022", "11212221221212200211000122",
    "01222221220202200211000122", "11212221221212200211001122", "11212221221212200211001122",
    "10000000002000211011001002", "10000000002000211011001002", "01212221221212200211000122",
    "11111111111111111111111122", "22222222222222222222222122", "00000000000000000000100002",
    "10000000001000211011011002", "11000001000002211011011002", "01212221221212200211000222",
    "02222222222222200222000222", "22222222222222222222222221"};

const char* runRequesterName(int req) { return req >= 0 && req < RRMax ? requesterNames[req] : "??"; }

int runRequesterByName(const char* name)
{
  for (int i = 0; i < RRMax; i++)
    if (std::strcmp(requesterNames[i], name) == 0)
      return i;
  return -1;
}

// 0 lets both run, 1 makes the asker wait and 2 refuses it. The table is not symmetric: mount (0)
// asking while vrdelfs (7) runs gives 2, but vrdelfs asking while mount runs gives 1. The indices
// are not checked here.
int runAction(int req, int running) { return actionsMatrix[req][running] - '0'; }

int StripeGroup::updateExecutingProgramCount(int req, int delta)
{
  // A delta of 0 only reads the count.
  ASSERT(req >= 0 && req < RRMax && delta >= -1 && delta <= 1);
  ASSERT(delta >= 0 || runningPgmCount[req] > 0);
  runningPgmCount[req] += delta;
  return runningPgmCount[req];
}

// Refusals before the table: a restricted mount here, an external suspend.
static Errno refusedOutright(StripeGroup* sg, int fd, int req)
{
  SGMgrData* m = SGMgrData::of(sg);
  if ((m->myMountFlags & MyMountRestricted) && req != RRMount && req != RRUnmount && req != RRDf) {
    eprintf(fd, 1, 165, "Unable to run %s while the file system is mounted in restricted mode.\n",
            runRequesterName(req));
    return E_BUSY;
  }
  if (sg->quiesceExternal && req != RRCtlFS) {
    eprintf(fd, 1, 256, "Unable to run %s while the file system is suspended.\n",
            runRequesterName(req));
    return E_BUSY;
  }
  return E_OK;
}

Errno StripeGroup::getPermissionToRun(int fd, int req)
{
  ASSERT(req >= 0 && req < RRMax);
  cmdConflictMutex.acquire();
  Errno e = refusedOutright(this, fd, req);
  bool waited = false;
  while (e == E_OK) {
    // Chosen afresh on each pass, because the wait gives up the mutex and the counts may have
    // changed by the time it returns.
    int refuse = -1, wait = -1;
    for (int j = 0; j < RRMax; j++) {
      if (runningPgmCount[j] <= 0)
        continue;
      int a = runAction(req, j);
      if (a == 2 && refuse < 0)
        refuse = j;
      if (a == 1 && wait < 0)
        wait = j;
    }
    // A refusal outranks a wait: mount with both vrfsck (1) and vrdelfs (2) running ends with
    // E_BUSY at once.
    if (refuse >= 0) {
      eprintf(fd, 1, 69, "Terminating because conflicting program %s is running.\n",
              runRequesterName(refuse));
      e = E_BUSY;
    } else if (wait >= 0) {
      if (!waited)
        eprintf(fd, 1, 68,
                "Unable to start because conflicting program %s is running.  Waiting until it "
                "completes.\n",
                runRequesterName(wait));
      waited = true;
      cmdConflictCond.wait(wrWaitingForPermissionToRun, "waiting for permission to run");
    } else {
      if (waited)
        eprintf(fd, 1, 70, "%s is finished waiting.  Starting execution now.\n",
                runRequesterName(req));
      // Counted under the same hold of the mutex as the scan, so no conflicting program can slip
      // in between.
      updateExecutingProgramCount(req, 1);
      break;
    }
  }
  cmdConflictMutex.release();
  return e;
}

Errno StripeGroup::relPermissionToRun(int, int req)
{
  ASSERT(req >= 0 && req < RRMax);
  cmdConflictMutex.acquire();
  // The scan only asks whether a count is positive, so a drop from 2 to 1 could free no waiter.
  if (updateExecutingProgramCount(req, -1) == 0)
    cmdConflictCond.broadcast(0);
  cmdConflictMutex.release();
  return E_OK;
}
