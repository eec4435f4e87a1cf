// The status command (vrstatus): that the daemon runs and, through the
// configuration manager's listing, each file system's manager, mounts and
// disks; and the page-pool command (vrchpool), which shows or changes the
// page pool's size, its minimum and the largest block size.
#include <climits>
#include <cstring>

#include "bufmgr/Buffer.h"
#include "bufmgr/PageAllocator.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/EFOptions.h"
#include "cfgmgr/OptionValidate.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/ParseStr.h"
#include "classes/vrcomm/Vrc.h"
#include "disk/Disk.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "nsd/NsdInfo.h"
#include "stripe/StripeGroup.h"
#include "tasking/SharedSeg.h"

Errno runVRStatus(int* fd, int argc, char** argv)
{
  sockaddr_in callback;
  std::memcpy(&callback, argv[1], sizeof callback);
  int pid = *reinterpret_cast<const int32_t*>(argv[2]);
  int first = 3;
  unsigned mgrsOnly = argc > first && std::strcmp(argv[first], "-m") == 0;
  if (mgrsOnly)
    first++;
  else
    cprintf(*fd, 1, 84, "The file system daemon is running.\n");
  char* device = argc > first ? bypassDevPrefix(argv[first]) : nullptr;
  ClusterConfiguration* cc = theClusterCfg;
  if (cc == nullptr)
    return E_NO_MGR;
  Errno e = cc->listAllSGMgr(fd, callback, pid, mgrsOnly, device);
  // A name that no manager answers to may name no file system at all: the
  // site's table says so, as it does for the other commands (the result
  // stays that of the listing).
  if (e == E_NOENT && device != nullptr && *fd != -1) {
    char options[EF_OPTIONS_MAX];
    (void)getEFOptions(device, options, *fd, nullptr);
  }
  return e;
}

namespace {

struct StatusText {
  int value;
  int number;
  const char* text;
};
const StatusText diskStatusTexts[] = {
    {2, 35, "ready         "},  {3, 36, "suspended     "}, {4, 34, "formatting    "},
    {5, 39, "allocmap add  "},  {6, 37, "being emptied "}, {7, 40, "allocmap del  "},
    {8, 41, "allocmap delp "},  {9, 42, "removing refs "}, {10, 73, "replacing     "},
    {11, 74, "replacement   "}, {0, 38, "??            "}};
const StatusText availabilityTexts[] = {{1, 189, "up           "},
                                        {2, 190, "down         "},
                                        {3, 191, "recovering   "},
                                        {0, 192, "??           "}};

void printStatusText(int fd, const StatusText* table, int value)
{
  const StatusText* t = table;
  while (t->value != 0 && t->value != value)
    t++;
  cprintf(fd, 1, t->number, "%s", t->text);
}

const char* diskNameOf(StripeGroup* sg, int i, const SGDiskData* d)
{
  if (sg->diskP[i] != nullptr && sg->diskP[i]->name != nullptr)
    return sg->diskP[i]->name;
  return d->devNameHintP != nullptr ? d->devNameHintP : "";
}

}  // namespace

Errno SGMgrData::displayStatus(int fd, unsigned mgrsOnly, unsigned* printed)
{
  *printed = 0;
  StripeGroup* sg = sgP;
  if (!sg->isMountable())
    return E_OK;
  cprintf(fd, 1, 85, "\nFile system %s is managed by node %s and mounted on:\n", sg->nameP,
          NodeAddr::tostringx(NodeAddr(myNodeAddr)));
  int32_t nodes[MAX_NODES_PER_STRIPE_GROUP + 1];
  int n = 0;
  mountListMutex.acquire();
  getAllMountDests(nodes, &n);
  mountListMutex.release();
  ClusterConfiguration* cc = theClusterCfg;
  for (int i = 0; i < n; i++) {
    if (nodes[i] == myNodeAddr && !sg->isMounted())
      continue;
    const char* name = cc != nullptr ? cc->getNodeName(nodes[i]) : nullptr;
    cprintf(fd, 1, 86, "       node %s (%s)\n", NodeAddr::tostringx(NodeAddr(nodes[i])),
            name != nullptr ? name : "");
    *printed = 1;
  }
  if (mgrsOnly)
    return E_OK;
  cprintf(fd, -1, -1, "\n");
  for (int i = 0; i < panickedNodes.count; i++)
    cprintf(fd, 1, 87,
            "On node %s an earlier error may have caused some\nfile system data to be "
            "inaccessible at this time. Check error log for\nadditional information. After "
            "correcting the problem, the file system\ncan be mounted again to restore normal "
            "data access.\n",
            NodeAddr::tostringx(NodeAddr(panickedNodes.entries[i].node)));
  cprintf(fd, -1, -1, "\n");
  cprintf(fd, 1, 88, "    Mount Options: %s\n\n", sg->mountOptionsP ? sg->mountOptionsP : "");
  cprintf(fd, 1, 89,
          "    disk\n    name         status        availability\n    -----------  "
          "------------- ---------------\n");
  for (int i = 0; i < sg->getNDisks(); i++) {
    const SGDiskData* d = sg->diskItem(i);
    if (d == nullptr || d->status < 2)
      continue;
    cprintf(fd, 1, 90, "    %-12s ", diskNameOf(sg, i, d));
    printStatusText(fd, diskStatusTexts, d->status);
    printStatusText(fd, availabilityTexts, d->availability);
    cprintf(fd, -1, -1, "\n");
  }
  return E_OK;
}

Errno sgDisplayMgrStatus(StripeGroup* sg, int fd, int option, int* printed)
{
  unsigned p = 0;
  Errno e = SGMgrData::of(sg)->displayStatus(fd, (unsigned)option, &p);
  *printed = (int)p;
  return e;
}

void usageVRChangePool(int fd, char* program)
{
  eprintf(fd, 1, 170,
          "Usage: %s [-s new_pagepool] [-min new_minpagepool] [-M new_maxblocksize] [-h[elp]]\n",
          program);
}

namespace {

// The page pool's size travels in KB as a 32-bit number: a larger size
// is more than the pool can reach, refused as the pool refuses memory it
// cannot have (the command's bound is any 64-bit size).
Errno poolKB(long long bytes, int* kbP)
{
  if (bytes / 1024 > INT_MAX)
    return E_NOMEM;
  *kbP = (int)(bytes / 1024);
  return E_OK;
}

Errno changePoolSize(int fd, long long bytes)
{
  int kb = 0;
  Errno e = poolKB(bytes, &kb);
  if (e == E_OK)
    e = PagePoolP != nullptr ? PagePoolP->changePoolSize(&kb) : E_NODEV;
  if (e != E_OK) {
    eprintf(fd, 1, 173, "Error changing pool size.\n");
    printErrnoMsg(fd, e, nullptr);
    return e;
  }
  PagePoolSize = (int64_t)kb * 1024;
  cprintf(fd, 1, 171, "Pool size changed to %dK = %.2fM\n", kb, kb / 1024.0);
  return E_OK;
}

Errno changePoolMinimum(int fd, long long bytes)
{
  int kb = 0;
  Errno e = poolKB(bytes, &kb);
  if (e == E_OK)
    e = PagePoolP != nullptr ? PagePoolP->changePoolLimits(&kb) : E_NODEV;
  if (e != E_OK) {
    printErrnoMsg(fd, e, nullptr);
    return e;
  }
  minPagePoolSize = bytes;
  cprintf(fd, 1, 177, "Minimum page pool size changed to: %.2fM\n", bytes / 1048576.0);
  return E_OK;
}

Errno changeMaxBlockSize(int fd, int bytes)
{
  if (bytes > IndexToAllocSize(8)) {
    printErrnoMsg(fd, 215, nullptr);
    return 215;
  }
  Errno e = nsdPoolBlocksizeChange(bytes);
  if (e != E_OK) {
    printErrnoMsg(fd, e, nullptr);
    return e;
  }
  SharedSegmentBase->maxblocksize = bytes;
  cprintf(fd, 1, 178, "Maximum block size changed to: %dK\n", bytes / 1024);
  return E_OK;
}

void showPool(int fd)
{
  int kb = PagePoolP != nullptr ? PagePoolP->totalPages * 4 : 0;
  int minKB = (int)(minPagePoolSize / 1024);
  int maxBlock = SharedSegmentBase->maxblocksize;
  cprintf(fd, 1, 175,
          "Current pool size %dK = %.2fM\nmin pool size: %dK = %.2fM\nmax block size: %dK = "
          "%.2fM\n",
          kb, kb / 1024.0, minKB, minKB / 1024.0, maxBlock / 1024, maxBlock / 1048576.0);
}

}  // namespace

Errno runVRChangePool(int fd, int argc, char** argv)
{
  if (argc < 1) {
    printCLEM(fd, CLEM_TOO_FEW_ARGS);
    usageVRChangePool(fd, (char*)"vrchpool");
    return E_INVAL;
  }
  unsigned seenS = 0, seenMin = 0, seenM = 0;
  long long size = 0, minimum = 0;
  int maxBlock = 0;
  for (int a = 1; a < argc; a += 2) {
    const char* opt = argv[a];
    unsigned* seen = std::strcmp(opt, "-s") == 0     ? &seenS
                     : std::strcmp(opt, "-min") == 0 ? &seenMin
                     : std::strcmp(opt, "-M") == 0   ? &seenM
                                                     : nullptr;
    if (seen == nullptr) {
      if (std::strcmp(opt, "-h") != 0 && std::strcmp(opt, "-help") != 0)
        printCLEM(fd, CLEM_BAD_PARAMETER, opt);
      usageVRChangePool(fd, argv[0]);
      return E_INVAL;
    }
    if (dup_opt_chk(fd, seen, opt, usageVRChangePool, argv[0], argc - a) != E_OK)
      return E_INVAL;
    Errno e;
    if (seen == &seenS)
      e = validate_and_cvt_int64(fd, opt, argv[a + 1], &size, 1, 1, minPagePoolSize, INT64_MAX, 1);
    else if (seen == &seenMin)
      e = validate_and_cvt_int64(fd, opt, argv[a + 1], &minimum, 1, 1, 4194304, INT64_MAX, 1);
    else
      e = validate_and_cvt_int(fd, opt, argv[a + 1], &maxBlock, 1, 1, 16384, 4194304, 1);
    if (e != E_OK)
      return e;
  }
  if (!seenS && !seenMin && !seenM) {
    showPool(fd);
    return E_OK;
  }
  // Every change is tried; the result is the first that failed, so that a
  // refusal is never reported as success.
  Errno result = E_OK;
  auto note = [&result](Errno e) {
    if (result == E_OK)
      result = e;
  };
  if (seenS)
    note(changePoolSize(fd, size));
  if (seenMin)
    note(changePoolMinimum(fd, minimum));
  if (seenM)
    note(changeMaxBlockSize(fd, maxBlock));
  return result;
}
