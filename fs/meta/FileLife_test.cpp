// The life of a file over the operation context's environment (cached files
// with live inodes, the test's own block cache): opens refused by their
// flags, a read open and its close, the checks a clear and a preallocation
// make before they lock anything, the inode numbers a restore may not
// touch, device numbers that do not fit the inode, and directory entry
// inode words.
#include <gtest/gtest.h>

#include <climits>

#include "fs/names/Create.h"
#include "fs/names/FSOpTestSupport.h"
#include "fs/names/FileClear.h"
#include "fs/meta/FileCreate.h"
#include "fs/cache/FileOpenClose.h"
#include "fs/cache/FileSystem.h"
#include "fs/meta/ZeltIattr.h"
#include "stripe/StripeGroup.h"
#include "tasking/Mailbox.h"

namespace {

// Calls the open, close, clear, preallocate, restore and create entry points directly and checks
// both the result and what the call left behind. A refused call must leave no cached file, no
// byte-range lock and no changed file size, depending on the test. The fixture puts the stripe
// group in use and open before a test and undoes that afterwards. Most tests walk a table of
// cases, and the text streamed into each check names the row that failed.
constexpr int Inode = 12;

class FileLifeTest : public FSOpTestEnv {
 protected:
  // Mounted as an operation's use of the stripe group asks; the test
  // holds a use of its own, as the mount does.
  void SetUp() override
  {
    ASSERT_TRUE(setUpOp());
    StripeGroup* s = sg();
    s->useCount++;
    s->formatted = s->isOpen = 1;
    fs = FileSystem::newFileSystem(s);
    ASSERT_NE(fs, nullptr);
  }
  // The panic flag is cleared first because the metadata clean-up of a dropped file reads it and
  // discards unsynced indirect update records when it is set. Files go before the use count and
  // the file system they were cached under.
  void TearDown() override
  {
    StripeGroup* s = sg();
    s->panicked = 0;
    dropAllFiles();
    s->useCount--;
    delete fs;
    tearDownOp();
  }
  // The file locked as a clear's caller holds it, its inode read.
  OpenFile* lockForClear(FSOperation& op)
  {
    OpenFile* of = nullptr;
    // EXPECT and not ASSERT, because an ASSERT macro returns without a value and this method
    // returns a pointer. The lock belongs to op, so the caller ends it with op.relAllLocks().
    EXPECT_EQ(op.createLockedFile(sg(), uid(Inode), olmNone, LkObj::xw, &of, nullptr, LF_NOLX),
              E_OK);
    // Fills the cached header, from which the clear test takes the file size and the status it
    // alters.
    EXPECT_EQ(of->metadata.getInode(GenNum(GenNum::any), 0, nullptr), E_OK);
    return of;
  }
  FileSystem* fs = nullptr;
};

TEST_F(FileLifeTest, OpensAreRefusedByTheirFlagsBeforeAnythingIsLocked)
{
  // Makes inode 12 the user quota file, so the last row is refused although it also asks for
  // writing. The snapshot rows use inode 13 to keep this rule out of their result.
  sg()->sgDesc.userQFInode = Inode;
  struct Case {
    const char* what;
    FileUID fid;
    int flags;
    Errno want;
  } cases[] = {
      {"no inode", FileUID{-1, GenNum(GenNum::any), 0}, KO_READ, E_INVAL},
      {"snapshot file written", FileUID{Inode + 1, GenNum(GenNum::any), 1}, KO_WRITE, E_PERM},
      {"snapshot file truncated", FileUID{Inode + 1, GenNum(GenNum::any), 1},
       KO_READ | KO_TRUNC, E_PERM},
      {"quota file truncated", uid(Inode), KO_READ | KO_WRITE | KO_TRUNC, E_PERM},
  };
  for (const Case& c : cases) {
    FileUID fid = c.fid;
    // Starts as a non-null dummy that is never dereferenced, so the null check below proves that a
    // refused open stores null itself.
    OpenInstance* oi = reinterpret_cast<OpenInstance*>(1);
    EXPECT_EQ(KVLOpen(sg(), &fid, c.flags, OpenOrdinary, nullptr, nullptr, &oi, 0, 0, 0), c.want)
        << c.what;
    EXPECT_EQ(oi, nullptr) << c.what;
    EXPECT_EQ(findFile(fid.inodeNum), nullptr) << c.what;
  }
}

// Closes the same instance twice. The first close fails with E_PANIC and must leave the instance
// on the file's list, which is what makes the second close valid.
TEST_F(FileLifeTest, AReadOpenCountsItsDirectIOUntilItsCloseAndAPanickedCloseKeepsIt)
{
  FileUID fid = uid(Inode);
  OpenInstance* oi = nullptr;
  ASSERT_EQ(KVLOpen(sg(), &fid, KO_READ | KO_DIRECT, OpenOrdinary, nullptr, nullptr, &oi, 0, 0, 0),
            E_OK);
  ASSERT_NE(oi, nullptr);
  OpenFile* of = oi->ofP;
  EXPECT_EQ(oi->openDone, 1);
  EXPECT_EQ(oi->openFlags, KO_READ | KO_DIRECT);
  EXPECT_EQ(of->dioCount, 1);
  EXPECT_EQ(of->inodeLk.lock_state, 0u) << "the open leaves the file unlocked";
  EXPECT_EQ(of->firstoiP, oi);

  sg()->panicked = 1;
  EXPECT_EQ(KVLClose(oi, 0), E_PANIC);
  EXPECT_EQ(of->firstoiP, oi) << "the instance stays open";
  // Must be cleared before the second close, which would otherwise be refused like the first.
  sg()->panicked = 0;

  EXPECT_EQ(KVLClose(oi, 0), E_OK);
  // Zero here shows that the two close calls together took off exactly the one count that the open
  // added.
  EXPECT_EQ(of->dioCount, 0);
  EXPECT_EQ(of->firstoiP, nullptr);
}

// Each row breaks one rule or asks for an empty range. For the offset row, LLONG_MAX - 5 plus 10
// lies 5 beyond the largest signed 64-bit value, so the end cannot be represented.
TEST_F(FileLifeTest, AClearChecksItsRangeAndTheFileBeforeItLocksARange)
{
  FSOperation op;
  OpenFile* of = lockForClear(op);
  // Taken once before the loop, since no row may change the size, not even the two that return
  // E_OK.
  int64_t size = of->metadata.inode.h.fileSize;
  struct Case {
    const char* what;
    int flags;
    long long start, length;
    int dmContext;
    Errno want;
  } cases[] = {
      {"not open for writing", 0, 0, 10, 0, E_BADF},
      {"negative start", KO_WRITE, -1, 10, 0, E_INVAL},
      {"negative length", KO_WRITE, 0, -1, 0, E_INVAL},
      {"end past the largest offset", KO_WRITE, LLONG_MAX - 5, 10, 0, E_INVAL},
      {"an empty range", KO_WRITE, 100, 0, 0, E_OK},
      {"an empty data-management clear past the end", KO_RDWR_INTENT, size + 1, 0, 4, E_OK},
  };
  for (const Case& c : cases) {
    // Set for every row, so that the 4 of the last row cannot leak into another one.
    testDmContext = c.dmContext;
    EXPECT_EQ(KVLClear(&op, nullptr, c.flags, c.start, c.length, 0), c.want) << c.what;
    EXPECT_EQ(brLocksHeld(of), 0) << c.what;
    EXPECT_EQ(of->metadata.inode.h.fileSize, size) << c.what;
  }
  testDmContext = 0;
  // The status occupies the low three bits of statusLevel. The mask clears those and keeps the
  // upper bits, then RESERVED goes in.
  of->metadata.inode.h.statusLevel = (uint8_t)((of->metadata.inode.h.statusLevel & ~7) | RESERVED);
  EXPECT_EQ(KVLClear(&op, nullptr, KO_WRITE, 0, 10, 0), E_INVAL) << "an internal file";
  testDmContext = 4;
  // Same arguments as the call before it; only the context differs, and the answer turns from
  // E_INVAL into E_BADF.
  EXPECT_EQ(KVLClear(&op, nullptr, KO_WRITE, 0, 10, 0), E_BADF) << "a data-management call";
  testDmContext = 0;
  // The cached header is shared with whatever uses the file next, so the ordinary status goes back
  // before the lock is released.
  of->metadata.inode.h.statusLevel = (uint8_t)((of->metadata.inode.h.statusLevel & ~7) | USERFILE);
  op.relAllLocks();
}

// Here missing write access gives E_ACCES, where a clear gives E_BADF. The empty row starts at 1
// TiB (1 << 40) with length 0 and must succeed without moving the end of the file.
TEST_F(FileLifeTest, APreallocationIsRefusedByFormatAccessAndRangeAndAnEmptyOneChangesNothing)
{
  OpenFile* of = cacheFile(Inode);
  ASSERT_NE(of, nullptr);
  OpenInstance* oi = nullptr;
  // Attached without KVLOpen, so no open flags come into play; each row passes its own to
  // KVLPreAlloc. The instance must be deleted at the end by the test.
  ASSERT_EQ(OpenInstance::attachInstance(of, &oi), E_OK);
  int64_t size = of->metadata.inode.h.fileSize;
  struct Case {
    const char* what;
    int format;
    int flags;
    long long start, length;
    Errno want;
  } cases[] = {
      {"format 6", PHANTOM_BLOCKS_FORMAT_VERSION - 1, KO_WRITE, 0, 512, E_NO_PHANTOM_BLOCKS},
      {"not open for writing", PHANTOM_BLOCKS_FORMAT_VERSION, KO_READ, 0, 512, E_ACCES},
      {"negative start", PHANTOM_BLOCKS_FORMAT_VERSION, KO_WRITE, -1, 512, E_INVAL},
      {"negative length", PHANTOM_BLOCKS_FORMAT_VERSION, KO_WRITE, 0, -1, E_INVAL},
      {"empty, far beyond the end", PHANTOM_BLOCKS_FORMAT_VERSION, KO_WRITE, 1LL << 40, 0, E_OK},
  };
  // The loop overwrites the format version in the shared descriptor, so the original is kept to be
  // put back.
  int saved = sg()->sgDesc.curFmtVersion;
  for (const Case& c : cases) {
    sg()->sgDesc.curFmtVersion = c.format;
    EXPECT_EQ(KVLPreAlloc(oi, c.flags, c.start, c.length), c.want) << c.what;
    EXPECT_EQ(of->metadata.inode.h.fileSize, size) << c.what;
    EXPECT_EQ(brLocksHeld(of), 0) << c.what;
  }
  sg()->sgDesc.curFmtVersion = saved;
  oi->deleteOpenInstance();
}

// Number and status both decide: 30 is accepted as USERFILE or LOGFILE but refused as RESERVED,
// and 2 and 5 are refused even when deleted.
TEST_F(FileLifeTest, ARestoreNeverTakesAReservedNumberOrAnInternalFileInUse)
{
  int xattr = sg()->sgDesc.xAttrFileInode;
  struct Case {
    int inode, status;
    Errno want;
  } cases[] = {
      {0, INODE_DELETED, E_INVAL}, {2, INODE_DELETED, E_INVAL},   {5, INODE_DELETED, E_INVAL},
      {3, USERFILE, E_OK},         {30, USERFILE, E_OK},          {30, LOGFILE, E_OK},
      {30, RESERVED, E_INVAL},     {-4, INODE_DELETED, E_INVAL},
  };
  for (const Case& c : cases)
    EXPECT_EQ(restoreMayUseInode(sg(), c.inode, c.status), c.want) << c.inode << " " << c.status;
  // The attribute file is checked only when the descriptor names one.
  if (xattr > 0) {
    EXPECT_EQ(restoreMayUseInode(sg(), xattr, RESERVED), E_INVAL) << "the attribute file";
  }
  zelt_iattr a{};
  a.ia_inode = 2;
  a.ia_mode = S_TYPEREG | 0644;
  // The same rule reached through the create call: inode 2 is refused, and the lookup after it
  // shows that no cached file was left.
  EXPECT_EQ(KVLCreateInode(sg(), 0x240, 1, &a, nullptr, 0), E_INVAL);
  EXPECT_EQ(findFile(2), nullptr);
}

// The packed form has 16 bits, one byte for each half. 0x0801 unpacks to 0x00080001, high byte in
// the upper half-word and low byte in the lower. 0xFFFF is the largest value that fits, and
// 0x10000 the first refused.
TEST_F(FileLifeTest, ADeviceNumberIsKeptWholeOrRefused)
{
  struct Case {
    unsigned long long rdev;
    Errno want;
    uint32_t word;
  } cases[] = {
      {0x0801, E_OK, 0x00080001}, {0xFFFF, E_OK, 0x00FF00FF}, {0, E_OK, 0},
      {0x10000, E_INVAL, 0},      {(259ULL << 20) | 1, E_INVAL, 0},
  };
  for (const Case& c : cases) {
    uint16_t dev = 0;
    EXPECT_EQ(packDeviceNumber(c.rdev, &dev), c.want) << c.rdev;
    if (c.want == E_OK) {
      EXPECT_EQ(deviceNumberOf(dev), c.word) << c.rdev;
    }
  }
  ext_cred_t cred{};
  FileUID out{};
  // Sends that first oversized number through a whole create, which must refuse it rather than
  // store a truncated device.
  EXPECT_EQ(KVLCreate(sg(), uid(3), "dev", 0, &cred, CREATE_USERFILE, S_TYPECHR | 0600, 022,
                      0x10000, &out, nullptr, nullptr, 0, 0, nullptr),
            E_INVAL);
}

// The type sits above bit 28 and the inode number below it, so inode 77 as a regular file gives
// 0x2000004D. Character devices and fifos carry type 0, and the permission bits never show up.
TEST_F(FileLifeTest, TheEntryWordCarriesTheFileTypeInItsTopBits)
{
  struct Case {
    uint32_t mode, word;
  } cases[] = {
      {S_TYPEREG | 0644, 1u << 29 | 77}, {S_TYPEDIR | 0755, 2u << 29 | 77},
      {S_TYPELNK | 0777, 3u << 29 | 77}, {S_TYPECHR | 0600, 77},
      {0x1000 /* fifo */, 77},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dirEntryInodeWord(77, c.mode), c.word) << std::hex << c.mode;
}

}  // namespace
