// The checks of an inode record taken into a cached file: replica counts,
// fan-outs, sizes against full blocks (as read and as merged), the disks
// of its addresses, each refused with 214 and its error record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs/ll/FSError.h"
#include "fs/meta/IndBlock.h"
#include "fs/meta/InodeCheck.h"
#include "stripe/StripeGroupDesc.h"

// The error records raised, by code.
int fsErrorRecords[256];
// The name follows the linker's wrap convention around the mangled name of LogFSError, so calls
// land here when the test is linked with that option. The mangled name encodes the parameter
// types: if the signature changes, this name must change with it. Masking the code keeps the index
// within the 256 counters.
extern "C" void __wrap__Z10LogFSError7FSErrorPKcS1_z(int code, const char*, const char*, ...)
{
  fsErrorRecords[code & 0xFF]++;
}

namespace {

constexpr int InodeSize = 512;

// 512-byte subblocks, 16 KB indirect blocks, 6-byte addresses.
struct Desc : StripeGroupDesc {
  // Both slot counts come from the same helpers the tests' expectations rest on: 68 addresses fit
  // in the 512-byte inode and 2723 in an indirect block.
  Desc()
  {
    subblockSize = 512;
    diskAddrSize = 6;
    diskAddrsPerInode = nInodeDAs(InodeSize, 6);
    diskAddrsPerIndBlock = indBlockSlots(16384, 6);
  }
};

// A live level-1 user file of 8 KB in 4 KB blocks (code 3: 8 subblocks).
struct Rec {
  // Filling with 0xFF makes every address slot null. The vector must be declared before i, which
  // takes its data pointer on construction.
  std::vector<uint8_t> b = std::vector<uint8_t>(InodeSize, 0xFF);
  Inode i{b.data()};
  Rec()
  {
    // Only the header is zeroed, which leaves the null addresses behind it in place.
    std::memset(b.data(), 0, INODE_HEADER_SIZE);
    i.setStatus(USERFILE);
    i.setIndirectionLevel(1);
    i.setFblockSize(3);
    // One current replica and room for two, for metadata and data alike, so each block pointer
    // takes two slots.
    i.setReplicas(1, 2);
    i.setFileSize(8192);
    i.setNFullBlocks(2);
    i.setMode(0100644);
    i.setNlink(1);
  }
};

struct Outcome {
  Errno rc;
  int record;   // the error record's code, 0 none
};

// Clears the counters, runs the check and reports the highest code raised, so a code raised twice
// looks the same as once. Pass g to look at the geometry; otherwise a local one takes it.
Outcome check(const Rec& r, InodeCheckMode mode, InodeGeometry* g = nullptr)
{
  std::memset(fsErrorRecords, 0, sizeof fsErrorRecords);
  Desc d;
  InodeGeometry local;
  Errno rc = checkInodeRecord(r.i, InodeSize, 7, d, "fs1", mode, g ? g : &local);
  int record = 0;
  for (int c = 0; c < 256; c++)
    if (fsErrorRecords[c] != 0)
      record = c;
  return {rc, record};
}

}  // namespace

TEST(InodeCheck, GeometryOfAGoodRecord)
{
  Rec r;
  InodeGeometry g;
  Outcome o = check(r, InodeCheckRead, &g);
  EXPECT_EQ(o.rc, E_OK);
  EXPECT_EQ(o.record, 0);
  EXPECT_EQ(g.subblocksPerFileBlock, 8);
  EXPECT_EQ(g.dataBytesPerFileBlock, 4096);
  EXPECT_EQ(g.log2DataBytesPerFileBlock, 12);
  EXPECT_EQ(g.lastDataBlock, 1);
  EXPECT_EQ(g.tree.level, 1);
  EXPECT_EQ(g.tree.dataPtrsPerInode, 34);   // 68 slots, room for 2 data replicas each
  EXPECT_EQ(g.tree.indPtrsPerInode, 34);
  // With two replicas per pointer, the 2723 addresses of an indirect block serve 1361 data blocks,
  // the odd one being left over.
  EXPECT_EQ(g.tree.dataBlocksPerIndirectBlock, 2723 / 2);

  Rec deleted;
  deleted.i.setStatus(INODE_DELETED);
  // Zero replicas would be refused in a live inode, so E_OK shows that the status is looked at
  // first. g still holds the good record's geometry, and the -1 below shows it was reset.
  deleted.i.setReplicas(0, 0);
  EXPECT_EQ(check(deleted, InodeCheckRead, &g).rc, E_OK);
  EXPECT_EQ(g.lastDataBlock, -1);
}

TEST(InodeCheck, InconsistentRecordsAreRefused)
{
  // Some rows write single header bytes to damage one field and leave its partner alone. The
  // surplus rows use the same sizes throughout: 10 full blocks halved are 5, against one block of
  // data, so only the mode and the hyper-allocation bit decide the outcome.
  struct {
    const char* what;
    void (*damage)(Inode&);
    InodeCheckMode mode;
    Outcome expect;
  } cases[] = {
      {"data replicas above their maximum",
       [](Inode& i) { i.bytes()[inode_off::currentDataReplicas] = 2, i.bytes()[inode_off::maxDataReplicas] = 1; },
       InodeCheckRead, {E_VALIDATE, FSErrInodeValue}},
      {"no metadata replica", [](Inode& i) { i.bytes()[inode_off::currentMetadataReplicas] = 0; },
       InodeCheckRead, {E_VALIDATE, FSErrInodeValue}},
      {"three replicas", [](Inode& i) { i.setReplicas(3, 3); }, InodeCheckRead,
       {E_VALIDATE, FSErrInodeValue}},
      {"a maximum that leaves no slot", [](Inode& i) { i.bytes()[inode_off::maxDataReplicas] = 100; },
       InodeCheckRead, {E_VALIDATE, FSErrInodeGeometry}},
      {"empty with full blocks",
       [](Inode& i) { i.setFileSize(0); }, InodeCheckRead, {E_VALIDATE, FSErrInodeCheck}},
      {"empty with full blocks, hyper-allocated",
       [](Inode& i) { i.setFileSize(0), i.bytes()[inode_off::summaries] |= INODE_MEV_HYPER_ALLOCATED; },
       InodeCheckRead, {E_OK, 0}},
      {"empty with a fragment",
       [](Inode& i) { i.setFileSize(0), i.setNFullBlocks(0), i.setLastBlockSubblocks(3); },
       InodeCheckRead, {E_VALIDATE, FSErrInodeCheck}},
      {"negative full blocks", [](Inode& i) { i.setNFullBlocks(-1); }, InodeCheckRead,
       {E_VALIDATE, FSErrInodeCheck}},
      {"surplus full blocks, read", [](Inode& i) { i.setFileSize(4096), i.setNFullBlocks(10); },
       InodeCheckRead, {E_OK, 0}},
      {"surplus full blocks, merged", [](Inode& i) { i.setFileSize(4096), i.setNFullBlocks(10); },
       InodeCheckMerge, {E_VALIDATE, FSErrInodeCheck}},
      {"surplus full blocks, merged, hyper-allocated",
       [](Inode& i) {
         i.setFileSize(4096), i.setNFullBlocks(10);
         i.bytes()[inode_off::summaries] |= INODE_MEV_HYPER_ALLOCATED;
       },
       InodeCheckMerge, {E_OK, 0}},
  };
  // A fresh record for each row keeps one row's damage out of the next.
  for (auto& c : cases) {
    Rec r;
    c.damage(r.i);
    Outcome o = check(r, c.mode);
    EXPECT_EQ(o.rc, c.expect.rc) << c.what;
    EXPECT_EQ(o.record, c.expect.record) << c.what;
  }
}

TEST(InodeCheck, AddressesMustNameDisksOfTheFileSystem)
{
  Rec r;
  DiskAddrContainer c;
  // The container lies over the record's own bytes, so each setDA below changes what
  // checkInodeDiskAddrs reads.
  c.init(r.i.bytes() + inode_off::diskAddrs, 6, 68);
  c.setDA(0, DiskAddr48(1, 100));
  c.setDA(1, DiskAddr48(3, 200));
  c.setDA(2, *DiskAddr48::dittoDiskAddrP);
  c.setDA(3, *DiskAddr48::brokenDiskAddrP);
  std::memset(fsErrorRecords, 0, sizeof fsErrorRecords);
  EXPECT_EQ(checkInodeDiskAddrs(r.i, 68, 6, 3, "fs1"), E_OK);
  // With three disks, 0 and 4 lie just outside the range on either side. Slot 5 is overwritten on
  // each pass, so there is only one bad address at a time.
  for (int disk : {0, 4, 0xFFF}) {
    c.setDA(5, DiskAddr48(disk, 300));
    EXPECT_EQ(checkInodeDiskAddrs(r.i, 68, 6, 3, "fs1"), E_VALIDATE) << disk;
  }
  // Each refused call raises one record, and the accepted call before the loop raised none.
  EXPECT_EQ(fsErrorRecords[FSErrBadDiskNum], 3);
}

TEST(InodeCheck, WhatAGivenUpFileKeepsOfItsPointers)
{
  // More addresses than the 72 that six chunks hold, so the array can outgrow them.
  constexpr int N = 80;
  std::vector<uint8_t> bytes(N * 6, 0xFF);
  DiskAddrContainer a;
  a.init(bytes.data(), 6, N);
  // Fixes the flags to a live, ordinary file on its metanode, so that only level, size and
  // replicas vary. The array is captured by reference and later setDA calls are seen.
  auto plan = [&](int level, int64_t ldb, int maxData, int R) {
    return planKeptInodePtrs(false, true, false, false, level, ldb, maxData, R, a, N);
  };
  a.setDA(0, DiskAddr48(1, 10));
  a.setDA(1, DiskAddr48(1, 11));
  a.setDA(2, DiskAddr48(1, 12));
  // Three blocks with one replica need 3 slots, and 4 - 1 = 3 are free. With R 2 only 2 are free,
  // and index 2 is in use, which gives (2 + 2) / 12 + 1 = 1 chunk.
  EXPECT_EQ(plan(1, 2, 1, 1).state, KEPT_SLOTS);   // three blocks beside one record address
  EXPECT_EQ(plan(1, 2, 1, 2).state, KEPT_CHUNKS);  // not beside two
  EXPECT_EQ(plan(1, 2, 1, 2).nChunks, 1);
  // The search starts at index 2 when R is 2, so clearing that address leaves nothing to find,
  // even at level 2 with a last block of 500.
  a.setDA(2, *DiskAddr48::invalidDiskAddrP);
  EXPECT_EQ(plan(2, 500, 1, 2).state, KEPT_SLOTS);  // nothing past the slots
  a.setDA(70, *DiskAddr48::dittoDiskAddrP);         // ditto counts as an address
  KeptInodePtrs k = plan(2, 500, 1, 1);
  EXPECT_EQ(k.state, KEPT_CHUNKS);
  EXPECT_EQ(k.nChunks, 6);                          // (70 + 1) / 12 + 1
  a.setDA(71, DiskAddr48(2, 99));
  EXPECT_EQ(plan(2, 500, 1, 1).state, KEPT_NOTHING);   // a seventh chunk
  EXPECT_EQ(planKeptInodePtrs(true, false, false, false, 0, -1, 1, 1, a, N).state, KEPT_SLOTS);
  // One block would fit in the slots, so this result and the next come from the flags alone.
  EXPECT_EQ(planKeptInodePtrs(false, false, false, false, 1, 0, 1, 1, a, N).state, KEPT_NOTHING);
  EXPECT_EQ(planKeptInodePtrs(false, true, true, false, 1, 0, 1, 1, a, N).state, KEPT_NOTHING);
  EXPECT_EQ(planKeptInodePtrs(false, true, false, true, 1, 0, 1, 1, a, N).state, KEPT_SLOTS);
}
