// The file system of LogFileTestSupport.h behind the calls the log makes on
// its file system and file layer, for the log-file tests and benchmark.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <unistd.h>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/ThreadNames.h"
#include "log/LogConfig.h"
#include "log/LogFileTestSupport.h"
#include "log/LogWrapHelper.h"
#include "tasking/TestThreads.h"
#include "tasking/Thread.h"

namespace logtest {

// Block I/O from the log funnels into readSectors and writeSectors, which keep the data in the
// sector map of fsP or, when its backingFd is set, in one file; diskMutex guards either store. The
// file system's state and the failures to inject are also read from fsP, so it must be set before
// any of these calls. Raised exceptions run on threads of their own, counted in pendingExceptions,
// and a log or fsP may be destroyed only after drainExceptions has waited for them.
TestFS* fsP;
namespace {
std::mutex diskMutex;
char sgToken;
std::atomic<int> pendingExceptions{0};
}  // namespace

// The result is only an address to pass around: no StripeGroup lies behind it, so it must not be
// dereferenced.
StripeGroup* testSG() { return reinterpret_cast<StripeGroup*>(&sgToken); }

// Draining comes before the delete because exception threads read fsP and the log it names.
void resetFS()
{
  registerTestRecordFormats();
  drainExceptions();
  delete fsP;
  fsP = new TestFS();
  resetTestFileLayer();
}

void drainExceptions()
{
  while (pendingExceptions.load() > 0)
    Thread::cede(0, "test waits for exception threads");
  waitForIdleWrapHelpers();
}

namespace {
// A backed file system keeps disk d's sector n at sector (d << 24) + n of
// its file, so that what was written outlives the process.
off_t backingOffset(int disk, uint32_t sector)
{
  // Disk 1, sector 5 lands at (16777216 + 5) * 512 = 8589937152. The cast widens before the shift,
  // and sector numbers must stay below 1 << 24 or they run into the next disk's range.
  return (((off_t)disk << 24) + sector) * S;
}

Sector readSectorLocked(const DiskAddr48& da)
{
  if (fsP->backingFd >= 0) {
    Sector s(S, 0);
    // A read past the end of the file returns fewer bytes and leaves zeros, matching what the map
    // gives for a sector never written.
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

// One hold of the mutex spans all the reads, so no write falls between them.
void readSectorsAtOnce(const DiskAddr48* places, int n, Sector* out)
{
  std::lock_guard<std::mutex> g(diskMutex);
  for (int i = 0; i < n; i++)
    out[i] = readSectorLocked(places[i]);
}

Errno readSectors(const DiskAddr48& da, int nSectors, void* dataP)
{
  // The end of the request counts: with failReadsFrom 10, four sectors from 6 succeed, but four
  // from 7 fail.
  if (da.getDiskNum() == fsP->failReadsOnDisk && da.getSector() + nSectors > fsP->failReadsFrom)
    return E_IO;
  std::lock_guard<std::mutex> g(diskMutex);
  for (int i = 0; i < nSectors; i++) {
    Sector s = readSectorLocked(DiskAddr48(da.getDiskNum(), da.getSector() + i));
    std::memcpy((char*)dataP + i * S, s.data(), S);
  }
  return E_OK;
}

Errno writeSectors(const DiskAddr48& da, int nSectors, const void* dataP)
{
  // An injected failure stores nothing; the default of -1 matches no disk.
  if (fsP->failWritesOnDisk == 0 || da.getDiskNum() == fsP->failWritesOnDisk)
    return fsP->failWritesRc;
  const unsigned char* p = (const unsigned char*)dataP;
  std::lock_guard<std::mutex> g(diskMutex);
  if (fsP->backingFd >= 0) {
    ssize_t n = pwrite(fsP->backingFd, p, (size_t)nSectors * S,
                       backingOffset(da.getDiskNum(), da.getSector()));
    return n == (ssize_t)nSectors * S ? E_OK : E_IO;
  }
  for (int i = 0; i < nSectors; i++)
    fsP->sectors[{da.getDiskNum(), da.getSector() + i}] = Sector(p + i * S, p + (i + 1) * S);
  return E_OK;
}

void deleteLog(LogFile* lf)
{
  drainExceptions();
  lf->~LogFile();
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
  // The first panic's code is kept; later ones don't replace it.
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
  // logPP is followed when the thread runs, so it yields the log named at that moment.
  LogFile* lf = fsP->logPP != nullptr ? *fsP->logPP : fsP->logP;
  if (which == SG_EXCEPTION_LOG_BUFFER_FULL)
    lf->writebehind();
  else
    lf->logAlmostFull();
  // This comes last, since a drained count lets the log be destroyed.
  pendingExceptions--;
}
}  // namespace

// Runs on a thread of its own, as the stripe group's exception threads do.
void sgLogRaiseException(StripeGroup*, int which)
{
  if (which == SG_EXCEPTION_LOG_ALMOST_FULL) {
    // Counted even when the wrap is then suppressed.
    fsP->almostFullRaised++;
    if (!fsP->runAlmostFull)
      return;
  }
  // Counting before the thread starts keeps drainExceptions from seeing zero while one is about to
  // run.
  pendingExceptions++;
  if (newThread(thnTestThread, exceptionBody, (void*)(intptr_t)which) == nullptr)
    std::abort();
}

Errno sgReadDA(StripeGroup*, const DiskAddr48& da, int nSectors, Buffer& buf)
{
  return readSectors(da, nSectors, buf.getDataAddr());
}

Errno sgWriteDA(StripeGroup*, const DiskAddr48& da, int nSectors, Buffer& buf)
{
  return writeSectors(da, nSectors, buf.getDataAddr());
}

// Stops at the first failing replica; those already written keep the new data.
Errno sgWriteRepDA(StripeGroup*, const RepDiskAddr& rda, int nSectors, Buffer& buf,
                   int ioBufOffset)
{
  for (int r = 0; r < rda.nValidDiskAddrs; r++) {
    Errno rc = writeSectors(rda.extract(r), nSectors, buf.getDataAddr() + ioBufOffset);
    if (rc != E_OK)
      return rc;
  }
  return E_OK;
}

// A copy that validateFn rejects is treated like a failed read and the next replica is tried; if
// none passes, the last error is returned, or E_IO with no replicas.
Errno sgReadRepDA(StripeGroup*, const RepDiskAddr& rda, int nSectors, Buffer& buf,
                  BlockValidator validateFn, void* validateArgP)
{
  Errno rc = E_IO;
  for (int r = 0; r < rda.nValidDiskAddrs; r++) {
    rc = readSectors(rda.extract(r), nSectors, buf.getDataAddr());
    if (rc == E_OK && validateFn != nullptr)
      rc = validateFn(buf.getDataAddr(), validateArgP);
    if (rc == E_OK)
      return rc;
  }
  return rc;
}
