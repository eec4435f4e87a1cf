// Disk addresses: the byte forms and special values, slot groups with their
// null, broken and ditto rules, the exported form from our side and from
// outside, and the checks against a file system's disk items.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "classes/basic/RandomInteger.h"
#include "diskaddr/DiskAddr.h"
#include "stripe/StripeGroupDesc.h"

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes bytesOf(const DiskAddr48& d) { return Bytes(d.bytes, d.bytes + 6); }
Bytes bytesOf(const DiskAddr96& d) { return Bytes(d.bytes, d.bytes + 12); }

DiskAddr96 wide(uint32_t w0, uint32_t w1, uint32_t w2)
{
  DiskAddr96 d;
  d.set(w0, w1, w2);
  return d;
}

RepDiskAddr rep(std::initializer_list<DiskAddr48> copies)
{
  RepDiskAddr r;
  for (const DiskAddr48& d : copies)
    r.append(d);
  return r;
}

const DiskAddr48 NUL = *DiskAddr48::invalidDiskAddrP;
const DiskAddr48 BRK = *DiskAddr48::brokenDiskAddrP;
const DiskAddr48 DIT = *DiskAddr48::dittoDiskAddrP;
const DiskAddr48 A(3, 0x1000);
const DiskAddr48 B(7, 0x2000);

// Disk items of the file system the tests hand to chkBroken and the
// failure-group split: index -> {status, failure group}.
std::map<int, std::pair<int, int>> diskItems;

bool testDiskItem(const StripeGroup*, int index, int* statusP, int* failureGroupP)
{
  auto it = diskItems.find(index);
  if (it == diskItems.end())
    return false;
  *statusP = it->second.first;
  *failureGroupP = it->second.second;
  return true;
}

}  // namespace

TEST(DiskAddr, SpecialValuesByteExact)
{
  EXPECT_EQ(bytesOf(NUL), Bytes(6, 0xFF));
  EXPECT_EQ(bytesOf(BRK), (Bytes{0xFF, 0xFF, 0xBA, 0xD1, 0xBA, 0xD1}));
  EXPECT_EQ(bytesOf(DIT), (Bytes{0xFF, 0xFF, 0xFF, 0xFE, 0xD1, 0xD0}));
  EXPECT_EQ(bytesOf(*DiskAddr96::invalidDiskAddrP), Bytes(12, 0xFF));
  EXPECT_EQ(bytesOf(*DiskAddr96::brokenDiskAddrP),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xBA, 0xD0, 0xBA, 0xD1, 0xBA, 0xD2, 0xBA, 0xD3}));
  EXPECT_EQ(bytesOf(*DiskAddr96::dittoDiskAddrP),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xD1, 0xD0, 0xFF, 0xFE, 0xD1, 0xD0}));
  EXPECT_EQ(NUL.getDiskNum(), -1);
  EXPECT_EQ(BRK.getDiskNum(), -1);
}

TEST(DiskAddr, FieldsAndFlags)
{
  DiskAddr48 d(0x123, 0xA1B2C3D4, DA_FLAG_P | DA_FLAG_S);
  EXPECT_EQ(bytesOf(d), (Bytes{0xC1, 0x23, 0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(d.getDiskNum(), 0x123);
  EXPECT_EQ(d.getSector(), 0xA1B2C3D4u);
  EXPECT_EQ(d.getFlags(), DA_FLAG_P | DA_FLAG_S);
  d.setFlags(0);
  EXPECT_EQ(d, DiskAddr48(0x123, 0xA1B2C3D4));

  // Copies that differ only in flag bits name the same block.
  RepDiskAddr plain = rep({A, B}), flagged = rep({DiskAddr48(3, 0x1000, DA_FLAG_P), B});
  EXPECT_TRUE(plain.compAddr(flagged));
  EXPECT_FALSE(plain == flagged);
  EXPECT_TRUE(plain == rep({A, B}));
  EXPECT_FALSE(plain.compAddr(rep({B, A})));
}

TEST(DiskAddr, ConversionBetweenForms)
{
  for (const DiskAddr48* s : {&NUL, &BRK, &DIT}) {
    DiskAddr96 w;
    w = *s;
    DiskAddr48 back;
    back = w;
    EXPECT_EQ(back, *s);
  }
  DiskAddr96 w;
  w = DiskAddr48(0x123, 77, DA_FLAG_S);
  EXPECT_EQ(bytesOf(w), (Bytes{0x40, 0, 0x01, 0x23, 0, 0, 0, 0, 0, 0, 0, 77}));
  // A first field of all ones that is no special converts like any address.
  DiskAddr48 odd;
  odd.setSector(5);
  w = odd;
  EXPECT_EQ(w.getDiskNumWord(), 0xF0000FFFu);
  EXPECT_EQ(w.getSectorLow(), 5u);

  // Bits 27-24 of the 12-byte disk word are not carried.
  DiskAddr48 d;
  EXPECT_EQ(d.from96(wide(0x5F000009, 0, 42)), E_OK);
  EXPECT_EQ(d, DiskAddr48(9, 42, 0x5));
}

TEST(DiskAddr, WideValuesNoSixByteAddressHolds)
{
  // From outside input: refused with 22, the address unchanged.
  for (DiskAddr96 bad : {wide(1, 1, 0), wide(0x00001001, 0, 0), wide(0xFFFFFFFF, 0, 0)}) {
    DiskAddr48 d = A;
    EXPECT_EQ(d.from96(bad), E_INVAL);
    EXPECT_EQ(d, A);
  }
  // From our own values: an assertion.
  DiskAddr48 d;
  EXPECT_DEATH(d = wide(1, 1, 0), "rhs.sectorHigh == 0");
  EXPECT_DEATH(d = wide(0xFFFFFFFF, 0, 0), "invalid disk address");
}

TEST(DiskAddr, SlotGroupsRead)
{
  struct Case {
    DiskAddr48 s0, s1;
    bool broken, null, ditto;
    int count;
  } cases[] = {
      {NUL, A, false, false, false, 1},    // the ordinary address alone
      {BRK, A, false, false, false, 1},    // a copy wins over a broken slot
      {A, B, false, false, false, 2},
      {DIT, NUL, false, false, true, 1},
      {NUL, NUL, false, true, false, 0},
      {BRK, NUL, true, false, false, 0},
      {BRK, DIT, true, false, false, 0},   // broken before ditto
  };
  for (const Case& c : cases) {
    DiskAddr48 array[4] = {B, B, c.s0, c.s1};
    RepDiskAddr r;
    r.getFromArray(array, 1, 2, 6);
    EXPECT_EQ(r.isBroken(), c.broken);
    EXPECT_EQ(r.isNULL(), c.null);
    EXPECT_EQ(r.isDITTO(), c.ditto);
    EXPECT_EQ(r.isOK(), !c.broken && !c.null);
    EXPECT_EQ(r.isALLOC(), !c.broken && !c.null && !c.ditto);
    EXPECT_EQ(r.nValidDiskAddrs, c.count);
  }
  RepDiskAddr r;
  DiskAddr48 array[2] = {NUL, A};
  r.getFromArray(array, 0, 2, 6);
  EXPECT_EQ(r.extract(0), A);
  r.getFromArray(array, 0, 1, 6);   // one slot per block: block 0 is null
  EXPECT_TRUE(r.isNULL());
}

TEST(DiskAddr, SlotGroupsWrite)
{
  DiskAddr48 array[4] = {B, B, NUL, A};
  RepDiskAddr r;
  r.getFromArray(array, 1, 2, 6);
  EXPECT_TRUE(r.putIntoArray(array, 1, 2, 6));
  EXPECT_EQ(array[2], A);
  EXPECT_EQ(array[3], NUL);
  EXPECT_EQ(array[0], B);   // the neighbouring group is untouched
  EXPECT_FALSE(r.putIntoArray(array, 1, 2, 6));

  RepDiskAddr broken;
  broken.setBroken();
  EXPECT_TRUE(broken.putIntoArray(array, 1, 2, 6));
  EXPECT_EQ(array[2], BRK);
  EXPECT_EQ(array[3], NUL);
  EXPECT_EQ(broken.extract(1), BRK);
  EXPECT_TRUE(RepDiskAddr().putIntoArray(array, 1, 2, 6));
  EXPECT_EQ(array[2], NUL);
}

TEST(DiskAddr, ExportedForm)
{
  char buf[32];
  RepDiskAddr broken;
  broken.setBroken();
  ASSERT_EQ(broken.exportDA(buf, sizeof buf, 6), 2);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0xFF, 0xFF}));
  RepDiskAddr back = rep({A});
  EXPECT_EQ(back.importDA(buf, 2, 6, 0), E_OK);
  EXPECT_TRUE(back.isBroken());
  EXPECT_EQ(back.nValidDiskAddrs, 0);

  ASSERT_EQ(RepDiskAddr().exportDA(buf, sizeof buf, 6), 2);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0, 0}));

  RepDiskAddr two = rep({A, B});
  ASSERT_EQ(two.exportDA(buf, 14, 6), 14);
  EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{2, 0, 0x00, 0x03, 0x00, 0x00, 0x10, 0x00}));
  EXPECT_EQ(back.importDA(buf, 14, 6, 0), E_OK);
  EXPECT_TRUE(back == two);
  EXPECT_EQ(two.exportDA(buf, 13, 6), 0);   // too small: nothing written

  // A big-endian writer's count.
  buf[0] = 0;
  buf[1] = 2;
  EXPECT_EQ(back.importDA(buf, 14, 6, 1), E_OK);
  EXPECT_TRUE(back == two);

  fsDiskAddr f;
  f.append(A);
  f.setNSubblocks(32);
  ASSERT_EQ(f.exportDA(buf, sizeof buf, 6), 10);
  EXPECT_EQ(Bytes(buf + 8, buf + 10), (Bytes{32, 0}));
  EXPECT_EQ(f.exportDA(buf, 9, 6), 0);
}

TEST(DiskAddr, ImportRefusesMalformedInput)
{
  struct Case {
    Bytes data;
    int len;
  } cases[] = {
      {{1}, 1},                                  // shorter than the count
      {{3, 0, 0, 1, 0, 0, 0, 1}, 8},              // count 3
      {{2, 0, 0, 1, 0, 0, 0, 1}, 8},              // two copies promised, one there
      {{0xFE, 0xFF}, 2},                          // neither a count nor broken
  };
  for (const Case& c : cases) {
    RepDiskAddr r = rep({A});
    EXPECT_EQ(r.importDA(reinterpret_cast<const char*>(c.data.data()), c.len, 6, 0), E_INVAL);
    EXPECT_TRUE(r == rep({A}));
  }
}

namespace {

struct TestLogBytes {
  Bytes data;
  size_t pos = 0;
};

Errno readBytes(void* readerP, unsigned* eofP, int n, void* dest)
{
  auto* r = static_cast<TestLogBytes*>(readerP);
  if (r->pos + n > r->data.size()) {
    *eofP = 1;
    return E_OK;
  }
  std::memcpy(dest, r->data.data() + r->pos, n);
  r->pos += n;
  return E_OK;
}

}  // namespace

TEST(DiskAddr, ImportThroughReader)
{
  // A big-endian writer's record: count 1 then the copy as stored.
  TestLogBytes rd{{0, 1, 0x00, 0x03, 0x00, 0x00, 0x10, 0x00}};
  unsigned eof = 0;
  int n = -1;
  RepDiskAddr r;
  EXPECT_EQ(r.importDA(&rd, &eof, readBytes, &n, 6, 1), E_OK);
  EXPECT_EQ(n, 8);
  EXPECT_TRUE(r == rep({A}));

  TestLogBytes bad{{3, 0}};
  EXPECT_EQ(r.importDA(&bad, &eof, readBytes, &n, 6, 0), E_VALIDATE);
  EXPECT_TRUE(r.isBroken());
  EXPECT_EQ(n, 0);

  TestLogBytes brk{{0xFF, 0xFF}};
  EXPECT_EQ(r.importDA(&brk, &eof, readBytes, &n, 6, 0), E_OK);
  EXPECT_TRUE(r.isBroken());
  EXPECT_EQ(n, 2);

  TestLogBytes cut{{1, 0, 0, 3}};   // the log ends inside the copy
  EXPECT_EQ(r.importDA(&cut, &eof, readBytes, &n, 6, 0), E_OK);
  EXPECT_EQ(eof, 1u);
}

TEST(DiskAddr, SectorShiftAndHash)
{
  RepDiskAddr r = rep({A, DiskAddr48(2, 0xFFFFFFFF, DA_FLAG_P)});
  r.incSectorAddress(2);
  EXPECT_EQ(r.extract(0), DiskAddr48(3, 0x1002));
  EXPECT_EQ(r.extract(1), DiskAddr48(2, 1, DA_FLAG_P));   // 32-bit wrap, flags kept
  RepDiskAddr null, broken;
  broken.setBroken();
  null.incSectorAddress(5);
  broken.incSectorAddress(5);
  EXPECT_TRUE(null.isNULL());
  EXPECT_TRUE(broken.isBroken());

  // Host-order 16-bit words of the copy: 0x8001 sign-extended, 0, and
  // 0x8000 zero-extended.
  DiskAddr48 d;
  const uint8_t raw[6] = {0x01, 0x80, 0, 0, 0x00, 0x80};
  std::memcpy(d.bytes, raw, 6);
  EXPECT_EQ(rep({d}).sum(), -32767 + 32768);
  EXPECT_EQ(RepDiskAddr().sum(), 0);
}

TEST(DiskAddr, CopyForRead)
{
  RandomInteger::classInit();
  RepDiskAddr two = rep({A, B});
  bool seen[2] = {};
  for (int i = 0; i < 200; i++) {
    int c = two.getDiskAddrForRead();
    ASSERT_TRUE(c == 0 || c == 1);
    seen[c] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1]);
  EXPECT_EQ(rep({A}).getDiskAddrForRead(), 0);
}

TEST(DiskAddr, BrokenCheckAgainstDiskItems)
{
  // Disk numbers 3 and 7 are items 2 and 6.
  diskItems = {{2, {9, 1}}, {6, {2, 2}}};
  EXPECT_FALSE(rep({A, B}).chkBroken(nullptr, testDiskItem));
  diskItems[6] = {8, 2};
  EXPECT_TRUE(rep({A, B}).chkBroken(nullptr, testDiskItem));
  EXPECT_FALSE(RepDiskAddr().chkBroken(nullptr, testDiskItem));
  RepDiskAddr broken;
  broken.setBroken();
  EXPECT_TRUE(broken.chkBroken(nullptr, testDiskItem));
  // A copy on a disk the file system has no item for lies on no such disk.
  EXPECT_FALSE(rep({A, DiskAddr48(40, 1)}).chkBroken(nullptr, testDiskItem));
  // The descriptor's own answer, as the mounted file system gives it.
  EXPECT_FALSE(rep({A}).chkBroken(nullptr));
  diskItems.clear();
}

TEST(DiskAddr, FailureGroupSplit)
{
  fsDiskAddr src, first, second;
  // Different disks of failure group -1: both first.
  diskItems = {{2, {2, -1}}, {6, {2, -1}}};
  src.append(A);
  src.append(B);
  src.extractDupReplicasInFGs(nullptr, first, second, testDiskItem);
  EXPECT_EQ(first.nValidDiskAddrs, 2);
  EXPECT_EQ(second.nValidDiskAddrs, 0);

  // Both in group 5: one each.
  diskItems = {{2, {2, 5}}, {6, {2, 5}}};
  fsDiskAddr f2, s2;
  src.extractDupReplicasInFGs(nullptr, f2, s2, testDiskItem);
  EXPECT_TRUE(f2.compAddr(rep({A})));
  EXPECT_TRUE(s2.compAddr(rep({B})));
  diskItems.clear();
}

TEST(DiskAddr, ContainerViews)
{
  uint8_t mem[64];
  std::memset(mem, 0, sizeof mem);
  DiskAddrContainer six;
  EXPECT_EQ(six.diskAddrSize, 6);
  EXPECT_EQ(six.maxIndex, 0x7FFFFFFE);
  six.init(mem, 6, 9);
  six.setDA(0, A);
  six.setDA(1, B);
  six.seek(1);
  EXPECT_EQ(six[0], B);
  EXPECT_EQ(six.maxIndex, 8);

  // Indirect-block and inode views start at their arrays.
  DiskAddrContainer ind;
  ind.init(reinterpret_cast<IndirectBlock*>(mem), 6);
  EXPECT_EQ(ind.startP, mem + 44);
  uint8_t inode[128];
  ind.init(reinterpret_cast<Inode*>(inode), 6);
  EXPECT_EQ(ind.startP, inode + 104);
  // With a descriptor: its slot size and address counts.
  StripeGroupDesc desc;
  desc.diskAddrSize = 6;
  desc.diskAddrsPerInode = 68;
  desc.diskAddrsPerIndBlock = 675;
  ind.init(reinterpret_cast<Inode*>(inode), &desc);
  EXPECT_EQ(ind.startP, inode + 104);
  EXPECT_EQ(ind.maxIndex, 67);
  ind.init(reinterpret_cast<IndirectBlock*>(mem), &desc);
  EXPECT_EQ(ind.startP, mem + 44);
  EXPECT_EQ(ind.maxIndex, 674);

  // 12-byte slots hold the wide form; copies between sizes go slot by slot.
  uint8_t wideMem[48];
  DiskAddrContainer twelve;
  twelve.init(wideMem, 12, 3);
  DiskAddrContainer from;
  from.init(mem, 6, 9);
  from.setDA(2, BRK);
  twelve.copyInArray(from, 3);
  EXPECT_EQ(twelve[0], A);
  EXPECT_EQ(twelve[1], B);
  EXPECT_EQ(twelve[2], BRK);
  EXPECT_EQ(Bytes(wideMem + 24, wideMem + 36), bytesOf(*DiskAddr96::brokenDiskAddrP));
  // A wide slot no 6-byte address can hold names no reachable block.
  std::memcpy(wideMem, wide(1, 1, 1).bytes, 12);
  EXPECT_EQ(twelve[0], BRK);

  // Same slot size: one block copy, also from raw memory.
  uint8_t other[64];
  DiskAddrContainer to;
  to.init(other, 6, 2);
  to.copyInArray(from, 3);
  EXPECT_EQ(std::memcmp(other, mem, 18), 0);
  std::memset(other, 0, sizeof other);
  to.copyInArray(mem, 3, nullptr);
  EXPECT_EQ(std::memcmp(other, mem, 18), 0);
}

TEST(DiskAddr, MisuseIsAnAssertion)
{
  uint8_t mem[12];
  DiskAddrContainer c;
  EXPECT_DEATH(c.init(mem, 8, 1), "diskAddrSize == 6 \\|\\| diskAddrSize == 12");
  EXPECT_DEATH(c.init(nullptr, 6, 1), "startP != __null");
  c.init(mem, 6, 1);
  EXPECT_DEATH(c.seek(2), "offset <= maxIndex");
  EXPECT_DEATH(c.copyInArray(c, 3), "count >= 0 && count <= maxIndex \\+ 1");
  RepDiskAddr r = rep({A, B});
  EXPECT_DEATH(r.append(A), "nValidDiskAddrs < 2");
  EXPECT_DEATH(RepDiskAddr().append(NUL), "newDA != \\(\\*DiskAddr::invalidDiskAddrP\\)");
  EXPECT_DEATH(RepDiskAddr().append(BRK), "newDA != \\(\\*DiskAddr::brokenDiskAddrP\\)");
  EXPECT_DEATH(r.extract(2), "i>=0 && i<nValidDiskAddrs");
  DiskAddr48 array[4];
  EXPECT_DEATH(r.putIntoArray(array, 0, 1, 6), "nValidDiskAddrs <= nDiskAddrs");
  EXPECT_DEATH(r.getFromArray(array, 0, 3, 6), "nDiskAddrs <= 2");
}
