// Test support of the file-system descriptor: a descriptor with a sound
// geometry and a few disks, records patched field by field and resealed,
// and the messages that decoding prints on the daemon's standard error.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cfgmgr/CCTestSegment.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "stripe/StripeGroupDesc.h"

// Messages go to the daemon's own standard error (command socket 2).
constexpr int TestCmdFd = 2;

inline char* heapCopy(const char* s)
{
  if (s == nullptr)
    return nullptr;
  char* p = new char[std::strlen(s) + 1];
  std::strcpy(p, s);
  return p;
}

struct TestDisk {
  const char* name;
  const char* driver;
  int failureGroup;
  int holdsData, holdsMeta;
  DiskConfigStatus status;
  int weight;
};

// A descriptor as file-system creation leaves it: 512-byte sectors, 8 KB
// fragments (256 KB blocks), 512-byte inodes, 8 KB indirect blocks, three
// disks of quorum weight 1 with read and write quorum 2, one log.
inline void fillTestDesc(StripeGroupDesc& d, std::vector<TestDisk> disks = {})
{
  if (disks.empty())
    disks = {{"d1", "file", 1, 1, 1, DiskInUse, 1},
             {"d2", "file", 2, 1, 1, DiskInUse, 1},
             {"d3", "disk", -1, 0, 1, DiskInUse, 1}};
  d.origFmtVersion = d.curFmtVersion = 700;
  d.origFmtSysFlags = StripeGroupDesc::getSysFlags();
  d.uid.word[0] = 0x0A0B0C0D;
  d.uid.word[1] = 0x11223344;
  d.nameP = heapCopy("fs1");
  d.configVersion = 9;
  d.readQuorum[0] = d.writeQuorum[0] = 2;
  d.sgDescAreaSize = 131072;
  d.sectorSize = 512;
  d.metadataAtomicSectorSize = 512;
  d.subblockSize = 8192;
  d.subblocksPerFullBlock = 32;
  d.inodeSize = 512;
  d.indirectBlockSize = 8192;
  d.logFileSize = 1 << 20;
  d.longIOWarnLen = HiResTime(10u, 500000000u);
  d.defaultMetadataReplicas = d.defaultMaxMetadataReplicas = 1;
  d.defaultDataReplicas = 1;
  d.defaultMaxDataReplicas = 2;
  d.nNodes = 4;
  d.avgFileSize = 1 << 20;
  d.ioParallelism = 2;
  d.nAllocRegions = 8;
  d.nSegmentsPerRegion = 1;
  d.nInodes = 1000;
  d.maxInodes = 5000;
  d.imapLayout = {imScatter, 4, 250, 0};
  d.nSegmentsPerIRegion = 1;
  d.subblocksPerInodeBlock = d.subblocksPerAllocMapBlock = d.subblocksPerIAllocMapBlock = 32;
  d.subblocksPerDirBlock = 4;
  d.dirAlignmentShift = 5;
  d.diskAddrSize = 6;
  d.xAttrFileInode = 7;
  d.descMigratePending = 0;
  d.inode0Addr.append(DiskAddr48(1, 0x123));
  d.nDiskDataItems = (int)disks.size();
  for (int i = 0; i < d.nDiskDataItems; i++) {
    SGDiskData* x = StripeGroupDesc::allocDiskItem();
    ASSERT_NE(x, nullptr);
    x->uid.word[0] = 0x100 + i;
    x->uid.word[1] = 0x200 + i;
    x->status = disks[i].status;
    x->availability = DiskOK;
    x->devNameHintP = heapCopy(disks[i].name);
    x->driverTypeP = heapCopy(disks[i].driver);
    x->pSectorSize = 512;
    x->failureGroupId = disks[i].failureGroup;
    x->holdsData = (int16_t)disks[i].holdsData;
    x->holdsMetadata = (int16_t)disks[i].holdsMeta;
    x->nSectors = 100000 + i;
    x->quorumWeight[0] = (int16_t)disks[i].weight;
    x->inode0Sector = 8;
    x->allocCarried[0] = 0x5151;
    x->allocCarried[1] = -2;
    d.diskDataPP[i] = x;
  }
  d.nLogDataItems = 1;
  d.logDataP = new SGLogData[1]();
  d.logDataP[0] = {3, DiskAddr48(2, 0x4000), 0x77, 0x01020304, 17, 2048};
  d.snaplinkNameP = StripeGroupDesc::allocSnapName("links", 0);
}

// Adds a snapshot item to a descriptor that has room for `capacity`.
inline void addTestSnapshot(StripeGroupDesc& d, const char* name, int capacity = 4)
{
  if (d.snapDataP == nullptr) {
    d.snapDataP = StripeGroupDesc::allocSnapData(capacity);
    d.maxSGSnapItems = capacity;
  }
  SGSnapData& s = d.snapDataP[d.nSGSnapItems++];
  s.snapStatus = SnapValid;
  s.snapId = d.nSGSnapItems;
  s.snapMountId = d.nSGSnapItems;
  s.snapInodeDA.append(DiskAddr48(3, 0x9000));
  s.snapDirNameP = StripeGroupDesc::allocSnapName(name, 0);
  std::memcpy(s.snapTime, "\0\0\0\0\x5F\x00\x00\x01", 8);
  s.snapXAttrFileInode = 21;
  s.snapUserQFInode = -1;
  s.snapGroupQFInode = 23;
}

// An encoded record that tests patch: fields are changed at their offsets
// and the checksum is made right again.
struct Record {
  std::vector<char> buf;

  explicit Record(const StripeGroupDesc& d, int size = 0, int room = 0)
  {
    int n = size > 0 ? size : d.calcSize();
    buf.assign(room > n ? room : n, '\x5A');
    result = d.writeToBuf(buf.data(), n, (int)buf.size());
  }
  Errno result;

  unsigned char* at(int off) { return reinterpret_cast<unsigned char*>(buf.data()) + off; }
  uint32_t get32(int off) { return getBE32(at(off)); }
  uint16_t get16(int off) { return getBE16(at(off)); }
  Record& put32(int off, uint32_t v)
  {
    putBE32(at(off), v);
    return reseal();
  }
  Record& put16(int off, uint16_t v)
  {
    putBE16(at(off), v);
    return reseal();
  }
  Record& put8(int off, uint8_t v)
  {
    *at(off) = v;
    return reseal();
  }
  Record& reseal()
  {
    putBE32(at(sgdesc::offChecksum),
            CalcChecksum(buf.data(), (int)get32(sgdesc::offLength), sgdesc::offChecksum));
    return *this;
  }
  int length() { return (int)get32(sgdesc::offLength); }
};

struct Decoded {
  Errno err;
  std::string messages;
};

// Decodes buf into d, with what decoding printed.
inline Decoded decode(StripeGroupDesc& d, char* buf, int bufLen)
{
  testing::internal::CaptureStderr();
  Errno e = d.readFromBuf(buf, bufLen, TestCmdFd, nullptr);
  return {e, testing::internal::GetCapturedStderr()};
}

// The tests' allocations from the shared segment's pool.
class SGDescTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    if (SharedSegmentBase == nullptr)
      ccPrivateSegment();
  }
};
