// The block allocation map's test environment with a log: the map test
// environment hosted as a daemon of its own, with the log tests' memory
// disks under the metadata files, formatted, and a log in the inode file.
#pragma once

#include "fs/alloc/AllocMapTestEnv.h"
#include "fs/ll/LLAllocMap.h"
#include "log/LogConfig.h"
#include "log/LogFileTestSupport.h"
#include "log/LogRecovery.h"

struct AllocLogTestEnv : AllocMapTestEnv {
  static constexpr int GROUP = 5;
  static constexpr int BUFSIZE = 4096;
  static constexpr int LOG_INODE = 2;   // the inode file's records past the map file's

  void setUpLogged()
  {
    logtest::resetFS();
    ASSERT_EQ(AllocLogClassInit(), E_OK);
    LogConfig::typeDesc[lrtAlloc].recoverFn = RecoverAllocSegment;
    ASSERT_TRUE(setUpMap(0, [] { logtest::useLogDisksForFiles(logtest::testSG()); }, true));
    format();
    rda = logtest::makeLogIn(*this, inodeFileP, LOG_INODE, 8, {1});
    lf = logtest::newLog();
    logtest::fsP->logP = lf;
    ASSERT_EQ(lf->openForAppend(sg(), GROUP, rda, MAX_LOG_BUFFERS, BUFSIZE), E_OK);
    mapP->lfP = lf;
  }
  void tearDownLogged()
  {
    if (lf != nullptr)
      fail();
    tearDownMap();
  }
  void format()
  {
    ASSERT_EQ(formatWholeDisks(), E_OK);
  }
  void forceAll()
  {
    lf->acquire();
    ASSERT_EQ(lf->forceHaveLock(lf->lastRecLsn), E_OK);
    lf->release();
  }
  // The node fails with its log forced (unless it panicked) and its
  // segments not written.
  void fail()
  {
    if (!logtest::fsP->panicked)
      forceAll();
    mapP->lfP = nullptr;
    for (int r = 0; r < nRegions; r++) {
      AllocSegment* s = mapP->segment(r, 0);
      s->allocUpdate.cleanup(1);
      if (s->dataP != nullptr) {
        s->dataP->modified = false;
        ASSERT_EQ(s->flushAndDiscardData(), E_OK);
      }
    }
    logtest::deleteLog(lf);
    lf = nullptr;
    logtest::fsP->logP = nullptr;
  }

  RepDiskAddr rda;
  LogFile* lf = nullptr;
};
