// The block allocation map's layout: the two map types' conversions, the
// record numbering, the lengths of a record and the record check.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "cfgmgr/CCTestSegment.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/alloc/SGAllocMap.h"
#include "stripe/StripeGroup.h"

namespace {

// Tests the map arithmetic and the record check on descriptors and records built in memory, with
// no disk or mounted file system. LayoutDesc supplies a bare descriptor for the conversions, while
// RecordFs adds a stripe group, a segment and a well-formed 512-byte record that single cases then
// damage. Both make sure a shared segment exists before they allocate disk items, using a private
// one if none is attached. Expected values are written out as numbers, so a change of the on-disk
// layout shows up here.
void privateSegment()
{
  if (SharedSegmentBase == nullptr)
    ccPrivateSegment();
}

// A descriptor of n disks with the given map geometry.
struct LayoutDesc {
  StripeGroupDesc d;
  // Each entry of align adds one disk in use with that alignSectors, so the vector's length is the
  // number of disks. bitsPerRegion counts subblocks and should be a multiple of the fixed 32.
  LayoutDesc(int mapType, int nRegions, int bitsPerRegion, int sps, std::vector<int> align)
  {
    privateSegment();
    d.blockMapType = mapType;
    d.nAllocRegions = nRegions;
    d.subblocksPerFullBlock = 32;
    d.sectorsPerSubblock = sps;
    for (size_t i = 0; i < align.size(); i++) {
      SGDiskData* x = StripeGroupDesc::allocDiskItem();
      x->allocBitsPerRegion = bitsPerRegion;
      x->alignSectors = align[i];
      x->status = DiskInUse;
      d.diskDataPP[i] = x;
    }
    d.nDiskDataItems = (int)align.size();
  }
};

TEST(AllocLayout, DiskBlocksAndMapBlocksOfBothTypes)
{
  LayoutDesc scatter(0, 4, 1024, 8, {0});
  // Five blocks over four regions: block 4 wraps round to region 0, where it is the second block,
  // so its q is 1.
  const int regionOf[] = {0, 1, 2, 3, 0};
  for (int b = 0; b < 5; b++) {
    unsigned r;
    int q;
    SGAllocMap::diskBlk2AllocBlk(b, 1, &scatter.d, r, q);
    EXPECT_EQ((int)r, regionOf[b]) << b;
    EXPECT_EQ(q, b / 4);
    EXPECT_EQ(SGAllocMap::allocBlk2DiskBlk(r, q, 1, &scatter.d), b);
  }
  LayoutDesc cluster(1, 4, 1024, 8, {0});   // 32 blocks per region
  unsigned r;
  int q;
  // 70 = 2 * 32 + 6, so this is block 6 of region 2; a scatter map would give region 2 but q 17.
  SGAllocMap::diskBlk2AllocBlk(70, 1, &cluster.d, r, q);
  EXPECT_EQ(r, 2u);
  EXPECT_EQ(q, 6);
}

TEST(AllocLayout, SectorsAndPositionsRoundTripWithAlignment)
{
  for (int type : {0, 1}) {
    // 128 subblocks make 4 blocks per region, and the second disk is shifted by half of an
    // 8-sector subblock.
    LayoutDesc l(type, 3, 128, 8, {0, 4});
    // The second disk's grid starts 4 sectors before its sector 0.
    EXPECT_EQ(SGAllocMap::allocSubblk2DiskSector(0, 0, 2, &l.d), -4);
    // Subblock 1 starts 8 sectors into the grid, less the 4 of alignment.
    EXPECT_EQ(SGAllocMap::allocSubblk2DiskSector(0, 1, 2, &l.d), 4);
    unsigned r;
    int p;
    // The same place backwards: (4 + 4) / 8 = 1.
    SGAllocMap::diskSector2AllocSubblk(4, 2, &l.d, r, p);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(p, 1);
    for (short d : {1, 2})
      for (unsigned rr = 0; rr < 3; rr++)
        for (int pp = 0; pp < 128; pp++) {
          // Runs over all 384 positions of each disk. ASSERT_EQ ends the test at the first
          // mismatch, which avoids hundreds of repeated failures.
          SGAllocMap::diskSector2AllocSubblk(SGAllocMap::allocSubblk2DiskSector(rr, pp, d, &l.d),
                                             d, &l.d, r, p);
          ASSERT_EQ(r, rr);
          ASSERT_EQ(p, pp);
        }
  }
}

TEST(AllocLayoutDeath, AnUnknownMapTypeIsAnAssertion)
{
  // Type 2 is neither scatter nor cluster, so the conversion has to stop at its assertion instead
  // of computing a block.
  LayoutDesc l(2, 4, 1024, 8, {0});
  EXPECT_DEATH(SGAllocMap::allocBlk2DiskBlk(0, 0, 1, &l.d), "invalid blockMapType");
}

// A stripe group of three disks with areas in segment 0 at 48, 152, 256
// (128 subblocks per region: 104 bytes each).
struct RecordFs {
  // Members are initialised in the order of their declaration, so this has to stay above sg and
  // seg: its initialiser sets up the shared segment before either is constructed.
  int segment = (privateSegment(), 0);
  StripeGroup sg;
  // Longer than the 360 bytes in use, so a case can claim fewer bytes without the buffer itself
  // changing.
  std::vector<char> rec = std::vector<char>(512, 0);
  AllocSegment seg;
  RecordFs()
  {
    StripeGroupDesc& d = sg.sgDesc;
    d.sectorSize = 512;
    d.subblocksPerFullBlock = 32;
    d.sectorsPerSubblock = 1;
    d.nAllocRegions = 10;
    d.nSegmentsPerRegion = 3;
    d.bytesPerAllocSegment = 512;
    for (int i = 0; i < 3; i++) {
      SGDiskData* x = StripeGroupDesc::allocDiskItem();
      // 128 subblocks are 4 blocks, far fewer than a real region would hold, which keeps all three
      // areas inside one sector.
      x->allocBitsPerRegion = 128;
      x->allocSegNum = 0;
      x->allocSegOffset = 48 + 104 * i;
      x->status = DiskInUse;
      d.diskDataPP[i] = x;
    }
    d.nDiskDataItems = 3;
    seg.sgP = &sg;
    seg.segNo = 0;
    unsigned char* h = (unsigned char*)rec.data();
    putBE32(h + as_off::magic, ALLOC_SEG_MAGIC);
    putBE32(h + as_off::format, ALLOC_SEG_FORMAT);
    // The header's 48 bytes plus three areas of 104.
    putBE32(h + as_off::dataLen, 360);
    // Lets the cases change bytes without computing a new sum; those about the checksum put their
    // own value here.
    putBE32(h + as_off::checksum, NoChecksum);
    for (int i = 0; i < 3; i++)
      putBE32(h + 48 + 104 * i, areaTag(i));
  }
  SGDiskData* disk(int i) { return sg.sgDesc.diskDataPP[i]; }
  // nBytes is the number of bytes the check is told were read, and 360 covers the record exactly.
  Errno check(int nBytes = 360)
  {
    AllocValidateInfo info{&sg, nBytes, 0};
    return AllocSegment::validateAlloc(rec.data(), &info);
  }
  // Writes one big-endian word at a byte offset, which may be at most 508.
  void put(int off, uint32_t v) { putBE32((unsigned char*)rec.data() + off, v); }
};

TEST(AllocLayout, ActiveAndNewDataLengthsFollowTheDiskStates)
{
  RecordFs f;
  struct Case {
    DiskConfigStatus lastDisk;
    int active, newLen;
  };
  // Only the last disk's status varies. While it is being deleted its area still counts in the
  // active length, but the new length already ends with the second disk at 152 + 104 = 256.
  const Case cases[] = {{DiskInUse, 360, 360},
                        {DiskBeingAdded, 360, 360},
                        {DiskBeingDeleted, 360, 256},
                        {DiskBeingDeletedP, 360, 256},
                        {DiskNotInUse, 256, 256},
                        {DiskBeingFormatted, 256, 256},
                        {DiskReferencesBeingRemoved, 256, 256}};
  for (const Case& c : cases) {
    f.disk(2)->status = c.lastDisk;
    f.seg.calcActiveSegmentLen();
    EXPECT_EQ(f.seg.activeBytes, c.active) << c.lastDisk;
    // Both 360 and 256 round up to the same single sector.
    EXPECT_EQ(f.seg.bufSize, 512);
    EXPECT_EQ(f.seg.calcNewSegmentDataLen(), c.newLen) << c.lastDisk;
  }
  f.seg.segNo = 1;   // no disk has its area there
  f.seg.calcActiveSegmentLen();
  // With no area to count, the header alone remains.
  EXPECT_EQ(f.seg.activeBytes, 48);
}

TEST(AllocLayout, TheRecordCheck)
{
  struct Case {
    const char* what;
    void (*change)(RecordFs&);
    int nBytes;
    Errno want;
  };
  const Case cases[] = {
      {"a formatted record", [](RecordFs&) {}, 360, E_OK},
      {"66 passes whatever the sum", [](RecordFs& f) { f.put(300, 12345); }, 360, E_OK},
      {"a right checksum",
       [](RecordFs& f) {
         // The sum is computed while the field still holds NoChecksum and is then stored over it.
         // The record still passes, which shows that the field's own contents do not enter the
         // sum.
         f.put(as_off::checksum, CalcChecksum(f.rec.data(), 360, as_off::checksum));
       },
       360, E_OK},
      {"a wrong checksum", [](RecordFs& f) { f.put(as_off::checksum, 7); }, 360, E_VALIDATE},
      {"a bad magic", [](RecordFs& f) { f.put(as_off::magic, 0x04535475); }, 360, E_VALIDATE},
      {"format 2", [](RecordFs& f) { f.put(as_off::format, 2); }, 360, E_VALIDATE},
      {"dataLen below the header", [](RecordFs& f) { f.put(as_off::dataLen, 47); }, 360,
       E_VALIDATE},
      // The checksum would run past the bytes read.
      {"dataLen past the bytes read",
       [](RecordFs& f) {
         // Still positive as an int, so it is the upper bound, the bytes read, that has to reject
         // it.
         f.put(as_off::dataLen, 0x7FFFFFF0);
         f.put(as_off::checksum, 1);
       },
       360, E_VALIDATE},
      {"another disk's tag", [](RecordFs& f) { f.put(152, areaTag(0)); }, 360, E_VALIDATE},
      {"an area past the bytes read", [](RecordFs&) {}, 300, E_VALIDATE},
      {"a disk being added is not checked",
       [](RecordFs& f) {
         // The zero tag would fail for a disk in use; only the status lets the record pass.
         f.disk(2)->status = DiskBeingAdded;
         f.put(256, 0);
       },
       360, E_OK},
      {"a rewritten deleted disk is not checked",
       [](RecordFs& f) {
         f.disk(1)->status = DiskBeingDeleted;
         // The same word that rewrite stores for disk 1 when it clears a deleted area.
         f.put(152, (1u << 8) | DELETED_AREA_TAG);
       },
       360, E_OK},
      {"a suspended disk is", [](RecordFs& f) {
         // The counterpart to the two cases before: a suspended disk keeps its data, so a
         // destroyed tag has to be noticed.
         f.disk(1)->status = DiskSuspended;
         f.put(152, 0);
       },
       360, E_VALIDATE},
  };
  for (const Case& c : cases) {
    // A new fixture for every case keeps one case's damage out of the next.
    RecordFs f;
    c.change(f);
    EXPECT_EQ(f.check(c.nBytes), c.want) << c.what;
  }
}

TEST(AllocLayout, SegmentsAreNumberedRegionFirst)
{
  RecordFs f;
  StripeGroup& sg = f.sg;
  // No allocation manager is needed, since only the descriptor's region count and the segment's
  // numbering are used.
  SGAllocMap map(&sg, nullptr);
  EXPECT_EQ(map.nRegions(), 10);
  // Segment (s, r) = (2, 3) is record 3 + 2 x 10.
  AllocSegment seg;
  // The arguments are region, then segment, the reverse of the (s, r) notation above.
  seg.init(&map, 3, 2);
  EXPECT_EQ(seg.recordNo, 23);
  seg.recycle();
}

}  // namespace
