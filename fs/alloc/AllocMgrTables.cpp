// The allocation manager's tables on the file-system manager: a record of
// every allocation segment (owner, free space, the to-try list of segments
// to offer) and of every inode-allocation segment, built and refreshed from
// the maps on disk by parallel jobs, torn down when the manager resigns.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/Bitmap.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/SGAllocMap.h"
#include "logger/Assert.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"
#include "tasking/MultiThreadWork.h"
#include "tasking/Trace.h"

namespace {

// Keeps two tables indexed by segment and region, ssi for block segments and sisi for inode
// segments, which initServerDataStructures builds on the manager node. That method takes the map
// mutexes and then the server mutex, and fills a table through a job whose threads call back into
// init or Iinit, one segment per step. The server mutex is dropped while a job runs, so ssiBusy
// and sisiBusy mark a table as being worked on, and almServerCond wakes those who wait for it.
// After the block job, buildToTryList links the records and sums their free space. A node failure
// only sets recreateServer, and the next call then re-reads the figures into the same records.
const unsigned HOOK_SSI_BUILD = 0x30810901;
constexpr int tableJobThreads = 8;

// The rows come zeroed, so a table that fails half-way holds null pointers where nothing was
// allocated, and freeTable can take it apart.
template <typename T>
Errno allocTable(SegTable<T>* t, int nSegs, int nRegions)
{
  // At least one pointer is allocated even for zero segments: a non-null rowsP is what tells the
  // callers that the table has been built.
  t->rowsP = static_cast<T***>(std::calloc(nSegs > 0 ? nSegs : 1, sizeof(T**)));
  if (t->rowsP == nullptr)
    return E_NOMEM;
  // The sizes are stored before the rows are allocated, because freeTable walks by them if a row
  // fails.
  t->nSegs = nSegs;
  t->nRegions = nRegions;
  for (int s = 0; s < nSegs; s++) {
    t->rowsP[s] = static_cast<T**>(std::calloc(nRegions > 0 ? nRegions : 1, sizeof(T*)));
    if (t->rowsP[s] == nullptr)
      return E_NOMEM;
  }
  return E_OK;
}

// Deletes the records, then the rows, then the row array, and resets the table so that a second
// call returns at once. Null rows and null records are tolerated.
template <typename T>
void freeTable(SegTable<T>* t)
{
  if (t->rowsP == nullptr)
    return;
  for (int s = 0; s < t->nSegs; s++) {
    if (t->rowsP[s] == nullptr)
      continue;
    for (int r = 0; r < t->nRegions; r++)
      delete t->rowsP[s][r];
    std::free(t->rowsP[s]);
  }
  std::free(t->rowsP);
  *t = SegTable<T>{};
}

// A step number encodes a segment and a region as s * regions + r. With 4 regions, step 6 is
// region 2 of segment 1.
class AllocMgrWork : public MultiThreadWork {
 public:
  AllocMgrWork(AllocMgrServer* sv, unsigned build, int nRegions)
      : MultiThreadWork(sv->sgP, -1), svP(sv), buildFlag(build), regions(nRegions) {}
  Errno doOneStep(int step) override { return svP->init(step % regions, step / regions, buildFlag); }

 private:
  AllocMgrServer* svP;
  unsigned buildFlag;
  int regions;
};

// The inode counterpart uses the same step encoding. The divisor must not be zero, and initISSI
// creates the job only when there is at least one segment and one region.
class IAllocMgrWork : public MultiThreadWork {
 public:
  IAllocMgrWork(AllocMgrServer* sv, int nRegions)
      : MultiThreadWork(sv->sgP, -1), svP(sv), regions(nRegions) {}
  Errno doOneStep(int step) override { return svP->Iinit(step % regions, step / regions); }

 private:
  AllocMgrServer* svP;
  int regions;
};

// A segment read that failed its check while the file system is being
// checked is skipped.
Errno skipDuringCheck(StripeGroup* sgP, Errno e)
{
  // Without this, one bad segment would fail the whole job, and the build would end in SGPanic.
  // Other errors pass through even during a check.
  return e == E_VALIDATE && sgP->fsckRecoveryRunning ? E_OK : e;
}

}  // namespace

// A constructor cannot return an error, so the result of setting up the per-disk arrays goes out
// through errP, which the creator has to look at.
AllocMgrServer::AllocMgrServer(SGAllocMap* map, StripeGroup* sg, Errno* errP)
    : sgP(sg), allocMapP(map), nextSegOwnerRefreshTime(HiResTime::now())
{
  *errP = resetAllocDisks();
}

int AllocMgrServer::mapSegments() const { return allocMapP != nullptr ? allocMapP->nSegments() : 0; }

// Null when no inode map is attached; those who lock and unlock test for that and go on with two
// locks instead of three.
ThMutex* AllocMgrServer::inodeMapMutexP() const
{
  return inodeMapP != nullptr ? &inodeMapP->mapMutex : nullptr;
}

// Releases in the reverse of the order in which initServerDataStructures acquires.
void AllocMgrServer::releaseServerLocks()
{
  unlock();
  allocMapP->allocMutex.release();
  if (ThMutex* m = inodeMapMutexP())
    m->release();
}

// Call with the server mutex held. The wait gives it up and takes it back, so whatever was read
// from the tables before the call may be stale afterwards. The loop is needed because both busy
// flags share one condition, and a wakeup may concern the other one.
void AllocMgrServer::waitBusy(int32_t* busyP, const char* why)
{
  while (*busyP)
    sgP->almServerCond.wait(0, why);
}

// Wakes all waiters, since those for ssiBusy and those for sisiBusy sleep on the same condition.
// Call with the server mutex held.
void AllocMgrServer::endBusy(int32_t* busyP)
{
  *busyP = 0;
  sgP->almServerCond.broadcast(E_OK);
}

// Ensures that both tables exist and are current. On success with releaseLocks 0 the caller is
// left holding the locks and must call releaseServerLocks; on every error return they have already
// been released.
Errno AllocMgrServer::initServerDataStructures(unsigned releaseLocks)
{
  for (;;) {
    // The lock order is inode map, block map, server mutex. The wait loop below keeps to it too.
    ThMutex* inodeMutexP = inodeMapMutexP();
    if (inodeMutexP != nullptr)
      inodeMutexP->acquire();
    allocMapP->allocMutex.acquire();
    lock();
    // Tested under the locks, so a node that is not the manager leaves before it touches a table.
    if (sgP->isPanicked() || sgMgrNodeAddr(sgP) != myNodeAddr) {
      Errno e = sgP->isPanicked() ? E_PANIC : E_NOT_MANAGER;
      releaseServerLocks();
      return e;
    }
    while (ssiBusy) {
      // The block map mutex is given up during the wait. Afterwards the server mutex is dropped
      // before the map mutex is taken again, as taking them the other way round could deadlock.
      // Another builder may get in between, hence the new test of ssiBusy.
      allocMapP->allocMutex.release();
      sgP->almServerCond.wait(0, "waiting for SSI initialization termination");
      unlock();
      allocMapP->allocMutex.acquire();
      lock();
    }
    Errno e = E_OK;
    // A missing table is built from nothing (build 1). With recreateServer set and the table
    // present, only the figures are read again (build 0), which keeps the records and their
    // owners.
    if (ssi.rowsP == nullptr || recreateServer) {
      ssiBusy = 1;
      e = initSSI(ssi.rowsP == nullptr ? 1 : 0);
      endBusy(&ssiBusy);
    }
    if (e != E_OK) {
      // The locks go first because deallocSSI takes the server mutex itself. It frees the partly
      // filled table, so that the next call starts with a build rather than a refresh.
      releaseServerLocks();
      if (e != E_PANIC)
        deallocSSI();
      return e;
    }
    ASSERT(ssi.rowsP != nullptr);
    // Cleared only after a successful build or refresh; a failed one leaves the request standing.
    recreateServer = 0;
    waitBusy(&sisiBusy, "waiting for SISI initialization termination");
    if (sisi.rowsP == nullptr) {
      sisiBusy = 1;
      e = initISSI();
      endBusy(&sisiBusy);
      // initISSI drops the server mutex while its job runs, and deallocSSI may free the block
      // table in that time. E_AGAIN then releases everything, drops the inode table and starts
      // over from the first lock.
      if (e == E_OK && ssi.rowsP == nullptr)
        e = E_AGAIN;
    }
    if (e != E_OK) {
      releaseServerLocks();
      if (e != E_PANIC)
        deallocISSI();
      if (e == E_AGAIN)
        continue;
      return e;
    }
    ASSERT(sisi.rowsP != nullptr);
    if (releaseLocks)
      releaseServerLocks();
    return E_OK;
  }
}

// Runs one step per table slot on up to tableJobThreads threads. The caller holds the server mutex
// and has set ssiBusy: the mutex is released while the threads work, and the flag keeps others
// from freeing or rebuilding the table meanwhile.
Errno AllocMgrServer::runTableJob(unsigned build)
{
  int regions = allocMapP->nRegions();
  // The divisor is raised to 1 for a map without regions; the step count is then 0.
  AllocMgrWork job(this, build, regions > 0 ? regions : 1);
  job.init(0, ssi.nSegs * regions, 0);
  unlock();
  Errno e = job.doit(tableJobThreads);
  lock();
  return e;
}

// Builds the table (build 1) or refreshes it in place (build 0). Call with the server mutex held
// and ssiBusy set.
Errno AllocMgrServer::initSSI(unsigned build)
{
  // The per-disk sums start again from zero, because the job gathers them anew from every segment
  // and old values would be counted twice.
  std::memset(serverView, 0, sizeof serverView);
  std::memset(localDeltas, 0, sizeof localDeltas);
  Errno e = internalResetAllocManager();
  if (e == E_OK && build) {
    ASSERT(ssi.rowsP == nullptr);
    e = allocTable(&ssi, mapSegments(), allocMapP->nRegions());
  }
  if (e == E_OK)
    e = runTableJob(build);
  internalRefreshAllocDisksBitmap();
  // The list is built only after a complete job, since it dereferences the record in every slot
  // and a failed job may have left some null.
  if (e == E_OK)
    buildToTryList();
  TRACE_X(TRACE_ALLOCMGR, 2, HOOK_SSI_BUILD, "initSSI(build %d): err %d spacious %d\n", build, e,
          num_spacious_segments);
  // Any failure here panics the file system on this node; the caller still gets the error and
  // frees the table.
  if (e != E_OK)
    sgP->SGPanic(__FILE__, __LINE__, e, 0, 0);
  return e;
}

// Spacious segments come first, in the reverse of region-major order, the
// others after them in that order.
void AllocMgrServer::buildToTryList()
{
  total_free_data_space = total_free_metadata_space = 0;
  num_spacious_segments = 0;
  for (int r = 0; r < ssi.nRegions; r++) {
    for (int s = 0; s < ssi.nSegs; s++) {
      server_segment_info* p = ssi.at(s, r);
      // For segments A, B, C visited in that order with only B not spacious, the list becomes C,
      // A, B and the count is 2. On a refresh the move first unlinks a record from its old place,
      // so none is listed twice.
      if (p->dFree > spaciousFree) {
        MoveToListHeadTT(p);
        num_spacious_segments++;
      } else {
        MoveToListTailTT(p);
      }
      total_free_data_space += p->dFree;
      total_free_metadata_space += p->mFree;
    }
  }
}

// One step of the block job, run on a worker thread. A build creates the record and reads the
// segment; a refresh only reads, leaving state and owner alone.
Errno AllocMgrServer::init(int r, int s, unsigned build)
{
  Errno e = build ? segsAndDisksInit(r, s)
                  : retrieve_free_info_per_disk(allocMapP->segment(r, s), nDisks);
  return skipDuringCheck(sgP, e);
}

Errno AllocMgrServer::segsAndDisksInit(int r, int s)
{
  // A new record is unowned and TO_TRY, with no free space until the map segment has been read.
  auto* p = new (std::nothrow) server_segment_info{s, r, HiResTime::now(), 0, 0, -1, TO_TRY, -1,
                                                   nullptr, nullptr};
  if (p == nullptr)
    return E_NOMEM;
  // Stored before the segment is read: if that read fails its check and is skipped, the slot still
  // holds a record with no free space, which buildToTryList can use.
  ssi.rowsP[s][r] = p;
  return retrieve_free_info_per_disk(allocMapP->segment(r, s), nDisks);
}

// Call with the server mutex held and sisiBusy set; the mutex is released while the job runs. With
// no inode map it still allocates an empty table, so that sisi.rowsP is non-null and the caller
// takes it as built.
Errno AllocMgrServer::initISSI()
{
  // Without an inode map attached the table has no rows.
  int nSegs = inodeMapP != nullptr ? inodeMapP->nSegmentsPerIRegion : 0;
  int nRegions = inodeMapP != nullptr ? inodeMapP->nRegions : 0;
  Errno e = allocTable(&sisi, nSegs, nRegions);
  // Zeroed before the job starts, because the worker threads add their counts to it.
  total_free_inodes = 0;
  if (e == E_OK && nSegs * nRegions > 0) {
    IAllocMgrWork job(this, nRegions);
    job.init(0, nSegs * nRegions, 0);
    unlock();
    e = job.doit(tableJobThreads);
    lock();
  }
  if (e != E_OK)
    sgP->SGPanic(__FILE__, __LINE__, e, 0, 0);
  return e;
}

// One step of the inode job. If the read fails its check and is skipped, the record stays at 0
// free inodes with a default time and adds nothing to the total.
Errno AllocMgrServer::Iinit(int r, int s)
{
  auto* q = new (std::nothrow) iserver_segment_info{0, HiResTime()};
  if (q == nullptr)
    return E_NOMEM;
  sisi.rowsP[s][r] = q;
  int n = 0;
  Errno e = inodeMapP->segment(r, s)->getNumberOfFreeInodes(&n, 0);
  if (e == E_OK) {
    q->freeInodes = n;
    // Several worker threads add at the same time and without the server mutex, so the addition
    // has to be atomic.
    __atomic_add_fetch(&total_free_inodes, int32_t(n), __ATOMIC_ACQ_REL);
    q->time = HiResTime::now();
  }
  return skipDuringCheck(sgP, e);
}

// Frees the block table only while this node is the manager; elsewhere it changes nothing and
// still returns E_OK.
Errno AllocMgrServer::deallocSSI()
{
  if (allocMapP == nullptr || sgP == nullptr)
    return E_OK;
  lock();
  if (sgMgrNodeAddr(sgP) == myNodeAddr) {
    // A build runs with the mutex released, so holding the mutex is not enough: freeing before
    // ssiBusy clears would pull the records from under the worker threads.
    waitBusy(&ssiBusy, "waiting for SSI initialization/destruction termination");
    ssiBusy = 1;
    currentSeg = SegCoord{};
    // The list is threaded through the records themselves, so its ends are cleared before the
    // records go.
    headTT = tailTT = nullptr;
    freeTable(&ssi);
    lastReportSyncCount = -2;
    endBusy(&ssiBusy);
  }
  unlock();
  return E_OK;
}

// The same protocol as deallocSSI, with sisiBusy as the guard.
Errno AllocMgrServer::deallocISSI()
{
  if (allocMapP == nullptr || sgP == nullptr)
    return E_OK;
  lock();
  if (sgMgrNodeAddr(sgP) == myNodeAddr) {
    waitBusy(&sisiBusy, "waiting for SISI initialization/destruction termination");
    sisiBusy = 1;
    freeTable(&sisi);
    endBusy(&sisiBusy);
  }
  unlock();
  return E_OK;
}

// holdsLock tells whether the caller already has the server mutex; only a lock taken here is
// released here. With recreate set, the next initServerDataStructures re-reads the free space.
Errno AllocMgrServer::resetAllocManager(unsigned holdsLock, unsigned recreate)
{
  if (!holdsLock)
    lock();
  Errno e = internalResetAllocManager();
  if (recreate)
    recreateServer = 1;
  if (!holdsLock)
    unlock();
  return e;
}

Errno AllocMgrServer::internalResetAllocManager()
{
  int n = sgP->getNDisks();
  ASSERT(n <= MAX_DISKS_PER_STRIPE_GROUP);
  // Missing arrays or a changed number of disks call for new arrays; otherwise the present ones
  // are reset in place, with every disk marked in the bitmap and no minimum recorded.
  if (allocDisksBitmapP == nullptr || allocDisksMinFreeP == nullptr || n != nDisks)
    return resetAllocDisks();
  allocDisksBitmapP->setAllToOne();
  for (int i = 0; i < n; i++)
    allocDisksMinFreeP[i] = noMinFree;
  return E_OK;
}

// Does nothing for a record that is not on the list. Null links alone don't prove that, because
// the sole member has them too; it is told apart by being headTT.
void AllocMgrServer::RemoveFromListTT(server_segment_info* p)
{
  if (p->prev == nullptr && p->next == nullptr && headTT != p)
    return;
  if (p->prev != nullptr)
    p->prev->next = p->next;
  else
    headTT = p->next;
  if (p->next != nullptr)
    p->next->prev = p->prev;
  else
    tailTT = p->prev;
  p->next = p->prev = nullptr;
}

// Works for a record on the list or off it. The old links are cut first, as relinking a listed
// record directly would leave its neighbours pointing at it.
void AllocMgrServer::MoveToListHeadTT(server_segment_info* p)
{
  RemoveFromListTT(p);
  p->next = headTT;
  if (headTT != nullptr)
    headTT->prev = p;
  headTT = p;
  if (tailTT == nullptr)
    tailTT = p;
}

void AllocMgrServer::MoveToListTailTT(server_segment_info* p)
{
  RemoveFromListTT(p);
  p->prev = tailTT;
  if (tailTT != nullptr)
    tailTT->next = p;
  tailTT = p;
  if (headTT == nullptr)
    headTT = p;
}

// Drops the local per-disk changes and only requests the refresh; the reading itself waits for the
// next initServerDataStructures.
void AllocMgrServer::handleNodeFailurePhase0()
{
  lock();
  std::memset(localDeltas, 0, sizeof localDeltas);
  recreateServer = 1;
  unlock();
}

// The buffer must hold at least 256 bytes; longer text is cut. A neighbour that does not exist
// prints as (-1,-1), and an UNKNOWN record is shown without its free space and owner.
char* AllocMgrServer::printSSI(const char* prefix, const server_segment_info* p, char* buffer)
{
  char owner[32], when[64];
  std::snprintf(owner, sizeof owner, "%d", p->owner);
  p->time.asString(when, sizeof when);
  int ps = p->prev != nullptr ? p->prev->s : -1, pr = p->prev != nullptr ? p->prev->r : -1;
  int ns = p->next != nullptr ? p->next->s : -1, nr = p->next != nullptr ? p->next->r : -1;
  if (p->state != UNKNOWN)
    std::snprintf(buffer, 256,
                  "%s seg(%d,%d): state %s dFree %d mFree %d owner %s\n    AST %s prev (%d,%d) "
                  "next (%d,%d)",
                  prefix, p->s, p->r, state_to_string(p->state), p->dFree, p->mFree, owner, when,
                  ps, pr, ns, nr);
  else
    std::snprintf(buffer, 256, "%s seg(%d,%d): state %s AST %s prev (%d,%d) next (%d,%d)", prefix,
                  p->s, p->r, state_to_string(p->state), when, ps, pr, ns, nr);
  return buffer;
}

namespace {

void dumpList(const char* title, const imodified_segs* list, int n)
{
  dprintf("%s", title);
  for (int i = 0; i < n; i++)
    dprintf("  seg(%d,%d)\n", list[i].s, list[i].r);
}

}  // namespace

void AllocMgrServer::dump()
{
  const int32_t* c = statChange;
  const int32_t* t = statTotal;
  dprintf("\nAllocations:\n");
  dprintf("                Total |     Delta |     Total |     Delta\n");
  dprintf("            successes | successes |  failures |  failures\n");
  dprintf("            ---------------------------------------------\n");
  dprintf("    owned | %9d | %9d | %9d | %9d\n", t[statOwnedOk], c[statOwnedOk], t[statOwnedFail],
          c[statOwnedFail]);
  dprintf("fr server | %9d | %9d | %9d | %9d\n", t[statServerOk], c[statServerOk],
          t[statServerFail], c[statServerFail]);
  dprintf("desperate | %9d | %9d | %9d | %9d\n", t[statDesperateOk], c[statDesperateOk],
          t[statDesperateFail], c[statDesperateFail]);
  dprintf("\n\nDeallocations:\n");
  dprintf("              Total |     Delta\n");
  dprintf("         ----------------------\n");
  const Stat hops[] = {statFreeOwned, statFree1Hop, statFree2Hops};
  for (int h = 0; h < 3; h++)
    dprintf(" Hop %2d | %9d | %9d\n", h, t[hops[h]], c[hops[h]]);
  dprintf("no info | %9d | %9d\n", t[statFreeNoOwner], c[statFreeNoOwner]);
  dprintf("\n\nMisc:\n");
  dprintf("               Total |     Delta\n");
  dprintf("          ----------------------\n");
  dprintf("Tok acqs | %9d | %9d\n", t[statTokenGot], c[statTokenGot]);
  dprintf("Tok rvks | %9d | %9d\n", t[statRevokes], c[statRevokes]);
  dprintf("  ENOSPC | %9d | %9d\n", t[statNoSpace], c[statNoSpace]);
  dprintf("\ntotal_free_data_space: %lld total_free_metadata_space: %lld\ntotal_free_inodes: %d "
          "local_inode_activity: %d\nlocal_subblocks_activity: %d local_meta_subblocks_activity: "
          "%d\nnum_spacious_segments: %d\n",
          (long long)total_free_data_space, (long long)total_free_metadata_space,
          total_free_inodes, local_inode_activity, local_subblocks_activity,
          local_meta_subblocks_activity, num_spacious_segments);
  // Having been printed, the deltas restart at zero, so each dump shows what changed since the
  // previous one while the totals run on.
  for (int i = 0; i < nStats; i++)
    __atomic_store_n(&statChange[i], 0, __ATOMIC_RELAXED);
  char when[64];
  dprintf("nextSegOwnerRefreshTime %s\n", nextSegOwnerRefreshTime.asString(when, sizeof when));
  dumpList("List of modified alloc segments:\n", modAllocSegsP, modAllocSegsCount);
  dumpList("List of dealloc segments:\n", deallocSegsP, num_dealloc_segs);
  dumpList("List of modified ialloc segments:\n", modInodeSegsP, modInodeSegsCount);
  if (sgMgrNodeAddr(sgP) == myNodeAddr) {
    if (ssi.rowsP == nullptr) {
      dprintf("\nServer information = NULL\n");
    } else {
      dprintf("\nServer information:\n");
      dprintf("num_dealloc_segs: %d, nTotDeallocFuncship: %d\n", num_dealloc_segs,
              nTotDeallocFuncship);
      char buf[256];
      for (int r = 0; r < ssi.nRegions; r++)
        for (int s = 0; s < ssi.nSegs; s++)
          dprintf("%s\n", printSSI(" ", ssi.at(s, r), buf));
    }
  }
  // Zeroed, so that without a map every capacity is passed on as 0.
  int64_t capacities[MAX_DISKS_PER_STRIPE_GROUP] = {};
  for (int i = 0; allocMapP != nullptr && i < nDisks; i++)
    capacities[i] = allocMapP->getDiskSubblocks(short(i));
  dumpFreeInfo(capacities);
}

Errno resetAllocMgrServer(FileSystem* fsP)
{
  // A descriptor update from the manager installs under the server mutex.
  AllocMgrServer* sv = fsP->allocMgrP;
  // Asks whether this thread already holds the server mutex, so that resetAllocManager does not
  // take it a second time.
  return sv != nullptr ? sv->resetAllocManager(sv->sgP->almServerMutex.isLockedBySelf() ? 1 : 0, 1)
                       : E_OK;
}

// The close of a file system drops the manager's tables; the per-mount
// object's end destroys the manager object.
void almFreeServerState(AllocMgrServer* almsvP)
{
  if (almsvP == nullptr)
    return;
  almsvP->deallocSSI();
  almsvP->deallocISSI();
}

void allocMgrDestroy(AllocMgrServer* almsvP) { delete almsvP; }

// ---- the file-system manager's side: the tables that the mounting nodes'
// reports change, and the figures that a new mount starts from

namespace {
AllocMgrServer* serverOf(StripeGroup* sg)
{
  FileSystem* fs = sg->getFsP();
  return fs != nullptr ? fs->allocMgrP : nullptr;
}
}  // namespace

Errno sgAllocServerInit(StripeGroup* sg)
{
  AllocMgrServer* sv = serverOf(sg);
  // A file system without a manager object counts as success. With releaseLocks 1 no lock is held
  // on return.
  return sv != nullptr ? sv->initServerDataStructures(1) : E_OK;
}

void sgDeallocAllocServer(StripeGroup* sg) { almFreeServerState(serverOf(sg)); }

void sgAllocServerFreeInfo(StripeGroup* sg, AllocFreeInfo* fi)
{
  *fi = AllocFreeInfo{};
  AllocMgrServer* sv = serverOf(sg);
  if (sv == nullptr)
    return;
  fi->total1 = __atomic_load_n(&sv->total_free_data_space, __ATOMIC_RELAXED);
  fi->total2 = __atomic_load_n(&sv->total_free_metadata_space, __ATOMIC_RELAXED);
  fi->value = __atomic_load_n(&sv->total_free_inodes, __ATOMIC_RELAXED);
  constexpr int maxDisks = AllocMgrServer::MAX_DISKS_PER_STRIPE_GROUP;
  auto* view = static_cast<freeInfoPerDisk*>(std::calloc(maxDisks, sizeof(freeInfoPerDisk)));
  // The array passes to the caller, as nothing here frees it. It has room for the maximum number
  // of disks, of which the first nDisks entries are filled.
  fi->perDisk = static_cast<AllocFreePerDisk*>(std::calloc(maxDisks, sizeof *fi->perDisk));
  // If either allocation failed, the totals above still stand and only the per-disk part is left
  // out.
  if (view != nullptr && fi->perDisk != nullptr) {
    (void)sv->get_server_free_info_per_disk(view, &fi->nDisks);
    for (int i = 0; i < fi->nDisks; i++)
      fi->perDisk[i] = AllocFreePerDisk{view[i].full, view[i].sub};
  }
  std::free(view);
}

// A node that is not the manager starts from the manager's figures; its
// own changes are counted from here on.
void almSetServerFreeInfoPerDisk(AllocMgrServer* almsvP, int64_t total0, int64_t total1, int count,
                                 const int64_t* perDisk)
{
  __atomic_store_n(&almsvP->total_free_data_space, total0, __ATOMIC_RELAXED);
  __atomic_store_n(&almsvP->total_free_metadata_space, total1, __ATOMIC_RELAXED);
  __atomic_store_n(&almsvP->total_free_inodes, count, __ATOMIC_RELAXED);
  constexpr int maxDisks = AllocMgrServer::MAX_DISKS_PER_STRIPE_GROUP;
  auto* view = static_cast<freeInfoPerDisk*>(std::calloc(maxDisks, sizeof(freeInfoPerDisk)));
  if (view == nullptr)
    return;
  // Copies the full maximum of entries whatever the real number of disks, so perDisk must point to
  // an array of that size. The totals are already stored if the buffer above could not be had.
  std::memcpy(view, perDisk, sizeof(freeInfoPerDisk) * maxDisks);
  (void)almsvP->set_server_free_info_per_disk(view);
  std::free(view);
}
