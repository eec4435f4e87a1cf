// The file-life tests' environment: the file cache over the log tests'
// disks, an inode file of as many records as the inode map covers, the
// inode map's file (inode 2) opened with the log, a root directory (inode
// 3) whose first block holds its "..", and the node's log (inode 4).
// Creates, opens, closes and the namespace operations run on it as on a
// mounted file system of one node.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fs/alloc/AllocTestSupport.h"
#include "fs/cache/BufferDesc.h"
#include "fs/names/DirLayout.h"
#include "fs/names/Direct.h"
#include "fs/cache/FileCacheTestEnv.h"
#include "fs/meta/FileMetadata.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsSync.h"
#include "fs/alloc/InodeMapTestEnv.h"
#include "log/LogFileTestSupport.h"
#include "log/LogRecovery.h"
#include "stripe/SGDescReplica.h"

struct FileLifeTestEnv : FileCacheTestEnv {
  static constexpr int GROUP = 5;
  static constexpr int BUFSIZE = 4096;
  static constexpr int LOG_INODE = 4;   // after the root directory's
  static constexpr int LOG_BLOCKS = 8;

  RepDiskAddr logDA;
  LogFile* lf = nullptr;
  FileSystem* fsP = nullptr;
  SGInodeMap* imP = nullptr;
  bool formatted = false;   // the inode map, on the first mount
  int savedPrefetch = 0;
  DirLayout dirLayout;
  // The file system's block map: blocks come from the environment's
  // allocation map through the allocator pools; every free is recorded here.
  CountingMap blockFrees{std::vector<int>(8, 1 << 20)};

  void setUpLife()
  {
    logtest::resetFS();
    ASSERT_TRUE(setUpFS(100, true, [] { logtest::useLogDisksForFiles(logtest::testSG()); }));
    // The log's replay in this program counts an inode's addresses as the
    // log tests' geometry gives them: the inodes hold that many.
    sg()->sgDesc.diskAddrsPerInode = logtest::DIRECT;
    testAllocP = &map;
    BufferDesc::classInit();
    createInodeFile(InodeMapTestEnv::nInodes, &inodeFileP);
    testInodeFileP = inodeFileP;
    registerFileLogRecords();
    InitDir();
    SGInodeMap::classInit();
    // The deallocation history without read-ahead: no prefetch thread.
    savedPrefetch = maxInodeDeallocPrefetch;
    maxInodeDeallocPrefetch = 0;
    InodeMapTestEnv::describeIMap(sg()->sgDesc, imScatter);
    ASSERT_TRUE(InodeMapTestEnv::makeIMapFile(*this, inodeFileP));
    makeRootDir();
    // The file system's directory layout, as its open makes it.
    ASSERT_EQ(dirLayoutInit(&dirLayout, &sg()->sgDesc, sg()->sgDesc.subblocksPerDirBlock), E_OK);
    sg()->dirLayoutP = &dirLayout;
    logDA = logtest::makeLogIn(*this, inodeFileP, LOG_INODE, LOG_BLOCKS, {1});
    mount();
  }
  // The node's mount: the log opened for appending, the file system and its
  // inode map over it.
  void mount()
  {
    if (formatted) {
      ASSERT_EQ(recoverLog(), E_OK);
    }
    lf = logtest::newLog();
    logtest::fsP->logP = lf;
    ASSERT_EQ(lf->openForAppend(sg(), GROUP, logDA, MAX_LOG_BUFFERS, BUFSIZE), E_OK);
    sg()->lfP = lf;
    fsP = FileSystem::newFileSystem(sg());
    ASSERT_NE(fsP, nullptr);
    fsP->blockAllocMapP = &blockFrees;
    testStandInMapP = &blockFrees;
    sg()->fsP = fsP;
    ASSERT_EQ(SGInodeMap::newSGInodeMap(sg(), nullptr, inodeFileP, allocMap(), &imP), E_OK);
    if (!formatted) {
      ASSERT_EQ(imP->formatIAlloc(InodeMapTestEnv::firstFree, 0), E_OK);
      formatted = true;
    }
    imP->lfP = lf;
    fsP->inodeAllocMapP = imP;
    sg()->useCount++;   // the mount's use: operations begin and end their own
    // Opened as a mount leaves it: operations that pin the file system
    // themselves (preallocation, data written) check it.
    sg()->formatted = sg()->isOpen = 1;
  }
  // The node's unmount: every cached file written and dropped, the map's
  // segments written, the log forced and closed.
  void unmount()
  {
    writeCachedBlocks();
    EXPECT_EQ(syncFS(sg(), 0, nullptr, nullptr), E_OK);
    dropAllFiles();
    if (fsP != nullptr) {
      sg()->formatted = sg()->isOpen = 0;
      sg()->useCount--;
      EXPECT_EQ(imP->flushIAlloc(), E_OK);
      fsP->inodeAllocMapP = nullptr;
      delete imP;
      imP = nullptr;
    }
    if (lf != nullptr) {
      lf->acquire();
      EXPECT_EQ(lf->forceHaveLock(lf->lastRecLsn), E_OK);
      lf->release();
    }
    sg()->lfP = nullptr;
    if (fsP != nullptr) {
      fsP->blockAllocMapP = nullptr;   // the fixture's
      testStandInMapP = nullptr;
      sg()->fsP = nullptr;
      delete fsP;
      fsP = nullptr;
    }
    if (lf != nullptr)
      logtest::deleteLog(lf);
    lf = nullptr;
    logtest::fsP->logP = nullptr;
  }
  // The node stops at this point with its log forced: the next mount finds
  // the disks as they are now and recovers the log.  The unmount here only
  // ends the node's state in memory; what it writes is thrown away.
  void crash() { restartFrom(forcedImage()); }
  // The disks as a crash at this point leaves them, the log forced.
  using DiskImage = decltype(logtest::TestFS::sectors);
  DiskImage forcedImage()
  {
    lf->acquire();
    EXPECT_EQ(lf->forceHaveLock(lf->lastRecLsn), E_OK);
    lf->release();
    return logtest::fsP->sectors;
  }
  // The node's state ended and the file system mounted again on image.
  void restartFrom(const DiskImage& image)
  {
    unmount();
    logtest::fsP->sectors = image;
    mount();
  }
  // The log's recovery that a mount after the node's last one runs.
  Errno recoverLog()
  {
    LogRecovery rec(sg(), nullptr);
    unsigned need = 0;
    Errno e = rec.open(GROUP, logDA, &need);
    if (e == E_OK && need)
      e = rec.recover(4);
    if (e == E_OK && need)
      e = rec.getLogFile()->markAvailable(LogFile::lfRecovering);
    return e;
  }
  // Every cached file's dirty blocks written, as the unmount's flush does.
  void writeCachedBlocks()
  {
    FileHashTab* ht = fileHashTab();
    std::vector<OpenFile*> files;
    ht->htMutex.acquire();
    for (int l = 0; l < 3; l++)
      for (BaseCacheObj* c = ht->lruListHead[l].lruNextP; c != &ht->lruListHead[l]; c = c->lruNextP)
        files.push_back((OpenFile*)c);
    ht->htMutex.release();
    for (OpenFile* of : files) {
      if (!of->cached || of->metadata.dataBytesPerFileBlock <= 0)
        continue;   // no inode read: no blocks
      int written = 0;
      ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
      EXPECT_EQ(of->flushAllBuffers(0, ByteRange{0, INT64_MAX}, &written, nullptr, nullptr), E_OK);
      of->ReleaseFlushFlag(0);
    }
  }
  void tearDownLife()
  {
    SharedHashTab* buffers = g->BufferHTP;
    unmount();
    sg()->dirLayoutP = nullptr;
    tearDownFS();
    buffers->destroy();
    delete buffers;
    maxInodeDeallocPrefetch = savedPrefetch;
  }

  // Inode 3 as a new file system gets it: a directory of one block that
  // holds only its "..", two links, the root's generation.
  void makeRootDir()
  {
    StripeGroupDesc& d = sg()->sgDesc;
    d.metadataAtomicSectorSize = 512;
    d.subblocksPerFullBlock = 1;
    d.subblocksPerDirBlock = 1;
    d.dirAlignmentShift = 4;
    // One copy of everything, as a new file system of one disk has it.
    d.defaultMetadataReplicas = d.defaultMaxMetadataReplicas = 1;
    d.defaultDataReplicas = d.defaultMaxDataReplicas = 1;
    Errno e;
    LLOpenFile f(sg(), inodeFileP, &e);
    ASSERT_EQ(e, E_OK);
    ASSERT_EQ(f.create(ROOT_DIR_INODE, 0, allocMap(), 1, 1, 2, INDIRECTION_DIRECT, -1), E_OK);
    Buffer* b = newBuffer(f.dataBytesPerFileBlock, btLLData, 0, nullptr, 0);
    ASSERT_EQ(KVLInitRootDir(sg(), f, b), E_OK);
    ASSERT_EQ(f.sync(), E_OK);
    LLCachedRecAddr rec;
    ASSERT_EQ(inodeFileP->readRecord(ROOT_DIR_INODE, b, 0, d.inodeSize, nullptr, nullptr, &rec),
              E_OK);
    Inode ino(b->getDataAddr());
    ino.setStatus(USERFILE);
    ino.setMode(040755);
    ino.setNlink(2);
    ino.setGeneration(GenNum::of(ROOT_DIR_GEN));
    ino.setChecksum(NoChecksum);
    ASSERT_EQ(inodeFileP->writeRecord(ROOT_DIR_INODE, b, d.inodeSize, &rec, nullptr, LLInodeBlock,
                                      0),
              E_OK);
    rec.setToNULL();
    delete b;
  }
  static FileUID rootUID() { return FileUID{ROOT_DIR_INODE, GenNum(GenNum::any), 0}; }

  // Inode ino's record as the inode file holds it; after an unmount that is
  // what is on disk.
  std::vector<uint8_t> inodeRecord(int ino)
  {
    std::vector<uint8_t> out;
    onInodeRecord(ino, [&](Inode& i) { out.assign(i.bytes(), i.bytes() + sg()->sgDesc.inodeSize); },
                  false);
    return out;
  }
  // Sets the stored link count of an inode while the file system is not
  // mounted: the fixture for the link-count limit.
  void setStoredNlink(int ino, int nlink)
  {
    onInodeRecord(ino, [&](Inode& i) {
      i.setNlink(nlink);
      i.setChecksum(NoChecksum);
    }, true);
  }
  template <typename Fn>
  void onInodeRecord(int ino, Fn fn, bool write)
  {
    int size = sg()->sgDesc.inodeSize;
    Buffer* b = newBuffer(inodeFileP->dataBytesPerFileBlock, btLLData, 0, nullptr, 0);
    LLCachedRecAddr rec;
    ASSERT_EQ(inodeFileP->readRecord(ino, b, 0, size, nullptr, nullptr, &rec), E_OK);
    Inode i(b->getDataAddr());
    fn(i);
    if (write) {
      EXPECT_EQ(inodeFileP->writeRecord(ino, b, size, &rec, nullptr, LLInodeBlock, 0), E_OK);
    }
    rec.setToNULL();
    delete b;
  }
};
