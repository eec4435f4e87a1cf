// The log's debug output: every log object with its buffers, descriptor,
// spooling and statistics, the forces that started a log write by thread
// name, and the resetting of those statistics (the console's dump and
// reset commands).
#include <cinttypes>

#include "bufmgr/Buffer.h"
#include "classes/basic/NodeAddr.h"
#include "classes/basic/ThreadNames.h"
#include "log/LogFile.h"
#include "log/LogWrapHelper.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"

// Prints the state of a log object and its activity counters to the debug output, and sets those
// counters back to zero. Two sets of figures exist: members of each log, shown and reset per
// object, and this array shared by all logs, which countForceStart fills by thread name. Byte
// totals are not counted but derived as the distance between the current end of the log and a base
// that a reset moves forward.
int LogFile::ForceCountDetail[FORCE_COUNT_SLOTS];

// Prints each copy as disk:sector. A count of zero or less prints only the suffix, and a count
// above 2 is printed as well, so that an odd value stands out.
void PrintRepDiskAddr(const RepDiskAddr& rda, const char* suffix)
{
  for (int i = 0; i < rda.nValidDiskAddrs; i++) {
    DiskAddr48 da = rda.extract(i);
    dprintf("%d:%ld ", da.getDiskNum(), (long)da.getSector());
  }
  if (rda.nValidDiskAddrs > 2)
    dprintf("(nValidAddrs %d) ", rda.nValidDiskAddrs);
  dprintf("%s", suffix);
}

void LogFile::countForceStart()
{
  Thread* thP = Thread::currentThP();
  // Code without a current thread is counted in slot 0. Names from FORCE_COUNT_SLOTS - 1 upwards
  // share the last slot, which keeps the index inside the array.
  int name = thP == nullptr ? 0 : (int)thP->name;
  ForceCountDetail[name < FORCE_COUNT_SLOTS - 1 ? name : FORCE_COUNT_SLOTS - 1]++;
}

namespace {
const char* stateText(int s)
{
  static const char* const texts[] = {"none", "in transition", "creating", "open for append",
                                      "recovering"};
  // State 0 also gives "unknown"; the first text only keeps the others at their own index.
  return s >= 1 && s <= 4 ? texts[s] : "unknown";
}
const char* bufStateText(int s)
{
  static const char* const texts[] = {"invalid", "unused", "active", "full", "writing",
                                      "activeRecovery", "error"};
  return s >= 0 && s <= 6 ? texts[s] : "unknown";
}
const char* statusText(int s)
{
  static const char* const texts[] = {"needs recovery", "needs token unblock", "available"};
  // The status values start at 1, hence the shift: 1 gives "needs recovery" and 3 gives
  // "available".
  return s >= 1 && s <= 3 ? texts[s - 1] : "unknown";
}
}  // namespace

void LogFile::display() const
{
  // Works for a log not yet tied to a stripe group, whose name is then printed as empty.
  dprintf("\nDump of LogFile at 0x%lX stripe group %s state '%s':\n", (unsigned long)this,
          sgP == nullptr ? "" : sgLogName(sgP), stateText(state));
  dprintf("  inodeAddr: ");
  PrintRepDiskAddr(inodeAddr, "\n");
  dprintf("  lfd0Addr: ");
  PrintRepDiskAddr(lfd0Addr, "\n");
  dprintf("  sectorSize %d nExtents %d nBuffers %d sectorsPerBuffer %d nReplicas %d "
          "logGroupInconsistent %d\n",
          sectorSize, nExtents, nBuffers, sectorsPerBuffer, nReplicas, logGroupInconsistent);
  dprintf("  curBufferIndex %d curSector %d curOffset %d whichPartial %d whichDesc %d\n",
          curBufferIndex, curSector, curOffset, whichPartial, whichDesc);
  dprintf("  appendOrReserveInProgress %d nAppendsInProgress %d nReservesInProgress %d\n",
          appendOrReserveInProgress, nAppendsInProgress, nReservesInProgress);
  dprintf("  writebehindActive %d firstWritebehindBufferIndex %d setTailInProgress %d "
          "writebehindLogIOInProgress %d migrateInProgress %d\n",
          writebehindActive, firstWritebehindBufferIndex, setTailInProgress,
          writebehindLogIOInProgress, migrateInProgress);
  dprintf("  lastRecLsn 0x%llX afterLastRecLsn 0x%llX lastSectorRecLsn 0x%llX lastDoneLsn "
          "0x%llX highestForceLsn 0x%llX\n",
          (long long)lastRecLsn, (long long)afterLastRecLsn, (long long)lastSectorRecLsn,
          (long long)lastDoneLsn, (long long)highestForceLsn);
  dprintf("  nBytesFree %d nBytesReserved %d logWrapActive %d logWrapNewTailLsn 0x%llX "
          "backgroundLogWrapStarted %d wrapDelta %lld\n",
          nBytesFree, nBytesReserved, logWrapActive, (long long)logWrapNewTailLsn,
          backgroundLogWrapStarted, (long long)wrapDelta);
  dprintf("  buffers:\n");
  // Every descriptor below nBuffers must have its buffer attached, since bufP is followed without
  // a test.
  for (int i = 0; i < nBuffers; i++) {
    const LogBufDesc& d = bdesc[i];
    dprintf("    [%d]: state '%s' bufP 0x%lX lowLsn 0x%llX lowDataLsn 0x%llX\n", i,
            bufStateText(d.bufState), (unsigned long)d.bufP->getDataAddr(), (long long)d.lowLsn,
            (long long)d.lowDataLsn);
    dprintf("         extentNum %d extentOffset %d nSectors %d partialSec %d\n", d.extentNum,
            d.extentOffset, d.nSectors, d.partialSec);
  }
  dprintf("  descriptor: status '%s' nLogDataSectorsInUse %d tailSectorOffset %d\n",
          statusText(desc.status), desc.nLogDataSectorsInUse, desc.tailSectorOffset);
  dprintf("    tailLsn 0x%016llX lastLogGroupNum %d lastLogUser %s\n", (long long)desc.tailLsn,
          desc.lastLogGroupNum, NodeAddr::tostringx(NodeAddr(desc.lastLogUser)));
  displaySpooled();
  // The histogram is optional. Its index is the I/O size shown in front of each count, and sizes
  // that never occurred are left out.
  if (histogram != nullptr) {
    dprintf("  Histogram of I/O sizes:\n");
    for (int i = 0; i < histogramSize; i++)
      if (histogram[i] != 0)
        dprintf("    %3d: %d\n", i, histogram[i]);
  }
  dprintf("  nAppendIOWaits %d nAppendRightWaits %d nAppendWrapWaits %d nAppendActiveWaits %d\n",
          nAppendIOWaits, nAppendRightWaits, nAppendWrapWaits, nAppendActiveWaits);
  dprintf("  nForceCalls %d nForceWaitIO %d nForceStartIO %d\n", nForceCalls, nForceWaitIO,
          nForceStartIO);
  dprintf("  nLogWrap %d (thread) + %d (sync) + %d (sync timeout) nLogWrapNeeded %d "
          "nLogWrapWaiters %d\n",
          nLogWrap[0], nLogWrap[1], nLogWrap[2], nLogWrapNeeded, nLogWrapWaiters);
}

// Bytes spooled since the last reset, in the unit that keeps the figure
// short.
void LogFile::displaySpooled() const
{
  // The LSN distance counts as bytes only while the log is open for append; in any other state the
  // total is shown as 0.
  long long bytes = state == lfOpenForAppend ? afterLastRecLsn - spoolBase : 0;
  long long shown = bytes;
  const char* unit = "";
  // The unit changes at 100 of the larger one: 102400 bytes is the first value shown in k,
  // 104857600 the first in M. Adding half a unit before dividing rounds to the nearest, so 150000
  // bytes gives 150512 / 1024, shown as 146k.
  if (bytes > 104857599) {
    shown = (bytes + 524288) / 1048576;
    unit = "M";
  } else if (bytes > 102399) {
    shown = (bytes + 512) / 1024;
    unit = "k";
  }
  // The average uses the unscaled byte count: 150000 bytes in 600 records is 250 per record. With
  // no records yet it is 0, which avoids a division by zero.
  dprintf("  nRecordsSpooled %d nBytesSpooled %lld%s (%lld bytes per record)\n", nRecordsSpooled,
          shown, unit, nRecordsSpooled == 0 ? 0LL : bytes / nRecordsSpooled);
}

// The base and the record count must be reset together, or the average would divide bytes and
// records of different periods. The LSNs themselves are not touched, and neither are the force
// counts shared by all logs.
void LogFile::resetStats()
{
  spoolBase = afterLastRecLsn;
  nRecordsSpooled = 0;
  for (int i = 0; i < histogramSize; i++)
    histogram[i] = 0;
  nAppendIOWaits = nAppendRightWaits = nAppendWrapWaits = nAppendActiveWaits = 0;
  nForceCalls = nForceWaitIO = nForceStartIO = 0;
  nLogWrapWaiters = nLogWrapNeeded = 0;
  nLogWrap[0] = nLogWrap[1] = nLogWrap[2] = 0;
}

void LogFile::displayGlobalStats()
{
  dprintf("\nForce start I/Os by thread:\n");
  for (int i = 0; i < FORCE_COUNT_SLOTS; i++)
    if (ForceCountDetail[i] != 0)
      dprintf("  %6d %s\n", ForceCountDetail[i],
              i == FORCE_COUNT_SLOTS - 1 ? "MsgHandlers" : StdThreadToString(i));
}

void LogFile::resetGlobalStats()
{
  for (int& n : ForceCountDetail)
    n = 0;
}
