// The file cache's test environment: the metadata files' environment (the
// lock layer's private segment, memory disks, a stripe group) with the
// file-system layer's global state made in it, a file table, an inode file
// of a few records, and open instances whose kernel record is a word of the
// test's own.  Files are cached through LockFile and InitOpenFile as the
// layer's callers do.
#pragma once

#include <vector>

#include "fs/cache/FileCache.h"
#include "fs/cache/GlobalFS.h"
#include "fs/ll/LLTestEnv.h"
#include "fs/cache/OpenFile.h"

inline LLOpenFile* testInodeFileP = nullptr;

struct FileCacheTestEnv : LLTestEnv {
  static constexpr int InodeSize = 512;
  static constexpr int NInodeRecords = 16;
  static constexpr int Charge = 1000;
  GlobalFS* g = nullptr;
  LLOpenFile* inodeFileP = nullptr;
  int vinfoWord = 0;
  static inline Errno vinfoResult = E_OK;

  // A budget as a 256 MB pool gives it, for fileLimit files: the numbers
  // only (the objects come from the test segment's pool).
  static FileCacheBudgetIn budgetFor(int fileLimit)
  {
    return FileCacheBudgetIn{20 << 20, 256 << 20, PoolBlockOverhead, 64, fileLimit, -1, 32};
  }
  // hosted and ioHook as for LLTestEnv::setUpLL and AllocMapTestEnv::setUpMap.
  bool setUpFS(int fileLimit, bool hosted = false, void (*ioHook)() = nullptr)
  {
    if (!setUpLL(hosted) || !vrcTablesForTests())
      return false;
    if (ioHook != nullptr)
      ioHook();
    multiNode = 0;
    IndBlockCacheTerm();   // the layer's state makes the table again
    g = new GlobalFS(budgetFor(fileLimit));
    setGblFS(g);
    if (g->maxFiles != fileLimit)
      return false;
    sg()->perFileCharge = Charge;
    vinfoResult = E_OK;
    allocInstanceVinfo = [](OpenInstance* oiP) {
      if (vinfoResult == E_OK)
        oiP->vinfoP = oiP;   // any address: the kernel record is not read here
      return vinfoResult;
    };
    fileInodeFileOf = [](StripeGroup*, int) { return testInodeFileP; };
    return true;
  }
  void tearDownFS()
  {
    dropAllFiles();
    FileHashTab* ht = fileHashTab();
    ht->setMaxCompact(0);
    ht->destroy();
    delete ht;
    while (g->freeInstP != nullptr) {
      auto* oi = (OpenInstance*)g->freeInstP;
      g->freeInstP = oi->nextP;
      delete oi;
    }
    delete inodeFileP;
    testInodeFileP = nullptr;
    setGblFS(nullptr);
    tearDownLL();
  }

  void makeInodeFile()
  {
    createInodeFile(NInodeRecords, &inodeFileP);
    testInodeFileP = inodeFileP;
  }

  static FileUID uid(int inode) { return FileUID{inode, GenNum(GenNum::any), 0}; }

  // Caches the file (inode lock taken and released); null when refused.
  OpenFile* cacheFile(int inode, Errno* errP = nullptr)
  {
    OpenFile* of = nullptr;
    int got = LkObj::nl;
    Errno e = LockFile(&of, sg(), uid(inode), olmNone, LkObj::ro, &got, nullptr, LF_CREATE);
    if (e == E_OK && !of->cached)
      e = of->InitOpenFile(uid(inode), sg());
    if (of != nullptr)
      of->inodeLk.unlock_pelor(of, got);
    if (errP != nullptr)
      *errP = e;
    return e == E_OK ? of : nullptr;
  }
  // The cached file of the inode, or null (no hold kept).
  OpenFile* findFile(int inode)
  {
    CacheObj* c = nullptr;
    if (fileHashTab()->lookupAndHold(&c, openFileKey(sg(), uid(inode)), sg(), LO_COMPACTOK) !=
        E_OK)
      return nullptr;
    if (c->isCompact()) {
      fileHashTab()->htMutex.release();
      return nullptr;
    }
    c->cacheObjReleM();
    return (OpenFile*)c;
  }
  // Puts a cached file at the new end of LRU list l.
  void moveToList(OpenFile* of, int l)
  {
    FileHashTab* ht = fileHashTab();
    ht->htMutex.acquire();
    ht->removeLRU(of);
    ht->appendLRU(of, (unsigned)l);
    ht->htMutex.release();
  }
  void dropAllFiles()
  {
    FileHashTab* ht = fileHashTab();
    for (;;) {
      ht->htMutex.acquire();
      OpenFile* of = nullptr;
      for (int l = 0; l < 3 && of == nullptr; l++)
        if (ht->lruListHead[l].lruNextP != &ht->lruListHead[l])
          of = (OpenFile*)ht->lruListHead[l].lruNextP;
      if (of == nullptr) {
        ht->htMutex.release();
        return;
      }
      of->mutex.acquire();
      of->cacheObjHoldM();
      of->mutex.release();
      ht->htMutex.release();
      while (of->firstoiP != nullptr) {
        ASSERT_EQ(of->firstoiP->deleteOpenInstance(), E_OK);
      }
      of->destroyOnLastClose = 0;
      if (of->cached) {
        ASSERT_EQ(RemoveOpenFile(of, 0), E_OK);
      }
      of->mutex.acquire();
      of->cacheObjReleM();
    }
  }
};
