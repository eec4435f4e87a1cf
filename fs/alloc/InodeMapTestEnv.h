// The inode allocation map's test environment: the block map's (memory
// disks, an inode file, the block map's file) with the inode map's file
// (inode 2) of two segments in each of two regions of 32 inodes, 100 inodes
// of at most 1000, and the inode segments' table.
#pragma once

#include <memory>

#include "fs/alloc/AllocMapTestEnv.h"
#include "fs/cache/FileSystem.h"
#include "fs/alloc/InodeAllocMap.h"
#include "karvd/ConfigSettings.h"

struct InodeMapTestEnv : AllocMapTestEnv {
  static constexpr int iRegions = 2;
  static constexpr int iSegments = 2;
  static constexpr int bitsPerSegment = 32;
  static constexpr int bitsPerSubsegment = 16;
  static constexpr int nInodes = 100;
  static constexpr int firstFree = 5;   // inodes 0 to 4: the metadata files and a log'

  LLOpenFile* imapFileP = nullptr;
  SGInodeMap* imP = nullptr;
  FileSystem* mountP = nullptr;   // where the nodes find the map
  int savedHistory = 0;

  // The descriptor of the map: iRegions regions of iSegments segments.
  static void describeIMap(StripeGroupDesc& d, int imType)
  {
    d.imapLayout = {imType, iRegions, bitsPerSegment, imType == imCluster ? bitsPerSubsegment : 0};
    d.imapBits = iRegions * bitsPerSegment;
    d.imapSubsegBits = iRegions * d.imapLayout.nBitsPerSubsegment;
    d.nSegmentsPerIRegion = iSegments;
    d.nInodes = nInodes;
    d.maxInodes = 1000;
    d.surplusInodes = iRegions * iSegments * bitsPerSegment - nInodes;
    d.subblocksPerIAllocMapBlock = 1;
    d.calcActiveInodesPerISegment();
  }
  // The map's file (inode 2) of one zeroed record a block, in the inode
  // file of env.
  static bool makeIMapFile(LLTestEnv& env, LLOpenFile* inodeFileP)
  {
    Errno e;
    LLOpenFile* f = new LLOpenFile(env.sg(), inodeFileP, &e);
    if (e != E_OK || f->create(2, 0, env.allocMap(), 1, 2, 2, 1, -1) != E_OK)
      return false;
    Buffer* b = newBuffer(512, btLLData, 0, nullptr, 0);
    std::memset(b->getDataAddr(), 0, 512);
    // One record a block: records keep to whole sectors.
    for (int i = 0; i < iRegions * iSegments && e == E_OK; i++)
      e = f->append(b, nullptr);
    delete b;
    if (e != E_OK || f->sync() != E_OK)
      return false;
    delete f;
    return true;
  }
  bool setUpIMap(int imType, int history = 0, void (*ioHook)() = nullptr, bool hosted = false)
  {
    if (!setUpMap(0, ioHook, hosted))
      return false;
    InodeAllocHashTabInit();
    savedHistory = maxInodeDeallocHistory;
    maxInodeDeallocHistory = history;
    describeIMap(sg()->sgDesc, imType);
    // Room in the inode file for a log's inode after the root directory's.
    Buffer* ib = newBuffer(512, btLLData, 0, nullptr, 0);
    std::memset(ib->getDataAddr(), 0, 512);
    Inode(ib->getDataAddr()).setChecksum(NoChecksum);
    Errno e = inodeFileP->useAllocator(allocMap());
    if (e == E_OK)
      e = inodeFileP->append(ib, nullptr);
    delete ib;
    if (e != E_OK || inodeFileP->sync() != E_OK)
      return false;
    if (!makeIMapFile(*this, inodeFileP))
      return false;
    mountP = FileSystem::newFileSystem(sg());
    if (mountP == nullptr)
      return false;
    sg()->fsP = mountP;
    return openIMap(nullptr) == E_OK;
  }
  Errno openIMap(LogFile* lf)
  {
    return SGInodeMap::newSGInodeMap(sg(), lf, inodeFileP, allocMap(), &imP);
  }
  void closeIMap()
  {
    delete imP;
    imP = nullptr;
  }
  void tearDownIMap()
  {
    closeIMap();
    sg()->fsP = nullptr;
    delete mountP;
    maxInodeDeallocHistory = savedHistory;
    InodeAllocHashTabTerm();
    tearDownMap();
  }
  // The state of an inode as its record lies on disk.
  FatBit stateOnDisk(int ino)
  {
    IMapPos p = SGInodeMap::inode2IAllocSeg(imP->layout(), ino);
    std::vector<char> rec = imapRecord(p.s * iRegions + p.r);
    FatBitmap m(bitsPerSegment, InvalidFatBit,
                reinterpret_cast<BigEndUInt32*>(rec.data() + ia_off::bitmap));
    FatBit v = InvalidFatBit;
    m.getValue(p.b, &v);
    return v;
  }
  std::vector<char> imapRecord(int recNo)
  {
    int n = SGInodeMap::calcBytesPerSegment(bitsPerSegment);
    std::vector<char> out(n);
    Buffer* b = newBuffer(512, btLLData, 0, nullptr, 0);
    LLCachedRecAddr recda;
    EXPECT_EQ(imP->llFileP->readRecord(recNo, b, 0, n, nullptr, nullptr, &recda), E_OK);
    std::memcpy(out.data(), b->getDataAddr(), n);
    delete b;
    return out;
  }
};
