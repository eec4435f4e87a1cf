// The debugger's pure parts: number syntax, mode strings, the address list
// with its runs, the fanout and slot positions of block pointers, the
// clustered inode-map layout, and the quota records' display.
#include "debug/Dbfs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/CmdStreamTestSupport.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "fs/meta/Inode.h"
#include "stripe/StripeGroupDesc.h"

using namespace dbfs;

TEST(DbfsNumbers, DecimalHexAndRelativeValues)
{
  struct {
    const char* text;
    int32_t start, want;
  } cases[] = {{"42", 7, 42}, {"0x1F", 7, 31}, {"0X10", 7, 16}, {"-3", 7, -3},
               {"abc", 7, 7}, {nullptr, 7, 7}, {"0xzz", 7, 7}};
  for (auto& c : cases) {
    int32_t v = c.start;
    getInt(c.text, &v);
    EXPECT_EQ(v, c.want) << (c.text ? c.text : "(none)");
  }
  int64_t big = 0;
  getInt64("0x100000000", &big);
  EXPECT_EQ(big, 0x100000000LL);
  struct {
    const char* text;
    int64_t want;
    bool delta;
  } deltas[] = {{"+10", 10, true}, {"-10", -10, true}, {"10", 10, false}};
  for (auto& c : deltas) {
    int64_t v = 99;
    bool d = !c.delta;
    getDelta64(c.text, &v, &d);
    EXPECT_EQ(v, c.want) << c.text;
    EXPECT_EQ(d, c.delta) << c.text;
  }
}

TEST(DbfsDisplay, ModeStrings)
{
  struct {
    uint32_t mode;
    const char* want;
  } cases[] = {{0100644, "-rw-r--r--"}, {040755, "drwxr-xr-x"}, {0104755, "-rwsr-xr-x"},
               {0102644, "-rw-r-Sr--"}, {041777, "drwxrwxrwt"}, {041776, "drwxrwxrwT"},
               {0120777, "lrwxrwxrwx"}, {0060600, "brw-------"}, {0170000, "?---------"}};
  for (auto& c : cases) {
    char s[11];
    pmode(c.mode, s);
    EXPECT_STREQ(s, c.want) << std::oct << c.mode;
  }
}

namespace {

std::vector<uint8_t> slots(const std::vector<std::pair<int, int>>& a)
{
  std::vector<uint8_t> v;
  for (auto [d, s] : a) {
    DiskAddr48 da = d < 0 ? *DiskAddr48::invalidDiskAddrP : DiskAddr48(d, (uint32_t)s);
    v.insert(v.end(), da.bytes, da.bytes + DISKADDR48_SIZE);
  }
  return v;
}

std::string item(int i, int d, int s)
{
  char b[64];
  std::snprintf(b, sizeof b, " %4d: %d:%-6d", i, d, s);
  return b;
}

}  // namespace

TEST(DbfsDisplay, RunsOfEqualAddressesPrintTheirEndsAndOneMarker)
{
  ErrStream o;
  std::vector<std::pair<int, int>> a(10, {1, 100});
  a.push_back({2, 200});
  auto v = slots(a);
  DumpDiskAddrs(o.fd(), v.data(), 11, true);
  std::string marker = "       ...     ";
  EXPECT_EQ(o.take(), item(0, 1, 100) + marker + item(9, 1, 100) + item(10, 2, 200) + "\n");
  // A run of two prints both; a line never holds more than five items.
  auto w = slots({{1, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {-1, 0}});
  DumpDiskAddrs(o.fd(), w.data(), 7, true);
  EXPECT_EQ(o.take(), item(0, 1, 1) + item(1, 1, 1) + item(2, 2, 2) + item(3, 3, 3) +
                          item(4, 4, 4) + "\n" + item(5, 5, 5) + "    6: (null)  \n");
  DumpDiskAddrs(o.fd(), v.data(), 3, false);
  EXPECT_EQ(o.take(),
            "index    0:     1:100     = 0x0001:00000064\n            ...\n"
            "index    2:     1:100     = 0x0001:00000064\n");
}

TEST(DbfsPatch, PointerSlotsFollowTheReplicaCountOfTheirLevel)
{
  StripeGroupDesc d;
  d.diskAddrsPerInode = 68;
  d.diskAddrsPerIndBlock = 1000;
  uint8_t inode[512] = {};
  inode[inode_off::statusLevel] = 2 << 3;
  inode[inode_off::maxDataReplicas] = 1;
  inode[inode_off::maxMetadataReplicas] = 2;
  // The inode's own array points at indirect blocks: two slots each.
  EXPECT_EQ(getIndFanout(d, inode, 2), 34);
  EXPECT_EQ(getNReplicas(inode, 2), 2);
  // An indirect block's data pointers: one slot each.
  EXPECT_EQ(getIndFanout(d, inode, 1), 1000);
  EXPECT_EQ(getNReplicas(inode, 1), 1);
  // A direct inode's array holds data pointers.
  inode[inode_off::statusLevel] = 1 << 3;
  EXPECT_EQ(getIndFanout(d, inode, 1), 68);
  // A damaged replica count of 0 counts as one slot, never a division by 0.
  inode[inode_off::maxDataReplicas] = 0;
  EXPECT_EQ(getIndFanout(d, inode, 1), 68);
}

TEST(DbfsPatch, ReplicatedAddressTexts)
{
  char t[128];
  RepDiskAddr a;
  printRepDA(a, t);
  EXPECT_STREQ(t, "Null");
  a.setBroken();
  printRepDA(a, t);
  EXPECT_STREQ(t, "Broken");
  RepDiskAddr b;
  b.append(DiskAddr48(1, 100));
  b.append(DiskAddr48(2, 7, DA_FLAG_P));
  printRepDA(b, t);
  EXPECT_STREQ(t, "Ok N=2 1:100    P 2:7     ");
}

TEST(DbfsMapLayout, ClusteredLayoutKeepsItsInvariants)
{
  struct {
    int regions, segs, inodes, perBlock, perInodeBlock;
  } cases[] = {{8, 1, 3072, 4096, 64}, {1, 1, 100, 4096, 64},   {64, 4, 100000, 4096, 64},
               {3, 2, 40000, 8192, 48},  {16, 1, 60000, 4096, 16}, {2, 1, 8000, 4096, 100}};
  for (auto& c : cases) {
    IMapClusterLayout l{};
    ASSERT_TRUE(computeClusterLayout(c.regions, c.segs, c.inodes, c.perBlock, c.perInodeBlock, &l))
        << c.regions << " " << c.inodes;
    EXPECT_LE(l.nBitsPerSegment, c.perBlock);
    EXPECT_LE(l.nBitsPerSubsegment, c.perBlock);
    EXPECT_EQ(l.nBitsPerSegment % l.nBitsPerSubsegment, 0);
    EXPECT_GE((long long)l.nBitsPerSegment * c.regions * c.segs, c.inodes);
  }
  IMapClusterLayout l{};
  // More inodes than the map can hold, and a descriptor without regions.
  EXPECT_FALSE(computeClusterLayout(1, 1, 100000, 4096, 64, &l));
  EXPECT_FALSE(computeClusterLayout(0, 1, 100, 4096, 64, &l));
}

TEST(DbfsDisplay, QuotaRecordsStartingBelowTheSizeAreShown)
{
  uint8_t block[512] = {};
  for (int i = 0; i < 4; i++) {
    uint8_t* r = block + 128 * i;
    putBE32(r, 100 + i);
    putBE64(r + 8, 5000);
    putBE64(r + 24, 1234);
    putBE64(r + 56, 9);
    putBE32(r + 72, 604800);
    putBE32(r + 80, i == 0 ? 1 : 4);
    putBE32(r + 4, CalcChecksum(r, 128, 4));
  }
  block[128 + 100] ^= 1;   // record 1 damaged
  ErrStream o;
  DumpQuota(o.fd(), block, 300);
  std::string s = o.take();
  EXPECT_NE(s.find("       0: id 100 checksum 0x"), std::string::npos) << s;
  EXPECT_NE(s.find(" flags 1 QuotaOFF valid err 0\n"), std::string::npos) << s;
  EXPECT_NE(s.find("       1: id 101 "), std::string::npos) << s;
  EXPECT_NE(s.find(" flags 4 QuotaON Modified invalid err 214\n"), std::string::npos) << s;
  EXPECT_NE(s.find("       2: id 102 "), std::string::npos) << s;
  EXPECT_EQ(s.find("id 103"), std::string::npos) << s;
  EXPECT_NE(s.find("          block limit 5000/0 inuse 1234 indoubt 0 grace 604800\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("          inode limit 0/0 inuse 9 indoubt 0 grace 0\n"), std::string::npos)
      << s;
}
