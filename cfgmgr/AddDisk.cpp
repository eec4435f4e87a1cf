// The add-disk command (command 6) and the steps of adding that the
// replace-disk command shares: new disk objects with their disk
// descriptors and descriptor copies, the allocation maps extended over
// them, and their walk through BeingFormatted and BeingAdded to InUse.
#include <cstdlib>
#include <cstring>
#include <new>

#include "bufmgr/Buffer.h"
#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/CreateFS.h"
#include "cfgmgr/DiskCommands.h"
#include "cfgmgr/ExporterEvents.h"
#include "cfgmgr/OptionValidate.h"
#include "cfgmgr/RunRequester.h"
#include "cfgmgr/SGMgrCalls.h"
#include "cfgmgr/WriteDiskDescWork.h"
#include "classes/basic/NodeAddr.h"
#include "classes/vrcomm/Vrc.h"
#include "disk/Disk.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpen.h"
#include "stripe/DiskDescList.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"

namespace {

// Turns the command's words into a list of parsed descriptors and carries that list through disk
// creation, descriptor writing and allocation map extension. runVRAddDisk holds the run permission
// around the work and hands the list to addDisk, which ends with the disks in BeingAdded; the
// caller then moves them to InUse. One Errno threads through the steps, and a later step runs only
// while it is still E_OK. addDisk does not call completeDeleteDisks when it fails, so its caller
// has to deal with disks left half added.
constexpr int MsgSet = 7;
constexpr int WriteThreads = 16;
// Returned like any other error, so an exit point that fires takes the normal failure path,
// including the completeDeleteDisks call in runVRAddDisk.
constexpr Errno E_TRIGGER_EXIT = 4;

TriggerPoint tpAfterBeingFormatted(
    "afterAddDiskBeingFormatted", "Exit vrAddDisk after adding disk descriptor in BeingFormatted state");
TriggerPoint tpStopAfterBeingFormatted(
    "stopAfterAddDiskBeingFormatted",
    "stop daemon in vrAddDisk after adding disk descriptor in BeingFormatted state");
TriggerPoint tpAfterAddSegment("afterAddDiskAddSegment",
                               "Exit vrAddDisk after laying out alloc maps for new disks");
TriggerPoint tpStopAfterAddSegment("stopAfterAddDiskAddSegment",
                                   "stop daemon in vrAddDisk after laying out alloc maps for new disks");
TriggerPoint tpAfterAddedToAllocMap("afterAddDiskAddedToAllocMap",
                                    "Exit vrAddDisk after changing disk desc to BeingAdded");
TriggerPoint tpStopAfterAddedToAllocMap("stopAfterAddDiskAddedToAllocMap",
                                        "stop daemon in vrAddDisk after changing disk desc to BeingAdded");
TriggerPoint tpAfterInitAllocMap("afterAddDiskInitAllocMap",
                                 "Exit vrAddDisk after initializing new alloc maps");
TriggerPoint tpStopAfterInitAllocMap("stopAfterAddDiskInitAllocMap",
                                     "stop daemon in vrAddDisk after initializing new alloc maps");

// The "exit" point first; the "stop" point only when the first did not fire.
Errno checkpoint(TriggerPoint& exitTp, TriggerPoint& stopTp)
{
  if (exitTp.fires())
    return E_TRIGGER_EXIT;
  stopAt(stopTp, __FILE__, __LINE__);
  return E_OK;
}

void usageVRADDDSK(int sock, char* program)
{
  eprintf(sock, MsgSet, 25,
          "Usage: %s Device {\"DiskDesc[;DiskDesc...]\" | -F DescFile} [-a] [-r]\n"
          "                        [-v {yes | no}] [-N {all | mount | NodeName[,NodeName...]}]\n",
          usageProgramName(program));
}

// The sector size of the disks in use, or the first new disk's.
int commonSectorSize(StripeGroup* sg, ParsedDiskDescEntryList* list)
{
  // The first disk that is in use and has a disk object decides, and the rest are not compared
  // with it. A recorded size of 0 or less counts as 512, as does an empty list when no disk
  // qualifies.
  for (int i = 0; i < sg->getNDisks(); i++)
    if (sg->sgDesc.diskDataPP[i]->status == DiskInUse && sg->diskP[i] != nullptr)
      return sg->diskP[i]->sectorSize > 0 ? sg->diskP[i]->sectorSize : 512;
  return list->nEntries > 0 ? list->entries[0]->sectorSize : 512;
}

// text points either into argv or at a heap buffer, and ownText tells which. The destructor frees
// the buffer on every early return of the command. Pass this struct by pointer: a copy would free
// the same buffer a second time.
struct AddArgs {
  char* text = nullptr;      // owned when read from the program's file
  bool ownText = false;
  int checkNotInUse = 1;
  bool rebalance = false;
  const char* nodes = nullptr;  // -N: the nodes of the -r scan
  ~AddArgs()
  {
    if (ownText)
      std::free(text);
  }
};

Errno parseAddArgs(int sock, int argc, char** argv, int cmdTag, AddArgs* o)
{
  unsigned seenD = 0, seenF = 0, seenV = 0, seenA = 0, seenR = 0, seenN = 0;
  // The usage's own form: the descriptor list as the first word, as -d.
  int first = diskCmdFirstWord(argc, argv, &o->text, &seenD);
  for (int a = first; a < argc; a += 2) {
    const char* w = argv[a];
    Errno e = E_OK;
    // The usage's flags take no value.  -a (do not wait) changes nothing:
    // the command returns once its work, the -r scan included, is done.
    if (std::strcmp(w, "-a") == 0 || std::strcmp(w, "-r") == 0) {
      bool r = w[1] == 'r';
      if ((e = dup_opt_chk(sock, r ? &seenR : &seenA, w, usageVRADDDSK, argv[0], -1)) != E_OK)
        return e;
      // Or-ing keeps the request when -a follows -r, since r is false for -a.
      o->rebalance |= r;
      // The loop steps over an option and its value. Stepping back one makes up for the missing
      // value: a flag at index 3 sets a to 2, and the loop goes on at 4.
      a--;
    } else if (std::strcmp(w, "-N") == 0) {
      // argc - a counts the words from the option to the end, so 1 means that no value follows it.
      if ((e = dup_opt_chk(sock, &seenN, w, usageVRADDDSK, argv[0], argc - a)) != E_OK)
        return e;
      o->nodes = argv[a + 1];
    } else if (std::strcmp(w, "-d") == 0) {
      if ((e = dup_opt_chk(sock, &seenD, w, usageVRADDDSK, argv[0], argc - a)) != E_OK)
        return e;
      if (argv[a + 1][0] == '\0') {
        printCLEM(sock, CLEM_BAD_VALUE, "", "-d");
        usageVRADDDSK(sock, argv[0]);
        return E_INVAL;
      }
      // Text read by an earlier -F is freed before its pointer is overwritten. Clearing ownText
      // then keeps the destructor from freeing a string that belongs to argv.
      if (o->ownText)
        std::free(o->text);
      o->text = argv[a + 1];
      o->ownText = false;
    } else if (std::strcmp(w, "-F") == 0) {
      if ((e = dup_opt_chk(sock, &seenF, w, usageVRADDDSK, argv[0], argc - a)) != E_OK)
        return e;
      char* text = nullptr;
      // When a descriptor list was already given, the test stops at seenD and getDiskDesc is not
      // called; e is then still E_OK, and E_INVAL is returned below. A real read error keeps its
      // own code.
      if (seenD || (e = getDiskDesc(sock, cmdTag, &text)) != E_OK || text == nullptr ||
          text[0] == '\0') {
        std::free(text);
        printCLEM(sock, CLEM_BAD_VALUE, "", "-F");
        usageVRADDDSK(sock, argv[0]);
        return e != E_OK ? e : E_INVAL;
      }
      o->text = text;
      o->ownText = true;
    } else if (std::strcmp(w, "-v") == 0) {
      int yes = 1;
      if ((e = dup_opt_chk(sock, &seenV, w, usageVRADDDSK, argv[0], argc - a)) != E_OK ||
          (e = validate_and_cvt_no_yes(sock, w, argv[a + 1], &yes)) != E_OK)
        return e;
      o->checkNotInUse = yes;
    } else {
      printCLEM(sock, CLEM_BAD_PARAMETER, w);
      usageVRADDDSK(sock, argv[0]);
      return E_INVAL;
    }
  }
  if (o->text == nullptr) {
    printCLEM(sock, CLEM_OPTION_REQUIRED, "-d|-F");
    usageVRADDDSK(sock, argv[0]);
    return E_INVAL;
  }
  return E_OK;
}

// The encoded descriptor in a new buffer of whole sectors.
Errno makeSGDescCopy(StripeGroup* sg, Buffer** bufPP, int* lenP)
{
  int sector = sg->getSectorSize();
  sg->sgMutex.acquire();
  int size = sg->sgDesc.calcSize();
  sg->sgMutex.release();
  // The buffer is allocated without sgMutex, so the descriptor may grow meanwhile; its size is
  // taken again under the mutex before encoding. With 512-byte sectors, size 1300 gives room 1536.
  // If the size has become 1600 by then, E_AGAIN discards the buffer and the next round allocates
  // 2048.
  for (;;) {
    int room = (size + sector - 1) / sector * sector;
    Buffer* b = newBuffer(room, btSGDesc, 0, nullptr, 0);
    if (b == nullptr)
      return E_NOMEM;
    sg->sgMutex.acquire();
    size = sg->sgDesc.calcSize();
    Errno e = size <= room ? sg->sgDesc.writeToBuf(b->getDataAddr(), size, room) : E_AGAIN;
    sg->sgMutex.release();
    if (e == E_OK) {
      *bufPP = b;
      *lenP = size;
      return E_OK;
    }
    delete b;
    if (e != E_AGAIN)
      return e;
  }
}

Errno InitAllocMapsForAddedDisks(int sock, StripeGroup* sg)
{
  Errno e = sgReinitAllocMaps(sg, 1);
  // The map pointer is read only after the reinitialization has succeeded; on failure it stays
  // null, and the guards on e keep it from being used.
  SGAllocMap* map = e == E_OK ? static_cast<SGAllocMap*>(sg->getFsP()->blockAllocMapP) : nullptr;
  if (e == E_OK)
    e = map->rewriteAllocMaps(sock);
  if (e == E_OK)
    e = map->flush();
  if (e != E_OK)
    printErrnoMsg(sock, e, sg);
  return e;
}

// Steps 7 to 13 of addDisk, once the new disks carry their descriptors.
Errno extendAllocMaps(int sock, StripeGroup* sg, int n, int* idx)
{
  cprintf(sock, MsgSet, 23, "Extending Allocation Map\n");
  int nSegments = 0;
  Errno e = SGAllocMap::layoutAllocMapsForAddedDisks(sock, sg, &nSegments);
  if (e != E_OK)
    return e;
  auto* map = static_cast<SGAllocMap*>(sg->getFsP()->blockAllocMapP);
  if ((e = map->addSegmentToAllocMapFile(nSegments)) != E_OK) {
    printErrnoMsg(sock, e, sg);
    return e;
  }
  if ((e = checkpoint(tpAfterAddSegment, tpStopAfterAddSegment)) != E_OK)
    return e;
  // The map file already has its new segments when the disks enter BeingAdded, and the maps are
  // initialized only after that change. Keep this order when adding a step.
  if ((e = sg->changeDiskStates(n, idx, DiskBeingAdded, DiskAvailUnchanged, 0, 0)) != E_OK)
    return e;
  if ((e = checkpoint(tpAfterAddedToAllocMap, tpStopAfterAddedToAllocMap)) != E_OK)
    return e;
  if ((e = InitAllocMapsForAddedDisks(sock, sg)) != E_OK)
    return e;
  // The stored figure only grows: with 8 stored, a layout of 12 is written and broadcast, while
  // one of 8 or less leaves the descriptor alone. Version, figure and write share one hold of
  // sgMutex, so other holders of it do not see the new version with the old figure.
  if (nSegments > sg->sgDesc.nSegmentsPerRegion) {
    sg->sgMutex.acquire();
    sg->sgDesc.diskDataVersion++;
    sg->sgDesc.nSegmentsPerRegion = nSegments;
    e = sgWriteSGDescAndBcast(sg, 0);
    sg->sgMutex.release();
  }
  return e;
}

}  // namespace

Errno addDisk(int sock, StripeGroup* sg, ParsedDiskDescEntryList* list, unsigned checkNotInUse)
{
  int* idx = new (std::nothrow) int[list->nEntries > 0 ? list->nEntries : 1];
  if (idx == nullptr)
    return E_NOMEM;
  int sectorSize = commonSectorSize(sg, list);
  Buffer* copy = nullptr;
  int copyLen = 0;
  // Encoded before makeDisks runs, so the copy given to the writers shows the stripe group
  // descriptor as it stood before that call.
  Errno e = makeSGDescCopy(sg, &copy, &copyLen);
  if (e != E_OK) {
    printErrnoMsg(sock, e, sg);
  } else if ((e = sg->makeDisks(sock, list, &sectorSize, 1, checkNotInUse)) != E_OK) {
    eprintf(sock, MsgSet, 5, "I/O error accessing disks.\n");
  } else if ((e = checkpoint(tpAfterBeingFormatted, tpStopAfterBeingFormatted)) == E_OK &&
             (e = chk_for_client_term(sock)) == E_OK) {
    PrintDiskFormatMsg(sg, list, sock);
    WriteDiskDescWork work(sg, list, sock, copy, copyLen);
    work.init(0, list->nEntries, 0);
    e = work.doit(WriteThreads);
  }
  // The work was handed this buffer, so it is released only after doit has returned.
  delete copy;
  // The indexes are collected after makeDisks and are used only if all steps so far succeeded.
  for (int i = 0; i < list->nEntries; i++)
    idx[i] = list->entries[i]->diskIndex;
  if (e == E_OK && (e = chk_for_client_term(sock)) == E_OK)
    e = extendAllocMaps(sock, sg, list->nEntries, idx);
  if (e == E_OK) {
    cprintf(sock, MsgSet, 24, "Completed adding disks to file system %s.\n", sg->nameP);
    e = checkpoint(tpAfterInitAllocMap, tpStopAfterInitAllocMap);
  }
  delete[] idx;
  return e;
}

Errno runVRAddDisk(int sock, StripeGroup* sg, int argc, char** argv, int cmdTag)
{
  if (sg == nullptr) {
    if (argc < 2)
      printCLEM(sock, CLEM_NO_DEVICE);
    usageVRADDDSK(sock, argv[0]);
    return E_NODEV;
  }
  AddArgs o;
  Errno e = parseAddArgs(sock, argc, argv, cmdTag, &o);
  if (e != E_OK)
    return e;
  // Once permission is granted, do not return early: failures travel in e down to
  // relPermissionToRun near the end.
  if ((e = sg->getPermissionToRun(sock, RRAddDisk)) != E_OK)
    return e;
  bool removeOnFailure = false;
  Errno listErr = E_OK;
  ParsedDiskDescEntryList list(&listErr);
  e = listErr;
  if (e == E_OK)
    e = KVLOpenFS(sg, OpenForMgmnt, 0, sock);
  if (e == E_OK)
    e = sg->completeDeleteDisks(1);
  // The text is split in place, each semicolon becoming a terminator: "a;b" yields "a", then "b".
  // The first entry that fails ends the loop.
  for (char* p = o.text; e == E_OK && p != nullptr;) {
    char* semi = std::strchr(p, ';');
    if (semi != nullptr)
      *semi = '\0';
    auto* entry = new (std::nothrow) ParsedDiskDescEntry(sock, list.nEntries, sg, p, 1, 0, &e, 1);
    if (entry == nullptr)
      e = E_NOMEM;
    else if (e == E_OK)
      list.addtoList(sock, entry, &e);
    // An entry that failed to parse or was refused by the list is deleted here; accepted ones stay
    // with the list.
    if (entry != nullptr && e != E_OK)
      delete entry;
    p = semi != nullptr ? semi + 1 : nullptr;
  }
  if (e == E_OK)
    e = chk_for_client_term(sock);
  if (e == E_OK) {
    // Set before the call because addDisk can fail after it has already created disks. A client
    // that goes away before this point leaves nothing to remove.
    removeOnFailure = true;
    e = addDisk(sock, sg, &list, unsigned(o.checkNotInUse));
  }
  if (e == E_OK && (e = chk_for_client_term(sock)) == E_OK) {
    int* idx = new (std::nothrow) int[list.nEntries > 0 ? list.nEntries : 1];
    if (idx == nullptr) {
      e = E_NOMEM;
    } else {
      for (int i = 0; i < list.nEntries; i++)
        idx[i] = list.entries[i]->diskIndex;
      e = sg->changeDiskStates(list.nEntries, idx, DiskInUse, DiskAvailUnchanged, 0, 0);
      delete[] idx;
    }
  }
  if (e == E_OK) {
    // The disks are in use from here on, so a failure while refreshing the maps is returned but no
    // longer removes them.
    removeOnFailure = false;
    // A segment that a node took while the new disks were still being
    // added counts its free space without them, and its owner's reports
    // would bring the manager's figures (and every df) back to the old
    // space: every node reads its segments again, now with the disks in use.
    e = sgReinitAllocMaps(sg, 1);
    AllocMgrServer* almsv = sg->getFsP() != nullptr ? sg->getFsP()->allocMgrP : nullptr;
    if (e == E_OK && almsv != nullptr && (e = almsv->resetAllocManager(0, 1)) == E_OK)
      e = almsv->initServerDataStructures(1);
    // Events are sent even if the refresh above failed, as the disks were added all the same.
    for (int i = 0; i < list.nEntries && eventsExporterRunning(); i++) {
      char line[1024];
      std::snprintf(line, sizeof line, "_event_ adddisk _node_ %s _fs_ %s _disk_ %s\n",
                    NodeAddr::tostringx(NodeAddr(myNodeAddr)), sg->nameP, list.entries[i]->diskName);
      appendExporterEvent(line);
    }
  }
  if (removeOnFailure)
    sg->completeDeleteDisks(1);
  sg->relPermissionToRun(sock, RRAddDisk);
  // Runs after the permission is released and after the removal step, so a failed rebalance is
  // reported while the new disks stay.
  if (e == E_OK && o.rebalance)
    e = rebalanceAfterDiskChange(sock, sg, argv[0], o.nodes);
  return e;
}
