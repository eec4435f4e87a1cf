// Making log files on the file-system manager: one replica for a group,
// from a free spare or a new file on a disk of the candidate sets, the
// creation and recording of a new spare log file, and the spares made
// ahead so that losing a disk or a failure group leaves every group one.
#include <cstring>
#include <memory>

#include "cfgmgr/SGLogItems.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/RandomInteger.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpen.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/meta/Inode.h"
#include "fs/mnode/Metanode.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"

using namespace sglog;

namespace {

// The descriptor versions that a creation with the mutexes released may
// see change.
struct DescVersions {
  int32_t logs, disks;
  explicit DescVersions(const StripeGroupDesc& d) : logs(d.logDataVersion), disks(d.diskDataVersion) {}
  bool operator==(const DescVersions&) const = default;
};

Bitmap* createSet(SGMgrData::LogDiskSets& s, int flags)
{
  if (s.a.getNumberOfOnes() > 0)
    return &s.a;
  if ((flags & 4) && s.b.getNumberOfOnes() > 0)
    return &s.b;
  if ((flags & 6) == 6 && s.c.getNumberOfOnes() > 0)
    return &s.c;
  if ((flags & 7) == 7 && s.d.getNumberOfOnes() > 0)
    return &s.d;
  return nullptr;
}

}  // namespace

Errno SGMgrData::addLogFile(int flags, LogDiskSets& s, SGLogInfo** recP, unsigned* descChanged)
{
  StripeGroupDesc& d = sgP->sgDesc;
  Bitmap* look = (flags & 1) ? &s.d : (flags & 2) ? &s.c : (flags & 4) ? &s.b : &s.a;
  for (SGLogInfo* p = logList; p != nullptr; p = p->nextP) {
    int disk = diskOf(p->da);
    if (isFreeSpare(p) && disk >= 0 &&
        disk < look->getSize() && look->testBit(disk)) {
      s.used(d, disk);
      *recP = p;
      return E_OK;
    }
  }
  if (!(flags & 8))
    return E_NO_LOG;
  for (Bitmap* in = createSet(s, flags); in != nullptr; in = createSet(s, flags)) {
    int disk = in->findRandomOneBit();
    if (*descChanged) {
      Errno e = writeLogItems(sgP);
      if (e != E_OK)
        return e;
      *descChanged = 0;
    }
    uint32_t listCount = logListChangeCount;
    DescVersions before(d);
    SGLogInfo* rec = nullptr;
    if (newLogFile(disk, &rec) == E_OK) {
      // The new spare is found when the caller starts over.
      *descChanged = 1;
      return E_LOG_CHANGED;
    }
    if (listCount != logListChangeCount || !(before == DescVersions(d)))
      return E_LOG_CHANGED;
    s.failed(disk);
  }
  return E_NO_LOG;
}

// The new file as a spare: its descriptor item and its record, written and
// broadcast.  On a failed write both go again.
static Errno recordLogFile(SGMgrData* m, const FileUID& fid, DiskAddr48 first, int nSectors,
                           SGLogInfo** recP)
{
  StripeGroupDesc& d = m->sgP->sgDesc;
  SGLogData* items = new SGLogData[d.nLogDataItems + 1]();
  if (d.nLogDataItems > 0)
    std::memcpy(static_cast<void*>(items), d.logDataP, sizeof(SGLogData) * size_t(d.nLogDataItems));
  int index = d.nLogDataItems;
  items[index] = {SpareGroup, first, 0, fid.gen, fid.inodeNum, nSectors};
  delete[] d.logDataP;
  d.logDataP = items;
  d.nLogDataItems++;
  SGLogInfo* rec = m->findLogInfo(SpareGroup, index, 1);
  rec->da = first;
  rec->nReplicas = 1;
  rec->state = SGLogInfo::logAvailable;
  Errno e = writeLogItems(m->sgP);
  if (e != E_OK) {
    deleteRecord(&m->logList, rec);
    d.nLogDataItems--;
    m->logListChangeCount++;
    return e;
  }
  *recP = rec;
  return E_OK;
}

// The new log's inode made in use on disk at once: the descriptor already
// names it, and an allocation left in this node's cache and log would be
// undone if this node failed, its inode number then given to a new file.
static Errno finishLogInode(StripeGroup* sgP, int32_t inodeNum)
{
  sgInodeFinishAllocation(sgP, inodeNum);
  FileSystem* fs = sgP->getFsP();
  Errno e = fs != nullptr ? sgInodeMapFlush(fs->inodeAllocMapP) : E_OK;
  if (e == E_OK && sgP->lfP != nullptr)
    e = mnForceLog(sgP, sgP->lfP->getLastLsn());
  return e;
}

Errno SGMgrData::newLogFile(int disk, SGLogInfo** recP)
{
  ASSERT(logFileAssignmentInProgress);
  int size = sgP->sgDesc.logFileSize;
  FileUID fid{-1, {}, 0};
  DiskAddr48 first;
  int nSectors = 0;
  sgP->sgMutex.release();
  mgrMutex.release();
  Errno e = LogFile::create(sgP, short(disk), size, &fid, &first, &nSectors);
  mgrMutex.acquire();
  sgP->sgMutex.acquire();
  if (e != E_OK)
    return e;
  e = recordLogFile(this, fid, first, nSectors, recP);
  sgP->sgMutex.release();
  mgrMutex.release();
  if (e != E_OK)
    (void)LogFile::destroy(sgP, fid);
  else
    e = finishLogInode(sgP, fid.inodeNum);
  mgrMutex.acquire();
  sgP->sgMutex.acquire();
  return e;
}

namespace {

// The log items per failure group (the last slot for disks without one)
// and per disk: items of groups and spares on log-capable disks.
struct SpareCounts {
  static constexpr int MaxDisks = sgdesc::MaxDiskDataItems;
  int nDisks = 0, noFG = 0;
  int fgOf[MaxDisks];                  // slot of each disk
  int fgGroup[MaxDisks + 1] = {}, fgSpare[MaxDisks + 1] = {};
  int diskGroup[MaxDisks] = {}, diskSpare[MaxDisks] = {};
  int S = 0, L = 0, M = 0;

  explicit SpareCounts(const StripeGroupDesc& d)
  {
    nDisks = d.nDiskDataItems;
    noFG = MaxDisks;
    for (int i = 0; i < nDisks; i++) {
      fgOf[i] = d.diskDataPP[i]->failureGroupId == -1 ? noFG : i;
      for (int k = 0; k < i && fgOf[i] == i; k++)
        if (fgOf[k] != noFG && sameFailureGroup(d, k, i))
          fgOf[i] = fgOf[k];
      L += logCapable(d, i);
    }
    for (int j = 0; j < d.nLogDataItems; j++) {
      int disk = diskOf(d.logDataP[j].da);
      if (disk < 0 || disk >= nDisks)
        continue;
      if (d.logDataP[j].logGroupNum >= 0) {
        diskGroup[disk]++;
        fgGroup[fgOf[disk]]++;
      } else if (logCapable(d, disk)) {
        diskSpare[disk]++;
        fgSpare[fgOf[disk]]++;
        S++;
      }
    }
    for (int i = 0; i < nDisks; i++)
      if (diskGroup[i] + diskSpare[i] > M)
        M = diskGroup[i] + diskSpare[i];
  }
  bool fgShort(int f) const { return S - (fgSpare[f] + fgSpare[noFG]) < fgGroup[f] + fgGroup[noFG]; }
  bool diskShort(int i) const { return S - (diskSpare[i] + fgSpare[noFG]) < fgGroup[noFG] + diskGroup[i]; }
  int total(int i) const { return diskGroup[i] + diskSpare[i]; }
};

// Step 2: the first short failure group, or -1.
int shortFailureGroup(const StripeGroupDesc& d, const SpareCounts& c)
{
  int only = -1;
  for (int i = 0; i < c.nDisks; i++)
    if (d.diskDataPP[i]->availability == DiskUnavailable && c.fgOf[i] != c.noFG)
      only = c.fgOf[i];
  for (int i = 0; i < c.nDisks; i++) {
    int f = c.fgOf[i];
    if (f != c.noFG && (only < 0 || f == only) && c.fgShort(f))
      return f;
  }
  return only < 0 && c.fgShort(c.noFG) ? c.noFG : -1;
}

int randomDisk(int nDisks)
{
  long r = RandomInteger::lockedRandom();
  return nDisks > 0 ? int(r % nDisks) : 0;
}

}  // namespace

// Steps 4 and 5: a new log file on a disk chosen by load level from a
// random start; true when one was made.
static bool createByLevel(SGMgrData* m, const SpareCounts& c, bool (*fits)(const SpareCounts&, int, int, int),
                          int f, int skip)
{
  const StripeGroupDesc& d = m->sgP->sgDesc;
  int start = randomDisk(c.nDisks);
  for (int level = 0; level <= c.M; level++)
    for (int k = 0; k < c.nDisks; k++) {
      int i = (start + k) % c.nDisks;
      SGLogInfo* rec = nullptr;
      if (logCapable(d, i) && c.total(i) == level && fits(c, i, f, skip) && m->newLogFile(i, &rec) == E_OK)
        return true;
    }
  return false;
}

Errno SGMgrData::makeSpareLogsLocked(bool* holding)
{
  StripeGroupDesc& d = sgP->sgDesc;
  bool created = false;
  Errno e = E_OK;
  for (;;) {
    std::unique_ptr<SpareCounts> c(new SpareCounts(d));
    int f = shortFailureGroup(d, *c);
    if (f < 0)
      break;
    if (!*holding) {
      DescVersions before(d);
      sgP->sgMutex.release();
      e = KVLOpenFS(sgP, OpenFSForWhat(3), 0, -1);
      if (e == E_OK) {
        mgrMutex.acquire();
        acquireLogAssignFlag();
        *holding = true;
      }
      sgP->sgMutex.acquire();
      if (e != E_OK)
        return e;
      if (!(before == DescVersions(d)))
        continue;
    }
    auto outside = [](const SpareCounts& s, int i, int fg, int) { return s.fgOf[i] != fg; };
    if (createByLevel(this, *c, outside, f, -1)) {
      created = true;
      continue;
    }
    int shortDisk = -1;
    for (int i = 0; i < c->nDisks && shortDisk < 0; i++)
      if (c->diskShort(i))
        shortDisk = i;
    if (shortDisk < 0)
      break;
    auto inside = [](const SpareCounts& s, int i, int fg, int skip) { return s.fgOf[i] == fg && i != skip; };
    if (createByLevel(this, *c, inside, f, shortDisk)) {
      created = true;
      continue;
    }
    bool noFGItem = c->fgGroup[c->noFG] > 0;
    if (!(c->L < 2 || (d.defaultMetadataReplicas < 2 && !noFGItem)))
      e = E_NO_LOG;
    break;
  }
  if (created) {
    Errno w = writeLogItems(sgP);
    e = w != E_OK ? w : e;
  }
  return e;
}

Errno StripeGroup::makeSpareLogs(int haveMgrMutex)
{
  SGMgrData* m = SGMgrData::of(this);
  bool rw = isMountableRW();
  if (rw && !haveMgrMutex)
    m->mgrMutex.acquire();
  // A creation needs the log-assignment flag, which a caller holding the
  // manager mutex gets here too.
  bool holding = rw || haveMgrMutex;
  if (holding)
    m->acquireLogAssignFlag();
  sgMutex.acquire();
  Errno e = m->iAmMgr() ? m->makeSpareLogsLocked(&holding) : E_OK;
  sgMutex.release();
  if (holding)
    m->releaseLogAssignFlag();
  if (holding && !haveMgrMutex)
    m->releaseMgrMutex();
  return e;
}
