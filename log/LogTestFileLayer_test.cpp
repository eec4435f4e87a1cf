// The file layer of the log tests: log files made as format time makes
// them, as low-level files of a metadata-file test environment whose block
// I/O goes to the log tests' disks (LogFileTestSupport.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "bufmgr/Buffer.h"
#include "fs/ll/LLTestEnv.h"
#include "log/LogFileTestSupport.h"

namespace logtest {
namespace {
constexpr int LOG_INODE = 10;          // the log files' inode number
constexpr uint32_t FIRST_SECTOR = 64;  // where each disk's first file begins
uint32_t nextSector[8];                // per disk, past the last file made
StripeGroup* logDisksSG;               // whose disks the files' I/O reaches

// The environment outside any test of its own.
struct FileLayerEnv : LLTestEnv {
  void TestBody() override {}
};

Errno logDiskReadRep(StripeGroup*, const RepDiskAddr& rda, int n, Buffer& buf, int, int off,
                     int, long long, BlockValidator v, void* arg)
{
  if (off == 0)
    return sgReadRepDA(logDisksSG, rda, n, buf, v, arg);
  // The log's read fills its buffer from the start: read aside and copy.
  Buffer* b = newBuffer(n * S, btLLData, 0, nullptr, 0);
  Errno e = sgReadRepDA(logDisksSG, rda, n, *b, v, arg);
  if (e == E_OK)
    std::memcpy(buf.getDataAddr() + off, b->getDataAddr(), (size_t)n * S);
  delete b;
  return e;
}
Errno logDiskWriteRep(StripeGroup*, const RepDiskAddr& rda, int n, Buffer& buf, int, int off,
                      int, long long)
{
  return sgWriteRepDA(logDisksSG, rda, n, buf, off);
}
Errno logDiskReadOne(StripeGroup*, DiskAddr48 da, int n, Buffer& buf, int)
{
  return sgReadDA(logDisksSG, da, n, buf);
}
}  // namespace

void resetTestFileLayer()
{
  for (uint32_t& n : nextSector)
    n = FIRST_SECTOR;
}

void useLogDisksForFiles(StripeGroup* sg)
{
  logDisksSG = sg;
  llDiskIO.readRep = logDiskReadRep;
  llDiskIO.writeRep = logDiskWriteRep;
  llDiskIO.readOne = logDiskReadOne;
}

Errno createLogFile(LLTestEnv& env, LLOpenFile* inodeFileP, int inodeNum, short disk,
                    long long size, GenNum* genP, DiskAddr48* firstBlockP, int* nDataSectorsP)
{
  Errno e;
  LLOpenFile* f = new LLOpenFile(env.sg(), inodeFileP, &e);
  Buffer* work = newBuffer(BLOCK, btLLData, 0, nullptr, 0);
  if (e == E_OK)
    e = LogFile::llCreate(env.sg(), f, work, env.allocMap(), inodeNum, disk, size, genP,
                          firstBlockP, nDataSectorsP, false);
  delete work;
  delete f;
  return e;
}

RepDiskAddr makeLogIn(LLTestEnv& env, LLOpenFile* inodeFileP, int inodeNum, int nBlocks,
                      const std::vector<int>& disks)
{
  RepDiskAddr rda;
  for (int d : disks) {
    GenNum gen;
    DiskAddr48 first;
    int nData;
    Errno e = createLogFile(env, inodeFileP, inodeNum, (short)d,
                            (long long)nBlocks * BLOCK - (INODE + 4 * S), &gen, &first, &nData);
    if (e != E_OK) {
      std::fprintf(stderr, "making a log file on disk %d: error %d\n", d, (int)e);
      std::abort();
    }
    rda.append(first);
  }
  return rda;
}

LLTestEnv* newLogFileLayer(StripeGroup* sg, int disk, LLOpenFile** inodeFilePP)
{
  auto* env = new FileLayerEnv();   // zeroed: its unused parts are never set up
  if (!env->setUpLL(true))
    std::abort();
  useLogDisksForFiles(sg);
  env->sg()->sgDesc.fullBlockSize = BLOCK;   // the log tests' geometry
  // The inode file lies on the disk given, in front of the logs.
  env->map.onlyDisk = disk;
  env->map.nextSector = nextSector[disk];
  env->createInodeFile(LOG_INODE + 1, inodeFilePP);
  if (testing::Test::HasFatalFailure()) {
    std::fprintf(stderr, "making the log files' inode file failed\n");
    std::abort();
  }
  nextSector[disk] = env->map.nextSector;
  return env;
}

void deleteLogFileLayer(LLTestEnv* env, LLOpenFile* inodeFileP)
{
  delete inodeFileP;
  env->tearDownLL();
  delete static_cast<FileLayerEnv*>(env);
}

RepDiskAddr makeLog(int nBlocks, const std::vector<int>& disks, StripeGroup* sg)
{
  LLOpenFile* inodeFileP;
  LLTestEnv* env = newLogFileLayer(sg, disks[0], &inodeFileP);
  RepDiskAddr rda;
  for (int d : disks) {
    env->map.nextSector = nextSector[d];
    rda.append(makeLogIn(*env, inodeFileP, LOG_INODE, nBlocks, {d}).extract(0));
    nextSector[d] = env->map.nextSector;
  }
  deleteLogFileLayer(env, inodeFileP);
  return rda;
}

}  // namespace logtest
