// Disk I/O statistics: the daemon-wide counts by thread, buffer type and
// size, each scheduler's queue-depth histogram and counts, the disk's
// performance counters and time sums, the full-block time estimates, and
// the scheduler's and the daemon's debug reports.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "classes/perfmon/PerfMonTable.h"
#include "disk/Disk.h"
#include "disk/DiskSched.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"

// Both tables are daemon-wide and zero-initialised. Each countScheduled call bumps one cell in
// each of them, displayIOCountDetail prints them and resetIOCountDetail clears them. The last
// index is the operation, 0 for reads and 1 for writes.
uint32_t IOCountDetail[N_THREAD_ROWS][PBT_MAX][2];
uint32_t IOSizeDetail[N_SIZE_ROWS][PBT_MAX][2];

namespace {

constexpr uint32_t LONG_IO_LOG_ID = 0x1AE6D59C;
// Must stay the last row of IOCountDetail, N_THREAD_ROWS - 1, because countScheduled clamps to it.
// LONG_SIZE_ROW has the same tie to N_SIZE_ROWS.
constexpr int MSG_HANDLER_ROW = 256;
constexpr int LONG_SIZE_ROW = 512;

// Indexed by buffer type number, so the order matters. A new type needs both a larger PBT_MAX and
// a label here, since a missing initialiser would leave a null pointer for the reports to print.
const char* const bufTypeLabels[PBT_MAX] = {
    "??",       "free",         "metadata", "temp",      "disk desc",  "sg desc",  "data",
    "ind block", "inode",       "LL data",  "LL ind block", "LL inode", "alloc seg",
    "ialloc seg", "log data",   "log desc", "log recov buf", "log wrap buf", "iscan buf"};

const char* opText(int op) { return op == diskRead ? "read" : "write"; }

// Atomic, so concurrent threads lose no counts. Relaxed order is enough because no other data is
// published through a counter.
void bump(uint32_t* p) { __atomic_fetch_add(p, 1, __ATOMIC_RELAXED); }

// The per-buffer-type lines of a count table, with their indent.
void printTypeCounts(const uint32_t (*counts)[2], const char* indent)
{
  for (int j = 0; j < PBT_MAX; j++) {
    if (counts[j][0] > 0)
      dprintf("%s%9d read %s\n", indent, counts[j][0], bufTypeLabels[j]);
    if (counts[j][1] > 0)
      dprintf("%s%9d write %s\n", indent, counts[j][1], bufTypeLabels[j]);
  }
}

// Queue and slot are printed only on request: dump asks for them for requests in progress, not for
// those still waiting.
void printRequest(const char* lead, const MBDoDiskIOParms* p, bool withSlot)
{
  const char* dir = p->op == diskRead ? "into" : "from";
  unsigned data = unsigned(uintptr_t(p->parentP->dataP) + unsigned(p->ioBufOffset));
  long sector = long(p->sector());
  if (withSlot)
    dprintf("%s%s sector %ld (0x%lX) for %d sectors %s 0x%X queue %d slot %d\n", lead,
            opText(p->op), sector, sector, p->parentP->nSectors, dir, data, p->queueNum, p->slot);
  else
    dprintf("%s%s sector %ld (0x%lX) for %d sectors %s 0x%X\n", lead, opText(p->op), sector,
            sector, p->parentP->nSectors, dir, data);
}

const char* stateText(int s)
{
  switch (s) {
    case ioAllIO: return "all I/O";
    case ioErrRecoveryOnly: return "error recovery";
    case ioQuiescing: return "quiescing";
    default: return "??";
  }
}

}  // namespace

// Row and size are clamped to the tables: thread row 300 counts in row 256, 2048 sectors in row
// 512, and negative values in row 0. bufType and op are not clamped, so the caller must pass a
// type below PBT_MAX and an op of 0 or 1.
void DiskSched::countScheduled(int threadRow, int bufType, int op, int nSectors)
{
  int row = std::min(std::max(threadRow, 0), MSG_HANDLER_ROW);
  int size = std::min(std::max(nSectors, 0), LONG_SIZE_ROW);
  bump(&IOCountDetail[row][bufType][op]);
  bump(&IOSizeDetail[size][bufType][op]);
}

void logLongIO(int op, const HiResTime& service, const char* diskName)
{
  char when[32];
  std::snprintf(when, sizeof when, "%.6f", double(service));
  LOGSPECIFIC(0, LONG_IO_LOG_ID, 0,
              "Unusually long disk I/O warning. command %8s. time %24s. device %64s.",
              opText(op), when, diskName);
}

// Charges the time since the last change to the depth that held during it, so this must happen
// before delta is applied. With depth 2 since 10.0 s, a call at 10.5 s with delta 1 adds 0.5 s to
// bucket 2 and leaves depth 3. A delta of 0 just brings the histogram up to date.
void DiskSched::updateUtilization(const HiResTime& now, int delta, int subDisk)
{
  // A time stamp no later than the last one adds no time, which keeps negative intervals out of
  // the buckets; the depth still changes.
  if (now > lastQueueChange[subDisk]) {
    int bucket = std::min(queueDepth[subDisk], N_DEPTH_BUCKETS - 1);
    timeAtDepth[subDisk][bucket] += now - lastQueueChange[subDisk];
    lastQueueChange[subDisk] = now;
  }
  queueDepth[subDisk] += delta;
  // Fails if more requests are taken off than were added.
  ASSERT(queueDepth[subDisk] >= 0);
}

// Only the operation counts are added atomically. The byte and time sums are plain additions, so
// updates for one disk must not overlap.
void Disk::calcPerMonStats(MBDoDiskIOParms* doioP, HiResTime& serviceTime, HiResTime& totalTime)
{
  int64_t bytes = doioP->parentP->nBytes;
  if (doioP->op == diskRead) {
    __atomic_fetch_add(&numReadOpsP->value.i32, 1, __ATOMIC_RELAXED);
    bytesReadP->value.i64 += bytes;
    readServiceTime += serviceTime;
    readTotalTime += totalTime;
  } else {
    __atomic_fetch_add(&numWriteOpsP->value.i32, 1, __ATOMIC_RELAXED);
    bytesWrittenP->value.i64 += bytes;
    writeServiceTime += serviceTime;
    writeTotalTime += totalTime;
  }
}

// queueDepth is deliberately absent here: it counts requests still outstanding, and zeroing it
// would make their later decrements trip the assertion in updateUtilization.
void DiskSched::resetStats()
{
  nReads = nWrites = 0;
  for (int64_t& b : bytesTransferred)
    b = 0;
  for (int op = 0; op < 2; op++)
    nFullBlockIO[op] = 0, fullBlockTimeNs[op] = 0;
  for (auto& row : ioCountByType)
    row[0] = row[1] = 0;
  // Both clocks start at the same instant, so that the depth buckets add up to the elapsed time
  // that dump divides by.
  statsStart = lastQueueChange[0] = HiResTime::now();
  for (HiResTime& t : timeAtDepth[0])
    t = HiResTime();
}

// Adds to the caller's totals instead of setting them, so one set of variables can sum several
// disks; the caller zeroes them first.
void DiskSched::IOStats(long long* bytes, long long* reads, long long* writes)
{
  *bytes += bytesTransferred[0] + bytesTransferred[1] + bytesTransferred[2];
  *reads += nReads;
  *writes += nWrites;
}

// Gives the mean full-block time in seconds since the last clear: 4 reads totalling 20,000,000 ns
// give 0.005. A result of 0 means there was no sample. Only the full-block sums are cleared, the
// other statistics run on.
void DiskSched::updateIOTimeEstimatesAndClearStats(double* readSecs, double* writeSecs)
{
  double* out[2] = {readSecs, writeSecs};
  for (int op = 0; op < 2; op++) {
    *out[op] = nFullBlockIO[op] ? double(fullBlockTimeNs[op]) / (double(nFullBlockIO[op]) * 1e9) : 0;
    nFullBlockIO[op] = 0;
    fullBlockTimeNs[op] = 0;
  }
}

void DiskSched::dump()
{
  dprintf("  Scheduling state:\n");
  dprintf("    devId %08lX state '%s'\n", (unsigned long)devId, stateText(ioState));
  dprintf("    ioParallelism %d scheduling slots in use %d\n", ioParallelism, nSlotsInUse);
  dprintf("    direct I/Os in progress: %d\n", nDirectIO);
  for (int s = 0; s < N_IO_SLOTS; s++) {
    // A zero start time means no start is recorded for the slot, so there is nothing to show.
    if (lastStartTime[s] == 0u)
      continue;
    if (MBDoDiskIOParms* p = ioSlotPP[s])
      dprintf("    scheduling slot %d %s %d:%ld\n", s, p->op == diskRead ? "reading" : "writing",
              p->diskAddr.getDiskNum(), long(p->sector()));
    else
      dprintf("    scheduling slot %d not in use\n", s);
    dprintf("      lastOp %s lastSectors %d\n", opText(lastOp[s]), lastSectors[s]);
    char start[64], dur[64];
    dprintf("      lastStartTime %s lastDuration %s\n", lastStartTime[s].asString(start, sizeof start),
            lastDuration[s].asString(dur, sizeof dur));
  }
  for (MBDoDiskIOParms* p = inProgress.headP; p; p = p->qNextP)
    printRequest("    In progress: ", p, true);
  const char* queueNames[N_DISK_QUEUES] = {"High priority", "Low priority"};
  for (int q = 0; q < N_DISK_QUEUES; q++) {
    if (waitQ[q].getNQueued() == 0)
      continue;
    dprintf("    %s queue:\n", queueNames[q]);
    for (MBDoDiskIOParms* p = waitQ[q].headP; p; p = p->qNextP)
      printRequest("      ", p, false);
  }
  dprintf("    read operations completed: %d\n", nReads);
  dprintf("    write operations completed: %d\n", nWrites);
  for (int op = 0; op < 2; op++) {
    dprintf("    full-block %s operations <= 1 sec: %d\n", opText(op), nFullBlockIO[op]);
    if (nFullBlockIO[op] > 0)
      dprintf("      avg time: %.3f ms\n", double(fullBlockTimeNs[op]) / nFullBlockIO[op] / 1e6);
  }
  dprintf("    total high priority bytes transferred: %lld\n", (long long)bytesTransferred[0]);
  dprintf("    total low priority bytes transferred: %lld\n", (long long)bytesTransferred[1]);
  dprintf("    total error recovery bytes transferred: %lld\n", (long long)bytesTransferred[2]);

  HiResTime now = HiResTime::now();
  // Books the interval still open at the current depth. Without it, a disk idle since the reset
  // would have an empty bucket 0 and show as fully utilised.
  updateUtilization(now, 0, 0);
  double elapsed = double(now - statsStart);
  // With 10 s elapsed, 6 s at depth 0, 3 s at depth 1 and 1 s at depth 2, utilization is 0.4 and
  // the average length (3 + 2) / 10 = 0.5. The last bucket weighs 9 however deep the queue was, so
  // the average can come out low.
  double idle = double(timeAtDepth[0][0]), weighted = 0;
  for (int k = 0; k < N_DEPTH_BUCKETS; k++)
    weighted += k * double(timeAtDepth[0][k]);
  double util = elapsed > 0 ? 1 - idle / elapsed : 0;
  double avg = elapsed > 0 ? weighted / elapsed : 0;
  dprintf("    Utilization statistics over last %.2f seconds:\n", elapsed);
  dprintf("        utilization %.4f avg queue length %.4f current queue length %d\n", util, avg,
          queueDepth[0]);
  for (int k = 0; k < N_DEPTH_BUCKETS; k++)
    if (timeAtDepth[0][k] != 0u)
      dprintf("          Qlen %s%d: %.2f%%\n", k == N_DEPTH_BUCKETS - 1 ? ">=" : "", k,
              elapsed > 0 ? 100 * double(timeAtDepth[0][k]) / elapsed : 0);
  uint32_t reads = 0, writes = 0;
  for (auto& row : ioCountByType)
    reads += row[0], writes += row[1];
  if (reads + writes > 0) {
    dprintf("        total reads %d total writes %d\n", reads, writes);
    printTypeCounts(ioCountByType, "      ");
  }
}

void DiskSched::displayIOCountDetail()
{
  dprintf("\nI/O counts by thread name and buffer type:\n");
  dprintf("------------------------------------------\n");
  for (int row = 0; row < N_THREAD_ROWS; row++) {
    uint32_t reads = 0, writes = 0;
    for (auto& c : IOCountDetail[row])
      reads += c[0], writes += c[1];
    if (reads + writes == 0)
      continue;
    char name[128];
    dprintf("  %s:", row == MSG_HANDLER_ROW ? "MsgHandlers" : ThreadName2String(row, name));
    if (reads > 0)
      dprintf(" %d reads", reads);
    if (writes > 0)
      dprintf(" %d writes", writes);
    dprintf("\n");
    printTypeCounts(IOCountDetail[row], "  ");
  }
  dprintf("\nI/O sizes by buffer type:\n");
  dprintf("-------------------------\n");
  for (int j = 0; j < PBT_MAX; j++) {
    uint32_t n[2] = {0, 0};
    double sectors[2] = {0, 0};
    // Row 512 weighs 512 sectors even for larger transfers: two reads of 8 sectors and one of 2048
    // average (16 + 512) / 3 = 176.
    for (int s = 1; s < N_SIZE_ROWS; s++)
      for (int op = 0; op < 2; op++)
        n[op] += IOSizeDetail[s][j][op], sectors[op] += double(s) * IOSizeDetail[s][j][op];
    // Row 0 adds no sectors, but its transfers still count in the divisor of the averages.
    n[0] += IOSizeDetail[0][j][0];
    n[1] += IOSizeDetail[0][j][1];
    if (n[0] + n[1] == 0)
      continue;
    dprintf("  %s:", bufTypeLabels[j]);
    if (n[0] > 0)
      dprintf(" %d reads", n[0]);
    if (n[1] > 0)
      dprintf(" %d writes", n[1]);
    dprintf("\n");
    dprintf("    Average read size %.2f sectors\n", n[0] ? sectors[0] / n[0] : 0.0);
    dprintf("    Average write size %.2f sectors\n", n[1] ? sectors[1] / n[1] : 0.0);
    for (int s = 0; s < N_SIZE_ROWS; s++)
      if (IOSizeDetail[s][j][0] + IOSizeDetail[s][j][1] > 0)
        dprintf("  %5d %ssectors: %6d reads %6d writes\n", s, s == LONG_SIZE_ROW ? "or more " : "",
                IOSizeDetail[s][j][0], IOSizeDetail[s][j][1]);
  }
}

void DiskSched::resetIOCountDetail()
{
  // Dividing by 4, the size of a uint32_t, gives the number of counters, here 257 * 19 * 2 = 9766.
  std::fill(&IOCountDetail[0][0][0], &IOCountDetail[0][0][0] + sizeof IOCountDetail / 4, 0u);
  std::fill(&IOSizeDetail[0][0][0], &IOSizeDetail[0][0][0] + sizeof IOSizeDetail / 4, 0u);
}

void dumpDisks(const char* word, const char* stamp)
{
  bool summary = std::strcmp(word, "diskIO") == 0;
  if (!summary)
    dprintf("%s", stamp);
  for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++) {
    StripeGroup* sg = StripeGroupCfg::stripeGroupP[i];
    if (sg == nullptr)
      continue;
    // Declared inside the loop so that each file system starts from zero, as IOStats only adds.
    long long bytes = 0, reads = 0, writes = 0;
    for (int k = 0; k < sg->getNDisks(); k++) {
      Disk* d = sg->diskP[k];
      if (d == nullptr)
        continue;
      if (summary)
        d->IOStats(&bytes, &reads, &writes);
      else
        d->display();
    }
    if (summary) {
      HiResTime now = HiResTime::now();
      dprintf("%12s %12lld bytes %12lld reads %12lld writes at %d.%09d UTC\n", sg->nameP, bytes,
              reads, writes, int(now.seconds), int(now.nanoseconds));
    }
  }
}
