// The operation-context tests' environment: the file cache's environment
// with an inode file of 48 live records, a block cache of the test's own
// (a descriptor per block number, its lock mode and the calls made), the
// thread's DMAPI context and the SMB oplocks of other clients, all set by
// the test.  The definitions replace the layer's interim ones.
#pragma once

#include <map>
#include <vector>

#include "fs/names/FSOperation.h"
#include "fs/cache/FileCacheTestEnv.h"
#include "fs/names/LockTab.h"

struct FakeBlockCache {
  struct Desc {
    int64_t block = -1;
    int lock = LkObj::nl;
  };
  std::map<int64_t, Desc> descs;
  std::vector<int64_t> notCached;
  int lookups = 0, viaOpenFile = 0, movedToDone = 0;
  Desc* desc(BufferDesc* bdP) { return reinterpret_cast<Desc*>(bdP); }
};
inline FakeBlockCache* fakeBlocks = nullptr;
inline int testDmContext = 0;
// Nonblocking oplock tests still to refuse, and the breaks waited for.
inline int oplockRefusals = 0;
inline int oplockBreaks = 0;

struct FSOpTestEnv : FileCacheTestEnv {
  static constexpr int NRecords = 48;
  FakeBlockCache blocks;

  bool setUpOp()
  {
    if (!setUpFS(100))
      return false;
    createInodeFile(NRecords, &inodeFileP);
    testInodeFileP = inodeFileP;
    InodeHeader h = liveLevel1Header();
    h.fileSize = 1 << 20;
    for (int i = 4; i < NRecords; i++)
      writeInodeRecord(inodeFileP, i, h);
    fakeBlocks = &blocks;
    testDmContext = 0;
    oplockRefusals = oplockBreaks = 0;
    return true;
  }
  void tearDownOp()
  {
    sg()->dmapiEnabled = 0;
    fakeBlocks = nullptr;
    tearDownFS();
  }
  // The byte-range locks held on the file (its ro and xw lists).
  static int brLocksHeld(const OpenFile* of)
  {
    int n = 0;
    for (int m : {BRLock::ro, BRLock::xw})
      for (const BRLock* bP = of->brl.ll.heldListHeadPP[m]; bP != nullptr; bP = bP->nextP)
        n++;
    return n;
  }
};
