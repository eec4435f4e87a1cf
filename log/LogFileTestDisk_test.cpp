// The file system of LogFileTestSupport.h behind the calls the log makes on
// its file system and file layer, for the log-file tests and benchmark.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <unistd.h>

#include "classes/basic/BigEndian.h"
#include "classes/basic/ThreadNames.h"
#include "log/LogConfig.h"
#include "log/LogFileTestSupport.h"
#include "log/LogWrapHelper.h"
#include "tasking/TaskingTestEnv.h"
#include "tasking/Thread.h"

namespace logtest {

TestFS* fsP;
namespace {
std::mutex diskMutex;
char sgToken;
std::atomic<int> pendingExceptions{0};

// The fixture's inode: a word of block count and the block addresses.
constexpr uint32_t FIXTURE_INODE_MAGIC = 0x4C4F4749;
}  // namespace

StripeGroup* testSG() { return reinterpret_cast<StripeGroup*>(&sgToken); }

void resetFS()
{
  LogConfig::classInit();
  for (LogRecordType t : {lrtTest, lrtTestVar, lrtAlloc, lrtTestCompoundBegin,
                          lrtTestCompoundContinue, lrtTestCompoundEnd})
    LogConfig::registerLogRecordFormat(t, LogConfig::specifiedFormat(t), nullptr,
                                       LogConfig::specifiedFlags(t));
  drainExceptions();
  delete fsP;
  fsP = new TestFS();
}

void drainExceptions()
{
  while (pendingExceptions.load() > 0)
    Thread::cede(0, "test waits for exception threads");
  // The wrap helpers hold no log either (in the daemon their use of the
  // file system keeps the log from going away under them).
  for (auto& h : LWH.helpers)
    while (h.hMutexP != nullptr && (h.lfP != nullptr || !h.waiting))
      Thread::cede(0, "test waits for the wrap helpers");
}

namespace {
// A backed file system keeps disk d's sector n at sector (d << 24) + n of
// its file, so that what was written outlives the process.
off_t backingOffset(int disk, uint32_t sector)
{
  return (((off_t)disk << 24) + sector) * S;
}

Sector readSectorLocked(const DiskAddr48& da)
{
  if (fsP->backingFd >= 0) {
    Sector s(S, 0);
    if (pread(fsP->backingFd, s.data(), S, backingOffset(da.getDiskNum(), da.getSector())) < 0)
      std::abort();
    return s;
  }
  auto it = fsP->sectors.find({da.getDiskNum(), da.getSector()});
  return it == fsP->sectors.end() ? Sector(S, 0) : it->second;
}
}  // namespace

Sector readSector(const DiskAddr48& da)
{
  std::lock_guard<std::mutex> g(diskMutex);
  return readSectorLocked(da);
}

RepDiskAddr makeLog(int nBlocks, const std::vector<int>& disks)
{
  RepDiskAddr rda;
  for (int d : disks) {
    uint32_t gen;
    DiskAddr48 first;
    int nData;
    if (LogFile::llCreate(testSG(), 10, (short)d, (long long)nBlocks * BLOCK - (INODE + 4 * S),
                          &gen, &first, &nData) != E_OK)
      std::abort();
    rda.append(first);
  }
  return rda;
}

LogFile* newLog()
{
  return new (testSegmentArea(sizeof(LogFile))) LogFile();
}

void deleteLog(LogFile* lf)
{
  drainExceptions();
  lf->~LogFile();
}

FoundSector findSector(LogFile* lf, int replica, int64_t lsn)
{
  FoundSector best;
  lf->acquire();
  LogFileDescriptor d = lf->desc;
  lf->release();
  int ring = logRingIndex(lsn, d.tailSectorOffset, d.tailLsn, S, d.nLogDataSectorsInUse);
  int e = 0;
  while (ring >= lf->extents[e].nSectors) {
    ring -= lf->extents[e].nSectors;
    e++;
  }
  DiskAddr48 home = lf->extents[e].addr.extract(replica);
  home.setSector(home.getSector() + ring);
  DiskAddr48 places[] = {home, lf->partialAddr[0].extract(replica),
                         lf->partialAddr[1].extract(replica)};
  // All three at one moment: the log may move a sector home and reuse its
  // partial-sector buffer meanwhile.
  std::lock_guard<std::mutex> g(diskMutex);
  for (int i = 0; i < 3; i++) {
    Sector s = readSectorLocked(places[i]);
    LogSectorHeader h;
    h.decode(s.data());
    if ((int64_t)h.sectorLsn != lsn || h.validLen == 0)
      continue;
    if (!best.found || h.validLen > best.hdr.validLen) {
      best.found = true;
      best.fromPartial = i > 0;
      best.hdr = h;
      best.bytes = s;
    }
  }
  return best;
}

}  // namespace logtest

using namespace logtest;

// --- What the log calls on its file system ---

void sgLogGeometry(StripeGroup*, int* sectorSizeP, int* blockSizeP, int* inodeSizeP,
                   int* directBlocksP)
{
  *sectorSizeP = S;
  *blockSizeP = BLOCK;
  *inodeSizeP = INODE;
  *directBlocksP = DIRECT;
}
bool sgLogPanicked(StripeGroup*) { return fsP->panicked; }
void sgLogPanic(StripeGroup*, Errno rc)
{
  if (!fsP->panicked)
    fsP->panicRc = rc;
  fsP->panicked = true;
}
int sgLogNodeAddr(StripeGroup*) { return 0x0A000001; }
const char* sgLogName(StripeGroup*) { return "fs1"; }
void sgLogBeginUse(StripeGroup*, int) {}
void sgLogEndUse(StripeGroup*, int) {}

namespace {
void exceptionBody(void* parm)
{
  int which = (int)(intptr_t)parm;
  LogFile* lf = fsP->logPP != nullptr ? *fsP->logPP : fsP->logP;
  if (which == SG_EXCEPTION_LOG_BUFFER_FULL)
    lf->writebehind();
  else
    lf->logAlmostFull();
  pendingExceptions--;
}
}  // namespace

// Runs on a thread of its own, as the stripe group's exception threads do.
void sgLogRaiseException(StripeGroup*, int which)
{
  if (which == SG_EXCEPTION_LOG_ALMOST_FULL) {
    fsP->almostFullRaised++;
    if (!fsP->runAlmostFull)
      return;
  }
  pendingExceptions++;
  if (newThread(thnTestThread, exceptionBody, (void*)(intptr_t)which) == nullptr)
    std::abort();
}

Errno sgReadDA(StripeGroup*, const DiskAddr48& da, int nSectors, char* bufP)
{
  if (da.getDiskNum() == fsP->failReadsOnDisk && da.getSector() + nSectors > fsP->failReadsFrom)
    return E_IO;
  for (int i = 0; i < nSectors; i++) {
    DiskAddr48 a(da.getDiskNum(), da.getSector() + i);
    Sector s = readSector(a);
    std::memcpy(bufP + i * S, s.data(), S);
  }
  return E_OK;
}

Errno sgWriteDA(StripeGroup*, const DiskAddr48& da, int nSectors, const char* bufP)
{
  if (da.getDiskNum() == fsP->failWritesOnDisk)
    return fsP->failWritesRc;
  std::lock_guard<std::mutex> g(diskMutex);
  if (fsP->backingFd >= 0) {
    ssize_t n = pwrite(fsP->backingFd, bufP, (size_t)nSectors * S,
                       backingOffset(da.getDiskNum(), da.getSector()));
    return n == (ssize_t)nSectors * S ? E_OK : E_IO;
  }
  for (int i = 0; i < nSectors; i++)
    fsP->sectors[{da.getDiskNum(), da.getSector() + i}] =
        Sector((const unsigned char*)bufP + i * S, (const unsigned char*)bufP + (i + 1) * S);
  return E_OK;
}

Errno sgWriteRepDA(StripeGroup* sg, const RepDiskAddr& rda, int nSectors, const char* bufP)
{
  for (int r = 0; r < rda.nValidDiskAddrs; r++) {
    Errno rc = sgWriteDA(sg, rda.extract(r), nSectors, bufP);
    if (rc != E_OK)
      return rc;
  }
  return E_OK;
}

Errno sgReadRepDA(StripeGroup* sg, const RepDiskAddr& rda, int nSectors, char* bufP,
                  BlockValidator validateFn, void* validateArgP)
{
  Errno rc = E_IO;
  for (int r = 0; r < rda.nValidDiskAddrs; r++) {
    rc = sgReadDA(sg, rda.extract(r), nSectors, bufP);
    if (rc == E_OK && validateFn != nullptr)
      rc = validateFn(bufP, validateArgP);
    if (rc == E_OK)
      return rc;
  }
  return rc;
}

// --- What the log calls on the file layer ---

Errno llCreateLogBlocks(StripeGroup*, int, short disk, int nBlocks, char* inodeP,
                        uint32_t* genP, DiskAddr48* firstBlockP)
{
  uint32_t base = fsP->nextSector[disk] + 64;   // a gap, so that logs never touch
  fsP->nextSector[disk] = base + nBlocks * (BLOCK / S);
  std::memset(inodeP, 0, INODE);
  putBE32((unsigned char*)inodeP, FIXTURE_INODE_MAGIC);
  putBE32((unsigned char*)inodeP + 4, nBlocks);
  for (int b = 0; b < nBlocks; b++) {
    DiskAddr48 da(disk, base + b * (BLOCK / S));
    std::memcpy(inodeP + 8 + b * DISKADDR48_SIZE, da.bytes, DISKADDR48_SIZE);
  }
  *genP = 1;
  *firstBlockP = DiskAddr48(disk, base);
  return E_OK;
}

Errno logInodeBlocks(StripeGroup*, const char* inodeP, const DiskAddr48& firstBlock,
                     int* nBlocksP, DiskAddr48* blocks, int maxBlocks)
{
  const unsigned char* p = (const unsigned char*)inodeP;
  int n = (int)getBE32(p + 4);
  if (getBE32(p) != FIXTURE_INODE_MAGIC || n < 1 || n > maxBlocks)
    return E_INVAL;
  for (int b = 0; b < n; b++)
    std::memcpy(blocks[b].bytes, inodeP + 8 + b * DISKADDR48_SIZE, DISKADDR48_SIZE);
  if (blocks[0] != firstBlock)
    return E_INVAL;
  *nBlocksP = n;
  return E_OK;
}

