// Directory blocks: the name hashes and readdir offsets against fixed
// vectors, the layout a descriptor gives, a fresh block, free-space
// carving and merging, the logged operations (insert, delete, update,
// split, grow, first block), the redo forms and the rebuild, and damaged
// blocks refused with 214 and an error record rather than an assertion.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cfgmgr/CmdOutput.h"
#include "fs/names/Direct.h"
#include "fs/ll/FSError.h"
#include "stripe/StripeGroupDesc.h"

// The dump reaches its reader through the command layer's output, as the
// daemon has it from its start.
static const bool commandOutputStarted = (cmdOutputStart(), true);

namespace {

struct FSErrorRecord {
  int code;
  std::string volume;
  std::vector<unsigned> values;
};
std::vector<FSErrorRecord> fsErrors;

DirLayout testLayout;
int testFmtVersion = 900;

}  // namespace

// The error records raised, with their 32-bit values.
extern "C" void __wrap__Z10LogFSError7FSErrorPKcS1_z(int code, const char* volume,
                                                     const char* format, ...)
{
  FSErrorRecord r{code, volume, {}};
  va_list ap;
  va_start(ap, format);
  for (const char* p = format; *p; p++)
    if (*p == '4')
      r.values.push_back(va_arg(ap, unsigned));
  va_end(ap);
  fsErrors.push_back(r);
}

// The file system the directory code asks about.
DirLayout* sgDirLayout(StripeGroup*) { return &testLayout; }
int sgDirFormatVersion(StripeGroup*) { return testFmtVersion; }
const char* sgDirName(StripeGroup*) { return "fs1"; }
int sgDirDiskAddrSize(StripeGroup*) { return 6; }

namespace {

StripeGroup* const SG = reinterpret_cast<StripeGroup*>(&testLayout);

DirLayout layoutOf(int subblockSize, int subblocks, int alignShift, int sector = 512)
{
  StripeGroupDesc d;
  d.subblockSize = subblockSize;
  d.metadataAtomicSectorSize = sector;
  d.dirAlignmentShift = alignShift;
  DirLayout l;
  l.init(&d, subblocks);
  return l;
}

FileUID uid(int ino, uint32_t gen = 0x10005) { return FileUID{ino, GenNum::of(gen), 0}; }

// A block of the test layout in memory, with a view over it.
struct Block {
  std::vector<char> bytes;
  Direct d;
  explicit Block(int size, const DirLayout& l = testLayout) : bytes(l.dirBlockSize, 0)
  {
    testLayout = l;
    d.dinitContig(&testLayout, SG, uid(77), 0, bytes.data(), (int)bytes.size(), 0);
    d.init(0, size);
  }
  // Inserts as a directory operation does: reserve, then insert there.
  Errno add(const std::string& name, int ino = 1000, unsigned mode = DIR_S_IFREG)
  {
    unsigned short start;
    short len, rest;
    long long ov;
    uint32_t f = foldName(name.c_str());
    Errno rc = d.dreserve(name.c_str(), f, &start, &len, &rest, &ov);
    if (rc != E_OK)
      return rc;
    return d.dinsert(name.c_str(), f, uid(ino), mode, start, rest);
  }
  Errno remove(const std::string& name)
  {
    unsigned short start;
    short len, total;
    long long ov;
    uint32_t f = foldName(name.c_str());
    Errno rc = d.dquery(name.c_str(), f, nullptr, &start, &len, &total, &ov);
    if (rc != E_OK)
      return rc;
    return d.ddelete(name.c_str(), f, start, total);
  }
  bool has(const std::string& name, FileUID* fid = nullptr)
  {
    FileUID f;
    unsigned type;
    long long ov;
    Errno rc = d.dsearch(name.c_str(), foldName(name.c_str()), fid ? fid : &f, &type, &ov);
    return rc == E_OK;
  }
  // The free pieces in place order as (offset, length).
  std::vector<std::pair<int, int>> freePieces()
  {
    std::vector<std::pair<int, int>> v;
    for (int off = d.hdrSize(); off < d.hashTabOffset(); off += d.itemLen(off))
      if (d.isFree(off))
        v.push_back({off, d.freeLen(off)});
    return v;
  }
};

std::string nameOf(int i) { return "file" + std::to_string(i); }
// Names whose entries take 32 bytes.
std::string longNameOf(int i) { return "entry-name-" + std::to_string(i); }

class DirectTest : public testing::Test {
 protected:
  void SetUp() override
  {
    fsErrors.clear();
    testFmtVersion = 900;
    testLayout = layoutOf(512, 8, 4);
  }
};

TEST_F(DirectTest, NameHashesMatchTheirVectors)
{
  EXPECT_EQ(foldName("abc"), 0x61626300u);
  EXPECT_EQ(foldName(".."), 0x2E2E0000u);
  EXPECT_EQ(foldName("abcdefgh"), 0x61626364u + 0x65666768u);
  EXPECT_EQ(hashExternal(foldName("abc")), 0x00D10DECu);
  EXPECT_EQ(hashExternal(foldName("..")), 0u);
  // "abc" lies in block 4 at level 3.
  EXPECT_EQ(hashExternal(foldName("abc")) % 8, 4u);

  std::string n255(255, 'x'), n256 = n255 + "y", n254 = std::string(254, 'x');
  EXPECT_EQ(foldName(n256.c_str()), foldName(n255.c_str()));
  EXPECT_NE(foldName(n254.c_str()), foldName(n255.c_str()));

  // In-block slots: "abc" in tables of 128 and 1024, ".." in slot 0 of any.
  struct Case {
    int size, alignShift, nSlots, abcSlot;
  } cases[] = {{4096, 4, 128, 40}, {32768, 5, 1024, 320}};
  for (const Case& c : cases) {
    Block b(c.size, layoutOf(512, c.size / 512, c.alignShift));
    ASSERT_EQ(b.d.nHashTabEntries(), c.nSlots);
    EXPECT_EQ(b.d.hashInternal(foldName("abc")), c.abcSlot);
  }
  for (int size : {512, 1024, 1536, 2048, 4096}) {
    Block b(size);
    EXPECT_EQ(b.d.hashInternal(foldName("..")), 0) << size;
    EXPECT_LT(b.d.hashInternal(foldName("abc")), b.d.nHashTabEntries());
  }
}

TEST_F(DirectTest, ReaddirOffsetsFollowTheBitReversedBlockNumber)
{
  DirLayout l = layoutOf(512, 8, 4);
  ASSERT_EQ(l.slotShift, 9);
  EXPECT_EQ(l.readdirOffset(4, 3, 20, 5), 0x0C000005);
  EXPECT_EQ(l.readdirOffset(0, 0, 20, 0), 0x20000002);
  EXPECT_EQ(l.readdirOffset((1 << 20) + 3, 0, 20, 7), 0x40000607);
  // A block's offset lies between those of its two halves.
  long long whole = l.readdirOffset(1, 1, 20, 0);
  EXPECT_LT(l.readdirOffset(1, 2, 20, 0), whole);
  EXPECT_GT(l.readdirOffset(3, 2, 20, 0), whole);
  // Block 0 is two units later than the formula gives other blocks.
  EXPECT_EQ(l.readdirOffset(0, 1, 20, 3), (1LL << 28) + 3 + 2);
  EXPECT_EQ(l.readdirOffset(2, 2, 20, 3), (3LL << 27) + 3);
}

TEST_F(DirectTest, LayoutAndFormatChoicesFollowTheBlockSize)
{
  DirLayout l = layoutOf(512, 8, 4);
  EXPECT_EQ(l.sectorSize, 512);
  EXPECT_EQ(l.dirBlockSize, 4096);
  EXPECT_EQ(l.pages, 1);
  EXPECT_EQ(l.alignment, 16);
  EXPECT_EQ(l.alignMask, -16);
  EXPECT_EQ(l.hashTabType, 0);
  EXPECT_EQ(l.maxOverflow, (1 << 21) - 1);
  DirLayout big = layoutOf(16384, 2, 5);
  EXPECT_EQ(big.hashTabType, 1);
  EXPECT_EQ(big.slotShift, 10);
  EXPECT_EQ(big.pages, 8);

  struct Case {
    int subblock, subblocks, shift;
  } cases[] = {{512, 8, 4}, {1024, 4, 4}, {4096, 1, 4}, {8192, 1, 4}, {16384, 1, 5},
               {65536, 1, 5}, {131072, 1, 6}, {262144, 1, 7}};
  for (const Case& c : cases) {
    StripeGroupDesc d;
    d.subblockSize = c.subblock;
    Direct::dformat(&d);
    EXPECT_EQ(d.subblocksPerDirBlock, c.subblocks) << c.subblock;
    EXPECT_EQ(d.dirAlignmentShift, c.shift) << c.subblock;
  }

  StripeGroupDesc d;
  d.subblockSize = 512;
  d.dirAlignmentShift = 4;
  EXPECT_EQ(calcMaxHashLevel(&d, 8, 1LL << 40), 29 - 9);
  EXPECT_EQ(calcMaxHashLevel(&d, 8, 1 << 21), 20);   // 2^21 blocks: not beyond 2^(30-9)
  EXPECT_EQ(calcMaxHashLevel(&d, 8, 1000), 8);        // floor(log2 1000) - 1
}

TEST_F(DirectTest, AFreshBlockHasOneFreePiecePerSectorAndPassesTheCheck)
{
  Block b(4096);
  EXPECT_EQ(b.d.nHashTabEntries(), 128);
  EXPECT_EQ(b.d.hashTabOffset(), 3968);
  EXPECT_EQ(b.d.get16(dirhdr::hashTabRef), 248);
  EXPECT_EQ(b.d.get16(dirhdr::size), 256);
  EXPECT_EQ(b.d.nEntries(), 0);
  EXPECT_EQ(b.d.getOverflow(), -1);
  EXPECT_EQ(b.d.getHashTreeLevel(), 0);
  auto pieces = b.freePieces();
  ASSERT_EQ(pieces.size(), 8u);
  EXPECT_EQ(pieces.front(), std::make_pair(32, 480));
  EXPECT_EQ(pieces.back().first + pieces.back().second, 3968);
  // The free list runs in place order.
  EXPECT_EQ(b.d.freeListHead(), 32);
  EXPECT_EQ(b.d.check(), 0);

  Block big(32768, layoutOf(512, 64, 5));
  EXPECT_EQ(big.d.nHashTabEntries(), 1024);
  EXPECT_EQ(big.d.hashTabOffset(), 30720);
  EXPECT_EQ(big.d.slotWidth(), 2);
  EXPECT_EQ(big.d.check(), 0);
}

TEST_F(DirectTest, EntryLengthsRoundToTheAlignment)
{
  EXPECT_EQ(DEGeneric::entryLength(7, 16), 16);   // NUL and length byte coincide
  EXPECT_EQ(DEGeneric::entryLength(8, 16), 32);
  EXPECT_EQ(DEGeneric::entryLength(22, 16), 32);
  EXPECT_EQ(DEGeneric::entryLength(23, 16), 48);
  EXPECT_EQ(DEGeneric::entryLength(255, 32), 288);
  Block b(4096);
  ASSERT_EQ(b.add("seven77"), E_OK);
  FileUID f;
  ASSERT_TRUE(b.has("seven77", &f));
  EXPECT_EQ(f.inodeNum, 1000);
  EXPECT_EQ(b.freePieces().front(), std::make_pair(48, 464));
  EXPECT_EQ(b.d.check(), 0);
}

TEST_F(DirectTest, FillingABlockKeepsItValidUntilNoPieceHoldsTheEntry)
{
  Block b(4096);
  int n = 0;
  for (;; n++) {
    Errno rc = b.add(nameOf(n), 100 + n, n % 3 == 0 ? DIR_S_IFDIR : DIR_S_IFREG);
    if (rc == E_FBIG)
      break;
    ASSERT_EQ(rc, E_OK);
    ASSERT_EQ(b.d.check(), 0) << n;
  }
  // 16-byte entries: 30 in the first sector, 32 in the next six, 24 before
  // the hash table.
  EXPECT_EQ(n, 246);
  EXPECT_EQ(b.add(nameOf(3)), E_EXIST);
  for (int i = 0; i < n; i++) {
    FileUID f;
    unsigned type;
    long long ov;
    ASSERT_EQ(b.d.dsearch(nameOf(i).c_str(), foldName(nameOf(i).c_str()), &f, &type, &ov), E_OK);
    EXPECT_EQ(f.inodeNum, 100 + i);
    EXPECT_EQ(f.gen.value(), 0x0005u);   // the low 16 bits only
    EXPECT_EQ(type, i % 3 == 0 ? DIR_S_IFDIR : DIR_S_IFREG);
    EXPECT_EQ(ov, -1);
  }
  for (int i = 0; i < n; i += 2)
    ASSERT_EQ(b.remove(nameOf(i)), E_OK);
  EXPECT_EQ(b.remove(nameOf(0)), E_NOENT);
  EXPECT_EQ(b.d.check(), 0);
  EXPECT_EQ(b.d.nEntries(), n / 2);
  for (int i = 0; i < n; i++)
    EXPECT_EQ(b.has(nameOf(i)), i % 2 == 1);
}

TEST_F(DirectTest, FreeingMergesOnlyWithinOneSector)
{
  Block b(4096);
  // Fill the first sector with 15 entries of 32 bytes; the 16th starts the
  // second sector.
  for (int i = 0; i < 16; i++)
    ASSERT_EQ(b.add(longNameOf(i)), E_OK);
  ASSERT_EQ(b.freePieces().front().first, 544);
  // Entries at 64, 96, 128: free both sides, then the middle.
  auto nameAt = [&](int off) { return std::string(b.d.entryName(off)); };
  std::string a = nameAt(64), m = nameAt(96), c = nameAt(128);
  ASSERT_EQ(b.remove(a), E_OK);
  ASSERT_EQ(b.remove(c), E_OK);
  ASSERT_EQ(b.remove(m), E_OK);
  auto pieces = b.freePieces();
  EXPECT_EQ(pieces.front(), std::make_pair(64, 96));
  // The entry at the start of sector 1 does not join sector 0's free end.
  std::string last0 = nameAt(480), first1 = nameAt(512);
  ASSERT_EQ(b.remove(last0), E_OK);
  ASSERT_EQ(b.remove(first1), E_OK);
  pieces = b.freePieces();
  EXPECT_TRUE(std::count(pieces.begin(), pieces.end(), std::make_pair(480, 32)) == 1);
  EXPECT_TRUE(std::count(pieces.begin(), pieces.end(), std::make_pair(512, 512)) == 1);
  EXPECT_EQ(b.d.check(), 0);
}

TEST_F(DirectTest, AllocationAtAPlaceRefusesWhatDoesNotFit)
{
  Block b(4096);
  for (int i = 0; i < 15; i++)
    ASSERT_EQ(b.add(longNameOf(i)), E_OK);
  std::vector<char> before = b.bytes;
  int off;
  short rest;
  // Unit 4 (byte 64) holds an entry: in no free piece.
  EXPECT_EQ(b.d.allocEntry(32, &off, &rest, Direct::allocAtPlace, 4), 0);
  // The last unit of the first free piece: the gap and the entry do not fit.
  int p = b.freePieces().front().first, f = b.freePieces().front().second;
  EXPECT_EQ(b.d.allocEntry(32, &off, &rest, Direct::allocAtPlace, (p + f) / 16 - 1), 0);
  EXPECT_EQ(b.bytes, before);
  // Inside a piece with room: the gap before it becomes a free piece.
  ASSERT_NE(b.d.allocEntry(32, &off, &rest, Direct::allocAtPlace, (p + 64) / 16), 0);
  EXPECT_EQ(off, p + 64);
  EXPECT_EQ(rest, f - 96);
  DEGeneric::init(&b.d, off, "placed-entry", uid(5), DIR_S_IFREG, 0);
  b.d.insert(b.d.hashInternal(foldName("placed-entry")), off);
  EXPECT_EQ(b.d.check(), 0);
  EXPECT_TRUE(b.has("placed-entry"));
}

TEST_F(DirectTest, GrowingABlockKeepsItsEntries)
{
  Block b(512);
  int n = 0;
  while (b.add(nameOf(n)) == E_OK)
    n++;
  for (int size = 1024; size <= 4096; size += 512) {
    b.d.dextend(size);
    ASSERT_EQ(b.d.check(), 0) << size;
    ASSERT_EQ(b.d.nEntries(), n);
    for (int i = 0; i < n; i++)
      ASSERT_TRUE(b.has(nameOf(i))) << size << " " << i;
    while (b.add(nameOf(n)) == E_OK)
      n++;
    ASSERT_EQ(b.d.check(), 0);
  }
  EXPECT_EQ(b.d.getBlockSize(), 4096);
}

TEST_F(DirectTest, ASplitKeepsEachNameOnTheSideItsHashSelects)
{
  Block b(4096);
  b.d.dmkdir(4096, uid(2));
  int n = 0;
  while (b.add(nameOf(n)) == E_OK)
    n++;
  Block high(4096);
  memcpy(high.bytes.data(), b.bytes.data(), 4096);
  high.d.dsplit(Direct::splitKeepHigh);
  b.d.dsplit(Direct::splitKeepLow);
  EXPECT_EQ(b.d.getHashTreeLevel(), 1);
  EXPECT_EQ(high.d.getHashTreeLevel(), 1);
  EXPECT_EQ(b.d.check(), 0);
  EXPECT_EQ(high.d.check(), 0);
  EXPECT_TRUE(b.has(".."));
  EXPECT_FALSE(high.has(".."));
  EXPECT_EQ(b.d.nEntries() + high.d.nEntries(), n + 1);
  for (int i = 0; i < n; i++) {
    bool odd = hashExternal(foldName(nameOf(i).c_str())) & 1;
    EXPECT_EQ(b.has(nameOf(i)), !odd) << i;
    EXPECT_EQ(high.has(nameOf(i)), odd) << i;
  }
  // A new entry takes the block's new level.
  ASSERT_EQ(b.add("after split"), E_OK);
  int off = b.d.search("after split", b.d.hashInternal(foldName("after split")), nullptr);
  EXPECT_EQ(b.d.entryLevel(off), 1);
}

TEST_F(DirectTest, FirstBlocksEmptinessAndDotDot)
{
  Block b(4096);
  FileUID root{ROOT_DIR_INODE, GenNum::of(ROOT_DIR_GEN), 0};
  b.d.dmkdir(4096, root);
  EXPECT_EQ(b.d.check(), 0);
  EXPECT_EQ(b.d.nEntries(), 1);
  int off = b.d.refToOffset(b.d.slotRef(0));
  ASSERT_EQ(off, 32);
  EXPECT_STREQ(b.d.entryName(off), "..");
  EXPECT_EQ(b.d.entryInode(off), 3);
  EXPECT_EQ(b.d.get16(off + dirent::genLow), 1);
  EXPECT_EQ(b.d.entryLevel(off), 0);
  EXPECT_EQ(b.d.entryWord(off) >> dirent::typeShift, 2u);
  // ".." in the root directory belongs to the active file system.
  b.d.inodeNum = ROOT_DIR_INODE;
  b.d.snapId = 5;
  FileUID f;
  ASSERT_TRUE(b.has("..", &f));
  EXPECT_EQ(f.snapId, 0);

  unsigned short start;
  short len;
  EXPECT_EQ(b.d.checkDotDot(root, &start, &len), E_OK);
  EXPECT_EQ(start, 2);
  EXPECT_EQ(len, 16);
  struct Case {
    FileUID parent;
    unsigned dirError;
  } cases[] = {{uid(4, 1), DirErrInodeNumMismatch}, {FileUID{3, GenNum::of(2), 0}, DirErrGenMismatch}};
  for (const Case& c : cases) {
    fsErrors.clear();
    EXPECT_EQ(b.d.checkDotDot(c.parent, &start, &len), E_VALIDATE);
    ASSERT_EQ(fsErrors.size(), 1u);
    EXPECT_EQ(fsErrors[0].code, FSErrDirBlock);
    EXPECT_EQ(fsErrors[0].values[0], c.dirError);
  }

  EXPECT_EQ(b.d.dempty(Direct::emptyAny, 3), 1);
  EXPECT_EQ(b.d.dempty(Direct::emptyAny, -1), 1);
  b.d.doverflow(9);
  EXPECT_EQ(b.d.dempty(Direct::emptyNoOverflow, 3), 0);
  EXPECT_EQ(b.d.dempty(Direct::emptyAny, 3), 1);
  ASSERT_EQ(b.add("x"), E_OK);
  EXPECT_EQ(b.d.dempty(Direct::emptyAny, 3), 0);

  // A missing name reports the overflow block.
  long long ov;
  unsigned type;
  EXPECT_EQ(b.d.dsearch("none", foldName("none"), &f, &type, &ov), E_NOENT);
  EXPECT_EQ(ov, 9);

  // Below format version 7 no file type is written.
  testFmtVersion = 6;
  Block old(4096);
  old.d.dmkdir(4096, root);
  ASSERT_EQ(old.add("f", 9, DIR_S_IFREG), E_OK);
  for (const char* n : {"..", "f"}) {
    int o = old.d.search(n, old.d.hashInternal(foldName(n)), nullptr);
    EXPECT_EQ(old.d.entryWord(o) & dirent::typeMask, 0u) << n;
  }
}

TEST_F(DirectTest, UpdatesRewriteInPlaceOrMove)
{
  Block b(4096);
  b.d.dmkdir(4096, uid(2));
  ASSERT_EQ(b.add("child", 40), E_OK);
  b.d.dsplit(Direct::splitKeepLow);   // level 1: entries keep level 0 bits
  uint32_t dd = foldName("..");
  ASSERT_EQ(b.d.dupdate("..", dd, uid(7, 0x20003), DIR_S_IFDIR, 0, 0), E_OK);
  int off = b.d.search("..", 0, nullptr);
  EXPECT_EQ(b.d.entryInode(off), 7);
  EXPECT_EQ(b.d.get16(off + dirent::genLow), 3);
  EXPECT_EQ(b.d.entryLevel(off), 0);
  if (b.has("child")) {
    uint32_t fc = foldName("child");
    ASSERT_EQ(b.d.dupdate("child", fc, uid(41), DIR_S_IFLNK, 0, 0), E_OK);
    int c = b.d.search("child", b.d.hashInternal(fc), nullptr);
    EXPECT_EQ(b.d.entryLevel(c), 1);
    EXPECT_EQ(b.d.entryWord(c) >> dirent::typeShift, 3u);
  }
  EXPECT_EQ(b.d.dupdate("absent", foldName("absent"), uid(1), 0, 0, 0), E_NOENT);
  EXPECT_EQ(b.d.check(), 0);
}

TEST_F(DirectTest, EntriesByIndexAndAll)
{
  Block b(4096);
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(b.add(nameOf(i), 500 + i), E_OK);
  std::set<std::string> seen;
  char name[DIR_MAX_NAME + 1];
  FileUID f;
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(b.d.getEntry(i, &f, name), E_OK);
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(b.d.getEntry(10, &f, name), E_INVAL);
  FileUID all[10];
  int count = 0;
  ASSERT_EQ(b.d.getAllEntries(all, &count), E_OK);
  EXPECT_EQ(count, 10);
  EXPECT_EQ(all[0].inodeNum, 500);
  // nEntries claiming more than the block holds.
  b.d.put16(dirhdr::nEntries, 11);
  EXPECT_EQ(b.d.getEntry(10, &f, name), E_VALIDATE);
  FileUID more[11];
  EXPECT_EQ(b.d.getAllEntries(more, &count), E_VALIDATE);
  EXPECT_EQ(count, 10);
}

TEST_F(DirectTest, RedoFormsWriteOnlyTheRecordedBytes)
{
  Block b(4096);
  int first = b.freePieces().front().first / 16;
  // restLen 0: the entry alone; the rest of the old piece is stale until
  // the rebuild.
  EXPECT_EQ(b.d.dinsert((unsigned short)first, 0, 0, "redo", uid(8), DIR_S_IFREG), E_OK);
  // restLen below a free piece: the entry stays written, 22.
  EXPECT_EQ(b.d.dinsert((unsigned short)(first + 2), 4, 0, "short", uid(9), DIR_S_IFREG), E_INVAL);
  EXPECT_STREQ(b.d.entryName(first * 16 + 32), "short");
  // A proper insert with its free rest, then a rebuild makes the block whole.
  Block c(4096);
  EXPECT_EQ(c.d.dinsert((unsigned short)first, 464, 0, "redo", uid(8), DIR_S_IFREG), E_OK);
  EXPECT_EQ(c.d.drebuild(), E_OK);
  EXPECT_EQ(c.d.check(), 0);
  EXPECT_TRUE(c.has("redo"));
  // A delete record leaves one free piece over the recorded range; the
  // free piece after it stays separate through the rebuild.
  ASSERT_EQ(c.add("neighbour"), E_OK);
  int off = c.d.search("neighbour", c.d.hashInternal(foldName("neighbour")), nullptr);
  ASSERT_EQ(off, 48);
  EXPECT_EQ(c.d.ddelete((unsigned short)(off / 16), 32), E_OK);
  EXPECT_EQ(c.d.drebuild(), E_OK);
  EXPECT_EQ(c.d.check(), 0);
  EXPECT_FALSE(c.has("neighbour"));
  EXPECT_TRUE(c.has("redo"));
  auto pieces = c.freePieces();
  EXPECT_EQ(pieces[0], std::make_pair(48, 32));
  EXPECT_EQ(pieces[1], std::make_pair(80, 432));
  // Names over 255 bytes are refused.
  std::string longName(256, 'n');
  EXPECT_EQ(c.d.dinsert(2, 0, 0, longName.c_str(), uid(1), 0), E_INVAL);
}

TEST_F(DirectTest, EmptyingKeepsDotDotAndARebuildRefusesDamage)
{
  Block b(4096);
  b.d.dmkdir(4096, uid(2));
  for (int i = 0; i < 40; i++)
    ASSERT_EQ(b.add(nameOf(i)), E_OK);
  EXPECT_EQ(b.d.dbempty(0, 0, 0, 0), E_OK);
  EXPECT_EQ(b.d.nEntries(), 1);
  EXPECT_TRUE(b.has(".."));
  EXPECT_EQ(b.d.check(), 0);
  // An entry whose length byte disagrees stops the rebuild.
  ASSERT_EQ(b.add("victim"), E_OK);
  int off = b.d.search("victim", b.d.hashInternal(foldName("victim")), nullptr);
  b.d.at(off)[15] = 7;
  EXPECT_EQ(b.d.drebuild(), E_DIR_REBUILD);
}

TEST_F(DirectTest, ABadHeaderIsRefusedWithItsErrorRecord)
{
  Block good(4096);
  good.d.dmkdir(4096, uid(2));
  struct Case {
    int field, width;
    uint32_t value;
    unsigned code;
  } cases[] = {
      {dirhdr::magic, 4, 0xD14287B4, 1},
      {dirhdr::size, 2, 257, 2},
      {dirhdr::hashTabRef, 2, 2, 3},
      {dirhdr::nHashTabEntries, 2, 200, 3},
      {dirhdr::nEntries, 2, 253, 5},
      {dirhdr::freeListHead, 2, 1, 7},
      {dirhdr::freeListHead, 2, 248, 7},
  };
  for (const Case& c : cases) {
    std::vector<char> bytes = good.bytes;
    auto* p = reinterpret_cast<unsigned char*>(bytes.data()) + c.field;
    if (c.width == 4)
      putBE32(p, c.value);
    else
      putBE16(p, (uint16_t)c.value);
    fsErrors.clear();
    Direct d;
    EXPECT_EQ(d.dinitContig(&testLayout, SG, uid(77), 5, bytes.data(), 4096, 1), E_VALIDATE);
    EXPECT_EQ(ValidateDirBlock(bytes.data(), &testLayout), E_VALIDATE);
    ASSERT_EQ(fsErrors.size(), 1u);
    const FSErrorRecord& r = fsErrors[0];
    EXPECT_EQ(r.code, FSErrDirBlock);
    EXPECT_EQ(r.volume, "fs1");
    ASSERT_EQ(r.values.size(), 11u);
    EXPECT_EQ(r.values[0], 201u);
    EXPECT_EQ(r.values[1], 77u);
    EXPECT_EQ(r.values[3], 5u);
    EXPECT_EQ(r.values[5], c.code) << c.field;
    EXPECT_EQ(r.values[6], getBE32(reinterpret_cast<unsigned char*>(bytes.data())));
  }
  // A block that claims more than its buffer holds.
  Direct d;
  EXPECT_EQ(d.dinitContig(&testLayout, SG, uid(77), 5, good.bytes.data(), 2048, 1), E_VALIDATE);
  EXPECT_EQ(d.dinitContig(&testLayout, SG, uid(77), 5, good.bytes.data(), 4096, 1), E_OK);
}

TEST_F(DirectTest, DamagedItemsAreFoundByTheCheckAndLookupsRefuseThem)
{
  Block good(4096);
  good.d.dmkdir(4096, uid(2));
  for (int i = 0; i < 20; i++)
    ASSERT_EQ(good.add(nameOf(i)), E_OK);
  ASSERT_EQ(good.d.check(), 0);
  int e = good.d.search(nameOf(3).c_str(), good.d.hashInternal(foldName(nameOf(3).c_str())), nullptr);
  int f = good.freePieces().front().first;
  struct Case {
    const char* what;
    int off;
    unsigned char value;
    Errno want;
  } cases[] = {
      {"entry marked free", e, 0x80, 1000 + 203},
      {"entry length byte", e + 31, 5, 105},
      {"free length byte", f + 7, 3, 205},
      {"free mark cleared", f, 0x00, 1000 + 203},
  };
  for (const Case& c : cases) {
    Block b(4096);
    b.bytes = good.bytes;
    b.d.dinitContig(&testLayout, SG, uid(77), 0, b.bytes.data(), 4096, 0);
    b.d.at(c.off)[0] = c.value;
    Errno rc = b.d.check();
    EXPECT_NE(rc, 0) << c.what;
    if (c.want < 1000) {
      EXPECT_EQ(rc, c.want) << c.what;
    }
  }
  // A chain link into the hash table: the lookup gives 214 and a record.
  Block b(4096);
  b.bytes = good.bytes;
  b.d.dinitContig(&testLayout, SG, uid(77), 0, b.bytes.data(), 4096, 0);
  int slot = b.d.hashInternal(foldName(nameOf(3).c_str()));
  b.d.setSlotRef(slot, 250);
  fsErrors.clear();
  FileUID fid;
  unsigned type;
  long long ov;
  EXPECT_EQ(b.d.dsearch(nameOf(3).c_str(), foldName(nameOf(3).c_str()), &fid, &type, &ov),
            E_VALIDATE);
  EXPECT_EQ(fsErrors.size(), 1u);
  EXPECT_EQ(b.d.check(), 31);
  // A chain that loops back on itself.
  b.bytes = good.bytes;
  b.d.setSlotRef(slot, e / 16);
  b.d.put16(e + dirent::levelAndNext, (uint16_t)(e / 16));
  EXPECT_EQ(b.d.dsearch("absent name", foldName(nameOf(3).c_str()), &fid, &type, &ov),
            E_VALIDATE);
}

TEST_F(DirectTest, TheDumpWalksTheItems)
{
  Block b(4096);
  b.d.dmkdir(4096, uid(2));
  ASSERT_EQ(b.add("dumped", 12, DIR_S_IFDIR), E_OK);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  b.d.dump(fds[1], 3);
  b.d.dump(fds[1], 2);
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, n);
  close(fds[0]);
  EXPECT_NE(out.find("Dir Header:"), std::string::npos);
  EXPECT_NE(out.find("magic D14287B3, size 4096, hashTabType 0"), std::string::npos);
  EXPECT_NE(out.find("dir data (offset [length]"), std::string::npos);
  EXPECT_NE(out.find("\"dumped\""), std::string::npos);
  EXPECT_NE(out.find("free list (offset [length] <prev,next>):"), std::string::npos);
  EXPECT_EQ(out.find("invalid directory"), std::string::npos);
}

}  // namespace

namespace {

// Read paths over damaged blocks: whatever bytes a block holds, the header
// check, the full check and a lookup answer with a code.
TEST_F(DirectTest, DamagedBytesNeverStopTheReadPaths)
{
  Block good(4096);
  good.d.dmkdir(4096, uid(2));
  for (int i = 0; i < 60; i++)
    ASSERT_EQ(good.add(longNameOf(i)), E_OK);
  std::mt19937 rng(7);
  int refused = 0;
  for (int round = 0; round < 3000; round++) {
    std::vector<char> bytes = good.bytes;
    int flips = 1 + rng() % 8;
    for (int k = 0; k < flips; k++)
      bytes[rng() % bytes.size()] = (char)rng();
    Direct d;
    if (d.dinitContig(&testLayout, SG, uid(77), 0, bytes.data(), 4096, 1) != E_OK) {
      refused++;
      continue;
    }
    d.check();
    std::string n = longNameOf(rng() % 70);
    FileUID f;
    unsigned type;
    long long ov;
    Errno rc = d.dsearch(n.c_str(), foldName(n.c_str()), &f, &type, &ov);
    EXPECT_TRUE(rc == E_OK || rc == E_NOENT || rc == E_VALIDATE) << rc;
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
