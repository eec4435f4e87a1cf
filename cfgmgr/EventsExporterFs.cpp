// The "get fs <name>" answer of the events exporter, on the file system's
// manager: one line per disk in use, one per mounting node and the file
// system's state and space.
#include <cstring>
#include <new>

#include "cfgmgr/EventsExporterAnswer.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/vrcomm/Vrc.h"
#include "disk/Disk.h"
#include "fs/alloc/AllocMgrCalls.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/cache/FileSystem.h"
#include "fs/alloc/InodeAllocMap.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

namespace {

const char* diskStatusName(int s)
{
  static const char* const w[] = {"NotInUse",     "InUse",          "Suspended",
                                  "BeingFormatted", "BeingAdded",   "BeingEmptied",
                                  "BeingDeleted", "BeingDeleted-p", "ReferencesBeingRemoved",
                                  "BeingReplaced", "Replacement"};
  if (s == -1)
    return "Unchanged";
  return s >= 1 && s <= 11 ? w[s - 1] : "??";
}

const char* availabilityName(int s)
{
  static const char* const w[] = {"OK", "Unavailable", "Recovering"};
  if (s == -1)
    return "Unchanged";
  return s >= 1 && s <= 3 ? w[s - 1] : "??";
}

const char* placementWord(int v) { return v == 0 ? "none" : v == 1 ? "some" : v == 2 ? "all" : "??"; }

// Counts from 0, unlike the two tables above: 5 is "recovered".
const char* recoveryWord(int s)
{
  static const char* const w[] = {"state unknown",      "needs recovery",  "recovering phase 1",
                                  "recovering phase 2", "recovery failed", "recovered"};
  return s >= 0 && s <= 5 ? w[s] : "??";
}

// Sums over the listed disks, in units of 1024 bytes; diskLines fills them and stateLine prints
// them.
struct Space {
  long long total = 0, full = 0, frag = 0;
};

// Prefers the name of the local disk object, then the hint in the descriptor, so a disk without
// either still gets a printable name.
const char* diskName(StripeGroup* sg, int i, const SGDiskData* d)
{
  if (sg->diskP[i] != nullptr && sg->diskP[i]->name != nullptr)
    return sg->diskP[i]->name;
  return d->devNameHintP != nullptr ? d->devNameHintP : "UNKNOWN";
}

void diskLines(EEAnswer& a, StripeGroup* sg, AllocMgrServer* alm, Space* sum)
{
  const StripeGroupDesc& desc = sg->sgDesc;
  int sector = sg->getSectorSize();
  for (int i = 0; i < sg->getNDisks(); i++) {
    const SGDiskData* d = sg->diskItem(i);
    // Status 1 is "NotInUse"; such a slot gets no line and adds nothing to the sums.
    if (d == nullptr || d->status == DiskConfigStatus(1))
      continue;
    // Widened before the multiplication, so large disks do not overflow an int. 2048 sectors of
    // 512 bytes give 1024.
    long long total = (long long)d->nSectors * sector / 1024;
    long long full = 0, frag = 0;
    // Without an allocation manager the free space is reported as 0, while the total still comes
    // from the descriptor.
    if (alm != nullptr) {
      freeInfoPerDisk f{};
      alm->get_free_info_local_view_for_disk(i, &f, 0);
      // The full-block figure is scaled by the subblock size as well: 64 with subblocks of 8192
      // bytes gives 512.
      full = (long long)f.full * desc.subblockSize / 1024;
      frag = (long long)f.sub * desc.subblockSize / 1024;
    }
    a.add("_disk_ '%s' _status_ '%s' _availability_ '%s' _fg_ %d _meta_ '%s' _data_ '%s' "
          "_diskwait_ %d _totalspace_ %lld _fullblockfreespace_ %lld _fragfreespace_ %lld\n",
          diskName(sg, i, d), diskStatusName(d->status), availabilityName(d->availability),
          d->failureGroupId, d->holdsMetadata ? "y" : "n", d->holdsData ? "y" : "n", 0, total, full,
          frag);
    sum->total += total;
    sum->full += full;
    sum->frag += frag;
  }
}

// Returns false only when the node array cannot be allocated, before any node line is added.
bool nodeLines(EEAnswer& a, StripeGroup* sg, SGMgrData* m)
{
  // The extra element leaves room for this node, which is appended after the mount list.
  int32_t* nodes = new (std::nothrow) int32_t[MAX_NODES_PER_STRIPE_GROUP + 1];
  if (nodes == nullptr)
    return false;
  int n = 0;
  // The mutex covers just the copying of the list; the lines are formatted from the copy.
  m->mountListMutex.acquire();
  m->getMountDests(nodes, &n);
  m->mountListMutex.release();
  if (sg->isMounted())
    nodes[n++] = myNodeAddr;
  for (int i = 0; i < n; i++)
    a.add("_node_ '%s' _mounted_ yes _threadwait_ %d\n", NodeAddr::tostringx(NodeAddr(nodes[i])),
          0);
  delete[] nodes;
  return true;
}

// Needs the sums of diskLines, so it runs last.
void stateLine(EEAnswer& a, StripeGroup* sg, SGMgrData* m, AllocMgrServer* alm, const Space& s)
{
  const StripeGroupDesc& d = sg->sgDesc;
  int running = 0;
  for (int c : sg->runningPgmCount)
    running += c;
  long long freeSpace = 0;
  int freeInodes = 0;
  if (alm != nullptr && d.subblocksPerFullBlock > 0) {
    // Rounds down to whole blocks. With 100 free subblocks and 32 per block, 3 blocks count; at
    // 8192 bytes per subblock that is 768 in units of 1024 bytes.
    long long fullBlocks = almTotalFreeSubblocks(alm, 1) / d.subblocksPerFullBlock;
    freeSpace = fullBlocks * d.subblockSize * d.subblocksPerFullBlock / 1024;
    int counted = 0;
    if (sg->fsP->inodeAllocMapP != nullptr)
      sg->fsP->inodeAllocMapP->getTotalNumberOfFreeInodes(&counted);
    // Adds the inodes that could still be created to the free ones among those that exist: a
    // maximum of 1000, 600 existing and 50 free give 450.
    freeInodes = d.maxInodes - d.nInodes + counted;
  }
  // Three fixed positions with '_' for a flag that is off: open and formatted but not mountable
  // for writing reads "OF_".
  char x[4] = {sg->isOpen ? 'O' : '_', sg->isFormatted() ? 'F' : '_',
               sg->isMountableRW() ? 'W' : '_', '\0'};
  // The arguments follow the format by position, so a field added to one must be added at the same
  // place in the other. The read and write times are multiplied by 1000 and cut to whole numbers.
  a.add("_fsstate_ _unbalanced_ _user_ '%s' _meta_ '%s' _illreplicated_ _user_ '%s' _meta_ '%s' "
        "_exposed_ _user_ '%s' _meta_ '%s' _mgrchangecnt_ %d _status_ '%s' _xstatus_ '%s' "
        "_readduration_ %d _writeduration_ %d _nsysmgt_ %d _command_ '%s' _totalspace_ %lld "
        "_totalinodes_ %d _freespace_ %lld _freeinodes_ %d _fullblockfreespace_ %lld "
        "_fragfreespace_ %lld _threadwait_ '%s' _diskwait_ '%s'\n",
        placementWord(d.userFilesUnbalanced), placementWord(d.metaFilesUnbalanced),
        placementWord(d.userFilesIllReplicated), placementWord(d.metaFilesIllReplicated),
        placementWord(d.userFilesExposed), placementWord(d.metaFilesExposed),
        (int)m->mgrChangeCount, recoveryWord(m->status), x, (int)(sg->estFullBlockReadTime * 1000),
        (int)(sg->estFullBlockWriteTime * 1000), running, running != 0 ? "unknown" : "none",
        s.total, d.nInodes, freeSpace, freeInodes, s.full, s.frag, "no", "no");
}

}  // namespace

// Answers only on the manager of the file system. Every path after a successful useStripeGroup
// runs down to the EndUse at the end, so a branch added here must not return early.
void eeFsObject(EEAnswer& a, const char* name)
{
  if (name == nullptr) {
    a.error("fsname");
    return;
  }
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, name, nullptr, 0, 0, -1) != E_OK || sg == nullptr) {
    a.error("targetnode");
    return;
  }
  SGMgrData* m = SGMgrData::of(sg);
  // A node that is not the manager gives the same error word as an unknown file system.
  if (m == nullptr || !m->iAmMgr()) {
    a.error("targetnode");
  } else if (!sg->isMountable()) {
    // Not an error: the client gets this marker in place of the disk, node and state lines.
    a.add("_notmounted_\n");
  } else {
    AllocMgrServer* alm = sg->fsP->allocMgrP;
    Space s;
    diskLines(a, sg, alm, &s);
    if (!nodeLines(a, sg, m))
      a.error("storage");
    else
      stateLine(a, sg, m, alm, s);
  }
  sg->EndUse();
}
