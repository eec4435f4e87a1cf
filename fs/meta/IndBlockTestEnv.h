// The descriptor cache's test environment: the lock layer's private segment
// with the indirect-block table, and owners whose block writes are counted.
#pragma once

#include <memory>
#include <vector>

#include "classes/basic/MutexNames.h"
#include "fs/meta/IndBlock.h"
#include "lockmgr/LockTestEnv.h"

struct TestIndOwner {
  ThMutex mutex{mtxLLIndListMutex};
  IndBlockOwner o;
  int writes = 0;
  Errno writeResult = E_OK;

  TestIndOwner(StripeGroup* sg, uint32_t inode)
  {
    o.init(sg, &mutex, 1, this);
    o.inodeNum = inode;
    o.writeIndirect = [](void* f, indBlockDesc*, unsigned) {
      auto* t = static_cast<TestIndOwner*>(f);
      t->writes++;
      return t->writeResult;
    };
  }
};

struct IndBlockTestEnv : LockTestEnv {
  bool setUpCache(int maxFilesToCache = 0)
  {
    if (!setUp())
      return false;
    return IndBlockCacheInit(maxFilesToCache) == E_OK;
  }
  void tearDownCache()
  {
    IndBlockCacheTerm();
    tearDown();
  }
  // Drops every descriptor of the owner, dirty ones as if written.
  static void dropAll(TestIndOwner& t)
  {
    while (!t.o.list.isEmpty()) {
      indBlockDesc* d = indBlockDesc::ofLinks(t.o.list.nextP);
      indBlockDesc* got = nullptr;
      ASSERT_EQ(getIndirectDescriptor(&t.o, d->getIndLevel(), d->getIndIndex(), 0, &got, nullptr),
                E_OK);
      got->setDirty(false);
      got->assignedIndDA = fsDiskAddr();
      deleteIndirectDescriptor(got);
    }
  }
};
