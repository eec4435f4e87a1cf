// Directory listings and link reads as the layer calls them, over a cached
// directory of many blocks that the test fills and splits as the daemon
// does (tokens held, every block in the cache, blocks not split into yet
// as holes), with a fill routine of a few entries per call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "classes/basic/ErrnoMap.h"
#include "kernext/linux/DirOps.h"
#include "kernext/linux/KernelLookupTestEnv.h"
#include "kernext/linux/ModuleTestSetUp.h"
#include "platform/host/CxiUio.h"

namespace {

using namespace lookupenv;

// This is also the level at which add starts its search for a block and the level beyond which it
// never splits.
constexpr int MAX_LEVEL = 8;   // the directory's D: up to 256 blocks

// One call's worth of the layer's buffer: room for `room` entries.
struct Listing {
  int room = 0;
  std::vector<std::string> names;
  std::vector<uint32_t> inos;
  std::vector<unsigned> types;
  // Refuses before recording anything, so a refused entry leaves the listing unchanged and must be
  // delivered again by the next call. The room counts down, so a Listing used for a second call
  // has to be given new room first.
  static int fill(void* arg, const char* name, int len, int64_t, uint32_t ino, unsigned type)
  {
    auto* l = static_cast<Listing*>(arg);
    if (l->room == 0)
      return -1;
    l->room--;
    // The name is taken by its length, so a fill call need not pass a terminated string.
    l->names.emplace_back(name, size_t(len));
    l->inos.push_back(ino);
    l->types.push_back(type);
    return 0;
  }
};

// Plays the daemon's part for the tests: names are added to blocks in memory, blocks split on the
// next bit of the hash, and each block is published through a cache descriptor. The map of made
// blocks says which block numbers have data; the slots give every block number up to the last its
// descriptor, a hole included.
struct DirOps : testing::Test, LookupEnv {
  static void SetUpTestSuite()
  {
    startModuleForTests("dirops-test");
    ASSERT_NE(karvInitState, 0);
  }
  void SetUp() override
  {
    registerTypes();
    ASSERT_TRUE(setUp());
    // The flag is global to the process, so its value is kept here and put back in TearDown for
    // the tests that follow.
    savedCanMap = CanMapSharedSeg;
    CanMapSharedSeg = 1;
    NeedToUnmapSharedSeg = 0;
    mount.vfsFlags = VFS_MOUNTED;
    dirOf->metadata.inode.h.dirHashLevel = MAX_LEVEL;
    // Block 0 as a new directory makes it: its ".." only.
    std::memset(blockData, 0, sizeof blockData);
    Direct d = view(blockData, 0);
    d.init(0, BLK);
    // Must come before extendTo, which looks here to decide whether block 0 is cached with data or
    // as a hole.
    made[0] = blockData;
    put(d, "..", 2, -1);
    extendTo(0);
  }
  void TearDown() override
  {
    CanMapSharedSeg = savedCanMap;
    // Every listing and link read of a test, failed ones included, must have released the
    // directory's inode lock and detached the I/O buffers it attached.
    EXPECT_EQ(dirOf->inodeLk.lock_state, 0);
    EXPECT_EQ(cxiAttachedIOBuffers(), attachedBefore);
    EXPECT_EQ(tearDown(), 0);
  }

  // Builds a Direct over bytes that already exist and leaves their contents alone, so the same
  // block can be viewed again and again. For a new block the caller zeroes the data first and
  // calls init on the view afterwards.
  Direct view(char* data, int64_t block)
  {
    Direct d;
    d.dinitContig(&layout, nullptr, uidOf(DIR_INO, DIR_GEN), block, data, BLK, 0);
    return d;
  }
  // The directory's blocks up to `last` are in the cache; those not made
  // are holes.
  void extendTo(int64_t last)
  {
    // Starts at the first block without a slot, so blocks cached earlier are not touched. With one
    // slot present, extendTo(5) caches blocks 1 to 5.
    for (int64_t b = (int64_t)slots.size(); b <= last; b++) {
      slots.push_back(std::make_unique<Slot>());
      cacheBlock(slots[b]->bd, slots[b]->buf, dirOf, DIR_INO, b, made.count(b) ? made[b] : nullptr);
    }
    // The last block is recomputed from the slots, so a call with a smaller number never shrinks
    // the file. With six slots it is 5 and the size is 6 * BLK.
    last = (int64_t)slots.size() - 1;
    dirOf->metadata.lastDataBlock = last;
    dirOf->metadata.inode.h.fileSize = (last + 1) * BLK;
  }
  // A block made by a split: its descriptor gets the data.
  void makeReal(int64_t b, char* data)
  {
    // Recorded before extendTo, so that a slot created there gets its data at once. A slot that
    // already existed as a hole is not changed by extendTo; the assignments below turn it into a
    // block with data.
    made[b] = data;
    extendTo(b);
    BufferDesc* bd = slots[b]->bd.get();
    Buffer* buf = slots[b]->buf.get();
    buf->iob.dataLen = BLK;
    buf->iob.dataAddr = data;
    bd->dataBufP = buf;
    bd->dataValid = 1;
    bd->validBufferLength = bd->initializedDataLength = BLK;
    bd->assigned.nValidDiskAddrs = 1;
  }
  // An entry for name at unit position `at` (-1: the first that fits).
  bool put(Direct& d, const std::string& name, int ino, int at, uint32_t gen = 1, int tag = -1)
  {
    int off;
    short rest;
    // The space taken depends on the name's length and the block's alignment, and allocEntry is
    // asked for exactly this much. When it returns 0 the block is left without the entry, which
    // add takes as the sign to split.
    int len = DEGeneric::entryLength((int)name.size(), d.alignment());
    Direct::AllocHow how = at < 0 ? Direct::allocFirstFit : Direct::allocAtPlace;
    if (d.allocEntry(len, &off, &rest, how, (unsigned short)(at < 0 ? 0 : at)) == 0)
      return false;
    DEGeneric::init(&d, off, name.c_str(), uidOf(ino, gen), DIR_S_IFREG,
                    tag < 0 ? d.getHashTreeLevel() : tag);
    // The entry is entered in the hash table under the folded name, the same folding that add and
    // split use to choose the block.
    d.insert(d.hashInternal(foldName(name.c_str())), off);
    return true;
  }
  // Splits block b of level `level` into b and nb as the daemon does: each
  // keeps its half of the entries at their positions, with their tags.
  void split(int64_t b, int level, int64_t nb, char* nd)
  {
    // The entries are copied out, names as strings, because block b is zeroed and rebuilt in place
    // below.
    struct Old {
      std::string name;
      int ino, at, tag;
    };
    std::vector<Old> old;
    Direct o = view(made[b], b);
    // Walks entries and free pieces alike from the header to the hash table, each item's length
    // leading to the next; only the entries in use are kept.
    for (int off = o.hdrSize(); off < o.hashTabOffset(); off += o.itemLen(off))
      if (!o.isFree(off))
        old.push_back({o.entryName(off), o.entryInode(off), off >> o.layoutP->alignShift,
                       o.entryLevel(off)});
    for (auto [data, block, half] : {std::tuple{made[b], b, 0u}, std::tuple{nd, nb, 1u}}) {
      std::memset(data, 0, BLK);
      Direct d = view(data, block);
      d.init(0, BLK);
      // Both halves now answer for one more bit of the hash.
      d.setHashTreeLevel(level + 1);
      for (const Old& e : old) {
        // Bit number `level` of the hash picks the half. Splitting block 1 at level 2 into 1 and
        // 5, hash 9 (binary 1001) has bit 2 clear and stays in 1, while hash 13 (1101) has it set
        // and moves to 5.
        if ((hashExternal(foldName(e.name.c_str())) >> level & 1) == half) {
          ASSERT_TRUE(put(d, e.name, e.ino, e.at, 1, e.tag));
        }
      }
    }
  }
  // Adds name as the daemon does: into the block of its hash, splitting
  // the block when it is full.
  void add(const std::string& name, int ino = 100)
  {
    uint32_t h = hashExternal(foldName(name.c_str()));
    for (;;) {
      int64_t b = 0;
      // Tries the longest run of low hash bits first and takes the first made block whose own
      // level agrees. With only blocks 0 and 1 made, both at level 1, hash 6 gives 6 at levels 8
      // to 3 and 2 at level 2, which are not made, then block 0 at level 1.
      for (int level = MAX_LEVEL; level >= 0; level--) {
        int64_t c = h & ((1u << level) - 1);
        if (made.count(c) && (h & ((1u << view(made[c], c).getHashTreeLevel()) - 1)) == c) {
          b = c;
          break;
        }
      }
      Direct d = view(made[b], b);
      if (put(d, name, ino, -1))
        return;
      int level = d.getHashTreeLevel();
      // Stops the loop when the hash bits run out; a full block at the last level cannot be split
      // further.
      ASSERT_LT(level, MAX_LEVEL);
      // The new block's number is the old one with bit `level` set: block 1 at level 3 gives block
      // 9. Numbers in between that are not made yet become holes. The loop then looks the name up
      // again, since it may belong to either half, and that half may still be full.
      int64_t nb = b + (int64_t(1) << level);
      datas.push_back(std::make_unique<Block>());
      char* nd = datas.back()->data;
      split(b, level, nb, nd);
      makeReal(nb, nd);
    }
  }
  // Lists from cookie, `room` entries per call, until the end; false when a
  // call failed.
  bool listAll(std::vector<std::string>* names, int room, int64_t cookie = 0,
               const std::function<void()>& between = nullptr,
               std::vector<unsigned>* types = nullptr)
  {
    // The limit on calls turns a cookie that never reaches the end into a failure instead of an
    // endless loop.
    for (int calls = 0; cookie != READDIR_END; calls++) {
      Listing l;
      l.room = room;
      int rc = zeltReaddir(&mount, dirNode, &l, Listing::fill, &cookie, 1);
      if (rc != 0 || calls > 100000) {
        ADD_FAILURE() << "call " << calls << " rc " << rc << " cookie " << cookie;
        return false;
      }
      // Names are appended, so a caller that lists twice into one vector must clear it in between.
      names->insert(names->end(), l.names.begin(), l.names.end());
      if (types != nullptr)
        types->insert(types->end(), l.types.begin(), l.types.end());
      if (between)
        between();
    }
    return true;
  }
  static std::map<std::string, int> counts(const std::vector<std::string>& names)
  {
    std::map<std::string, int> c;
    for (const std::string& n : names)
      c[n]++;
    return c;
  }

  struct Slot {
    Raw<BufferDesc> bd;
    Raw<Buffer> buf;
  };
  struct Block {
    alignas(64) char data[BLK] = {};
  };
  int savedCanMap = 0;
  // Slots are held by pointer because descriptors point at their buffers; growing the vector must
  // not move them.
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<std::unique_ptr<Block>> datas;
  // Block number to data, without ownership: block 0 lives in the fixture's blockData and the
  // others in datas. A number that is absent is a hole.
  std::map<int64_t, char*> made;
};

TEST_F(DirOps, AListingInSmallPiecesYieldsEveryNameOnceDotsFirst)
{
  std::vector<std::string> added;
  for (int i = 0; i < 5000; i++) {
    added.push_back("file-" + std::to_string(i));
    add(added.back());
  }
  ASSERT_GT(made.size(), 32u);   // the directory split many times
  // Room for one entry forces a resume after every name; the larger sizes stop at different places
  // within blocks.
  for (int room : {1, 7, 100}) {
    std::vector<std::string> names;
    std::vector<unsigned> types;
    ASSERT_TRUE(listAll(&names, room, 0, nullptr, &types)) << room;
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
    // Each entry comes with the type its directory entry records (the
    // fixture's ".." is recorded as a file).
    ASSERT_EQ(types.size(), names.size());
    EXPECT_EQ(types[0], unsigned(S_IFDIR >> 12));
    EXPECT_EQ(std::count(types.begin() + 2, types.end(), unsigned(S_IFREG >> 12)),
              std::ptrdiff_t(types.size() - 2)) << room;
    // The total together with one of each added name rules out both lost and extra entries. A
    // missing name reads as 0 from the map and fails below.
    EXPECT_EQ(names.size(), added.size() + 2) << room;
    auto c = counts(names);
    for (const std::string& n : added)
      EXPECT_EQ(c[n], 1) << n << " room " << room;
  }
  // A call with the end cookie delivers nothing.
  int64_t cookie = READDIR_END;
  Listing l;
  l.room = 10;
  EXPECT_EQ(zeltReaddir(&mount, dirNode, &l, Listing::fill, &cookie, 1), 0);
  EXPECT_TRUE(l.names.empty());
}

TEST_F(DirOps, AListingResumesAcrossSplitsWhileNamesAreAdded)
{
  std::vector<std::string> before;
  for (int i = 0; i < 400; i++) {
    before.push_back("old-" + std::to_string(i));
    add(before.back());
  }
  size_t blocksBefore = made.size();
  int n = 0;
  std::vector<std::string> names;
  // The additions run after each call, so the next one resumes by its cookie in a directory whose
  // blocks may have split meanwhile. A new name may be seen or missed, hence only old names must
  // appear exactly once.
  ASSERT_TRUE(listAll(&names, 9, 0, [&] {
    for (int k = 0; k < 25; k++)
      add("new-" + std::to_string(n++));
  }));
  ASSERT_GT(made.size(), blocksBefore);   // blocks split between calls
  auto c = counts(names);
  for (const std::string& name : before)
    EXPECT_EQ(c[name], 1) << name;
  for (const auto& [name, k] : c)
    EXPECT_LE(k, 1) << name;   // no name twice, old or new
}

TEST_F(DirOps, ABufferOneEntryShortLeavesTheLastForTheNextCall)
{
  for (int i = 0; i < 30; i++)
    add("f" + std::to_string(i));
  std::vector<std::string> all;
  ASSERT_TRUE(listAll(&all, 1000));
  // The 30 files plus "." and "..".
  ASSERT_EQ(all.size(), 32u);

  int64_t cookie = 0;
  Listing first;
  first.room = 31;
  ASSERT_EQ(zeltReaddir(&mount, dirNode, &first, Listing::fill, &cookie, 1), 0);
  EXPECT_EQ(first.names.size(), 31u);
  EXPECT_NE(cookie, READDIR_END);
  Listing rest;
  rest.room = 10;
  ASSERT_EQ(zeltReaddir(&mount, dirNode, &rest, Listing::fill, &cookie, 1), 0);
  EXPECT_EQ(rest.names, std::vector<std::string>{all.back()});
  EXPECT_EQ(cookie, READDIR_END);
}

TEST_F(DirOps, RefusesANonDirectoryAndANegativeCookie)
{
  int64_t cookie = -5;
  Listing l;
  l.room = 5;
  EXPECT_EQ(zeltReaddir(&mount, dirNode, &l, Listing::fill, &cookie, 1), E_INVAL);
  cookie = 0;
  dirNode->nType = cxiVREG;
  EXPECT_EQ(zeltReaddir(&mount, dirNode, &l, Listing::fill, &cookie, 1), E_NOTDIR);
  dirNode->nType = cxiVDIR;
  // The last free piece runs past the block's entries: the walk does not
  // end where they end.
  Direct d = view(blockData, 0);
  // Leaves `last` at the start of the final item before the hash table.
  int last = d.hdrSize();
  for (int off = last; off < d.hashTabOffset(); off += d.itemLen(off))
    last = off;
  ASSERT_TRUE(d.isFree(last));
  blockData[last + dirfree::lenByte]++;
  EXPECT_EQ(zeltReaddir(&mount, dirNode, &l, Listing::fill, &cookie, 1),
            PelorToOruErrno(E_DIR_WALK));
  l.names.clear();
  // The block is still damaged here, so getting E_NOT_MOUNTED shows that the mount is checked
  // before the walk.
  mount.vfsFlags = 0;
  EXPECT_EQ(zeltReaddir(&mount, dirNode, &l, Listing::fill, &cookie, 1), E_NOT_MOUNTED);
  EXPECT_TRUE(l.names.empty());
}

TEST_F(DirOps, TheSnapshotLinkComesLastUnlessANameTakesIt)
{
  char name[] = ".snapshots";
  sg->sgDesc.snaplinkNameP = name;
  sg->sgDesc.snaplinkEnabled = 1;
  add("a");
  std::vector<std::string> names;
  ASSERT_TRUE(listAll(&names, 1));
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", ".snapshots"}));

  // A listing stopped before the link resumes with it.
  int64_t cookie = 0;
  Listing l;
  l.room = 3;
  ASSERT_EQ(zeltReaddir(&mount, dirNode, &l, Listing::fill, &cookie, 1), 0);
  // The first call used up the room on ".", ".." and "a", so it is raised again; the names of both
  // calls gather in the same listing.
  l.room = 5;
  ASSERT_EQ(zeltReaddir(&mount, dirNode, &l, Listing::fill, &cookie, 1), 0);
  EXPECT_EQ(l.names.back(), ".snapshots");
  EXPECT_EQ(l.inos.back(), SNAPLINK_EXT_INO);

  add(".snapshots");
  names.clear();
  ASSERT_TRUE(listAll(&names, 2));
  EXPECT_EQ(counts(names)[".snapshots"], 1);   // the real entry only
}

// The volume's descriptor is given pointers into this object, so it must outlive the listings made
// from it.
struct SnapEnv {
  // Items: ids 1..6 with statuses; shown: valid (2) or restoring (5).
  SGSnapData items[6] = {};
  char names[6][8] = {};
  void install(StripeGroup* sg)
  {
    const SGSnapStatus st[6] = {SnapValid, SnapBeingAdded, SnapRestoring, SnapBeingDeleted,
                                SnapValid, SnapValid};
    for (int i = 0; i < 6; i++) {
      items[i].snapStatus = st[i];
      items[i].snapId = i + 1;
      std::snprintf(names[i], sizeof names[i], "s%d", i + 1);
      items[i].snapDirNameP = names[i];
    }
    sg->sgDesc.snapDataP = items;
    sg->sgDesc.nSGSnapItems = 6;
  }
};

TEST_F(DirOps, TheSnapshotDirectoryListsShownSnapshotsAndResumesByIndex)
{
  SnapEnv snaps;
  snaps.install(sg);
  const FileUID dir{ROOT_INODE, GenNum::of(SNAPLINK_GEN), SNAPID_SNAPLINK};
  const FileUID parent{ROOT_INODE, GenNum::of(1), 0};
  auto list = [&](int64_t start, int minId, int room, int64_t* cookieP) {
    Listing l;
    l.room = room;
    int rc = readSnapLinkEntries(sg, dir, parent, minId, start, &l, Listing::fill, cookieP);
    return std::make_pair(rc, l);
  };
  int64_t cookie = 0;
  // A minimum id of 2 drops s1, and the statuses drop s2 and s4.
  auto [rc, l] = list(-1, 2, 100, &cookie);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(l.names, (std::vector<std::string>{".", "..", "s3", "s5", "s6"}));
  EXPECT_EQ(l.inos[0], SNAPLINK_EXT_INO);
  EXPECT_EQ(l.inos[1], (uint32_t)ROOT_INODE);
  // The inode number is the snapshot id less 65536, wrapped to 32 bits: 3 gives 0xFFFF0003.
  EXPECT_EQ(l.inos[2], uint32_t(3 - 65536));

  // Stopped after ".": ".." comes next, once.
  auto [rc1, dot] = list(-1, 1, 1, &cookie);
  EXPECT_EQ(rc1, -1);
  EXPECT_EQ(dot.names, std::vector<std::string>{"."});
  EXPECT_EQ(cookie, 1);
  auto [rc1b, dotdot] = list(cookie, 1, 1, &cookie);
  EXPECT_EQ(rc1b, -1);
  EXPECT_EQ(dotdot.names, std::vector<std::string>{".."});

  // Stopped after "..": the cookie is 2, and the rest follows without dots.
  auto [rc2, two] = list(-1, 1, 2, &cookie);
  EXPECT_EQ(rc2, -1);
  EXPECT_EQ(cookie, 2);
  auto [rc3, rest] = list(cookie, 1, 100, &cookie);
  EXPECT_EQ(rc3, 0);
  EXPECT_EQ(rest.names, (std::vector<std::string>{"s1", "s3", "s5", "s6"}));

  // Stopped at item i: it comes first next time.
  auto [rc4, upTo] = list(2, 1, 2, &cookie);
  // Starting at item 0, s1 and s3 use the room and s2 is skipped; s5, item 4, is refused, so the
  // cookie is 2 + 4 = 6.
  EXPECT_EQ(rc4, -1);
  EXPECT_EQ(upTo.names, (std::vector<std::string>{"s1", "s3"}));
  auto [rc5, after] = list(cookie, 1, 100, &cookie);
  EXPECT_EQ(rc5, 0);
  EXPECT_EQ(after.names, (std::vector<std::string>{"s5", "s6"}));
}

TEST_F(DirOps, FixedRecordsAreRefusedWhenTheyWouldFillTheBuffer)
{
  char out[64] = {};
  // "abc": 16 + 3 + 1 = 20 bytes; 3 records need 60 < 64.
  FillDirBuffer buf{out, 60, 0, 0};
  // Two records bring the used bytes to 20 and then 40. The third would reach 60, the stated size,
  // and is refused although the array has 64 bytes.
  EXPECT_EQ(myFillDir(&buf, "abc", 3, 0, 41, 0100644, 7), 0);
  EXPECT_EQ(myFillDir(&buf, "abc", 3, 0, 42, 040755, 8), 0);
  EXPECT_EQ(myFillDir(&buf, "abc", 3, 0, 43, 0100644, 9), -1);   // 60 + 0 would fill it exactly
  EXPECT_EQ(buf.entries, 2);
  EXPECT_EQ(buf.used, 40);
  uint32_t one, ino, gen;
  uint16_t len, type;
  // The second record starts at byte 20, so its fields lie at 20, 24, 26, 28 and 32 and its name
  // at 36. Mode 040755 shifted right by 12 gives type 4, a directory.
  std::memcpy(&one, out + 20, 4);
  std::memcpy(&len, out + 24, 2);
  std::memcpy(&type, out + 26, 2);
  std::memcpy(&ino, out + 28, 4);
  std::memcpy(&gen, out + 32, 4);
  EXPECT_EQ(one, 1u);
  EXPECT_EQ(len, 20);
  EXPECT_EQ(type, 04);
  EXPECT_EQ(ino, 42u);
  EXPECT_EQ(gen, 8u);
  EXPECT_STREQ(out + 36, "abc");
}

struct LinkRead : DirOps {
  void SetUp() override
  {
    DirOps::SetUp();
    // The type bits 0120000 mark a symbolic link.
    childOf->metadata.inode.h.mode = 0120777;
    new (&childOf->brl) BRL(childOf, &envBrOps);
    childOf->brl.multiNode = false;
    Direct d = view(blockData, 0);
    // The entry must be in the directory before the lookup below, which finds the link by this
    // name.
    ASSERT_TRUE(put(d, "child", CHILD_INO, -1, CHILD_GEN));
    ASSERT_EQ(zeltNode_t::lookup(&kop, &mount, dirNode, dirOs, "child", &user.c, &linkOs, &link,
                                 nullptr),
              E_OK);
    std::memset(target, 0, sizeof target);
    // The link's block 0 is cached over the same array that setTarget writes, so a new target
    // needs no further caching.
    cacheBlock(linkBd, linkBuf, childOf, CHILD_INO, 0, target);
  }
  void TearDown() override
  {
    // The node taken by the lookup is given back before the base fixture takes its environment
    // down.
    cxiPutOSNode(linkOs);
    DirOps::TearDown();
  }
  void setTarget(const std::string& t)
  {
    // No terminator is written and bytes of a longer earlier target stay behind; the file size
    // alone says where the target ends.
    std::memcpy(target, t.data(), t.size());
    childOf->metadata.inode.h.fileSize = (int64_t)t.size();
  }
  int readlink(char* out, int len)
  {
    cxiIovec_t iov{out, size_t(len)};
    cxiUio_t uio{&iov, 1, 0, len, UIO_SYSSPACE};
    int rc = zeltReadlink(&mount, link, &uio);
    // What was moved is the difference between the room offered and the room left.
    copied = len - uio.uio_resid;
    return rc;
  }
  void* linkOs = nullptr;
  zeltNode_t* link = nullptr;
  Raw<BufferDesc> linkBd;
  Raw<Buffer> linkBuf;
  alignas(64) char target[BLK];
  int copied = 0;
};

TEST_F(DirOps, EntriesNameTheirFilesAsAddedSnapshotViewsAside)
{
  add("x", 57);
  int64_t cookie = 0;
  Listing l;
  l.room = 10;
  ASSERT_EQ(zeltReaddir(&mount, dirNode, &l, Listing::fill, &cookie, 1), 0);
  ASSERT_EQ(l.names, (std::vector<std::string>{".", "..", "x"}));
  // The ".." entry carries inode 2 because SetUp put it in with that number.
  EXPECT_EQ(l.inos, (std::vector<uint32_t>{DIR_INO, 2, 57}));
}

TEST_F(LinkRead, ReadsTheTargetAndRefusesShortBuffersAndOtherNodes)
{
  char out[64] = {};
  setTarget("");
  EXPECT_EQ(readlink(out, sizeof out), 0);
  EXPECT_EQ(copied, 0);

  setTarget("../some/where");
  EXPECT_EQ(readlink(out, sizeof out), 0);
  EXPECT_EQ(copied, 13);
  EXPECT_EQ(std::string(out, 13), "../some/where");
  // The target has 13 bytes: 12 are refused rather than filled with a shortened path, and exactly
  // 13 are enough, with no room needed for a terminator.
  EXPECT_EQ(readlink(out, 12), E_RANGE);
  EXPECT_EQ(readlink(out, 13), 0);

  // Checked after the refused read as well as the good ones: neither the inode lock nor a
  // read-only range lock may remain held.
  EXPECT_EQ(childOf->inodeLk.lock_state, 0);
  EXPECT_EQ(childOf->brl.ll.heldListHeadPP[BRLock::ro], nullptr);
  int64_t cookie = 0;
  Listing l;
  l.room = 1;
  EXPECT_EQ(zeltReaddir(&mount, link, &l, Listing::fill, &cookie, 1), E_NOTDIR);
  cxiIovec_t iov{out, sizeof out};
  cxiUio_t uio{&iov, 1, 0, int(sizeof out), UIO_SYSSPACE};
  EXPECT_EQ(zeltReadlink(&mount, dirNode, &uio), E_INVAL);
}

}  // namespace
