// vrdelfs on the daemon (command 3): the descriptor sectors of every disk of
// a file system that no node uses are overwritten, so that no node finds or
// mounts it again; the file data stays where it was.
#include <cstdio>
#include <cstring>
#include <new>

#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/CreateFS.h"
#include "cfgmgr/ExporterEvents.h"
#include "cfgmgr/FSDevice.h"
#include "cfgmgr/RunRequester.h"
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/UnmountEnd.h"
#include "classes/basic/NodeAddr.h"
#include "classes/vrcomm/Vrc.h"
#include "disk/Disk.h"
#include "fs/format/FormatFS.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int MsgSet = 8;

void usageVRDELFS(int sock, char* program)
{
  eprintf(sock, MsgSet, 93, "Usage: %s Device\n", usageProgramName(program));
}

// In use here beyond this command's own hold, or registered by another
// node (mounted or opened) as the manager's mount list says.  A list that
// cannot be had counts as in use: invalidating disks under a node that
// writes to them loses its data.
bool inUse(StripeGroup* sg, int sock)
{
  if (sg->getUseCount() > 1)
    return true;
  auto* nodes = new (std::nothrow) int32_t[MAX_NODES_PER_STRIPE_GROUP + 1];
  if (nodes == nullptr)
    return true;
  int n = 0;
  Errno e = E_OK;
  SGMgrData* m = SGMgrData::of(sg);
  if (m != nullptr && m->iAmMgr()) {
    // The command runs on the manager, which holds the list.
    m->mountListMutex.acquire();
    m->getMountDests(nodes, &n);
    m->mountListMutex.release();
  } else {
    e = sgQueryMountDests(sg, nodes, &n);
  }
  delete[] nodes;
  if (e != E_OK)
    printErrnoMsg(sock, e, sg);
  return e != E_OK || n > 0;
}

// The disks to invalidate are those of the descriptor on disk, read and
// opened here when no earlier use of the object left them.
Errno openDisks(StripeGroup* sg, int sock)
{
  Errno e = readDescIfNone(sg, sock);
  int nFailed = 0;
  if (e == E_OK)
    e = sg->openSGDisks(&nFailed, sock);
  return e;
}

Errno deleteDisks(int sock, StripeGroup* sg, const char* typed)
{
  const char* name = sg->nameP != nullptr ? sg->nameP : "";
  cprintf(sock, MsgSet, 94, "All data on following disks of %s will be destroyed:\n", name);
  for (int i = 0; i < sg->getNDisks(); i++)
    if (sg->diskP[i] != nullptr)
      cprintf(sock, MsgSet, 0, "    %s\n", sg->diskP[i]->name);
  Errno e = KVLInvalidate(sg, sock, 1);
  if (e != E_OK) {
    eprintf(sock, MsgSet, 58, "Unable to clear descriptor areas for %s.\n", name);
    return e;
  }
  sg->formatted = 0;
  sg->keepObject = 0;
  fsDeviceOnAllNodes(sock, name, false);
  cprintf(sock, MsgSet, 95, "Completed deletion of file system %s.\n", typed);
  if (eventsExporterRunning()) {
    char line[320];
    std::snprintf(line, sizeof line, "_event_ deletefs _node_ %s _fs_ %s\n",
                  NodeAddr::tostringx(NodeAddr(myNodeAddr)), name);
    appendExporterEvent(line);
  }
  return E_OK;
}

}  // namespace

Errno runVRDeleteFS(int sock, StripeGroup* sg, int argc, char** argv)
{
  if (sg == nullptr) {
    if (argc < 2)
      printCLEM(sock, CLEM_NO_DEVICE);
    usageVRDELFS(sock, argv[0]);
    return E_NODEV;
  }
  if (argc > 2) {
    printCLEM(sock, CLEM_TOO_MANY_ARGS);
    usageVRDELFS(sock, argv[0]);
    return E_INVAL;
  }
  awaitUnmountEnd(sg, 1);
  Errno e = sg->getPermissionToRun(sock, RRDelFS);
  if (e != E_OK)
    return e;
  sg->mountMutex.acquire();
  if (inUse(sg, sock)) {
    eprintf(sock, MsgSet, 64, "%s is still in use.\n", sg->nameP);
    e = E_BUSY;
  } else if ((e = openDisks(sg, sock)) == E_OK) {
    e = deleteDisks(sock, sg, argv[1]);
  }
  sg->mountMutex.release();
  sg->relPermissionToRun(sock, RRDelFS);
  return e;
}
