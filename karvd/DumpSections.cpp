// The dump command's sections of the layers above tasking: the daemon, which
// links them all, installs their routines at its start.
#include <unistd.h>

#include <cstdlib>

#include "bufmgr/PageAllocator.h"
#include "cfgmgr/EventsExporter.h"
#include "classes/vrcomm/Vrc.h"
#include "disk/DiskSched.h"
#include "fs/cache/FsDump.h"
#include "karvd/ConfigSettings.h"
#include "karvd/Startup.h"
#include "lockmgr/BRLock.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/RangeRevoke.h"
#include "lockmgr/SharedHashTab.h"
#include "mevrola/MevMdc.h"
#include "nsd/NsdConfig.h"
#include "nsd/NsdServer.h"
#include "quintal/GsNames.h"
#include "quintal/GsStateFormat.h"
#include "quintal/Quintal.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/DebugOutput.h"
#include "tasking/DumpCommand.h"
#include "tasking/Mailbox.h"
#include "tasking/SharedSeg.h"
#include "tm/TokenClass.h"

// Fills dumpSections, the table of routines through which the dump command reaches the mailboxes,
// locks, tokens, disks and file systems without tasking having to know those layers. A subsystem
// whose own routine fits is entered directly; the others get a small wrapper here that collects
// the state and prints it. The wrappers keep nothing between calls and read the daemon's globals
// when the dump runs, so several first test whether start-up has already made what they print.
extern void* InitialSbrk;

namespace {

void dumpQuorumState()
{
  gs_state s{};
  int nodesUp = 0;
  // A failed query prints nothing; the node count is fetched only because the call delivers it.
  if (GetKarvState(&s, &nodesUp) == 0)
    dprintf("%s\n", GSStateName(s.state));
}

void dumpByteRangeRevokes()
{
  RangeRevokeQueue::DumpRevokes();
  brGlobal().stats.dumpStatistics();
}

// The heap's growth since the start, then the segment's pools.
void dumpHeapAndPools()
{
  void* now = sbrk(0);
  dprintf("\nPrivate heap high water mark (sbrk) 0x%lX, initially 0x%lX\n", (unsigned long)now,
          (unsigned long)InitialSbrk);
  // InitialSbrk is the break that mainBody records, so growth before that point is not counted.
  // With 0x500000 then and 0x521000 now, the delta is 135168 bytes.
  dprintf("Delta sbrk = %ld bytes\n\n", (long)((char*)now - (char*)InitialSbrk));
  SharedSeg* seg = SharedSegmentBase;
  // The heap figures need no segment, but the pools live in it, so an early dump ends here.
  if (!SharedSegmentValid || seg == nullptr)
    return;
  seg->unpinnedMallocPool.showStats();
  // The page pool is created after the segment becomes usable, so it can still be null here.
  if (PagePoolP != nullptr)
    PagePoolP->bufferSubpool.spDump();
  dprintf("\n");
  seg->tmMallocPool.showStats();
}

void dumpEventsExporter()
{
  if (EventsExporterAnchor* a = theEventsExporterAnchor)
    a->dump();
  else
    dprintf("  Events exporter initialization not yet complete.\n");
}

// The clean-up runs once per lease period, hence the lease twice.
void dumpMevrola()
{
  dprintf("Mevrola lease %d, long lease %d, cleanup cycle %d\n", MevrolaLease, MevrolaLeaseLong,
          MevrolaLease);
  StripeGroup** all = nullptr;
  int n = 0;
  // The snapshot hands over an array to free and a use of each group in it, which EndUse gives
  // back once that group is printed.
  StripeGroupCfg::takeSGTableSnapshot(&all, &n);
  for (int i = 0; i < n; i++) {
    mevDumpFileSystem(all[i]);
    all[i]->EndUse();
  }
  std::free(all);
}

}  // namespace

// Only stores addresses, so mainBody can call it before the segment or any subsystem exists.
void InstallDumpSections()
{
  dumpSections.mailboxes = Mailbox::dumpState;
  dumpSections.quorumState = dumpQuorumState;
  dumpSections.vrcomm = vrcDump;
  dumpSections.lock = [](const char* cls, int safe, int detail) {
    SharedHashTab::shtDump(cls, (unsigned)safe, detail);
  };
  dumpSections.brt = dumpByteRangeRevokes;
  dumpSections.lockObjStat = LkObj::dumpLockStat;
  dumpSections.tmStats = tmDumpStats;
  dumpSections.tmDump = tmDump;
  dumpSections.tmDomains = tmDomains;
  dumpSections.malloc = dumpHeapAndPools;
  dumpSections.mevrola = dumpMevrola;
  // One section covers both halves: the server's state first, then the disk configuration.
  dumpSections.nsd = [] {
    nsdServerDump();
    NsdDiskConfig::cfgAllDump();
  };
  dumpSections.disks = dumpDisks;
  dumpSections.ioCountDetail = DiskSched::displayIOCountDetail;
  dumpSections.instances = KVLDumpInstances;
  dumpSections.eventsExporter = dumpEventsExporter;
  dumpSections.fsDump = KVLDumpFS;
  dumpSections.files = KVLDumpFiles;
  dumpSections.buffers = KVLDumpBuffers;
  dumpSections.alloc = KVLDumpAlloc;
  dumpSections.ialloc = KVLDumpIAlloc;
  dumpSections.allocMgr = AllocMgrDump;
  dumpSections.llFiles = KVLDumpLLFiles;
  dumpSections.mmap = KVLDumpMmap;
  dumpSections.sizes = dumpSizes;
  dumpSections.vcm = KVLDumpVCM;
}
