// The change-disks command (command 9): suspend, resume, stop or start disks
// of a file system, with the repair that brings started disks up to date,
// or change their failure groups and roles; and the manager's change of
// the roles (StripeGroup::rearrangeDisks).
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/DiskCommands.h"
#include "cfgmgr/InodeTraverse.h"
#include "cfgmgr/ExporterEvents.h"
#include "cfgmgr/OptionValidate.h"
#include "cfgmgr/RunRequester.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrCalls.h"
#include "cfgmgr/SGCmdTextCalls.h"
#include "classes/basic/NodeAddr.h"
#include "disk/Disk.h"
#include "fs/cache/FileLayerCalls.h"
#include "karvd/ConfigSettings.h"
#include "fs/meta/Repair.h"
#include "fs/meta/RepairFS.h"
#include "log/LogFile.h"
#include "quintal/DiskFence.h"
#include "stripe/DiskDescList.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int MsgSet = 1;
constexpr int RepairStartedDisks = 2;
constexpr int ClusterTypeLC = 3;
constexpr Errno E_NO_SPARE_LOG = 224;

enum Action { aSuspend, aResume, aStop, aStart, aChange };

void usageVRCHDSK(int sock, char* program)
{
  const char* p = usageProgramName(program);
  eprintf(sock, MsgSet, 234,
          "Usage: %s Device {resume | start} -a [-N {all | mount | NodeName[,NodeName...]}]\n"
          "          or\n"
          "       %s Device {suspend | resume | stop | start | change}\n"
          "                       -d \"DiskDesc[;DiskDesc...]\"\n"
          "                       [-N | {all | mount | NodeName[,NodeName...]}]\n",
          p, p);
}

struct ChangeArgs {
  int action = -1;
  unsigned all = 0;
  char* list = nullptr;
  const char* nodes = nullptr;
};

Errno parseChangeArgs(int sock, int argc, char** argv, ChangeArgs* o)
{
  const char* kw = argc > 2 ? argv[2] : "";
  Errno e = validate_and_cvt_str_choice(sock, nullptr, kw, &o->action, "suspend", "resume",
                                        "stop", "start", "change", nullptr);
  if (e != E_OK) {
    usageVRCHDSK(sock, argv[0]);
    return e;
  }
  unsigned seenD = 0, seenA = 0, seenN = 0;
  for (int a = 3; a < argc && e == E_OK; a++) {
    const char* w = argv[a];
    if (std::strcmp(w, "-d") == 0) {
      if ((e = dup_opt_chk(sock, &seenD, w, usageVRCHDSK, argv[0], argc - a)) == E_OK)
        o->list = argv[++a];
    } else if (std::strcmp(w, "-a") == 0) {
      e = dup_opt_chk(sock, &seenA, w, usageVRCHDSK, argv[0], -1);
      o->all = 1;
    } else if (std::strcmp(w, "-N") == 0) {
      if ((e = dup_opt_chk(sock, &seenN, w, usageVRCHDSK, argv[0], argc - a)) == E_OK)
        o->nodes = argv[++a];
    } else {
      printCLEM(sock, CLEM_BAD_PARAMETER, w);
      usageVRCHDSK(sock, argv[0]);
      return E_INVAL;
    }
  }
  if (e != E_OK)
    return E_INVAL;
  if (o->all && ((o->action != aResume && o->action != aStart) || o->list != nullptr)) {
    printCLEM(sock, CLEM_BAD_PARAMETER, "-a");
    usageVRCHDSK(sock, argv[0]);
    return E_INVAL;
  }
  if (!o->all && o->list == nullptr) {
    printCLEM(sock, CLEM_OPTION_REQUIRED, "-d");
    usageVRCHDSK(sock, argv[0]);
    return E_INVAL;
  }
  return E_OK;
}

bool driverTypesDiffer(const char* given, const char* recorded)
{
  if (std::strcmp(given, recorded) == 0)
    return false;
  // In an LC cluster a disk recorded as "disk" is shown as "nsd": only a
  // disk recorded as "nsd" may be named "disk" there, nothing else differs.
  if (clusterType == ClusterTypeLC)
    return !(std::strcmp(given, "disk") == 0 && std::strcmp(recorded, "nsd") == 0);
  return true;
}

// Step 6: the new roles, checked against each disk.
Errno changeRoles(int sock, StripeGroup* sg, char* text, int callerKind, char* program)
{
  if (text[0] == '\0') {
    printCLEM(sock, CLEM_BAD_VALUE, "", "-d");
    usageVRCHDSK(sock, program);
    return E_INVAL;
  }
  Errno e = E_OK;
  ParsedDiskDescEntryList list(&e);
  if (e != E_OK)
    return e;
  for (char* p = text; p != nullptr && e == E_OK;) {
    char* semi = std::strchr(p, ';');
    if (semi != nullptr)
      *semi = '\0';
    auto* entry = new (std::nothrow)
        ParsedDiskDescEntry(sock, list.nEntries, sg, p, 0, 1, &e, callerKind);
    if (entry == nullptr)
      return E_NOMEM;
    if (e == E_OK && entry->diskIndex < 0) {
      printCLEM(sock, CLEM_BAD_DISK, entry->diskName);
      e = E_INVAL;
    }
    if (e == E_OK)
      list.addtoList(sock, entry, &e);
    if (e != E_OK)
      delete entry;
    p = semi != nullptr ? semi + 1 : nullptr;
  }
  for (int i = 0; i < list.nEntries && e == E_OK; i++) {
    const ParsedDiskDescEntry* x = list.entries[i];
    const SGDiskData* d = sg->sgDesc.diskDataPP[x->diskIndex];
    const char* recorded = d->driverTypeP != nullptr ? d->driverTypeP : "";
    if (driverTypesDiffer(x->driverType, recorded)) {
      eprintf(sock, MsgSet, 153, "Specified driver type '%s' does not match disk '%s' driver type '%s'.\n",
              x->driverType, x->diskName, recorded);
      e = E_INVAL;
    } else if (x->sectorSize != d->pSectorSize) {
      eprintf(sock, MsgSet, 154, "Specified sector size %d does not match disk '%s' sector size %d.\n",
              x->sectorSize, x->diskName, d->pSectorSize);
      e = E_INVAL;
    } else if (x->failureGroup == d->failureGroupId && x->hasMetadata == d->holdsMetadata &&
               x->hasData == d->holdsData) {
      eprintf(sock, MsgSet, 155, "Attention: No changes for disk '%s' were specified.\n",
              x->diskName);
    }
  }
  if (e == E_OK)
    e = sg->rearrangeDisks(&list);
  if (e != E_OK)
    return e;
  bool meta = false, data = false;
  for (int i = 0; i < sg->getNDisks(); i++) {
    const SGDiskData* d = sg->sgDesc.diskDataPP[i];
    meta |= d->status != DiskNotInUse && d->holdsMetadata;
    data |= d->status != DiskNotInUse && d->holdsData;
  }
  if (!meta)
    eprintf(sock, MsgSet, 156, "Attention: No metadata disks remain.\n");
  if (!data)
    eprintf(sock, MsgSet, 157, "Attention: No data disks remain.\n");
  return E_OK;
}

// Step 7: the devices of the disks to start, opened and fenced.
Errno openStarted(int sock, StripeGroup* sg, int n, const int* idx)
{
  int* opened = new (std::nothrow) int[n > 0 ? n : 1];
  DisklistEntry* entries = new (std::nothrow) DisklistEntry[n > 0 ? n : 1];
  if (opened == nullptr || entries == nullptr) {
    delete[] opened;
    delete[] entries;
    return E_NOMEM;
  }
  int nOpened = 0;
  Errno e = E_OK;
  for (int k = 0; k < n && e == E_OK; k++) {
    Disk* d = sg->diskP[idx[k]];
    if (d == nullptr || d->isOpen)
      continue;
    Errno rc = d->devOpen(sg, DEVOPEN_HAS_LABEL, nullptr);
    if (rc == E_NO_LABEL) {
      eprintf(sock, MsgSet, 45, "Disk(s) not started; disk %s has a bad volume label.\n", d->name);
      e = E_NO_LABEL;
    } else if (rc != E_OK) {
      eprintf(sock, MsgSet, 44, "Cannot open disk %s.\n", d->name);
      printErrnoMsg(sock, rc, sg);
    } else {
      opened[nOpened] = idx[k];
      entries[nOpened++] = {d->name, d->driverType, 0};
    }
  }
  if (e != E_OK) {
    for (int k = 0; k < nOpened; k++)
      sg->diskP[opened[k]]->devClose(0, E_OK);
  } else if (nOpened > 0) {
    Disklist* fence = new (std::nothrow) Disklist;
    if (fence == nullptr) {
      e = E_NOMEM;
    } else {
      fence->nDisks = nOpened;
      fence->disks = entries;
      fence->fenceList.NoNodes = FENCE_ALL_FAILED;
      fence->unfenceList.NoNodes = UNFENCE_ALL_UP;
      e = FenceDisk(fence, sg, sock);
      delete fence;
    }
  }
  delete[] opened;
  delete[] entries;
  return e;
}

// Step 10: a start repairs what the disks missed while they were down and
// then makes them available again.
Errno recoverStarted(int sock, StripeGroup* sg, int n, const int* idx, int32_t* nodes,
                     int nNodes)
{
  bool any = false;
  for (int k = 0; k < n; k++)
    any |= sg->sgDesc.diskDataPP[idx[k]]->availability == DiskRecovering;
  if (!any)
    return E_OK;
  SGMgrData* m = SGMgrData::of(sg);
  int nItems = sg->getNDisks();
  int32_t* versions = new (std::nothrow) int32_t[nItems > 0 ? nItems : 1]();
  if (versions == nullptr)
    return E_NOMEM;
  sg->sgMutex.acquire();
  for (int i = 0; i < nItems; i++) {
    const SGDiskData* d = sg->sgDesc.diskDataPP[i];
    versions[i] = d->availability == DiskRecovering ? d->failureConfigVersion : 0;
  }
  m->recoveryVersionsP = versions;
  sg->sgMutex.release();
  Errno e = KVLRepairFS(sg, RepairStartedDisks, sock, nodes, nNodes);
  if (e == E_OK) {
    int* up = new (std::nothrow) int[nItems > 0 ? nItems : 1];
    int nUp = 0;
    if (up == nullptr) {
      e = E_NOMEM;
    } else {
      sg->sgMutex.acquire();
      for (int i = 0; i < nItems; i++) {
        const SGDiskData* d = sg->sgDesc.diskDataPP[i];
        if (d->availability == DiskRecovering && d->failureConfigVersion == versions[i])
          up[nUp++] = i;
      }
      sg->sgMutex.release();
      if (nUp > 0 && (e = sg->changeDiskStates(nUp, up, DiskStatusUnchanged, DiskOK, 0, 0)) != E_OK)
        printErrnoMsg(sock, e, sg);
      delete[] up;
    }
  }
  sg->sgMutex.acquire();
  m->recoveryVersionsP = nullptr;
  sg->sgMutex.release();
  delete[] versions;
  return e;
}

void attentionAfterStart(int sock, StripeGroup* sg)
{
  if (!sgMountedHere(sg) || !sg->isPanicked())
    return;
  cprintf(sock, MsgSet, 0, "\n");
  eprintf(sock, MsgSet, 56,
          "Attention:\nDue to an earlier error normal access to this file system has been "
          "disabled.\nCheck error log for additional information.\nThe file system must be "
          "unmounted and then mounted again to restore\nnormal data access.\n");
}

// Step 12: this node's log leaves the stopped disks.
Errno migrateLogOffStopped(int sock, StripeGroup* sg)
{
  if (sg->getFsP() == nullptr || sg->lfP == nullptr)
    return E_OK;
  Errno e = sg->lfP->migrate();
  if (e == E_OK)
    return E_OK;
  sg->SGPanic(__FILE__, __LINE__, e, 0, 0);
  printCLEM(sock, CLEM_ATTENTION);
  printErrnoMsg(sock, E_PANIC, sg);
  return E_PANIC;
}

// Before a stop, every node's log ends any move still running (a resume's
// return of replicas, say) and takes its full count of replicas while all
// disks read: a log whose only copies lie on the disks being stopped could
// neither move off them nor be recovered.  The stop goes on whatever this
// finds; the moves after it report what is still wrong.
void settleLogsBeforeStop(StripeGroup* sg)
{
  if (sg->getFsP() != nullptr && sg->lfP != nullptr)
    (void)sg->lfP->migrate();
  (void)sgMigrateLogs(sg);
}

// Steps 5 to 12 once the options are known and the permission is held.
Errno changeStates(int sock, StripeGroup* sg, const ChangeArgs& o, int32_t* nodes, int nNodes,
                   bool* updated)
{
  int* idx = nullptr;
  int n = 0;
  Errno e = ParseDiskList(sock, sg, o.all ? nullptr : o.list, &idx, &n);
  if (e != E_OK)
    return e;
  if (o.action == aStart)
    e = openStarted(sock, sg, n, idx);
  if (e == E_OK && o.action == aStop)
    settleLogsBeforeStop(sg);
  if (e == E_OK) {
    static const DiskConfigStatus statusOf[] = {DiskSuspended, DiskInUse, DiskStatusUnchanged,
                                                DiskStatusUnchanged};
    static const DiskAvailability availOf[] = {DiskAvailUnchanged, DiskAvailUnchanged,
                                               DiskUnavailable, DiskRecovering};
    e = sg->changeDiskStates(n, idx, statusOf[o.action], availOf[o.action], 0, 0);
    if (e != E_OK)
      printErrnoMsg(sock, e, sg);
  }
  if (e == E_OK) {
    *updated = true;
    Errno spare = sg->makeSpareLogs(0);
    if (spare != E_OK) {
      eprintf(sock, MsgSet, 166,
              "Attention: Failed to create spare log file(s).  A subsequent disk\nfailure may "
              "make the file system unavailable on some nodes.\n");
      if (spare != E_NO_SPARE_LOG)
        printErrnoMsg(sock, spare, sg);
    }
    if (o.action == aStart)
      e = recoverStarted(sock, sg, n, idx, nodes, nNodes);
    if (e == E_OK && (o.action == aResume || o.action == aStart))
      attentionAfterStart(sock, sg);
    if (e == E_OK && o.action == aStop)
      e = migrateLogOffStopped(sock, sg);
  }
  delete[] idx;
  return e;
}

}  // namespace

int diskCmdFirstWord(int argc, char** argv, char** valueP, unsigned* seenP)
{
  if (argc <= 2 || argv[2][0] == '-' || argv[2][0] == '\0')
    return 2;
  *valueP = argv[2];
  *seenP = 1;
  return 3;
}

int whichNodesOf(const char* value)
{
  if (value == nullptr || std::strcmp(value, "all") == 0)
    return PITAllNodes;
  return std::strcmp(value, "mount") == 0 ? PITMountNodes : PITNodeList;
}

Errno runVRChangeDisk(int sock, StripeGroup* sg, int argc, char** argv)
{
  int callerKind = std::strcmp(usageProgramName(argv[0]), "qxchdisk") == 0 ? QX_DISK_DESCRIPTOR
                                                                             : VR_DISK_DESCRIPTOR;
  if (sg == nullptr) {
    if (argc < 2)
      printCLEM(sock, CLEM_NO_DEVICE);
    usageVRCHDSK(sock, argv[0]);
    return E_NODEV;
  }
  ChangeArgs o;
  Errno e = parseChangeArgs(sock, argc, argv, &o);
  if (e != E_OK)
    return e;
  int32_t* nodes = new (std::nothrow) int32_t[MaxWorkerNodes];
  if (nodes == nullptr)
    return E_NOMEM;
  int nNodes = 0;
  e = PIT_getNodes(sg, whichNodesOf(o.nodes), &nNodes, nodes, o.nodes, sock);
  // A stop must work while other programs hold the file system.
  bool permitted = false;
  if (e == E_OK && o.action != aStop) {
    e = sg->getPermissionToRun(sock, RRChDisk);
    permitted = e == E_OK;
  }
  bool updated = false;
  if (e == E_OK && o.action == aChange) {
    e = changeRoles(sock, sg, o.list, callerKind, argv[0]);
    updated = e == E_OK;
  } else if (e == E_OK) {
    e = changeStates(sock, sg, o, nodes, nNodes, &updated);
  }
  if (permitted)
    sg->relPermissionToRun(sock, RRChDisk);
  if (updated && e != E_OK)
    eprintf(sock, MsgSet, 164,
            "Disk state was updated successfully, but a subsequent metadata\nupdate could not be "
            "completed at this time.\n");
  delete[] nodes;
  return e;
}
