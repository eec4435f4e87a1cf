// The disk object: construction with its name, trigger points, scheduler
// and counters in the shared segment, destruction, the lease value, the
// calls that forward to the scheduler, and the debug display.  Opening and
// closing the device are in DiskOpen.cpp.
#include <cstdio>
#include <cstring>
#include <new>

#include "classes/basic/DiskUID.h"
#include "classes/mbperfmon/MBPerfMonTable.h"
#include "disk/Disk.h"
#include "disk/DiskSched.h"
#include "disk/DiskNsd.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "tasking/DebugOutput.h"
#include "tasking/SharedSeg.h"
#include "tasking/TriggerPoint.h"

namespace {

struct DriverRow {
  const char* name;
  int value;
};
// Both lookups below search this one table, and a name must match exactly, case included.
const DriverRow driverTable[] = {{"disk", dtDisk}, {"file", dtFile}, {"nsd", dtNsd}};

int constructorSequence = 0;

// The copy belongs to the caller, who frees it with shFree under muGeneral; null means no memory.
char* sharedCopy(const char* text, const char* tag)
{
  size_t n = std::strlen(text) + 1;
  char* p = static_cast<char*>(shAlloc(int(n), 1, muGeneral, nullptr, tag));
  if (p)
    std::snprintf(p, n, "%s", text);
  return p;
}

// A trigger point whose name is made from `format`; false when no memory.
bool makeTrigger(TriggerPoint** tpP, char** nameP, int room, const char* description,
                 const char* format, const char* diskName, int seq)
{
  // The room covers what the format adds plus the terminating zero: "diskError.%s.%d" adds 10
  // characters, a dot and up to 10 digits, which with the zero makes 22. A longer format needs
  // more room, or the name is cut.
  size_t n = std::strlen(diskName) + size_t(room);
  *nameP = static_cast<char*>(shAlloc(int(n), 1, muGeneral, nullptr, "TriggerPoint name"));
  if (*nameP == nullptr)
    return false;
  // A format without %d leaves seq unused, which printf allows.
  std::snprintf(*nameP, n, format, diskName, seq);
  *tpP = new TriggerPoint(*nameP, description);
  return *tpP != nullptr;
}

// Copes with a half-built pair. The trigger point was made from the name's pointer, so it goes
// before the name is freed.
void dropTrigger(TriggerPoint** tpP, char** nameP)
{
  delete *tpP;
  *tpP = nullptr;
  if (*nameP)
    shFree(*nameP, muGeneral);
  *nameP = nullptr;
}

// Falls back to the default entry when no item can be added, so the disk's counter pointers are
// never null.
PerfMonEntry* counter(const char* name, mbperfMonType type, PerfMonEntry* dflt)
{
  PerfMonEntry* e = MBPerfMonTable::addPerfMonItem(name, type, mbperfMonValue{});
  return e ? e : dflt;
}

// The default entry is not the disk's own and must stay. The pointer ends on it, so a second call
// does nothing.
void dropCounter(PerfMonEntry** eP, PerfMonEntry* dflt)
{
  if (*eP != dflt)
    MBPerfMonTable::deletePerfMonItem(*eP);
  *eP = dflt;
}

const char* leaseText(int v)
{
  // The order of the texts is tied to the numeric lease values 0, 1 and 2.
  static const char* const t[] = {"initial", "valid", "invalid"};
  return v >= 0 && v <= 2 ? t[v] : "?";
}

}  // namespace

int driverType2val(const char* name)
{
  for (const DriverRow& r : driverTable)
    if (name != nullptr && std::strcmp(name, r.name) == 0)
      return r.value;
  return dtUnknown;
}

const char* driverTypeName(int val)
{
  // dtUnknown has no row in the table, so it is answered first; a value found in neither place
  // gives "?".
  if (val == dtUnknown)
    return "unknown";
  for (const DriverRow& r : driverTable)
    if (r.value == val)
      return r.name;
  return "?";
}

// Failure is reported through errP, which holds E_NOMEM from before the first allocation so that
// each early return carries it. A disk that failed part-way can still be destroyed, because
// whatever was not reached is null or a default entry.
Disk::Disk(const char* diskName, const char* driverTypeNameP, int sectorSz, StripeGroup*,
           int num, int ioParallelism, Errno* errP, int)
{
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  numReadOpsP = numWriteOpsP = &Int32MBPerfMonItem::defaultEntry;
  bytesReadP = bytesWrittenP = &Int64MBPerfMonItem::defaultEntry;
  size = DISK_SIZE_UNSET;
  // A zeroed fd would be a real descriptor, which devClose would close; -1 marks none.
  fd = -1;
  devId = DEV_ID_NONE;
  sectorSize = sectorSz;
  diskNum = num;
  validLease = leaseInitial;
  driverType = driverType2val(driverTypeNameP);
  *errP = E_NOMEM;

  // Keeps the diskError names of two disks with the same name apart, as in diskError.d1.3 and
  // diskError.d1.4.
  int seq = ++constructorSequence;
  if (!makeTrigger(&diskErrorTP, &diskErrorName, 22, "Inject E_IO errors", "diskError.%s.%d",
                   diskName, seq) ||
      !makeTrigger(&diskSpecErrorTP, &diskSpecErrorName, 26, "Inject Specific E_IO errors",
                   "diskSpecError.%s", diskName, 0) ||
      !makeTrigger(&diskSlowdownTP, &diskSlowdownName, 14, "Inject disk slowdowns",
                   "diskSlowdown.%s", diskName, 0))
    return;
  ASSERT(SharedSegmentBase != nullptr);   // SharedSegmentValid != 0
  if ((name = sharedCopy(diskName, "Disk name")) == nullptr)
    return;
  void* p = shAlloc(sizeof(DiskSched), 1, muGeneral, nullptr, "DiskSched");
  if (p == nullptr)
    return;
  Errno err = E_OK;
  // Built in place in shared memory, so the destructor has to run ~DiskSched itself and then free
  // the memory. The scheduler's error becomes the constructor's result.
  schedP = new (p) DiskSched(this, ioParallelism, &err);
  numReadOpsP = counter("numReadOps", pmInt32, numReadOpsP);
  numWriteOpsP = counter("numWriteOps", pmInt32, numWriteOpsP);
  bytesReadP = counter("bytesRead", pmInt64, bytesReadP);
  bytesWrittenP = counter("bytesWritten", pmInt64, bytesWrittenP);
  fenceVerified = 0;
  *errP = err;
}

Disk::~Disk()
{
  if (diskErrorName == nullptr)
    return;   // an item record: nothing of its own in the segment
  // Must run while the scheduler exists: with noWait 0 it waits until nothing is queued or in
  // progress, which ~DiskSched asserts.
  devClose(0, 0);
  if (name)
    shFree(name, muGeneral);
  name = nullptr;
  if (schedP) {
    schedP->~DiskSched();
    shFree(schedP, muGeneral);
    schedP = nullptr;
  }
  dropTrigger(&diskErrorTP, &diskErrorName);
  dropTrigger(&diskSpecErrorTP, &diskSpecErrorName);
  dropTrigger(&diskSlowdownTP, &diskSlowdownName);
  dropCounter(&numReadOpsP, &Int32MBPerfMonItem::defaultEntry);
  dropCounter(&numWriteOpsP, &Int32MBPerfMonItem::defaultEntry);
  dropCounter(&bytesReadP, &Int64MBPerfMonItem::defaultEntry);
  dropCounter(&bytesWrittenP, &Int64MBPerfMonItem::defaultEntry);
}

void Disk::setValidLease(leaseVal v)
{
  ASSERT(useDiskLease == true);   // useDiskLease == true
  validLease = v;
}

// A disk without a scheduler counts as leased, so it never holds up the lease wait.
int Disk::haveDiskLease() const { return schedP ? schedP->haveDiskLease() : 1; }

void Disk::setIOParallelism(int n)
{
  // The scheduler in turn accepts no 0 and nothing above 2; -1 lifts the slot limit.
  ASSERT(schedP != nullptr);
  schedP->setIOParallelism(n);
}

void Disk::redriveOnLease()
{
  if (schedP)
    schedP->redriveOnLease();
}

// Lets a disk take requests again after a close left its scheduler quiescing.
void Disk::resetIOifQuiescing()
{
  if (schedP)
    schedP->resetIOifQuiescing();
}

void Disk::resetStats()
{
  if (schedP)
    schedP->resetStats();
}

void Disk::IOStats(long long* bytes, long long* reads, long long* writes)
{
  // Without a scheduler the three results stay as the caller set them.
  if (schedP)
    schedP->IOStats(bytes, reads, writes);
}

void Disk::updateIOTimeEstimatesAndClearStats(double* readSecs, double* writeSecs)
{
  ASSERT(schedP != nullptr);
  schedP->updateIOTimeEstimatesAndClearStats(readSecs, writeSecs);
}

// An absolute name is used as it is; "sdb" becomes "/dev/sdb". A path longer than the buffer is
// cut.
void Disk::devicePath(char* buf, int len) const
{
  if (name[0] == '/')
    std::snprintf(buf, size_t(len), "%s", name);
  else
    std::snprintf(buf, size_t(len), "/dev/%s", name);
}

void Disk::display() const
{
  char id[32], created[64];
  uid.asString(id, sizeof id);
  if (uid.info(created, sizeof created) != 0)
    created[0] = '\0';
  // The type characters are zero until a device has been opened, and are then shown as '?'.
  dprintf("\nState of Disk %s (devId %08lX devType %c devSubT %c):\n", name,
          (unsigned long)devId, devType ? devType : '?', devSubT ? devSubT : '?');
  dprintf("  Size is %lld (0x%llX) sectors\n", (long long)size, (unsigned long long)size);
  dprintf("  Unique ID is %s\n", id);
  dprintf("  Created on %s\n", created);
  dprintf("  Disk is %s and is %sformatted, devOpenErr %d\n", isOpen ? "online" : "offline",
          notFormatted ? "not " : "", devOpenErr);
  dprintf("  SG descriptor area at sector %lld for %d sectors = %dk\n", (long long)descAreaStart,
          descAreaSectors, int((long long)descAreaSectors * sectorSize / 1024));
  dprintf("  totalSectors %ld sectorSize %d\n", (long)totalSectors, sectorSize);
  dprintf("  maxRequestSectors %d hasTrackBoundaries %d startPhysicalSector %ld\n",
          maxRequestSectors, hasTrackBoundaries, (long)startPhysicalSector);
  const char* attach = viaServer ? ", LAN attached" : driverType == dtNsd ? ", directly attached" : "";
  dprintf("  dtype '%s'%s\n", driverTypeName(driverType), attach);
  dprintf("  validLease '%s'\n", useDiskLease ? leaseText(validLease) : "disk lease not in use");
  if (nsdClientP)
    nsdDump(nsdClientP);
  if (schedP)
    schedP->dump();
}
