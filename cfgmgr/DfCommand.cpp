// vrdf on the file system's manager (command 17): the size and free space of
// each disk, with the data, metadata and total lines, then the number of
// inodes and of free inodes; counted from the maps, or with -q taken from
// this node's allocation manager without the permission to run.
#include <cstring>

#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/RunRequester.h"
#include "fs/cache/FileSystem.h"
#include "fs/format/FormatFS.h"
#include "fs/cache/FsOpen.h"
#include "fs/alloc/InodeAllocMap.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int MsgSet = 8;
constexpr int MaxArgs = 4;

struct DfOptions {
  unsigned showData = 1, showMetadata = 1, showInodes = 1, quick = 0;
};

void vrdfUsage(int sock, char* program)
{
  eprintf(sock, MsgSet, 123, "Usage: %s Device [-m|-d|-F] [-q]\n", usageProgramName(program));
}

// At most one of -m, -d and -F, and -q once.
bool parseOptions(int argc, char** argv, DfOptions* o)
{
  bool chosen = false;
  for (int i = 2; i < argc; i++) {
    const char* w = argv[i];
    if (std::strcmp(w, "-q") == 0 && !o->quick) {
      o->quick = 1;
      continue;
    }
    bool m = std::strcmp(w, "-m") == 0, d = std::strcmp(w, "-d") == 0, f = std::strcmp(w, "-F") == 0;
    if (!(m || d || f) || chosen)
      return false;
    chosen = true;
    o->showData = d;
    o->showMetadata = m;
    o->showInodes = f;
  }
  return true;
}

Errno report(int sock, StripeGroup* sg, const DfOptions& o)
{
  FileSystem* fs = sg->getFsP();
  if (fs == nullptr)
    return E_INVAL;
  if (o.showData || o.showMetadata) {
    BlockMapUse use(fs, sg);
    if (use.err != E_OK) {
      printErrnoMsg(sock, use.err, sg);
      return use.err;
    }
    // Without an allocation manager on this node the quick view is counted
    // from the map: a command must not stop the daemon on its assertion.
    use.map->displayFree(sock, o.showData, o.showMetadata, o.quick && use.map->almsvP != nullptr);
  }
  if (o.showInodes) {
    // Without an inode map no segment adds free inodes.
    int counted = 0;
    if (fs->inodeAllocMapP != nullptr)
      fs->inodeAllocMapP->getTotalNumberOfFreeInodes(&counted);
    printInodeLines(sock, sg->sgDesc, counted);
  }
  return E_OK;
}

}  // namespace

Errno runVRDf(int sock, StripeGroup* sg, int argc, char** argv)
{
  if (sg == nullptr) {
    if (argc < 2)
      printCLEM(sock, CLEM_NO_DEVICE);
    vrdfUsage(sock, argv[0]);
    return E_NODEV;
  }
  if (argc > MaxArgs) {
    vrdfUsage(sock, argv[0]);
    return E_2BIG;
  }
  DfOptions o;
  if (!parseOptions(argc, argv, &o)) {
    vrdfUsage(sock, argv[0]);
    return E_INVAL;
  }
  Errno e = o.quick ? E_OK : sg->getPermissionToRun(sock, RRDf);
  if (e != E_OK)
    return e;
  e = KVLOpenFS(sg, OpenForMgmnt, 0, sock);
  if (e == E_OK)
    e = report(sock, sg, o);
  if (!o.quick)
    sg->relPermissionToRun(sock, RRDf);
  return e;
}
