// The defragmentation command (29) on the file system's manager: its
// options, the report-only run, the run driver with its iterations and
// passes, the choice of the disks of each pass, and the run state's set-up.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "defrag/DefragCommand.h"

#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/CmdService.h"
#include "cfgmgr/OptionValidate.h"
#include "cfgmgr/RunRequester.h"
#include "cfgmgr/SGMgrData.h"
#include "defrag/DefragData.h"
#include "defrag/DefragPerDisk.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpen.h"
#include "fs/meta/FileMetadata.h"
#include "pfsck/FsckCache.h"
#include "pfsck/FsckDiskInfo.h"
#include "pfsck/FsckSegCache.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

constexpr int MsgSet = 36;

// Also handed to dup_opt_chk as a callback, which fixes its parameters.
void vrdefragfsUsage(int sock, char* prog)
{
  eprintf(sock, MsgSet, 1, "Usage: %s Device [-i] [-u BlkUtilPct] [-v]\n", usageProgramName(prog));
}

// The seen counters let dup_opt_chk notice a repeated option. A target of -1 means that no -u was
// given, and startDefrag then runs a single iteration.
struct DefragOptions {
  unsigned seenI = 0, seenU = 0, seenV = 0;
  int flags = 0;
  int target = -1;
};

// Leaves the defaults in place for options that are absent. The first error ends the parse, and
// its code becomes the result of the command.
Errno parseOptions(int sock, int argc, char** argv, DefragOptions* o)
{
  // argv[0] is the program name and argv[1] the device, so options start at index 2.
  int a = 2;
  for (; a < argc && argv[a][0] == '-'; a++) {
    const char* w = argv[a];
    // The pointer to the counter also identifies the option in the code below; null means an
    // unknown word, which ends the loop and is reported as a bad parameter.
    unsigned* seen = std::strcmp(w, "-i") == 0   ? &o->seenI
                     : std::strcmp(w, "-u") == 0 ? &o->seenU
                     : std::strcmp(w, "-v") == 0 ? &o->seenV
                                                 : nullptr;
    if (seen == nullptr)
      break;
    bool takesValue = seen == &o->seenU;
    // For -u the number of words left, counting the option itself, is passed, so 1 means that no
    // value follows. Options without a value pass -1.
    Errno e = dup_opt_chk(sock, seen, w, vrdefragfsUsage, argv[0], takesValue ? argc - a : -1);
    if (e != E_OK)
      return e;
    if (takesValue) {
      // The increment steps onto the value, and the loop's own increment then steps past it. With
      // "prog dev -u 80 -v", a goes from 2 to 3 for the 80 and the loop resumes at 4 with -v.
      e = validate_and_cvt_int(sock, w, argv[++a], &o->target, 0, 1, 0, 100, 1);
      if (e != E_OK)
        return e;
    } else {
      o->flags |= seen == &o->seenI ? DEFRAG_INFO_ONLY : DEFRAG_VERBOSE;
    }
  }
  // Reached with words left over after an unknown option or a word without a dash, so nothing may
  // follow the options.
  if (a < argc) {
    printCLEM(sock, CLEM_BAD_PARAMETER, argv[a]);
    vrdefragfsUsage(sock, argv[0]);
    return E_INVAL;
  }
  return E_OK;
}

}  // namespace

// ---- the run state

defragData::defragData(StripeGroup* sg, int s) : sgP(sg), sock(s) {}

// Also runs on a state that defragInit left half built, and on one whose passes ended early with
// perDisk still allocated. The caches go before the disk information and the inode file they were
// constructed with.
defragData::~defragData()
{
  for (int i = 0; perDisk != nullptr && i < nPerDisk; i++)
    delete perDisk[i];
  delete[] perDisk;
  delete inodeCacheP;
  delete segCacheP;
  delete diskInfoP;
  // The inode file is deleted only when this object owns it.
  if (ownsInodeFile)
    delete inodeFileP;
  delete[] before;
  delete[] after;
  delete[] passTable;
}

// Copies the geometry from the descriptor and derives the sizes the passes work with, then builds
// the caches. On an error it returns at once and leaves what exists in the members; the caller
// deletes the object, and the destructor frees it.
Errno defragData::defragInit()
{
  const StripeGroupDesc& d = sgP->sgDesc;
  if (sgP->getFsP() == nullptr)
    return E_INVAL;
  // A descriptor value of -1 is taken as 512 bytes.
  int sectorSize = d.sectorSize == -1 ? 512 : d.sectorSize;
  nInode = d.nInodes;
  nDisk = sgP->getNDisks();
  nRegion = d.nAllocRegions;
  nSubblkBlk = d.subblocksPerFullBlock;
  nSecSubblk = d.sectorsPerSubblock;
  nByteSubblk = sectorSize * nSecSubblk;
  // Rounds up to whole sectors: 1000 bytes with 512-byte sectors become 1024.
  bytesPerAllocSegment = (d.bytesPerAllocSegment + sectorSize - 1) / sectorSize * sectorSize;
  nInodesPerInodeBlock = d.inodesPerBlock;
  inodeSize = d.inodeSize;
  nSecIndBlk = d.indirectBlockSize / sectorSize;
  nSubblkIndBlk = nSecSubblk > 0 ? nSecIndBlk / nSecSubblk : 0;
  nSegmentRegion = d.nSegmentsPerRegion;
  bytesPerDirBlock = d.subblocksPerDirBlock * d.subblockSize;
  bytesPerDataBlock = nByteSubblk * nSubblkBlk;
  bytesPerIndBlock = d.indirectBlockSize;
  // 16 bytes of the indirect block are left out before dividing by the address size. A 4096-byte
  // block with 12-byte addresses gives 4080 / 12 = 340.
  nDAPerIndBlock = d.diskAddrSize > 0 ? (d.indirectBlockSize - 16) / d.diskAddrSize : 0;
  inodeFileP = fileInodeFileOf(sgP, 0);
  if (inodeFileP == nullptr)
    return E_INVAL;
  Errno e = E_OK;
  diskInfoP = new (std::nothrow) FsckDiskInfo(sgP, &e);
  // The constructor reports its failure through e, so a non-null pointer alone is not success. The
  // same test follows each of the next two allocations.
  if (diskInfoP == nullptr || e != E_OK)
    return diskInfoP == nullptr ? E_NOMEM : e;
  segCacheP = new (std::nothrow) BlockSegmentCache(sgP, diskInfoP, inodeFileP, 1, 1, &e);
  if (segCacheP == nullptr || e != E_OK)
    return segCacheP == nullptr ? E_NOMEM : e;
  inodeCacheP = new (std::nothrow) InodeCache(nullptr, sgP, inodeFileP, 1, &e);
  if (inodeCacheP == nullptr || e != E_OK)
    return inodeCacheP == nullptr ? E_NOMEM : e;
  int freeInodes = 0;
  FileSystem* fs = sgP->getFsP();
  if (fs->inodeAllocMapP != nullptr)
    fs->inodeAllocMapP->getTotalNumberOfFreeInodes(&freeInodes);
  // Without an inode map freeInodes stays 0, and every inode counts as in use.
  nInodeInUse = nInode - freeInodes;
  // The trailing parentheses zero the entries, and the length is at least one even without disks.
  before = new (std::nothrow) freeInfoPerDisk[nDisk > 0 ? nDisk : 1]();
  after = new (std::nothrow) freeInfoPerDisk[nDisk > 0 ? nDisk : 1]();
  return before == nullptr || after == nullptr ? E_NOMEM : E_OK;
}

// Tells which disks appear in the reports at all. This is wider than processedDisk: a suspended
// disk or one being emptied is shown with its status but not worked on.
bool defragData::shownDisk(int d) const
{
  const SGDiskData* x = sgP->sgDesc.diskDataPP[d];
  if (x == nullptr)
    return false;
  switch (x->status) {
    case DiskInUse:
    case DiskSuspended:
    case DiskBeingEmptied:
    case DiskBeingReplaced:
    case DiskReplacement:
      return true;
    default:
      return false;
  }
}

// Reads the status afresh at each call, so a disk that changes state during a run drops out.
// shownDisk must stay first in the condition, because it rejects a null descriptor before
// availability is read.
bool defragData::processedDisk(int d) const
{
  const SGDiskData* x = sgP->sgDesc.diskDataPP[d];
  return shownDisk(d) && x->availability == DiskOK &&
         (x->status == DiskInUse || x->status == DiskReplacement);
}

// Accepts any index, and answers false before the pass table exists. Disks left out of the plan
// hold -1 and match no pass, as runPasses counts from 0.
bool defragData::isThisPass(int disk) const
{
  return passTable != nullptr && disk >= 0 && disk < nDisk && passTable[disk] == curPass;
}

// Searches by disk index because the slots are filled in pass order, not by disk. Null means that
// the disk has no slot now; a returned address is good only until runPasses empties the slots.
defragDataPerDisk** defragData::getdPerDiskPP(int disk)
{
  for (int i = 0; perDisk != nullptr && i < nPerDisk; i++)
    if (perDisk[i] != nullptr && perDisk[i]->diskIndex == disk)
      return &perDisk[i];
  return nullptr;
}

// The share in use of the subblocks that lie outside free full blocks. With 1000 subblocks, 200 in
// free full blocks and 80 free in fragments, it is 1 - 80 / 800, or 90 percent. A wholly free disk
// gives 0/0, a NaN the callers must expect.
double defragData::getDiskUtil(const freeInfoPerDisk* info, int disk) const
{
  if (info == nullptr)
    return 0.0;
  double n = (double)diskInfoP->getSubblocks(disk + 1);
  return (1.0 - (double)info[disk].sub / (n - (double)info[disk].full)) * 100.0;
}

namespace {

struct PassEntry {
  int disk;
  int pass;
  double util;
};

int cmpFree(const void* a, const void* b)
{
  return static_cast<const PassEntry*>(a)->util < static_cast<const PassEntry*>(b)->util ? -1 : 1;
}

}  // namespace

// Disks that no longer qualify are taken out of the plan: a disk that went
// down or stopped being in use since the last iteration is not processed.
double defragData::diskProcessingPass(double target)
{
  for (int d = 0; d < nDisk; d++)
    passTable[d] = -1;
  // Finds the highest group index among the processed disks, so that the vector below can be
  // indexed by it. Negative indexes are put in group 0.
  int nFG = 0;
  for (int d = 0; d < nDisk; d++)
    if (processedDisk(d) && sgP->sgDesc.diskDataPP[d]->fgIndex + 1 > nFG)
      nFG = sgP->sgDesc.diskDataPP[d]->fgIndex + 1;
  std::vector<std::vector<PassEntry>> groups((size_t)(nFG > 0 ? nFG : 1));
  double lowest = 100.0;
  for (int d = 0; d < nDisk; d++) {
    if (!processedDisk(d))
      continue;
    int g = sgP->sgDesc.diskDataPP[d]->fgIndex;
    // Reads the before array, so the snapshot must be taken before the plan is made.
    double u = getDiskUtil(before, d);
    groups[(size_t)(g >= 0 ? g : 0)].push_back(PassEntry{d, -1, u});
    if (u < lowest)   // a 0/0 (NaN) never compares
      lowest = u;
  }
  size_t longest = 0;
  for (auto& g : groups) {
    if (!g.empty())
      std::qsort(g.data(), g.size(), sizeof(PassEntry), cmpFree);
    longest = g.size() > longest ? g.size() : longest;
  }
  int pass = 0, inPass = 0;
  nPass = -1;
  // Takes one disk from each group per round, least utilised first, so the disks of one group are
  // spread over the passes. Groups {A, B, C} and {D, E} give the order A, D, B, E, C; with two
  // disks per pass that makes passes {A, D}, {B, E} and {C}.
  for (size_t round = 0; round < longest; round++)
    for (auto& g : groups) {
      if (round >= g.size())
        continue;
      g[round].pass = pass;
      passTable[g[round].disk] = pass;
      // Recorded only when a disk is placed. If the last pass fills up exactly, pass has moved on
      // but nPass still names the last one used; it stays -1 when no disk qualifies.
      nPass = pass;
      if (++inPass == MAX_DISKS_PER_PASS) {
        pass++;
        inPass = 0;
      }
    }
  // With no processed disk this is 100.0, so a run with a target ends as achieved before any pass.
  return target == -1.0 ? -1.0 : lowest;
}

// ---- the runs

Errno defragInfo(StripeGroup* sgP, int sock)
{
  defragData* dP = new (std::nothrow) defragData(sgP, sock);
  if (dP == nullptr) {
    cprintf(sock, MsgSet, 2, "Could not allocate storage\n");
    return E_NOMEM;
  }
  Errno e = dP->defragInit();
  if (e != E_OK) {
    delete dP;
    return e;
  }
  int mounted = 0;
  SGMgrData* m = SGMgrData::of(sgP);
  // The result is kept apart from e, which later steps change: endDefrag must be called exactly
  // when this registration succeeded.
  Errno reg = m->beginDefrag(&mounted, dP, sock);
  e = reg;
  if (e == E_OK) {
    if (sgP->getFsP() == nullptr)
      e = E_FS_NOT_OPEN_HERE;
    else
      dP->print_FSDefragStat(4, nullptr);
  }
  delete dP;
  if (reg == E_OK)
    m->endDefrag();
  return e;
}

namespace {

// The mount list's figures for the warning: entries whose flags intersect
// the mounting mask, and all entries.
void mountWarning(StripeGroup* sgP, int sock)
{
  SGMgrData* m = SGMgrData::of(sgP);
  // Both counts are read under one hold of the mutex so that they belong together, and it is
  // released before anything is printed.
  m->mountListMutex.acquire();
  int total = m->mounts.count;
  int mounting = m->mounts.getNByFlag(7);
  m->mountListMutex.release();
  if (total > 1)
    cprintf(sock, MsgSet, 5, "Warning: \"%s\" is mounted  on %d node(s) and in use on %d node(s)\n",
            sgP->nameP, mounting, total);
}

// What the passes of the run met and could not do.
void printFailures(const defragData* dP)
{
  // Skipped files do not set firstError, so a run that only skipped files prints the counts
  // without an error text and can still succeed.
  const defragFailures& f = dP->failures;
  if (f.filesFailed == 0 && f.blocksFailed == 0 && f.filesSkipped == 0)
    return;
  eprintf(dP->sock, MsgSet, 31,
          "%d file(s) could not be defragmented, %d block move(s) failed, %d file(s) skipped\n",
          f.filesFailed, f.blocksFailed, f.filesSkipped);
  if (f.firstError != E_OK)
    printErrnoMsg(dP->sock, f.firstError, dP->sgP);
}

// One iteration's passes; true when the run must end at once.
bool runPasses(defragData* dP, int flags, Errno* eP)
{
  // A pass holds at most MAX_DISKS_PER_PASS disks, so that many slots are enough; a single pass
  // over fewer disks needs no more than nDisk.
  int slots = dP->nPass == 0 && dP->nDisk < MAX_DISKS_PER_PASS ? dP->nDisk : MAX_DISKS_PER_PASS;
  dP->perDisk = new (std::nothrow) defragDataPerDisk*[slots > 0 ? slots : 1]();
  if (dP->perDisk == nullptr) {
    cprintf(dP->sock, MsgSet, 2, "Could not allocate storage\n");
    *eP = E_NOMEM;
    return true;
  }
  // Set only once the array exists, since the destructor and getdPerDiskPP go by this count. Slots
  // not yet filled are null, which both accept.
  dP->nPerDisk = slots;
  for (dP->curPass = 0; dP->curPass <= dP->nPass; dP->curPass++) {
    int inPass = 0;
    for (int d = 0; d < dP->nDisk; d++)
      inPass += dP->isThisPass(d);
    if (flags & DEFRAG_VERBOSE)
      cprintf(dP->sock, MsgSet, 17, "\nPass %d (MAX_DISKS_PER_PASS %d, ndiskPerPass %d)\n",
              dP->curPass, MAX_DISKS_PER_PASS, inPass);
    int slot = 0;
    for (int d = 0; d < dP->nDisk && slot < slots; d++) {
      if (!dP->isThisPass(d))
        continue;
      if (flags & DEFRAG_VERBOSE)
        cprintf(dP->sock, MsgSet, 18, "\nDiskIndex %d\n", d);
      auto* pd = new (std::nothrow) defragDataPerDisk(DEFRAG_PLATES, d);
      // valid() tells whether the object could be set up; deleting a null pointer does nothing, so
      // one branch serves both failures.
      if (pd == nullptr || !pd->valid()) {
        delete pd;
        cprintf(dP->sock, MsgSet, 2, "Could not allocate storage\n");
        *eP = E_NOMEM;
        return true;
      }
      // Stored at once, so that a later failure in this loop leaves the object to the destructor.
      dP->perDisk[slot++] = pd;
      if (flags & DEFRAG_VERBOSE)
        pd->memUsed_sock(dP->sock);
    }
    *eP = dP->defragInodeTraversal();
    // The lists belong to the disks of one pass; the next pass fills the slots with new objects.
    for (int i = 0; i < slots; i++) {
      delete dP->perDisk[i];
      dP->perDisk[i] = nullptr;
    }
    // Only these two results end the run here; after any other error the remaining passes are
    // still tried.
    if (*eP == E_CLIENT_GONE || *eP == E_PANIC)
      return true;
  }
  delete[] dP->perDisk;
  dP->perDisk = nullptr;
  dP->nPerDisk = 0;
  return false;
}

}  // namespace

// Each iteration takes a snapshot, plans the passes, runs them and reports. It stops when the
// least utilised disk reaches the target or no longer improves, and after one iteration when there
// is no target.
Errno startDefrag(StripeGroup* sgP, int sock, int flags, int targetPct)
{
  defragData* dP = new (std::nothrow) defragData(sgP, sock);
  if (dP == nullptr) {
    cprintf(sock, MsgSet, 2, "Could not allocate storage\n");
    return E_NOMEM;
  }
  Errno e = dP->defragInit();
  // These flags choose the clean-up: initOk allows a closing report, registered demands endDefrag,
  // reported suppresses a second report, and endNow leaves the loop.
  bool initOk = e == E_OK, registered = false, reported = false, endNow = false;
  SGMgrData* m = SGMgrData::of(sgP);
  if (initOk) {
    int mounted = 0;
    e = m->beginDefrag(&mounted, dP, sock);
    registered = e == E_OK;
    if (registered && mounted)
      mountWarning(sgP, sock);
  }
  if (registered) {
    if (flags & DEFRAG_VERBOSE)
      print_defragData(dP);
    dP->passTable = new (std::nothrow) int32_t[dP->nDisk > 0 ? dP->nDisk : 1];
    if (dP->passTable == nullptr) {
      cprintf(sock, MsgSet, 2, "Could not allocate storage\n");
      e = E_NOMEM;
      endNow = true;
    }
    for (int d = 0; d < dP->nDisk && !endNow; d++)
      dP->passTable[d] = -1;
    double target = targetPct, previous = 0.0;
    for (int iteration = 1; !endNow; iteration++) {
      dP->takeFreeSpaceSnapshot(dP->before);
      double util = dP->diskProcessingPass(target);
      if (target != -1.0) {
        if (util >= target) {
          cprintf(sock, MsgSet, 16, "The system has achieved the target utilization percentage: %5.2f\n",
                  util);
          break;
        }
        // The lowest utilisation must rise strictly between iterations: with a target of 80, 71.0
        // followed by 71.0 stops the run. A previous value of 0.0 stands for no earlier iteration.
        if (previous != 0.0 && !(previous < util)) {
          cprintf(sock, MsgSet, 14, "Stop processing: command is not making progress anymore\n");
          break;
        }
        previous = util;
      }
      cprintf(sock, MsgSet, 15, "Start processing: iteration %d\n", iteration);
      // With no disk to process the passes and the results report are left out, and the closing
      // report below is printed instead.
      if (dP->nPass >= 0 && runPasses(dP, flags, &e)) {
        endNow = true;
        break;
      }
      if (dP->nPass >= 0) {
        dP->print_FSDefragStat(2, nullptr);
        reported = true;
      }
      if (target == -1.0)
        break;
      // minUtilAfter was just set by the results report, so a target reached is noticed without
      // another snapshot and plan.
      if (dP->minUtilAfter >= target) {
        cprintf(sock, MsgSet, 16, "The system has achieved the target utilization percentage: %5.2f\n",
                dP->minUtilAfter);
        break;
      }
    }
    printFailures(dP);
  }
  if (e == E_ALREADY_REGISTERED)
    eprintf(sock, MsgSet, 4, "qxdefragfs already in progress for \"%s\"\n", sgP->nameP);
  // A run that printed no results still shows the present free space, also when another run is
  // already registered. It needs the arrays of defragInit and a client that is still there.
  if (!reported && initOk && e != E_CLIENT_GONE && e != E_PANIC)
    dP->print_FSDefragStat(4, nullptr);
  // A failed file is reported and makes the command fail, not only traced.
  if (e == E_OK && dP->failures.firstError != E_OK)
    e = dP->failures.firstError;
  delete dP;
  // Called only for this run's own registration; otherwise it would end the registration of the
  // run already in progress.
  if (registered)
    m->endDefrag();
  TRACE_X(TRACE_DEFRAG, 3, 0x19131001, "startDefrag: result %d\n", e);
  return e;
}

// Checks the options before asking for permission, so a mistyped command takes nothing. Once
// permission is granted, every path runs through relPermissionToRun, including a failed open.
Errno runVRDefragFS(int sock, StripeGroup* sgP, int argc, char** argv)
{
  if (sgP == nullptr) {
    if (argc < 2)
      printCLEM(sock, CLEM_NO_DEVICE);
    vrdefragfsUsage(sock, argv[0]);
    return E_NODEV;
  }
  DefragOptions o;
  Errno e = parseOptions(sock, argc, argv, &o);
  if (e != E_OK)
    return e;
  dsock = sock;
  if ((e = sgP->getPermissionToRun(sock, RRDefragFS)) != E_OK)
    return e;
  e = KVLOpenFS(sgP, OpenForMgmnt, 0, sock);
  if (e == E_OK)
    e = (o.flags & DEFRAG_INFO_ONLY) ? defragInfo(sgP, sock) : startDefrag(sgP, sock, o.flags, o.target);
  sgP->relPermissionToRun(sock, RRDefragFS);
  return e;
}

void defragRegisterCommand() { registerToolCommand(29, runVRDefragFS); }
