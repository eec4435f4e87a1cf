// Opening a file system on this node: its mount options and their disks=
// list of seed disks, reading the descriptor from them, checking the
// device, and opening every disk of the descriptor in parallel, with the
// disks that did not open reported to the manager.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/EFOptions.h"
#include "classes/basic/ParseStr.h"
#include "classes/mbperfmon/MBPerfMonTable.h"
#include "disk/Disk.h"
#include "disk/DiskLeaseWait.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "nsd/NsdConfig.h"
#include "quintal/DiskFence.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/ThreadNames.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"

namespace {
// Brings a file system from its name to open disks. openSG runs the steps under openSGMutex: cache
// the mount options, read the descriptor through the seed disks if none is in memory, check device
// and name, set up the directory layout, then open the disks. openSGDisks hands one OpenItem per
// disk to DoDiskInit, usually in a thread of its own, and judgeOpens reads the results once all
// have finished. Disks that failed stay in diskP with their error, from which
// markOfflineDisksUnavailable reports them after openSGMutex is released.
constexpr int CatSet = 28;
constexpr int MaxSeedClauses = 2048;
// Longest disks= value without its terminating null; buffers for it need one byte more.
constexpr int DisksValueMax = 1024;
constexpr int DevicePathMax = 1024;
constexpr int DirLayoutBytes = 36;
constexpr int MaxOpensInFlight = 8;
constexpr Errno OpenNotDone = 217;
constexpr unsigned HookOpen = 0x36108001;

// One disk to open, and the count of opens in flight that it lowers.
struct OpenItem {
  // Stays -1 for a disk that is not to be opened, which makes judgeOpens skip the item.
  int index;
  StripeGroup* sg;
  // This count, the mutex guarding it and the condition are locals of openSGDisks, which therefore
  // must not return before the count is 0.
  int* inFlightP;
  ThMutex* mutexP;
  ThCond* condP;
  char* name;
  char* driverType;
  int sectorSize;
  Errno result;
  int cmdFd;
};

const char* defaultDriver(const char* name) { return nsdLookup(name) != nullptr ? "nsd" : "disk"; }

// Fills one seed from a clause "name[:driver[:sectorSize]]".
Errno parseClause(char* clause, StripeGroupDesc::SeedDiskInfo* seed, int cmdFd)
{
  // The seed takes pointers from this split without copying the text, so the caller's buffer has
  // to outlive the seeds.
  char* fields[4] = {};
  int n = parseList(clause, ':', 4, fields);
  if (n < 1 || fields[0] == nullptr || fields[0][0] == '\0') {
    eprintf(cmdFd, CatSet, 50, "No disk name found in a clause of the disks= list.\n");
    return E_INVAL;
  }
  char* name = fields[0];
  // Names under /dev/ go through bypassDevPrefix, except those starting with /dev/nb, which stay
  // whole.
  if (std::strncmp(name, "/dev/nb", 7) != 0 && std::strncmp(name, "/dev/", 5) == 0)
    name = bypassDevPrefix(name);
  seed->name = name;
  // An empty field counts as absent: fields "sdb", "" and "4096" give the default driver with
  // sector size 4096.
  seed->driverType = n >= 2 && fields[1][0] != '\0' ? fields[1] : const_cast<char*>(defaultDriver(name));
  seed->sectorSize = n >= 3 && fields[2][0] != '\0' ? std::atoi(fields[2]) : DEFAULT_SECTOR_SIZE;
  return E_OK;
}
}  // namespace

// The caller supplies buf with DisksValueMax + 1 bytes and, on E_OK, owns the list and frees it
// with delete[]. On failure the count is -1 and the list null.
Errno parseMInfoForDisks(const char* options, char* buf, int* nP, StripeGroupDesc::SeedDiskInfo** listP,
                         int cmdFd)
{
  *nP = -1;
  *listP = nullptr;
  char** clauses = new (std::nothrow) char*[MaxSeedClauses];
  if (clauses == nullptr)
    return E_NOMEM;
  Errno rc = E_OK;
  StripeGroupDesc::SeedDiskInfo* seeds = nullptr;
  int n = 0;
  // The order of this chain matters: the second test sets n, and the allocation in the third
  // relies on n being above 0.
  if (options == nullptr || parseOptions(options, "disks", buf, DisksValueMax + 1) == nullptr) {
    eprintf(cmdFd, CatSet, 48, "No disks= list found in mount options.\n");
    rc = E_INVAL;
  } else if (buf[0] == '\0' || (n = parseList(buf, ';', MaxSeedClauses, clauses)) == 0) {
    eprintf(cmdFd, CatSet, 49, "No disks found in disks= list.\n");
    rc = E_INVAL;
  } else if ((seeds = new (std::nothrow) StripeGroupDesc::SeedDiskInfo[n]()) == nullptr) {
    printErrnoMsg(cmdFd, E_NOMEM, nullptr);
    rc = E_NOMEM;
  }
  // Parsing stops at the first bad clause, whose error becomes the result.
  for (int i = 0; rc == E_OK && i < n; i++)
    rc = parseClause(clauses[i], &seeds[i], cmdFd);
  delete[] clauses;
  if (rc != E_OK) {
    delete[] seeds;
    return rc;
  }
  *nP = n;
  *listP = seeds;
  return E_OK;
}

Errno StripeGroup::cacheMountOptions(int cmdFd, unsigned int refresh)
{
  // Both texts must be present to skip the work; if one is missing, only that one is filled in
  // below.
  if (!refresh && mountOptionsP != nullptr && mountPointP != nullptr)
    return E_OK;
  char* options = new (std::nothrow) char[EF_OPTIONS_MAX];
  char* mountPoint = new (std::nothrow) char[EF_OPTIONS_MAX];
  Errno rc = options && mountPoint ? getEFOptions(nameP, options, cmdFd, mountPoint) : E_NOMEM;
  // Old texts are dropped only after the new ones were fetched, so a failed refresh leaves the
  // cached options usable.
  if (rc == E_OK && refresh) {
    std::free(mountOptionsP);
    mountOptionsP = nullptr;
    if (mountPointP != nullptr)
      shFree(mountPointP, muGeneral);
    mountPointP = nullptr;
  }
  if (rc == E_OK && mountOptionsP == nullptr) {
    // Freed with free() when the file system's last use ends.
    if ((mountOptionsP = strdup(options)) == nullptr)
      rc = E_NOMEM;
  }
  if (rc == E_OK && mountPointP == nullptr) {
    // The mount point comes from shAlloc and must go back through shFree, unlike the options,
    // which belong to strdup and free.
    void* p = shAlloc(int(std::strlen(mountPoint) + 1), LongLived, muGeneral, nullptr,
                      "cacheMountOptions mountPoint");
    if (p != nullptr)
      mountPointP = static_cast<char*>(std::memcpy(p, mountPoint, std::strlen(mountPoint) + 1));
    else
      rc = E_NOMEM;
  }
  if (rc == E_NOMEM)
    printErrnoMsg(cmdFd, rc, this);
  delete[] options;
  delete[] mountPoint;
  return rc;
}

Errno StripeGroup::readDesc(unsigned int flags, int* outP, int cmdFd)
{
  // Seed names may point into this buffer, so it is kept until the last message that names a seed.
  char* buf = new (std::nothrow) char[DisksValueMax + 1];
  if (buf == nullptr)
    return E_NOMEM;
  int n = 0;
  StripeGroupDesc::SeedDiskInfo* seeds = nullptr;
  Errno rc = cacheMountOptions(cmdFd, 0);
  if (rc == E_OK)
    rc = parseMInfoForDisks(mountOptionsP, buf, &n, &seeds, cmdFd);
  if (rc == E_OK)
    rc = sgDesc.readSGDesc(n, seeds, this, flags, outP, cmdFd);
  // Remembers that the descriptor was read, apart from rc, so that the loop goes on after a
  // missing disk and names every one.
  bool read = rc == E_OK;
  for (int i = 0; read && i < n; i++) {
    bool found = seeds[i].name == nullptr;
    for (int k = 0; k < sgDesc.nDiskDataItems && !found; k++)
      found = strcmpn(sgDesc.diskDataPP[k]->devNameHintP, seeds[i].name) == 0;
    if (!found) {
      eprintf(cmdFd, CatSet, 53, "Disk %s listed in %s or local qxkbrfs file, not found in device %s.\n",
              seeds[i].name, "/etc/fstab", nameP);
      rc = E_INVAL;
    }
  }
  delete[] seeds;
  delete[] buf;
  return rc;
}

namespace {
// A disk shorter than the file system records has lost its end: it is a
// failed disk, left closed as a missing one is, and named.
Errno refuseShortDisk(Disk* d, const SGDiskData* item, int cmdFd)
{
  eprintf(cmdFd, 0, 0,
          "Disk %s has %d sectors, fewer than the %lld of the file system: it is unavailable.\n",
          item->devNameHintP, d->totalSectors, (long long)item->nSectors);
  // A closed disk must carry a nonzero error, since judgeOpens and markOfflineDisksUnavailable
  // both assert it.
  d->devOpenErr = E_NXIO;
  (void)d->devClose(0, E_NXIO);
  return E_NXIO;
}
}  // namespace

// Thread body for one disk, also called directly when no thread could be started. openSGDisks
// holds sgMutex meanwhile, and each run fills only its own slot of diskP.
void StripeGroup::DoDiskInit(void* itemP)
{
  OpenItem* it = static_cast<OpenItem*>(itemP);
  StripeGroup* sg = it->sg;
  // If this fails, the slot stays null and the result stays E_NOMEM, which judgeOpens turns into a
  // panic before it looks at the slot.
  void* mem = shAlloc(int(sizeof(Disk)), LongLived, muGeneral, nullptr, "Disk");
  Errno rc = E_NOMEM;
  if (mem != nullptr) {
    Disk* d = new (mem) Disk(it->name, it->driverType, it->sectorSize, sg, it->index,
                             sg->sgDesc.ioParallelism, &rc, it->cmdFd);
    SGDiskData* item = sg->sgDesc.diskDataPP[it->index];
    // An unavailable disk still gets its object, but is not opened and does not count as a
    // failure.
    if (rc == E_OK && item->availability != DiskUnavailable) {
      rc = d->devOpen(sg, DEVOPEN_HAS_LABEL, nullptr);
      if (rc == E_OK && !d->notFormatted && d->totalSectors < item->nSectors)
        rc = refuseShortDisk(d, item, it->cmdFd);
    } else if (rc != E_OK && d->devOpenErr == E_OK)
      d->devOpenErr = rc;   // the object stays, with why it is not open
    // The size comes from the descriptor, not the device, so a larger device is used only up to
    // its recorded length.
    if (!d->notFormatted)
      d->size = item->nSectors;
    // Stored even after a failed open, because the object holds the error that is reported later.
    sg->diskP[it->index] = d;
    if (useDiskLease)
      d->setValidLease(goodToGo4IO == 1 ? leaseValid : leaseInvalid);
  }
  it->result = rc;
  // The result is stored before the count drops. Once the mutex is released, openSGDisks may
  // finish and free the item, so nothing may use it afterwards.
  it->mutexP->acquire();
  (*it->inFlightP)--;
  it->condP->signal();
  it->mutexP->release();
}

namespace {
// After the opens: 666 for a disk that could not be had at all, else
// the count of disks that did not open.
Errno judgeOpens(StripeGroup* sg, OpenItem* items, int* nFailedP)
{
  for (int i = 0; i < sg->sgDesc.nDiskDataItems; i++) {
    SGDiskData* x = sg->sgDesc.diskDataPP[i];
    // Skips disks that were not tried, including those that already had an object and so kept
    // index -1.
    if (x->status == DiskNotInUse || x->availability == DiskUnavailable || items[i].index < 0)
      continue;
    Errno r = items[i].result;
    // Lack of memory says nothing about the disk, so it panics the file system instead of counting
    // as a disk failure.
    if (r == E_NOMEM) {
      sg->SGPanic("stripe/open", __LINE__, E_NOMEM, E_NOMEM, 0);
      return E_PANIC;
    }
    if (r == E_PANIC)
      return E_PANIC;
    Disk* d = sg->diskP[i];
    if (r == E_OK) {
      ASSERT(d != nullptr && d->isOpen && d->devOpenErr == E_OK);
    } else {
      ASSERT(d != nullptr && !d->isOpen && d->devOpenErr != E_OK);
      (*nFailedP)++;
    }
  }
  return E_OK;
}
}  // namespace

Errno StripeGroup::openSGDisks(int* nFailedP, int cmdFd)
{
  *nFailedP = 0;
  // Held until all opens are judged, waits included, so a worker that waited for this mutex would
  // deadlock.
  sgMutex.acquire();
  Errno rc = Errno(IsMirlActive(0));
  int n = sgDesc.nDiskDataItems;
  OpenItem* items = rc == E_OK ? new (std::nothrow) OpenItem[n > 0 ? n : 1] : nullptr;
  if (rc == E_OK && items == nullptr) {
    printErrnoMsg(cmdFd, E_NOMEM, this);
    rc = E_NOMEM;
  }
  if (rc != E_OK) {
    sgMutex.release();
    return rc;
  }
  ThMutex countMutex(mtxDiskOpenCount);
  ThCond countCond(&countMutex, cvDiskOpen);
  int inFlight = 0;
  // Paired with endOpen below; no path returns between the two.
  NsdDiskConfig::beginOpen();
  countMutex.acquire();
  for (int i = 0; i < n; i++) {
    SGDiskData* x = sgDesc.diskDataPP[i];
    items[i] = {-1, this, &inFlight, &countMutex, &countCond, nullptr, nullptr, 0, OpenNotDone, cmdFd};
    // A slot that already has an object is left alone, whether or not that disk is open.
    if (diskP[i] != nullptr || x->status == DiskNotInUse)
      continue;
    items[i].index = i;
    items[i].name = x->devNameHintP;
    items[i].driverType = x->driverTypeP;
    items[i].sectorSize = getSectorSize();
    // Raised before the start, so the thread and the direct call both lower a count that includes
    // them.
    inFlight++;
    if (newThread(thnOpenDisk, DoDiskInit, &items[i]) == nullptr) {
      // DoDiskInit acquires this mutex to lower the count, so it has to be free during the direct
      // call.
      countMutex.release();
      DoDiskInit(&items[i]);
      countMutex.acquire();
    }
    // With 8 opens in flight the loop waits until at most 7 remain, then starts the next, so 8 is
    // the ceiling.
    while (inFlight >= MaxOpensInFlight)
      countCond.wait(0, "wait for some disk opens to complete");
  }
  // The workers use items and locals of this method, so it may go on only when none is left.
  while (inFlight > 0)
    countCond.wait(0, "wait for all disk opens");
  countMutex.release();
  NsdDiskConfig::endOpen();
  rc = judgeOpens(this, items, nFailedP);
  delete[] items;
  sgMutex.release();
  return rc;
}

// Collects the disks that have an object but are not open, then reports them in one call, made
// after sgMutex is released. If that report fails, the file system panics and the result is
// E_PANIC.
Errno StripeGroup::markOfflineDisksUnavailable()
{
  int* indices = new (std::nothrow) int[MaxSGDisks];
  int* errors = new (std::nothrow) int[MaxSGDisks];
  Errno rc = indices && errors ? E_OK : E_NOMEM;
  int n = 0;
  sgMutex.acquire();
  // The rc test keeps the loop from writing to the arrays when their allocation failed.
  for (int i = 0; rc == E_OK && i < sgDesc.nDiskDataItems; i++) {
    SGDiskData* x = sgDesc.diskDataPP[i];
    Disk* d = diskP[i];
    if (x->status == DiskNotInUse || x->availability == DiskUnavailable || d == nullptr || d->isOpen)
      continue;
    ASSERT(d->devOpenErr != E_OK);
    indices[n] = i;
    errors[n++] = d->devOpenErr;
  }
  sgMutex.release();
  if (n > 0) {
    Errno failed = SGDiskFailed(n, indices, errors);
    if (failed != E_OK) {
      SGPanic("stripe/open", __LINE__, failed, failed, 0);
      rc = E_PANIC;
    }
  }
  delete[] indices;
  delete[] errors;
  return rc;
}

namespace {
// The device special file of the file system.
Errno checkDevice(StripeGroup* sg, int cmdFd)
{
  char path[DevicePathMax + 1];
  // A name of "fs1" becomes "/dev/fs1", while one that already starts with /dev/ is used
  // unchanged.
  if (std::strncmp(sg->nameP, "/dev/", 5) == 0)
    snprintf(path, sizeof path, "%s", sg->nameP);
  else
    snprintf(path, sizeof path, "/dev/%s", sg->nameP);
  struct stat st;
  if (stat(path, &st) != 0) {
    // Saved first, because printing the message may change errno.
    Errno e = Errno(errno);
    eprintf(cmdFd, CatSet, 51, "Unable to find %s device.\n", path);
    printErrnoMsg(cmdFd, e, sg);
    return e;
  }
  if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
    eprintf(cmdFd, CatSet, 52, "%s must be a char or block special device.\n", path);
    return E_NODEV;
  }
  sg->devId = uint32_t(st.st_rdev);
  // Widened before the shift, which would be undefined on a 32-bit dev_t. A device number of
  // 0x500000012 gives devId 0x12 and devIdHigh 5.
  sg->devIdHigh = uint32_t(uint64_t(st.st_rdev) >> 32);
  return E_OK;
}

// The descriptor's name against the file system's; *mustWrite is set when
// an interrupted rename changed the descriptor.
Errno checkName(StripeGroup* sg, bool* mustWrite, int cmdFd)
{
  StripeGroupDesc& d = sg->sgDesc;
  if (d.nameP == nullptr)
    return E_OK;
  // Clearing the flag changes the descriptor even when the names already agree, so it must be
  // written in both cases; openSG does that once the disks are open.
  if (d.sgnameChgInProgress == 1) {
    d.vrchfsVersion++;
    d.sgnameChgInProgress = 0;
    *mustWrite = true;
    if (std::strcmp(d.nameP, sg->nameP) != 0) {
      TRACE_X(TRACE_FS, 1, HookOpen,
              "openSG: sgname in qxkbrfs %s, name on descriptor(sgnameinprogress) %s, will change\n",
              sg->nameP, d.nameP);
      return replaceString(&d.nameP, sg->nameP);
    }
    return E_OK;
  }
  // With no rename under way, a different name means the descriptor belongs to another file
  // system, and opening is refused.
  if (std::strcmp(d.nameP, sg->nameP) != 0) {
    eprintf(cmdFd, CatSet, 54, "File system name \"%s\" does not match descriptor \"%s\".\n", sg->nameP,
            d.nameP);
    return E_NOT_FORMATTED;
  }
  return E_OK;
}

// Widens a range to include v: 256 to 512 with v 1024 becomes 256 to 1024.
void lowerAndRaise(int* minP, int* maxP, int v)
{
  if (v < *minP)
    *minP = v;
  if (v > *maxP)
    *maxP = v;
}

// Falls back to the pointer already held when the table returns no entry.
PerfMonEntry* counter(const char* name, mbperfMonType type, PerfMonEntry* dflt)
{
  PerfMonEntry* e = MBPerfMonTable::addPerfMonItem(name, type, mbperfMonValue{});
  return e ? e : dflt;
}
}  // namespace

// Bit 1 of flags allows reading the descriptor from disk; bit 2 leaves disks that failed to open
// unreported.
Errno StripeGroup::openSG(int cmdFd, int flags)
{
  openSGMutex.acquire();
  // Tested under the mutex, so a second caller waits for the first and then finds the work done.
  if (isOpen) {
    openSGMutex.release();
    return E_OK;
  }
  int nFailed = 0;
  bool mustWrite = false;
  Errno rc = cacheMountOptions(cmdFd, 0);
  // Format version 0 is taken to mean that no descriptor is in memory yet.
  if (rc == E_OK && sgDesc.curFmtVersion == 0) {
    if (flags & 1) {
      rc = readDesc(0, nullptr, cmdFd);
    } else {
      rc = E_NOT_OPEN_HERE;
      printErrnoMsg(cmdFd, rc, this);
    }
  }
  if (rc == E_OK)
    rc = checkDevice(this, cmdFd);
  if (rc == E_OK)
    rc = checkName(this, &mustWrite, cmdFd);
  if (rc == E_OK) {
    uid = sgDesc.uid;
    formatted = 1;
    beingFormatted = 0;
    // A layout left by an earlier attempt that failed later is reused, not allocated again.
    if (dirLayoutP == nullptr && (dirLayoutP = shAlloc(DirLayoutBytes, LongLived, muGeneral, nullptr, "DirLayout")) == nullptr)
      rc = E_NOMEM;
  }
  if (rc == E_OK)
    rc = dirLayoutInit(dirLayoutP, &sgDesc, sgDesc.subblocksPerDirBlock);
  if (rc == E_OK)
    rc = openSGDisks(&nFailed, cmdFd);
  if (rc == E_OK) {
    dmapiEnabled = sgDesc.EnableDmapi && dmapiSupported();
    keepObject = 1;
    mevrolaEnabled = sgDesc.EnableMevrola;
    isOpen = 1;
    // Without disks the sizes are not taken into the limits shared by all file systems.
    if (sgDesc.nDiskDataItems > 0) {
      lowerAndRaise(&StripeGroupCfg::minDataBytesPerFullBlock, &StripeGroupCfg::maxDataBytesPerFullBlock,
                    sgDesc.dataBytesPerFullBlock);
      lowerAndRaise(&StripeGroupCfg::minBlockSize, &StripeGroupCfg::maxBlockSize, sgDesc.fullBlockSize);
      bytesReadP = counter("BytesRead", pmInt64, bytesReadP);
      bytesWrittenP = counter("BytesWritten", pmInt64, bytesWrittenP);
      bytesCacheP = counter("BytesCache", pmInt64, bytesCacheP);
      pmonReadsP = counter("pmonReads", pmInt32, pmonReadsP);
      pmonWritesP = counter("pmonWrites", pmInt32, pmonWritesP);
    }
    if (mustWrite && (rc = sgWriteSGDescAndBcast(this, 0)) != E_OK)
      TRACE_X(TRACE_FS, 0, HookOpen, "openSG: writing the renamed descriptor failed, err %d\n", rc);
  }
  // Released before failed disks are reported, so that the report and a possible panic run without
  // it.
  openSGMutex.release();
  if (rc != E_OK)
    return rc;
  // With 2 failed disks, flags 1 reports them and returns that outcome, while flags 3 returns E_OK
  // at once.
  return nFailed > 0 && !(flags & 2) ? markOfflineDisksUnavailable() : E_OK;
}
