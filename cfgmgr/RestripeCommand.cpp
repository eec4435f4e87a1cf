// vrrestripefs on the file system's manager (command 13): the repair scan
// over the whole file system with the bits its option and the descriptor's
// condition pairs ask for, on the nodes "-N" names; when disks wait for
// their references to be removed, the same scan removes them and the
// command then completes the deletion of those disks.
#include <cstring>
#include <new>
#include <vector>

#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/DiskCommands.h"
#include "cfgmgr/InodeTraverse.h"
#include "cfgmgr/OptionValidate.h"
#include "cfgmgr/RunRequester.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/alloc/AllocMgrMsg.h"
#include "fs/meta/Repair.h"
#include "fs/meta/RepairFS.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int MaxNodes = 1024;

void usage(int sock, char* prog)
{
  eprintf(sock, 1, 62, "Usage: %s Device {-m | -r | -b} [-N {all | mount | NodeName[,NodeName...]}]\n",
          usageProgramName(prog));
}

struct RestripeOptions {
  unsigned seenM = 0, seenR = 0, seenB = 0, seenN = 0;
  const char* nodeList = nullptr;
};

Errno parseOptions(int sock, int argc, char** argv, RestripeOptions* o)
{
  for (int a = 2; a < argc; a++) {
    const char* w = argv[a];
    unsigned* seen = std::strcmp(w, "-m") == 0   ? &o->seenM
                     : std::strcmp(w, "-r") == 0 ? &o->seenR
                     : std::strcmp(w, "-b") == 0 ? &o->seenB
                     : std::strcmp(w, "-N") == 0 ? &o->seenN
                                                 : nullptr;
    if (seen == nullptr) {
      printCLEM(sock, CLEM_BAD_PARAMETER, w);
      usage(sock, argv[0]);
      return E_INVAL;
    }
    bool takesValue = seen == &o->seenN;
    Errno e = dup_opt_chk(sock, seen, w, usage, argv[0], takesValue ? argc - a : -1);
    if (e != E_OK)
      return e;
    if (takesValue)
      o->nodeList = argv[++a];
  }
  int chosen = (o->seenM != 0) + (o->seenR != 0) + (o->seenB != 0);
  if (chosen > 1)
    printCLEM(sock, CLEM_TOO_MANY_ARGS);
  if (chosen != 1) {
    usage(sock, argv[0]);
    return E_INVAL;
  }
  return E_OK;
}

int repairBits(const StripeGroupDesc& d, const RestripeOptions& o)
{
  int bits = REPAIR_SPARE_LOGS;
  if (d.metaFilesExposed != 0)
    bits |= REPAIR_META_SCAN;
  if (d.userFilesExposed != 0)
    bits |= REPAIR_EXPOSED;
  if (o.seenR && (d.userFilesIllReplicated != 0 || d.metaFilesIllReplicated != 0))
    bits |= REPAIR_REPLICATION;
  if (o.seenB && (d.userFilesUnbalanced != 0 || d.metaFilesUnbalanced != 0))
    bits |= REPAIR_REPLICATION | REPAIR_REBALANCE;
  return bits;
}

// Step 9: the disks whose references are gone leave the file system.  A
// failed flush of queued frees or a failed status change keeps the disk
// objects, which frees and the descriptor may still name.
Errno completeDeletions(int sock, StripeGroup* sg, std::vector<int>& disks)
{
  SGMgrData* m = SGMgrData::of(sg);
  int32_t dests[MaxNodes + 1];
  int n = 0;
  m->getMountDests(dests, &n);
  bool self = false;
  for (int i = 0; i < n; i++)
    self = self || dests[i] == myNodeAddr;
  if (!self)
    dests[n++] = myNodeAddr;
  std::vector<VrcReply> replies((size_t)n);
  int rc = vrcSendVa(ALM_SERVICE_WORD, almMsgDeallocFuncship, n, dests, replies.data(), 8,
                     sg->uidBytes(), -1);
  Errno e = E_OK;
  for (int i = 0; rc != 0 && i < n && e == E_OK; i++)
    if (replies[i].status != VrcReply::success && replies[i].status != VrcReply::node_failed)
      e = replies[i].err != E_OK ? replies[i].err : E_IO;
  vrcFreeReplyData(n, replies.data());
  if (e == E_OK)
    e = sg->changeDiskStates((int)disks.size(), disks.data(), DiskNotInUse, DiskUnavailable, 0, 0);
  if (e != E_OK) {
    printErrnoMsg(sock, e, sg);
    return e;
  }
  for (int d : disks)
    sg->destroyDisk(d);
  return E_OK;
}

}  // namespace

Errno runVRRestripeFS(int sock, StripeGroup* sg, int argc, char** argv)
{
  if (sg == nullptr) {
    if (argc < 2)
      printCLEM(sock, CLEM_NO_DEVICE);
    usage(sock, argv[0]);
    return E_NODEV;
  }
  if (argc < 3) {
    printCLEM(sock, CLEM_TOO_FEW_ARGS);
    usage(sock, argv[0]);
    return E_INVAL;
  }
  RestripeOptions o;
  Errno e = parseOptions(sock, argc, argv, &o);
  if (e != E_OK)
    return e;
  if ((e = sg->getPermissionToRun(sock, RRRestripeFS)) != E_OK)
    return e;
  int32_t nodes[MaxNodes];
  int nNodes = 0;
  int which = !o.seenN || std::strcmp(o.nodeList, "all") == 0 ? PITAllNodes
              : std::strcmp(o.nodeList, "mount") == 0         ? PITMountNodes
                                                              : PITNodeList;
  e = PIT_getNodes(sg, which, &nNodes, nodes, o.nodeList, sock);
  std::vector<int> removed;
  int bits = 0;
  if (e == E_OK) {
    sg->sgMutex.acquire();
    bits = repairBits(sg->sgDesc, o);
    for (int d = 0; d < sg->getNDisks(); d++)
      if (sg->diskItem(d)->status == DiskReferencesBeingRemoved)
        removed.push_back(d);
    sg->sgMutex.release();
    if (!removed.empty())
      bits |= REPAIR_EMPTY_DISKS;
    e = KVLRepairFS(sg, bits, sock, nodes, nNodes);
  }
  if (e != E_BUSY && !removed.empty() && !IsSevereRepairError(bits, e)) {
    Errno c = completeDeletions(sock, sg, removed);
    if (e == E_OK)
      e = c;
  }
  sg->relPermissionToRun(sock, RRRestripeFS);
  return e;
}

Errno rebalanceAfterDiskChange(int sock, StripeGroup* sg, char* program, const char* nodes)
{
  char balance[] = "-b", nodesOpt[] = "-N";
  char* argv[] = {program, sg->nameP, balance, nodesOpt, const_cast<char*>(nodes), nullptr};
  return runVRRestripeFS(sock, sg, nodes != nullptr ? 5 : 3, argv);
}
