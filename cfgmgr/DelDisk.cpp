// The delete-disk and replace-disk commands (commands 7 and 8): the disks
// walk through states recorded in the descriptor while the repair scan
// moves their blocks onto the remaining disks (or onto the replacement), so
// that a failure or a daemon's death leaves a state that the next command
// or the manager's recovery finishes.
#include <cstdio>
#include <cstring>
#include <new>

#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/DiskCommands.h"
#include "cfgmgr/InodeTraverse.h"
#include "cfgmgr/EFOptions.h"
#include "cfgmgr/ExporterEvents.h"
#include "cfgmgr/OptionValidate.h"
#include "cfgmgr/RunRequester.h"
#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/NodeAddr.h"
#include "classes/vrcomm/Vrc.h"
#include "disk/Disk.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpen.h"
#include "fs/meta/Repair.h"
#include "fs/meta/RepairFS.h"
#include "stripe/DiskDescList.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"

namespace {

constexpr int MsgSet = 7;
constexpr int MaxListed = 2048;
// Both commands treat this result of changeDiskStates as a warning: they print message 19, set the
// result back to E_OK and go on.
constexpr Errno E_INVALIDATE_FAILED = 249;
// Repair bits of the scans of the delete and replace commands.
constexpr int RepairDelete = 0x141, RepairDataMoved = 0x8, RepairCheck = 0x200;
// The same bits go to KVLRepairFS and then to IsSevereRepairError, so that the scan's result is
// judged by the flags it ran with. The delete command builds its own set: with -c and without -p
// it is 0x141 | 0x200 | 0x8 = 0x349, with -c and -p it is 0x341.
constexpr int RepairReplace = 0x180;

// Reached by both kinds of delete, right after the first state change: DiskBeingEmptied without
// -p, DiskBeingDeletedP with it. The next point lies on the path without -p, the last one on the
// path with it.
TriggerPoint tpAfterBeingEmptied(
    "afterDelDiskBeingEmptied",
    "Kill daemon after marking deleted disk BeingEmptied -or- BeingDeletedFromAllocMap_P");
TriggerPoint tpAfterBeingDeleted("afterDelDiskBeingDeletedFromAllocMap",
                                 "Kill daemon after marking deleted disk BeingDeletedFromAllocMap");
TriggerPoint tpAfterRefsBeingRemoved("afterDelDiskReferencesBeingRemoved_P",
                                     "Kill daemon after marking deleted disk ReferencesBeingRemoved_P");

void usageVRDELDSK(int sock, char* program)
{
  eprintf(sock, MsgSet, 26,
          "Usage: %s Device \"DiskName[;DiskName]\" [-a] [-c] [-p] [-r]\n"
          "                        [-N {all | mount | NodeName[,NodeName...]}]\n",
          usageProgramName(program));
}

void usageVRRPLDSK(int sock, char* program)
{
  eprintf(sock, MsgSet, 10,
          "Usage: %s Device DiskName {\"DiskDesc[;DiskDesc...]\" | -F  DescFile} [-n]\n"
          "                        [-v {yes | no}] [-N {all | mount | NodeName[,NodeName...]}]\n",
          usageProgramName(program));
}

// Disks that the mount options still name cannot leave.
Errno checkEtc(int sock, StripeGroup* sg, int n, const int* idx)
{
  // Holds the text that getEFDiskList fills in; the loop below cuts it up in place, so its entries
  // are pointers into this buffer and end with it.
  char* list = new (std::nothrow) char[EF_DISKS_MAX];
  if (list == nullptr)
    return E_NOMEM;
  Errno e = getEFDiskList(sg->nameP, list, sock);
  int listed = 0;
  // A failed read starts the loop with a null pointer, so no entry is looked at and the error
  // itself is returned. At most MaxListed entries are compared.
  for (char* p = e == E_OK ? list : nullptr; p != nullptr && listed < MaxListed; listed++) {
    char* semi = std::strchr(p, ';');
    if (semi != nullptr)
      *semi = '\0';
    // The entry is reduced to the bare name: "/dev/hd1:x" becomes "hd1". The descriptor's name
    // loses its "/dev/" below too, so the two match whichever of them carries the prefix.
    char* name = std::strncmp(p, "/dev/", 5) == 0 ? p + 5 : p;
    if (char* colon = std::strchr(name, ':'))
      *colon = '\0';
    // An empty entry, as between two semicolons, is skipped.
    for (int k = 0; k < n && name[0] != '\0'; k++) {
      const char* dn = sg->sgDesc.diskDataPP[idx[k]]->devNameHintP;
      const char* shown = dn != nullptr && std::strncmp(dn, "/dev/", 5) == 0 ? dn + 5 : dn;
      if (shown != nullptr && std::strcmp(shown, name) == 0) {
        // The search goes on after a match, so that one run reports the other listed disks that
        // are still named as well; a later entry without a match leaves E_INVAL in place.
        eprintf(sock, MsgSet, 2,
                "Disk %s must be removed from the /etc/filesystems stanza before it can be "
                "deleted.\n",
                dn);
        e = E_INVAL;
      }
    }
    p = semi != nullptr ? semi + 1 : nullptr;
  }
  delete[] list;
  return e;
}

// Called once the disks are DiskNotInUse in the descriptor. The name is read and the event written
// before destroyDisk, because the name belongs to the disk object.
void freeDisks(StripeGroup* sg, int n, const int* idx)
{
  for (int k = 0; k < n; k++) {
    const char* name = sg->diskP[idx[k]] != nullptr ? sg->diskP[idx[k]]->name : nullptr;
    if (name != nullptr && eventsExporterRunning()) {
      char line[1024];
      std::snprintf(line, sizeof line, "_event_ deldisk _node_ %s _fs_ %s _disk_ %s\n",
                    NodeAddr::tostringx(NodeAddr(myNodeAddr)), sg->nameP, name);
      appendExporterEvent(line);
    }
    sg->destroyDisk(idx[k]);
  }
}

// The words of -d and -N are kept as pointers into argv, so nothing here is freed and argv must
// outlive the struct. flags gets at most RepairCheck; deleteDisks adds the rest.
struct DelArgs {
  bool permanent = false;
  int flags = 0;
  char* list = nullptr;
  const char* nodes = nullptr;
  bool rebalance = false;
};

// Each option has its own counter, which dup_opt_chk uses to refuse a repeated one. The counter of
// -d is also handed to diskCmdFirstWord, so that the list as first word and a later -d count as
// the same option.
Errno parseDelArgs(int sock, int argc, char** argv, DelArgs* o)
{
  unsigned seenP = 0, seenD = 0, seenC = 0, seenN = 0, seenA = 0, seenR = 0;
  // The usage's own form: the disk names as the first word, as -d.
  int first = diskCmdFirstWord(argc, argv, &o->list, &seenD);
  for (int a = first; a < argc; a++) {
    const char* w = argv[a];
    Errno e = E_OK;
    // -a (do not wait) changes nothing: the command returns once its work,
    // the -r scan included, is done.
    if (std::strcmp(w, "-a") == 0) {
      e = dup_opt_chk(sock, &seenA, w, usageVRDELDSK, argv[0], -1);
    } else if (std::strcmp(w, "-r") == 0) {
      e = dup_opt_chk(sock, &seenR, w, usageVRDELDSK, argv[0], -1);
      o->rebalance = true;
    } else if (std::strcmp(w, "-p") == 0) {
      e = dup_opt_chk(sock, &seenP, w, usageVRDELDSK, argv[0], -1);
      o->permanent = true;
    } else if (std::strcmp(w, "-c") == 0) {
      e = dup_opt_chk(sock, &seenC, w, usageVRDELDSK, argv[0], -1);
      o->flags |= RepairCheck;
    } else if (std::strcmp(w, "-d") == 0) {
      // The count passed includes the option itself: it is 1 when -d is the last word and at least
      // 2 when a value follows. The value is read, and a moved past it, only after E_OK; options
      // without a value pass -1 instead.
      if ((e = dup_opt_chk(sock, &seenD, w, usageVRDELDSK, argv[0], argc - a)) == E_OK)
        o->list = argv[++a];
    } else if (std::strcmp(w, "-N") == 0) {
      if ((e = dup_opt_chk(sock, &seenN, w, usageVRDELDSK, argv[0], argc - a)) == E_OK)
        o->nodes = argv[++a];
    } else {
      printCLEM(sock, CLEM_BAD_PARAMETER, w);
      usageVRDELDSK(sock, argv[0]);
      return E_INVAL;
    }
    if (e != E_OK)
      return e;
  }
  if (o->list == nullptr) {
    printCLEM(sock, CLEM_OPTION_REQUIRED, "-d");
    usageVRDELDSK(sock, argv[0]);
    return E_INVAL;
  }
  return E_OK;
}

// The disk items that stay in the file system after the n listed leave.
int remainingDisks(StripeGroup* sg, int n, const int* idx)
{
  // Disks are counted one by one instead of subtracting n, so a disk listed twice or one already
  // DiskNotInUse does not distort the result. With four items, one of them DiskNotInUse and two
  // others listed, 1 is left.
  int left = 0;
  for (int i = 0; i < sg->getNDisks(); i++) {
    bool listed = false;
    for (int k = 0; k < n; k++)
      listed |= idx[k] == i;
    left += !listed && sg->sgDesc.diskDataPP[i]->status != DiskNotInUse;
  }
  return left;
}

// The state of one delete command on the disks it works on.
struct Deletion {
  StripeGroup* sg;
  int n = 0;
  int* idx = nullptr;
  // The statuses from before the first change, in the order of idx, so that restoreAfterFailure
  // can hand both arrays to changeDiskStates.
  DiskConfigStatus* saved = nullptr;
  // How far the command got, for restoreAfterFailure: changed once the first new state is
  // recorded, moved once the scan that moves blocks is about to start, pastRestore once the old
  // states must not come back.
  bool changed = false, moved = false, pastRestore = false;
  explicit Deletion(StripeGroup* s) : sg(s) {}
  // Runs on success and on failure alike and ends the reservation made in deleteDisks. On success
  // it comes after freeDisks, so the descriptor items must still be there once the disk objects
  // are destroyed.
  ~Deletion()
  {
    for (int k = 0; k < n; k++)
      sg->sgDesc.diskDataPP[idx[k]]->reserved = 0;
    delete[] idx;
    delete[] saved;
  }
};

// The path without -p: scan the blocks away, record DiskBeingDeleted, drop the disks from the
// maps, ship the deallocations, record DiskNotInUse. Each state is recorded only after the work
// before it succeeded, so the descriptor does not claim more than was done.
Errno emptyAndRemove(int sock, Deletion* d, int flags, int32_t* nodes, int nNodes)
{
  StripeGroup* sg = d->sg;
  flags |= RepairDataMoved;
  // Set before the scan, because a scan that fails halfway may already have moved data, and the
  // user is then told so.
  d->moved = true;
  Errno e = KVLRepairFS(sg, flags, sock, nodes, nNodes);
  // An error that is not severe is dropped here: e is overwritten by the next state change and the
  // deletion goes on.
  if (IsSevereRepairError(flags, e))
    return e;
  // A failure here other than E_INVALIDATE_FAILED still leaves pastRestore false, so the caller
  // puts the saved states back.
  e = sg->changeDiskStates(d->n, d->idx, DiskBeingDeleted, DiskUnavailable, 1, 0);
  if (e == E_INVALIDATE_FAILED) {
    eprintf(sock, MsgSet, 19, "Could not invalidate disk(s).\n");
    e = E_OK;
  }
  if (e != E_OK) {
    printCLEM(sock, CLEM_UPDATE_DESC_FAILED, e);
    return e;
  }
  stopAt(tpAfterBeingDeleted, __FILE__, __LINE__);
  // From here on the disks keep their states: the manager finishes them.
  d->pastRestore = true;
  // The chain stops at the first error. The disks then stay DiskBeingDeleted instead of becoming
  // DiskNotInUse while the maps may still name them.
  if ((e = sgDropLeavingDisksFromMaps(sg, 1)) == E_OK && (e = sgShipDeallocations(sg)) == E_OK)
    e = sg->changeDiskStates(d->n, d->idx, DiskNotInUse, DiskUnavailable, 0, 0);
  return e;
}

// With -p the disks are gone: their references go, not their blocks.
Errno removeReferences(int sock, Deletion* d, int flags, int32_t* nodes)
{
  StripeGroup* sg = d->sg;
  // Set before any work, so no failure on this path brings the old states back; the disks keep the
  // last state recorded for them.
  d->pastRestore = true;
  // The maps lose the disks before the scan here, whereas emptyAndRemove needs the scan finished
  // first because it still moves blocks off the disks.
  Errno e = sgDropLeavingDisksFromMaps(sg, 1);
  if (e == E_OK)
    e = sg->changeDiskStates(d->n, d->idx, DiskReferencesBeingRemoved, DiskAvailUnchanged, 0, 0);
  if (e != E_OK)
    return e;
  stopAt(tpAfterRefsBeingRemoved, __FILE__, __LINE__);
  e = KVLRepairFS(sg, flags, sock, nodes, 0);
  // As in emptyAndRemove, a lesser scan error does not stop the command; the result of
  // sgShipDeallocations replaces it.
  if (IsSevereRepairError(flags, e))
    return e;
  if ((e = sgShipDeallocations(sg)) == E_OK)
    e = sg->changeDiskStates(d->n, d->idx, DiskNotInUse, DiskUnavailable, 0, 0);
  return e;
}

// The checks come first and change no disk state, so a refusal up to there needs no restoring.
// What is allocated on the way hangs on d, whose destructor frees it on every return.
Errno deleteDisks(int sock, StripeGroup* sg, const DelArgs& o, Deletion* d, int32_t* nodes,
                  int nNodes)
{
  Errno e = ParseDiskList(sock, sg, o.list, &d->idx, &d->n);
  if (e != E_OK)
    return e;
  // Items already NotInUse do not count: the last disks in use stay.
  if (remainingDisks(sg, d->n, d->idx) == 0) {
    eprintf(sock, MsgSet, 9, "Cannot delete all disks in the file system\n");
    return E_INVAL;
  }
  if ((e = checkEtc(sock, sg, d->n, d->idx)) != E_OK)
    return e;
  // The maps are rewritten at the end: the file system is open here for it.
  if ((e = KVLOpenFS(sg, OpenForMgmnt, 0, sock)) != E_OK)
    return e;
  // At least one element is allocated, even for an empty list.
  d->saved = new (std::nothrow) DiskConfigStatus[d->n > 0 ? d->n : 1];
  if (d->saved == nullptr)
    return E_NOMEM;
  // The statuses must be copied before changeDiskStates overwrites them, since this copy is the
  // sole source for a restore.
  for (int k = 0; k < d->n; k++) {
    SGDiskData* x = sg->sgDesc.diskDataPP[d->idx[k]];
    d->saved[k] = x->status;
    x->reserved = 1;
  }
  // With -p the disks become unavailable at once; without it their availability stays, because the
  // scan still has to read their blocks.
  e = sg->changeDiskStates(d->n, d->idx, o.permanent ? DiskBeingDeletedP : DiskBeingEmptied,
                           o.permanent ? DiskUnavailable : DiskAvailUnchanged, 0, 0);
  if (e != E_OK) {
    printCLEM(sock, CLEM_UPDATE_DESC_FAILED, e);
    return e;
  }
  d->changed = true;
  stopAt(tpAfterBeingEmptied, __FILE__, __LINE__);
  int flags = o.flags | RepairDelete;
  e = o.permanent ? removeReferences(sock, d, flags, nodes)
                  : emptyAndRemove(sock, d, flags, nodes, nNodes);
  if (e == E_OK)
    freeDisks(sg, d->n, d->idx);
  return e;
}

// Step 13: a delete that stopped before the disks left the maps gives them
// back their states.
void restoreAfterFailure(int sock, Deletion* d)
{
  // Nothing is undone once pastRestore is set. Before that, a delete that failed in its checks has
  // neither flag set and passes through silently, while one that failed in the scan prints the
  // attention text and gets its statuses back.
  if (d->pastRestore)
    return;
  if (d->moved)
    eprintf(sock, MsgSet, 3,
            "Attention: No disks were deleted, but some data was migrated.\n"
            "         The file system may no longer be properly balanced.\n");
  // The result is not looked at, so the caller still returns the error that stopped the delete.
  if (d->changed)
    d->sg->changeDiskStates(d->n, d->idx, d->saved, nullptr, 0, 0);
}

}  // namespace

// Arguments, node list and permission are obtained in turn, and each step runs only if the one
// before it succeeded. The clean-up at the end is common to success and failure.
Errno runVRDelDisk(int sock, StripeGroup* sg, int argc, char** argv)
{
  if (sg == nullptr) {
    if (argc < 2)
      printCLEM(sock, CLEM_NO_DEVICE);
    usageVRDELDSK(sock, argv[0]);
    return E_NODEV;
  }
  DelArgs o;
  int32_t* nodes = new (std::nothrow) int32_t[MaxWorkerNodes];
  Errno e = nodes == nullptr ? E_NOMEM : parseDelArgs(sock, argc, argv, &o);
  int nNodes = 0;
  if (e == E_OK)
    e = PIT_getNodes(sg, whichNodesOf(o.nodes), &nNodes, nodes, o.nodes, sock);
  // Kept apart from e, so that a permission that was granted is released after a failed delete
  // too, and one that was refused is not released.
  bool permitted = false;
  if (e == E_OK)
    permitted = (e = sg->getPermissionToRun(sock, RRDelDisk)) == E_OK;
  if (e == E_OK) {
    // The inner block makes d's destructor clear the reserved marks while the permission is still
    // held. The restore has to run inside it, as it needs idx and saved.
    Deletion d(sg);
    e = deleteDisks(sock, sg, o, &d, nodes, nNodes);
    if (e != E_OK)
      restoreAfterFailure(sock, &d);
  }
  if (permitted)
    sg->relPermissionToRun(sock, RRDelDisk);
  delete[] nodes;
  // Starts after the permission of the delete has been released. If it fails, its error is
  // returned and "completed" is not printed, although the disks are already gone.
  if (e == E_OK && o.rebalance)
    e = rebalanceAfterDiskChange(sock, sg, argv[0], o.nodes);
  // A failed deletion says why and nothing more: "completed" after an
  // error would read as success.
  if (e == E_OK)
    cprintf(sock, MsgSet, 8, "%s completed.\n", argv[0]);
  return e;
}

namespace {

// The pointers refer to words of argv. verify starts as 1, so the new disk is verified unless -v
// says no.
struct ReplaceArgs {
  const char* oldName = nullptr;
  char* newDesc = nullptr;
  int verify = 1;
  const char* nodes = nullptr;
};

Errno parseReplaceArgs(int sock, int argc, char** argv, ReplaceArgs* o)
{
  // Indexed by k below: 0 for -d, 1 for -n, 2 for -v, 3 for -N. The leading words mark 0 and 1 as
  // seen, so giving -d or -n again counts as a repeat.
  unsigned seen[4] = {};
  // The usage's own form: the old disk's name, then the new disk's
  // descriptor, as -d and -n.
  int first = 2;
  // An empty word or one starting with '-' is not taken as a name. With a program, a device, "d1",
  // "d2" and "-v", first becomes 4 and the loop starts at "-v"; with "-d" right after the device
  // it stays 2.
  if (argc > 2 && argv[2][0] != '-' && argv[2][0] != '\0') {
    o->oldName = argv[2];
    seen[0] = 1;
    first = 3;
    if (argc > 3 && argv[3][0] != '-' && argv[3][0] != '\0') {
      o->newDesc = argv[3];
      seen[1] = 1;
      first = 4;
    }
  }
  // Every option of this command takes a value, so words are read in pairs.
  for (int a = first; a < argc; a += 2) {
    const char* w = argv[a];
    int k = std::strcmp(w, "-d") == 0 ? 0 : std::strcmp(w, "-n") == 0 ? 1
          : std::strcmp(w, "-v") == 0 ? 2 : std::strcmp(w, "-N") == 0 ? 3 : -1;
    if (k < 0) {
      printCLEM(sock, CLEM_BAD_PARAMETER, w);
      usageVRRPLDSK(sock, argv[0]);
      return E_INVAL;
    }
    // Must come before argv[a + 1] is used, since argc - a tells dup_opt_chk whether a value
    // follows.
    if (Errno e = dup_opt_chk(sock, &seen[k], w, usageVRRPLDSK, argv[0], argc - a))
      return e;
    char* v = argv[a + 1];
    if (k == 0)
      o->oldName = v;
    else if (k == 1)
      o->newDesc = v;
    else if (k == 3)
      o->nodes = v;
    else if (Errno e = validate_and_cvt_no_yes(sock, w, v, &o->verify))
      return e;
  }
  // When both are missing, only -d is named.
  const char* missing = o->oldName == nullptr ? "-d" : o->newDesc == nullptr ? "-n" : nullptr;
  if (missing != nullptr) {
    printCLEM(sock, CLEM_OPTION_REQUIRED, missing);
    usageVRRPLDSK(sock, argv[0]);
    return E_INVAL;
  }
  return E_OK;
}

// Items that are DiskNotInUse or DiskReferencesBeingRemoved do not hold their name any more, so a
// new disk may take it; a disk in another leaving state, such as DiskBeingDeleted, still does.
bool nameInUse(StripeGroup* sg, const char* name)
{
  for (int i = 0; i < sg->getNDisks(); i++) {
    const SGDiskData* x = sg->sgDesc.diskDataPP[i];
    if (x->status != DiskNotInUse && x->status != DiskReferencesBeingRemoved &&
        x->devNameHintP != nullptr && std::strcmp(x->devNameHintP, name) == 0)
      return true;
  }
  return false;
}

// Step 6, under sgMutex: whether the old disk may be replaced by entry;
// *resume is set when an interrupted replace of it goes on.
Errno checkReplaceable(int sock, StripeGroup* sg, int oldIdx, ParsedDiskDescEntry* entry,
                       bool* resume)
{
  const SGDiskData* old = sg->sgDesc.diskDataPP[oldIdx];
  // Negative when the file system has no disk of that name, the usual case for a new replace.
  int newIdx = sg->getDiskIndex(entry->diskName);
  *resume = old->status == DiskBeingReplaced;
  // An interrupted replace goes on only with the same replacement disk, because blocks may already
  // have been moved to it.
  if (*resume) {
    if (newIdx < 0 || sg->sgDesc.diskDataPP[newIdx]->status != DiskReplacement) {
      eprintf(sock, MsgSet, 12, "Disk %s is being replaced, so status of disk %s must be replacement.\n",
              old->devNameHintP, entry->diskName);
      return E_INVAL;
    }
    // A resumed replace skips addDisk, so the index that the later state changes use has to be set
    // here.
    entry->diskIndex = newIdx;
  } else if (old->status != DiskInUse && old->status != DiskSuspended) {
    eprintf(sock, MsgSet, 13, "Disk %s may not be replaced.\n", old->devNameHintP);
    return E_INVAL;
  }
  // Only one replace may be under way. The pair of this command is left out, which lets a resumed
  // one pass; a negative newIdx matches no item.
  for (int i = 0; i < sg->getNDisks(); i++) {
    DiskConfigStatus s = sg->sgDesc.diskDataPP[i]->status;
    if (i != oldIdx && i != newIdx && (s == DiskBeingReplaced || s == DiskReplacement)) {
      eprintf(sock, MsgSet, 15, "Previous replace command must be completed before starting a new one.\n");
      return E_INVAL;
    }
  }
  if (entry->failureGroup != old->failureGroupId) {
    eprintf(sock, MsgSet, 11,
            "Replacement disk must be in the same failure group as the disk being replaced.\n");
    return E_INVAL;
  }
  return E_OK;
}

// Step 8, under sgMutex: the new disk's name against the file system's.
Errno checkNewName(int sock, StripeGroup* sg, int oldIdx, const char* newName)
{
  // A different name must simply be free. The same name means a new disk under the old one's name,
  // which is allowed only while the old disk is unavailable; the old item is then renamed, "d7" to
  // "d7.old", to free the name.
  SGDiskData* old = sg->sgDesc.diskDataPP[oldIdx];
  if (std::strcmp(newName, old->devNameHintP) != 0) {
    if (!nameInUse(sg, newName))
      return E_OK;
    eprintf(sock, MsgSet, 14, "Disk name %s already in file system.\n", newName);
    return E_INVAL;
  }
  if (old->availability != DiskUnavailable) {
    eprintf(sock, MsgSet, 16, "Cannot replace a disk that is in use.\n");
    return E_INVAL;
  }
  char renamed[1024];
  std::snprintf(renamed, sizeof renamed, "%s.old", old->devNameHintP);
  // Checked before setDiskName, so that a leftover "d7.old" from an earlier replace does not end
  // up with a namesake.
  if (nameInUse(sg, renamed)) {
    eprintf(sock, MsgSet, 14, "Disk name %s already in file system.\n", renamed);
    return E_INVAL;
  }
  return sg->setDiskName(oldIdx, renamed);
}

// Runs the replace up to the point where the old disk is DiskBeingDeleted and the new one
// DiskInUse; the caller then has completeDeleteDisks finish the removal. *added tells the caller
// whether that call is needed.
Errno replaceDisk(int sock, StripeGroup* sg, const ReplaceArgs& o, ParsedDiskDescEntryList* list,
                  int32_t* nodes, int nNodes, bool* added)
{
  int oldIdx = sg->getDiskIndex(o.oldName);
  if (oldIdx < 0) {
    printCLEM(sock, CLEM_BAD_DISK, o.oldName);
    return E_INVAL;
  }
  Errno e = E_OK;
  auto* entry = new (std::nothrow) ParsedDiskDescEntry(sock, 0, sg, o.newDesc, 0, 0, &e, 1);
  if (entry == nullptr)
    return E_NOMEM;
  if (e == E_OK)
    list->addtoList(sock, entry, &e);
  // The entry is deleted here only if it did not get into the list; after that the list, which
  // belongs to the caller, keeps it for the steps below.
  if (e != E_OK) {
    delete entry;
    return e;
  }
  // Asked again between the later steps, so that a command whose client has gone stops before the
  // next long or lasting step.
  if ((e = chk_for_client_term(sock)) != E_OK)
    return e;
  bool resume = false;
  // The mutex covers only the look at the descriptor and is released before KVLOpenFS and the
  // other long calls.
  sg->sgMutex.acquire();
  e = checkReplaceable(sock, sg, oldIdx, entry, &resume);
  sg->sgMutex.release();
  if (e == E_OK)
    e = KVLOpenFS(sg, OpenForMgmnt, 0, sock);
  if (e == E_OK)
    e = checkEtc(sock, sg, 1, &oldIdx);
  if (e == E_OK)
    e = sg->completeDeleteDisks(1);
  if (e == E_OK)
    e = chk_for_client_term(sock);
  if (e == E_OK && !resume) {
    sg->sgMutex.acquire();
    e = checkNewName(sock, sg, oldIdx, entry->diskName);
    sg->sgMutex.release();
    if (e == E_OK) {
      *added = true;
      // *added is set before this call, so that a disk whose adding fails halfway is cleaned up by
      // the caller too.
      e = addDisk(sock, sg, list, unsigned(o.verify));
    }
    // Both states change in one call, so that the descriptor shows the pair together;
    // checkReplaceable relies on finding both when it resumes a replace.
    if (e == E_OK && (e = chk_for_client_term(sock)) == E_OK) {
      int pair[2] = {oldIdx, entry->diskIndex};
      DiskConfigStatus to[2] = {DiskBeingReplaced, DiskReplacement};
      e = sg->changeDiskStates(2, pair, to, nullptr, 0, 0);
    }
  }
  *added = *added || resume;
  if (e == E_OK)
    e = chk_for_client_term(sock);
  if (e == E_OK) {
    // A new and a resumed replace meet here. After a severe error no state is changed in this
    // function; a lesser one is overwritten by the result of the state change.
    e = KVLRepairFS(sg, RepairReplace, sock, nodes, nNodes);
    if (!IsSevereRepairError(RepairReplace, e)) {
      // Again one call for both disks: the old one leaves and becomes unavailable as the new one
      // comes into full use with its availability unchanged.
      int pair[2] = {oldIdx, entry->diskIndex};
      DiskConfigStatus to[2] = {DiskBeingDeleted, DiskInUse};
      DiskAvailability av[2] = {DiskUnavailable, DiskAvailUnchanged};
      e = sg->changeDiskStates(2, pair, to, av, 1, 0);
      if (e == E_INVALIDATE_FAILED) {
        eprintf(sock, MsgSet, 19, "Could not invalidate disk(s).\n");
        e = E_OK;
      }
      if (e != E_OK)
        printCLEM(sock, CLEM_UPDATE_DESC_FAILED, e);
    }
  }
  return e;
}

}  // namespace

Errno runVRReplaceDisk(int sock, StripeGroup* sg, int argc, char** argv)
{
  if (sg == nullptr) {
    if (argc < 2)
      printCLEM(sock, CLEM_NO_DEVICE);
    usageVRRPLDSK(sock, argv[0]);
    return E_NODEV;
  }
  Errno e = E_OK;
  // The constructor reports through e, hence the test before the arguments are parsed. The list is
  // declared here because its entry must last until replaceDisk has returned.
  ParsedDiskDescEntryList list(&e);
  int32_t* nodes = new (std::nothrow) int32_t[MaxWorkerNodes];
  ReplaceArgs o;
  if (e == E_OK)
    e = nodes == nullptr ? E_NOMEM : parseReplaceArgs(sock, argc, argv, &o);
  int nNodes = 0;
  if (e == E_OK)
    e = PIT_getNodes(sg, whichNodesOf(o.nodes), &nNodes, nodes, o.nodes, sock);
  bool permitted = false, added = false;
  if (e == E_OK)
    permitted = (e = sg->getPermissionToRun(sock, RRRplDisk)) == E_OK;
  if (e == E_OK)
    e = replaceDisk(sock, sg, o, &list, nodes, nNodes, &added);
  // Removes the old disk once replaced, or a new one that did not get in.
  if (added) {
    // Done while the permission is still held, after a failed replace as well. Its own error is
    // returned only if nothing failed before, so the first cause is not hidden.
    Errno c = sg->completeDeleteDisks(1);
    if (e == E_OK)
      e = c;
  }
  if (permitted)
    sg->relPermissionToRun(sock, RRRplDisk);
  delete[] nodes;
  return e;
}
