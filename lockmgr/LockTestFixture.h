// Test fixture of the lock layer over LockTestEnv.h.
#pragma once

#include <gtest/gtest.h>

#include "lockmgr/LockTestEnv.h"

class LockTest : public ::testing::Test, protected LockTestEnv {
 protected:
  void makeTable(int needToken, int maxFree = 32, int nBuckets = 64)
  {
    LockTestEnv::makeTable(needToken, maxFree, nBuckets);
  }
  void SetUp() override
  {
    ASSERT_TRUE(setUp());
    sgStandIn.useCount = 1;   // a mounted file system
  }
  void TearDown() override
  {
    tearDown();
    EXPECT_EQ(testObjsLive.load(), 0);
  }
  static ObjKey key(uint32_t n) { return ObjKey{{1, 2, 3, n}}; }
  // A held object with its mutex released.
  TestObj* hold(uint32_t n)
  {
    CacheObj* cP = nullptr;
    EXPECT_EQ(htP->lookupAndHold(&cP, key(n), sg(), LO_CREAT), E_OK);
    cP->mutex.release();
    return static_cast<TestObj*>(cP);
  }
  void release(CacheObj* cP)
  {
    cP->mutex.acquire();
    cP->cacheObjReleM();
  }
};
