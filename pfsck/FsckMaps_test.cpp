// The rebuilt maps' word operations (duplicates seen by exactly one of two
// markers, whole blocks, ranges and their export), the duplicate list's
// merge, lookup, freeze, reference counts and wire form, and the check of
// an ACL data file entry.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/names/AclAccess.h"
#include "pfsck/DupFrag.h"
#include "pfsck/FsckBitmap.h"
#include "pfsck/FsckSegCache.h"
#include "pfsck/fsck.h"

namespace {

TEST(FsckBitmap, MarksTellWhetherABitWasSetAlready)
{
  Errno e = E_OK;
  FsckBitmap m(4096, 256, &e);
  ASSERT_EQ(e, E_OK);
  EXPECT_EQ(m.set(5), 0);
  EXPECT_EQ(m.set(5), 1);
  EXPECT_EQ(m.word(0), 0x04000000u);   // bit 0 is the most significant
  EXPECT_EQ(m.setBlock(64, nullptr), 0);
  uint32_t old = 0;
  EXPECT_EQ(m.setBlock(64, &old), 1);
  EXPECT_EQ(old, 0xFFFFFFFFu);
  EXPECT_EQ(m.getNSet(), 33);
  // clearBlock answers 1 for a block that was set, while clear answers 0 for a set bit and 1 for
  // one already clear.
  EXPECT_EQ(m.clearBlock(64), 1);
  EXPECT_EQ(m.clear(5), 0);
  EXPECT_EQ(m.clear(5), 1);
  EXPECT_EQ(m.getNSet(), 0);
}

// Each thread marks every bit and writes only its own vector. A sum of 0 would mean that both saw
// the bit as new and a duplicate went unnoticed; 2 would mean that neither did.
TEST(FsckBitmap, OfTwoThreadsMarkingOneBitExactlyOneSeesItNew)
{
  Errno e = E_OK;
  FsckBitmap m(1 << 16, 4096, &e);
  ASSERT_EQ(e, E_OK);
  std::vector<int> dupsA(1 << 16), dupsB(1 << 16);
  std::thread a([&] { for (int b = 0; b < (1 << 16); b++) dupsA[b] = m.set(b); });
  std::thread c([&] { for (int b = 0; b < (1 << 16); b++) dupsB[b] = m.set(b); });
  a.join();
  c.join();
  for (int b = 0; b < (1 << 16); b++)
    ASSERT_EQ(dupsA[b] + dupsB[b], 1) << b;
  EXPECT_EQ(m.getNSet(), 1 << 16);
}

TEST(FsckBitmap, RangesFillWholeWordsAndExportCopiesWords)
{
  Errno e = E_OK;
  // Segments of 64 bytes: the words cross segment boundaries.
  FsckBitmap m(1000, 64, &e);
  ASSERT_EQ(e, E_OK);
  // Both ends belong to the range: 2 bits in word 0, 20 full words and 29 bits in word 21 make
  // 671.
  m.setRange(30, 700);
  EXPECT_EQ(m.getNSet(), 671);
  EXPECT_EQ(m.test(29), 0);
  EXPECT_EQ(m.test(30), 1);
  EXPECT_EQ(m.test(700), 1);
  EXPECT_EQ(m.test(701), 0);
  char buf[256];
  int len = 0;
  // Copies the three words for bits 32 to 127, all inside the range.
  EXPECT_EQ(m.Export(32, 12, &len, buf), E_OK);
  EXPECT_EQ(len, 12);
  uint32_t w;
  std::memcpy(&w, buf, 4);
  EXPECT_EQ(w, 0xFFFFFFFFu);
  m.reset();
  EXPECT_EQ(m.getNSet(), 0);
  EXPECT_EQ(m.test(40), 0);
}

// The refCount given in a DupFrag is ignored, as newDupFrag does the counting. The caller owns the
// returned list.
DupFragList* listOf(std::initializer_list<DupFrag> frags, int blockSize = 4096)
{
  Errno e = E_OK;
  auto* l = new DupFragList(blockSize, &e);
  EXPECT_EQ(e, E_OK);
  for (const DupFrag& f : frags)
    l->newDupFrag(f.disk, f.region, f.subblock, f.length, 0);
  return l;
}

// 12 to 15 and 10 to 13 share subblocks and become 10 to 15 with two references; 16 to 17 only
// touches that run and stays apart. Looking up 15 alone must come back widened to the whole run.
TEST(DupFragList, OverlappingRunsMergeAndTouchingOnesStayApart)
{
  std::unique_ptr<DupFragList> l(listOf({{1, 5, 12, 4, 0}, {1, 5, 10, 4, 0}, {1, 5, 16, 2, 0}}));
  EXPECT_EQ(l->count(), 2);
  const DupFrag* f = l->entry(0);
  EXPECT_EQ(f->subblock, 10);
  EXPECT_EQ(f->length, 6);
  EXPECT_EQ(f->refCount, 2);
  EXPECT_EQ(l->entry(1)->subblock, 16);
  int s = 15, n = 1;
  EXPECT_EQ(l->intersects(1, 5, s, n), 1);
  EXPECT_EQ(s, 10);
  EXPECT_EQ(n, 6);
}

// The runs are probed at their edges (3 is the last subblock of 0 to 3, 54 the first after 50 to
// 53), and each disk is tried with the other's region, which must find nothing.
TEST(DupFragList, LookupsFindTheRunOfTheirDiskAndRegion)
{
  std::unique_ptr<DupFragList> l(listOf({{3, 5, 0, 4, 0}, {1, 7, 50, 4, 0}}));
  struct Case {
    int disk, region, subblock, found;
  } cases[] = {{1, 7, 52, 1}, {1, 7, 54, 0}, {3, 5, 3, 1}, {1, 5, 0, 0}, {3, 7, 50, 0}};
  for (const Case& c : cases) {
    int s = c.subblock, n = 1;
    EXPECT_EQ(l->intersects(c.disk, c.region, s, n), c.found) << c.disk << " " << c.subblock;
  }
}

TEST(DupFragList, CountsGoDownToZeroAndFrozenListsTakeOnlyForcedRuns)
{
  std::unique_ptr<DupFragList> l(listOf({{1, 0, 32, 32, 0}}));
  // Removes the reference that listing the run gave, so that the two calls below count to exactly
  // 2. Subblock 40 then stands for the whole run 32 to 63.
  l->clearRefs();
  l->newDupFrag(1, 0, 32, 32, 0);
  l->newDupFrag(1, 0, 32, 32, 0);
  EXPECT_EQ(l->decrementRef(1, 0, 40, 1), 1);
  EXPECT_EQ(l->decrementRef(1, 0, 40, 1), 0);
  EXPECT_EQ(l->decrementRef(1, 0, 40, 1), 0);    // never below zero
  EXPECT_EQ(l->decrementRef(2, 0, 40, 1), -1);   // not listed
  l->setFrozen(1);
  l->newDupFrag(2, 0, 0, 1, 0);
  EXPECT_EQ(l->count(), 1);
  l->newDupFrag(2, 0, 0, 1, 1);
  EXPECT_EQ(l->count(), 2);
}

TEST(DupFragList, WireFormRoundTripsInEitherByteOrderAndRefusesPartialEntries)
{
  std::unique_ptr<DupFragList> l(listOf({{1, 2, 3, 4, 0}, {2, 2, 8, 1, 0}}));
  char buf[64];
  int len = 0;
  EXPECT_EQ(l->Export(23, &len, buf), 28);   // one entry short
  // The size needed, two entries of 12 bytes, is reported even though the buffer is too small.
  EXPECT_EQ(len, 24);
  ASSERT_EQ(l->Export(sizeof buf, &len, buf), E_OK);
  std::unique_ptr<DupFragList> same(listOf({}));
  EXPECT_EQ(same->import(&myNodeChar, len, buf), E_OK);
  EXPECT_EQ(same->count(), 2);
  EXPECT_EQ(same->import(&myNodeChar, 13, buf), E_INVAL);
  // The same entries from a node of the other byte order.
  char swapped[24];
  for (int i = 0; i < 2; i++) {
    DupFrag f;
    f.decode(buf + 12 * i, false);
    // Each field is swapped by its own width, since reversing the 12 bytes as a whole would also
    // move the fields.
    DupFrag g{int16_t(__builtin_bswap16(uint16_t(f.disk))), int16_t(__builtin_bswap16(uint16_t(f.region))),
              int32_t(__builtin_bswap32(uint32_t(f.subblock))), int16_t(__builtin_bswap16(uint16_t(f.length))),
              int16_t(__builtin_bswap16(uint16_t(f.refCount)))};
    g.encode(swapped + 12 * i);
  }
  NodeChar other = myNodeChar;
  other.bigEndian = 1;
  std::unique_ptr<DupFragList> far(listOf({}));
  EXPECT_EQ(far->import(&other, 24, swapped), E_OK);
  int s = 3, n = 1;
  EXPECT_EQ(far->intersects(1, 2, s, n), 1);
  EXPECT_EQ(n, 4);
}

// The fourth run finds the list full, but 0 to 3 and 2 to 5 merge and free a slot. At the fifth
// nothing overlaps any more, so that run is dropped and the overflow flag set.
TEST(DupFragList, AFullListSortsBeforeItDropsARun)
{
  std::unique_ptr<DupFragList> l(listOf({}, 36));   // three slots
  l->newDupFrag(1, 0, 0, 4, 0);
  l->newDupFrag(1, 0, 2, 4, 0);
  l->newDupFrag(1, 0, 10, 1, 0);
  l->newDupFrag(1, 0, 20, 1, 0);   // the sort merges two and makes room
  EXPECT_EQ(l->isOverflow(), 0);
  l->newDupFrag(1, 0, 30, 1, 0);
  EXPECT_EQ(l->isOverflow(), 1);
  EXPECT_EQ(l->count(), 3);
}

}  // namespace

namespace {

// One ACL entry of the data file: its header (word, length, hash) and data.
std::vector<uint8_t> aclRecord(int length, int word = 1)
{
  std::vector<uint8_t> rec(16384, 0);
  // The entry starts at offset 16: word at 16, length at 18, hash at 20, data from 24. The hash is
  // computed over the data, so a test can spoil one property at a time.
  putBE16(rec.data() + 16, uint16_t(word));
  putBE16(rec.data() + 18, uint16_t(length));
  for (int i = 0; i < length && 24 + i < int(rec.size()); i++)
    rec[24 + i] = uint8_t(i * 7);
  putBE32(rec.data() + 20, hashAcl(length, rec.data() + 24));
  return rec;
}

TEST(AclCache, AnEntryIsCheckedForItsWordLengthExtentAndHash)
{
  std::vector<uint8_t> good = aclRecord(100);
  EXPECT_EQ(fsckAclEntryCheck(good.data(), int(good.size()), 16), E_OK);
  // The data ends at 24 + 15361 = 15385, still inside the 16384 bytes, so it is the length itself
  // that must be refused.
  std::vector<uint8_t> tooLong = aclRecord(15361);
  EXPECT_EQ(fsckAclEntryCheck(tooLong.data(), int(tooLong.size()), 16), E_VALIDATE);
  std::vector<uint8_t> freeWord = aclRecord(100, 0x8000);
  EXPECT_EQ(fsckAclEntryCheck(freeWord.data(), int(freeWord.size()), 16), E_VALIDATE);
  EXPECT_EQ(fsckAclEntryCheck(good.data(), 112, 16), E_VALIDATE);   // ends past the record
  // Alters the seventh data byte under an unchanged hash; this comes last because the checks above
  // need good intact.
  good[30] ^= 1;
  EXPECT_EQ(fsckAclEntryCheck(good.data(), int(good.size()), 16), E_VALIDATE);
}

}  // namespace

namespace {

TEST(FsckMapWord, OfflineOnlineAndOneInodeCorrectionsOfABlock)
{
  struct Case {
    uint32_t want, have, flags, correct;
  } cases[] = {
      {0xFFFFFFF0u, 0x0000000Fu, 0, 0x0000000Fu},            // already right
      {0x000000FFu, 0x0000000Fu, 0, 0xFFFFFF00u},            // 4 bad and 24 lost subblocks
      {0x000000FFu, 0x0000000Fu, OptOnline, 0xFFFFFF0Fu},    // online never clears a free bit
      {0x000000FFu, 0x0000000Fu, OptOneInode, 0x00000000u},  // -xi never frees
      {0x00000000u, 0x00000000u, OptOneInode, 0x00000000u},
  };
  // In the last row nothing is in use and nothing is free: OptOneInode leaves the word at 0, where
  // an offline run would free all 32 subblocks.
  for (const Case& c : cases)
    EXPECT_EQ(fsckCorrectMapWord(c.want, c.have, c.flags), c.correct) << std::hex << c.want;
}

}  // namespace
