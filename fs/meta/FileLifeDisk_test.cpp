// Files created, opened, closed, linked, renamed and removed in the root
// directory of a one-node file system with its log and inode map, and what
// of it is there after the file system is closed and opened again.
#include <gtest/gtest.h>

#include <string>

#include "bufmgr/Buffer.h"
#include "fs/names/Create.h"
#include "fs/names/DirOps.h"
#include "fs/meta/FileLifeTestEnv.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/FileOpenClose.h"
#include "fs/cache/KernelRequests.h"
#include "fs/names/Names.h"
#include "fs/meta/ZeltIattr.h"
#include "tasking/TriggerPoint.h"

// The block cache's replicated I/O goes to the log tests' disks, where the
// metadata files' I/O goes: a directory's blocks are written by one and
// read by the other.
extern "C" Errno __wrap__ZN11StripeGroup12readRepDAExtERK11RepDiskAddriR6BufferiiixPFiPKcPvES7_(
    StripeGroup*, const RepDiskAddr& rda, int nSectors, Buffer& buf, int, int ioBufOffset, int,
    long long, Errno (*validate)(const char*, void*), void* arg)
{
  Errno e = E_IO;
  char* p = buf.getDataAddr() + ioBufOffset;
  for (int r = 0; r < rda.nValidDiskAddrs; r++) {
    e = logtest::readSectors(rda.extract(r), nSectors, p);
    if (e == E_OK && validate != nullptr)
      e = validate(p, arg);
    if (e == E_OK)
      return e;
  }
  return e;
}
extern "C" Errno __wrap__ZN11StripeGroup13writeRepDAExtERK11RepDiskAddriR6Bufferiiix(
    StripeGroup*, const RepDiskAddr& rda, int nSectors, Buffer& buf, int, int ioBufOffset, int,
    long long)
{
  for (int r = 0; r < rda.nValidDiskAddrs; r++) {
    Errno e = logtest::writeSectors(rda.extract(r), nSectors, buf.getDataAddr() + ioBufOffset);
    if (e != E_OK)
      return e;
  }
  return E_OK;
}

namespace {

class FileLifeDisk : public FileLifeTestEnv {
 protected:
  void SetUp() override { setUpLife(); }
  void TearDown() override { tearDownLife(); }

  ext_cred_t root{};

  // A new regular file of the root, its instance closed again.
  Errno create(const char* name, int openFlags, FileUID* fidP, unsigned* existedP = nullptr)
  {
    return createIn(rootUID(), name, &root, fidP, openFlags, existedP);
  }
  // Creates the file and keeps its instance open.
  OpenInstance* createOpen(const char* name, FileUID* fidP)
  {
    OpenInstance* oi = nullptr;
    unsigned existed = 0;
    EXPECT_EQ(KVLCreate(sg(), rootUID(), name, KO_READ | KO_WRITE, &root, CREATE_USERFILE,
                        0100644, 022, 0, fidP, nullptr, &oi, 0, 0, &existed),
              E_OK);
    return oi;
  }
  Errno remove(const char* name, FileUID fid)
  {
    return KVLRemove(sg(), rootUID(), name, 0, &fid, LockModes::nl, 0, &root);
  }
  int freeInodes()
  {
    int n = -1;
    EXPECT_EQ(imP->getTotalNumberOfFreeInodes(&n), E_OK);
    return n;
  }
  Errno lookup(const char* name, FileUID* fidP)
  {
    return lookupFile(rootUID(), name, sg(), fidP);
  }

  void remount()
  {
    unmount();
    mount();
  }
  // The inode number a name of dir refers to, -1 when it is not there.
  int inodeOf(FileUID dir, const char* name)
  {
    FileUID f{-1, GenNum(GenNum::any), 0};
    return lookupFile(dir, name, sg(), &f) == E_OK ? f.inodeNum : -1;
  }
  // The inode header as stored (call after an unmount or remount).
  InodeHeader stored(int ino)
  {
    InodeHeader h{};
    std::vector<uint8_t> rec = inodeRecord(ino);
    if (!rec.empty())
      importInodeHeader(rec.data(), &h);
    return h;
  }
  // The first sector of the file's block 0 as on disk; false when the
  // inode names no block.
  bool firstBlock(int ino, std::string* bytesP)
  {
    std::vector<uint8_t> rec = inodeRecord(ino);
    Inode i(rec.data());
    fsDiskAddr da;
    da.getFromArray(reinterpret_cast<const DiskAddr48*>(i.diskAddrs()), 0, i.maxDataReplicas(),
                    sg()->sgDesc.diskAddrSize);
    if (!da.isALLOC())
      return false;
    std::vector<char> sector(logtest::S);
    EXPECT_EQ(logtest::readSectors(da.extract(0), 1, sector.data()), E_OK);
    bytesP->assign(sector.begin(), sector.end());
    return true;
  }
  Errno createIn(FileUID dir, const char* name, ext_cred_t* credP, FileUID* fidP,
                 int openFlags = KO_READ | KO_WRITE, unsigned* existedP = nullptr)
  {
    OpenInstance* oi = nullptr;
    unsigned existed = 0;
    Errno e = KVLCreate(sg(), dir, name, openFlags, credP, CREATE_USERFILE, 0100644, 022, 0, fidP,
                        nullptr, &oi, 0, 0, &existed);
    if (existedP != nullptr)
      *existedP = existed;
    if (e == E_OK && oi != nullptr) {
      EXPECT_EQ(KVLClose(oi, 0), E_OK);
    }
    return e;
  }
  Errno mkdir(FileUID dir, const char* name, FileUID* fidP, unsigned mode = 040755,
              ext_cred_t* credP = nullptr)
  {
    return KVLMkdir(sg(), dir, const_cast<char*>(name), CREATE_USERFILE, mode, 022, nullptr, fidP,
                    nullptr, credP != nullptr ? credP : &root, 0);
  }
  Errno link(FileUID dir, const char* name, FileUID file)
  {
    return KVLLinkFile(sg(), dir, const_cast<char*>(name), file, &root, nullptr, 0);
  }
  Errno rmdir(FileUID dir, const char* name)
  {
    int ino = inodeOf(dir, name);
    return KVLRmdir(sg(), dir, const_cast<char*>(name), &ino, &root, 0);
  }
  // The rename as the kernel asks it: the inodes it expects under both names.
  Errno rename(FileUID srcDir, const char* src, FileUID dstDir, const char* dst)
  {
    return KVLRename(sg(), srcDir, const_cast<char*>(src), inodeOf(srcDir, src), dstDir,
                     const_cast<char*>(dst), inodeOf(dstDir, dst), LockModes::nl, &root);
  }
};

TEST_F(FileLifeDisk, AFileCreatedInTheRootIsThereAfterTheFileSystemIsOpenedAgain)
{
  FileUID made{};
  ASSERT_EQ(create("a", KO_READ | KO_WRITE, &made), E_OK);
  FileUID found{};
  ASSERT_EQ(lookup("a", &found), E_OK);
  EXPECT_EQ(found.inodeNum, made.inodeNum);
  unmount();
  mount();
  ASSERT_EQ(lookup("a", &found), E_OK);
  EXPECT_EQ(found.inodeNum, made.inodeNum);
  EXPECT_EQ(lookup("b", &found), E_NOENT);
}

TEST_F(FileLifeDisk, AnExclusiveCreateOfAnExistingNameGives17AndTakesNoInode)
{
  FileUID made{};
  ASSERT_EQ(create("a", KO_READ | KO_WRITE, &made), E_OK);
  int before = freeInodes();
  FileUID again{};
  unsigned existed = 0;
  EXPECT_EQ(create("a", KO_READ | KO_WRITE | KO_EXCL, &again, &existed), E_EXIST);
  EXPECT_EQ(freeInodes(), before);
  FileUID found{};
  ASSERT_EQ(lookup("a", &found), E_OK);
  EXPECT_EQ(found.inodeNum, made.inodeNum);
}

TEST_F(FileLifeDisk, ACreateOfAnExistingNameWithoutExclusiveOpensTheFile)
{
  FileUID made{};
  ASSERT_EQ(create("a", KO_READ | KO_WRITE, &made), E_OK);
  int before = freeInodes();
  FileUID again{};
  unsigned existed = 0;
  ASSERT_EQ(create("a", KO_READ | KO_WRITE, &again, &existed), E_OK);
  EXPECT_EQ(existed, 1u);
  EXPECT_EQ(again.inodeNum, made.inodeNum);
  EXPECT_EQ(freeInodes(), before);
}

// A truncating create that meets a directory under its name (another node
// made it after this one looked) is refused, and the directory keeps its
// entries.
TEST_F(FileLifeDisk, ATruncatingCreateOfADirectorysNameLeavesTheDirectoryWhole)
{
  FileUID d{}, f{};
  ASSERT_EQ(mkdir(rootUID(), "d", &d), E_OK);
  ASSERT_EQ(createIn(d, "f", &root, &f), E_OK);
  FileUID again{};
  EXPECT_EQ(createIn(rootUID(), "d", &root, &again, KO_READ | KO_WRITE | KO_TRUNC), E_ISDIR);
  remount();
  InodeHeader h = stored(d.inodeNum);
  EXPECT_EQ(h.mode & S_TYPEMASK, (unsigned)S_TYPEDIR);
  EXPECT_GT(h.fileSize, 0);
  EXPECT_EQ(inodeOf(d, "f"), f.inodeNum);
  EXPECT_EQ(inodeOf(d, ".."), ROOT_DIR_INODE);
}

// The entry keeps only the low half of a generation from 65536 up: the
// remove must still take it for the open file's.
TEST_F(FileLifeDisk, TheLastCloseOfAnUnlinkedFileFreesItsInode)
{
  int atStart = freeInodes();
  FileUID made{};
  OpenInstance* oi = createOpen("gone", &made);
  ASSERT_NE(oi, nullptr);
  EXPECT_EQ(freeInodes(), atStart - 1);
  FileUID found{};
  ASSERT_EQ(lookup("gone", &found), E_OK);
  ASSERT_EQ(found.inodeNum, made.inodeNum);
  ASSERT_EQ(remove("gone", found), E_OK);
  EXPECT_EQ(lookup("gone", &found), E_NOENT);
  EXPECT_EQ(freeInodes(), atStart - 1);   // still open
  ASSERT_EQ(KVLClose(oi, 0), E_OK);
  EXPECT_EQ(freeInodes(), atStart);
}

// A close that still finds a file to destroy after another close destroyed
// it (the flag another node's revoke left behind): the inode's number may
// have been taken by a creation that has not yet locked it, whose
// allocation must survive; an inode the first destruction left marked is
// freed now.
TEST_F(FileLifeDisk, ALateDestroyOfADestroyedFileLeavesANewCreationOfItsInodeAlone)
{
  FileUID made{};
  OpenInstance* oi = createOpen("twice", &made);
  ASSERT_NE(oi, nullptr);
  ASSERT_EQ(remove("twice", made), E_OK);
  ASSERT_EQ(KVLClose(oi, 0), E_OK);
  const int ino = made.inodeNum;
  auto closeStale = [&] {
    FSOperation op;
    OpenInstance* oiP = nullptr;
    ASSERT_EQ(op.createOpenInstance(&oiP, sg(), FileUID{ino, GenNum(GenNum::any), 0}, olmNone,
                                    LkObj::xw, 0, oipAcceptFree, nullptr, 0, 0, 0),
              E_OK);
    ASSERT_EQ(oiP->ofP->metadata.inode.h.status(), INODE_DELETED);
    oiP->ofP->destroyOnLastClose = 1;
    op.relAllLocks();
    oiP->deleteOpenInstance();
  };
  FatBit state;

  // Taken again: the creation between its allocation and its lock.
  int again = -1;
  long long lsn = 0;
  ASSERT_EQ(imP->allocInode(&again, &lsn), E_OK);
  ASSERT_EQ(again, ino);   // the freed number comes first
  int free = freeInodes();
  closeStale();
  ASSERT_EQ(imP->queryInode(ino, &state), E_OK);
  ASSERT_EQ(state, BeingCreatedBit);
  EXPECT_EQ(freeInodes(), free);
  EXPECT_EQ(imP->finishAllocation(ino, lsn), E_OK);

  // Left marked by a destruction that did not get to free it.
  ASSERT_EQ(imP->markToBeDeleted(ino), E_OK);
  closeStale();
  ASSERT_EQ(imP->queryInode(ino, &state), E_OK);
  EXPECT_EQ(state, InodeFreeBit);
  EXPECT_EQ(freeInodes(), free + 1);
}

// A mark to destroy that outlived its file (a close here could not destroy
// it, another node did): the linked file that took the inode's number
// since survives its own close here, the mark goes with that close, and the
// file's cached object may leave the cache again.
TEST_F(FileLifeDisk, AStaleDestroyMarkGoesAtTheCloseOfTheLinkedFileThatTookItsNumber)
{
  FileUID old{};
  OpenInstance* oi = createOpen("old", &old);
  ASSERT_NE(oi, nullptr);
  OpenFile* of = oi->ofP;
  ASSERT_EQ(remove("old", old), E_OK);
  ASSERT_EQ(KVLClose(oi, 0), E_OK);
  of->destroyOnLastClose = 1;
  const int free = freeInodes();

  FileUID made{};
  oi = createOpen("new", &made);
  ASSERT_NE(oi, nullptr);
  ASSERT_EQ(made.inodeNum, old.inodeNum);   // the freed number comes first
  ASSERT_EQ(oi->ofP, of);
  ASSERT_EQ(KVLClose(oi, 0), E_OK);
  EXPECT_EQ(of->destroyOnLastClose, 0);
  EXPECT_EQ(freeInodes(), free - 1);
  EXPECT_EQ(RemoveOpenFile(of, 0), E_OK);
  remount();
  EXPECT_EQ(inodeOf(rootUID(), "new"), made.inodeNum);
  EXPECT_EQ(stored(made.inodeNum).nlink, 1);
  EXPECT_EQ(freeInodes(), free - 1);
}

TEST_F(FileLifeDisk, AHardLinkIsASecondNameOfTheFileUntilTheLinkLimit)
{
  FileUID a{};
  ASSERT_EQ(create("a", KO_READ | KO_WRITE, &a), E_OK);
  int afterCreate = freeInodes();
  ASSERT_EQ(link(rootUID(), "b", a), E_OK);
  EXPECT_EQ(link(rootUID(), "b", a), E_EXIST);
  FileUID dir{};
  ASSERT_EQ(mkdir(rootUID(), "d", &dir), E_OK);
  EXPECT_EQ(link(rootUID(), "e", dir), E_PERM);
  remount();
  EXPECT_EQ(inodeOf(rootUID(), "b"), a.inodeNum);
  EXPECT_EQ(stored(a.inodeNum).nlink, 2);
  FileUID b{a.inodeNum, GenNum(GenNum::any), 0};
  ASSERT_EQ(remove("a", b), E_OK);
  remount();
  EXPECT_EQ(inodeOf(rootUID(), "a"), -1);
  EXPECT_EQ(inodeOf(rootUID(), "b"), a.inodeNum);
  EXPECT_EQ(stored(a.inodeNum).nlink, 1);
  EXPECT_EQ(freeInodes(), afterCreate - 1);   // the directory's

  struct {
    int before;
    Errno result;
    int after;
  } limits[] = {{MAX_NLINK - 1, E_OK, MAX_NLINK}, {MAX_NLINK, E_MLINK, MAX_NLINK}};
  for (auto& c : limits) {
    unmount();
    setStoredNlink(a.inodeNum, c.before);
    mount();
    EXPECT_EQ(link(rootUID(), "c", a), c.result) << c.before;
    remount();
    EXPECT_EQ(stored(a.inodeNum).nlink, c.after) << c.before;
    EXPECT_EQ(inodeOf(rootUID(), "c"), c.result == E_OK ? a.inodeNum : -1) << c.before;
    FileUID any{a.inodeNum, GenNum(GenNum::any), 0};
    if (c.result == E_OK) {
      ASSERT_EQ(remove("c", any), E_OK);
    }
  }
}

TEST_F(FileLifeDisk, ASymbolicLinkKeepsItsTextInABlockAndAnEmptyOneHasNone)
{
  int atStart = freeInodes();
  char text[] = "some/where";
  char empty[] = "";
  FileUID withText{}, withoutText{};
  ASSERT_EQ(KVLSymlink(sg(), rootUID(), "s", text, &withText, nullptr, &root, 0), E_OK);
  ASSERT_EQ(KVLSymlink(sg(), rootUID(), "e", empty, &withoutText, nullptr, &root, 0), E_OK);
  EXPECT_EQ(KVLSymlink(sg(), rootUID(), "s", text, nullptr, nullptr, &root, 0), E_EXIST);
  remount();
  EXPECT_EQ(freeInodes(), atStart - 2);
  ASSERT_EQ(inodeOf(rootUID(), "s"), withText.inodeNum);
  ASSERT_EQ(inodeOf(rootUID(), "e"), withoutText.inodeNum);
  InodeHeader s = stored(withText.inodeNum);
  EXPECT_EQ(s.mode, 0xA1FFu);
  EXPECT_EQ(s.fileSize, (int64_t)strlen(text));
  std::string block;
  ASSERT_TRUE(firstBlock(withText.inodeNum, &block));
  EXPECT_EQ(block.substr(0, strlen(text)), text);
  InodeHeader e = stored(withoutText.inodeNum);
  EXPECT_EQ(e.mode, 0xA1FFu);
  EXPECT_EQ(e.fileSize, 0);
  EXPECT_FALSE(firstBlock(withoutText.inodeNum, &block));
}

// A symlink that fails after its text reached the disk leaves no name, its
// inode free and its block given back.
TEST_F(FileLifeDisk, ASymlinkThatFailsAfterItsBlockGivesEverythingBack)
{
  int atStart = freeInodes();
  size_t freedBefore = blockFrees.freed.size();
  char text[] = "some/where";
  ASSERT_TRUE(TriggerPoint::arm("KVLSymlinkFail", 1));
  Errno e = KVLSymlink(sg(), rootUID(), "s", text, nullptr, nullptr, &root, 0);
  TriggerPoint::arm("KVLSymlinkFail", -1);
  EXPECT_EQ(e, (Errno)46);
  EXPECT_EQ(freeInodes(), atStart);
  EXPECT_EQ(blockFrees.freed.size(), freedBefore + 1);
  remount();
  EXPECT_EQ(inodeOf(rootUID(), "s"), -1);
  EXPECT_EQ(freeInodes(), atStart);
}

TEST_F(FileLifeDisk, AMkdirCountsInItsParentAndASetGidParentGivesItsGroup)
{
  FileUID p{};
  ext_cred_t staff{0, 7, 0, 0, {0}};
  ext_cred_t other{0, 9, 0, 0, {0}};
  ASSERT_EQ(mkdir(rootUID(), "p", &p, 042775, &staff), E_OK);
  EXPECT_EQ(mkdir(rootUID(), "p", nullptr), E_EXIST);
  FileUID q{}, f{};
  ASSERT_EQ(mkdir(p, "q", &q, 040755, &other), E_OK);
  ASSERT_EQ(createIn(p, "f", &other, &f), E_OK);
  FileUID plain{};
  ASSERT_EQ(mkdir(rootUID(), "plain", &plain, 040755, &other), E_OK);
  remount();
  EXPECT_EQ(stored(ROOT_DIR_INODE).nlink, 4);
  EXPECT_EQ(stored(p.inodeNum).nlink, 3);
  InodeHeader qh = stored(q.inodeNum);
  EXPECT_EQ(qh.nlink, 2);
  EXPECT_EQ(qh.gid, 7u);
  EXPECT_EQ(qh.mode & 06777, 02755u);
  EXPECT_EQ(stored(f.inodeNum).gid, 7u);
  InodeHeader ph = stored(plain.inodeNum);
  EXPECT_EQ(ph.gid, 9u);
  EXPECT_EQ(ph.mode & 02000, 0u);
  EXPECT_EQ(inodeOf(p, "q"), q.inodeNum);
  EXPECT_EQ(inodeOf(q, ".."), p.inodeNum);
  EXPECT_EQ(inodeOf(p, "f"), f.inodeNum);
}

TEST_F(FileLifeDisk, RmdirRemovesOnlyAnEmptyDirectory)
{
  int atStart = freeInodes();
  FileUID d{}, f{};
  ASSERT_EQ(mkdir(rootUID(), "d", &d), E_OK);
  ASSERT_EQ(createIn(d, "f", &root, &f), E_OK);
  EXPECT_EQ(rmdir(rootUID(), "d"), E_EXIST);
  FileUID any{f.inodeNum, GenNum(GenNum::any), 0};
  ASSERT_EQ(KVLRemove(sg(), d, "f", 0, &any, LockModes::nl, 0, &root), E_OK);
  remount();
  EXPECT_EQ(inodeOf(rootUID(), "d"), d.inodeNum);
  size_t freedBefore = blockFrees.freed.size();
  ASSERT_EQ(rmdir(rootUID(), "d"), E_OK);
  EXPECT_EQ(blockFrees.freed.size(), freedBefore + 1);   // its first block
  remount();
  EXPECT_EQ(inodeOf(rootUID(), "d"), -1);
  EXPECT_EQ(stored(ROOT_DIR_INODE).nlink, 2);
  EXPECT_EQ(freeInodes(), atStart);
}

// A remove names the file it means: a generation that no longer matches
// the entry, or a name that is not there, removes nothing and says so.
TEST_F(FileLifeDisk, ARemoveThatFindsNotTheFileItMeansGives2)
{
  FileUID a{};
  ASSERT_EQ(create("a", KO_READ | KO_WRITE, &a), E_OK);
  FileUID older = a;
  older.gen = GenNum::of(a.gen.value() + 1);
  EXPECT_EQ(remove("a", older), E_NOENT);
  FileUID any{a.inodeNum, GenNum(GenNum::any), 0};
  EXPECT_EQ(remove("nothing", any), E_NOENT);
  // Without a known generation the remove follows the name to its file.
  FileUID b{};
  ASSERT_EQ(create("b", KO_READ | KO_WRITE, &b), E_OK);
  FileUID meant = any;
  ASSERT_EQ(remove("b", meant), E_OK);
  remount();
  EXPECT_EQ(inodeOf(rootUID(), "a"), a.inodeNum);
  EXPECT_EQ(inodeOf(rootUID(), "b"), -1);
  EXPECT_EQ(stored(a.inodeNum).nlink, 1);
  EXPECT_EQ(stored(b.inodeNum).nlink, 0);
}

TEST_F(FileLifeDisk, ARenamedFileKeepsItsInodeAndAReplacedOneIsFreed)
{
  FileUID a{}, c{};
  ASSERT_EQ(create("a", KO_READ | KO_WRITE, &a), E_OK);
  ASSERT_EQ(create("c", KO_READ | KO_WRITE, &c), E_OK);
  int withBoth = freeInodes();
  ASSERT_EQ(rename(rootUID(), "a", rootUID(), "b"), E_OK);
  remount();
  EXPECT_EQ(inodeOf(rootUID(), "a"), -1);
  EXPECT_EQ(inodeOf(rootUID(), "b"), a.inodeNum);
  // The kernel expects no file under "c": the rename replaces the one there.
  char b[] = "b", cName[] = "c";
  ASSERT_EQ(KVLRename(sg(), rootUID(), b, a.inodeNum, rootUID(), cName, -1, LockModes::nl, &root),
            E_OK);
  remount();
  EXPECT_EQ(inodeOf(rootUID(), "b"), -1);
  EXPECT_EQ(inodeOf(rootUID(), "c"), a.inodeNum);
  EXPECT_EQ(stored(a.inodeNum).nlink, 1);
  EXPECT_EQ(freeInodes(), withBoth + 1);
}

// Renaming a name onto another link of the same file, or onto itself,
// changes nothing and succeeds.
TEST_F(FileLifeDisk, ARenameOntoTheSameFileDoesNothing)
{
  FileUID x{};
  ASSERT_EQ(create("x", KO_READ | KO_WRITE, &x), E_OK);
  ASSERT_EQ(link(rootUID(), "y", x), E_OK);
  EXPECT_EQ(rename(rootUID(), "x", rootUID(), "y"), E_OK);
  EXPECT_EQ(rename(rootUID(), "x", rootUID(), "x"), E_OK);
  remount();
  EXPECT_EQ(inodeOf(rootUID(), "x"), x.inodeNum);
  EXPECT_EQ(inodeOf(rootUID(), "y"), x.inodeNum);
  EXPECT_EQ(stored(x.inodeNum).nlink, 2);
}

TEST_F(FileLifeDisk, ADirectoryMovedToAnotherParentTakesItsDotDotAndLinkCounts)
{
  FileUID d1{}, d2{}, sub{}, f{}, full{};
  ASSERT_EQ(mkdir(rootUID(), "d1", &d1), E_OK);
  ASSERT_EQ(mkdir(rootUID(), "d2", &d2), E_OK);
  ASSERT_EQ(mkdir(d1, "sub", &sub), E_OK);
  ASSERT_EQ(create("f", KO_READ | KO_WRITE, &f), E_OK);
  ASSERT_EQ(mkdir(rootUID(), "full", &full), E_OK);
  FileUID in{};
  ASSERT_EQ(createIn(full, "in", &root, &in), E_OK);
  ASSERT_EQ(rename(rootUID(), "d1", d2, "d1"), E_OK);
  remount();
  EXPECT_EQ(inodeOf(rootUID(), "d1"), -1);
  EXPECT_EQ(inodeOf(d2, "d1"), d1.inodeNum);
  EXPECT_EQ(inodeOf(d1, ".."), d2.inodeNum);
  EXPECT_EQ(inodeOf(d1, "sub"), sub.inodeNum);
  EXPECT_EQ(stored(ROOT_DIR_INODE).nlink, 4);   // d2 and full
  EXPECT_EQ(stored(d2.inodeNum).nlink, 3);
  EXPECT_EQ(stored(d1.inodeNum).nlink, 3);

  struct {
    FileUID srcDir;
    const char* src;
    FileUID dstDir;
    const char* dst;
    Errno result;
  } refused[] = {
      {rootUID(), "d2", d1, "d2", E_INVAL},      // into its own subtree
      {rootUID(), "d2", sub, "x", E_INVAL},      // two levels down
      {rootUID(), "d2", rootUID(), "f", E_NOTDIR},
      {rootUID(), "f", rootUID(), "d2", E_ISDIR},
      {d2, "d1", rootUID(), "full", E_EXIST},    // a directory that holds names
  };
  for (auto& c : refused)
    EXPECT_EQ(rename(c.srcDir, c.src, c.dstDir, c.dst), c.result) << c.src << " to " << c.dst;
  remount();
  EXPECT_EQ(inodeOf(rootUID(), "d2"), d2.inodeNum);
  EXPECT_EQ(inodeOf(d2, "d1"), d1.inodeNum);
  EXPECT_EQ(inodeOf(rootUID(), "f"), f.inodeNum);
  EXPECT_EQ(stored(d2.inodeNum).nlink, 3);

  // Back to the root, over an empty directory: one directory fewer.
  int before = freeInodes();
  ASSERT_EQ(mkdir(rootUID(), "empty", nullptr), E_OK);
  ASSERT_EQ(rename(d2, "d1", rootUID(), "empty"), E_OK);
  remount();
  EXPECT_EQ(inodeOf(rootUID(), "empty"), d1.inodeNum);
  EXPECT_EQ(inodeOf(d1, ".."), ROOT_DIR_INODE);
  EXPECT_EQ(inodeOf(d2, "d1"), -1);
  EXPECT_EQ(stored(d2.inodeNum).nlink, 2);
  EXPECT_EQ(stored(ROOT_DIR_INODE).nlink, 5);   // d2, full and d1
  EXPECT_EQ(freeInodes(), before);
}

// A restore makes a directory and a symbolic link at given numbers: each
// has its first block on disk before its inode names it, and the
// directory takes its ".." and further names afterwards.
TEST_F(FileLifeDisk, ARestoredDirectoryAndLinkGetTheirFirstBlocks)
{
  constexpr int createIfFree = 0x40;
  constexpr uint32_t gen = 0x10005;
  int atStart = freeInodes();
  int dirIno = InodeMapTestEnv::nInodes - 1, linkIno = dirIno - 1;
  auto record = [](int ino, uint32_t mode, int nlink, uint32_t g) {
    zelt_iattr a{};
    a.ia_version = 1;
    a.ia_reclen = sizeof(zelt_iattr);
    a.ia_mode = mode;
    a.ia_uid = 5;
    a.ia_gid = 6;
    a.ia_inode = (uint32_t)ino;
    a.ia_gen = g;
    a.ia_nlink = (uint16_t)nlink;
    return a;
  };
  zelt_iattr d = record(dirIno, 040755, 2, gen);
  zelt_iattr l = record(linkIno, 0120777, 1, gen);
  zelt_iattr r = record(ROOT_DIR_INODE, 040755, 3, ROOT_DIR_GEN);
  char text[] = "over/there";
  char rd[] = "rd", rl[] = "rl", dotdot[] = "..";
  ASSERT_EQ(KVLCreateInode(sg(), createIfFree, CREATE_USERFILE, &d, nullptr, 0), E_OK);
  ASSERT_EQ(KVLCreateInode(sg(), createIfFree, CREATE_USERFILE, &l, text, 0), E_OK);
  ASSERT_EQ(KVLCreateDirEntry(sg(), rootUID(), rd, &d), E_OK);
  ASSERT_EQ(KVLCreateDirEntry(sg(), rootUID(), rl, &l), E_OK);
  FileUID dir{dirIno, GenNum::of(gen), 0};
  EXPECT_EQ(KVLCreateDirEntry(sg(), dir, rd, &d), E_EXIST);   // only ".." goes first
  ASSERT_EQ(KVLCreateDirEntry(sg(), dir, dotdot, &r), E_OK);
  FileUID x{};
  ASSERT_EQ(createIn(dir, "x", &root, &x), E_OK);
  remount();
  EXPECT_EQ(freeInodes(), atStart - 3);
  EXPECT_EQ(inodeOf(rootUID(), "rd"), dirIno);
  EXPECT_EQ(inodeOf(rootUID(), "rl"), linkIno);
  EXPECT_EQ(inodeOf(dir, ".."), ROOT_DIR_INODE);
  EXPECT_EQ(inodeOf(dir, "x"), x.inodeNum);
  InodeHeader dh = stored(dirIno);
  EXPECT_EQ(dh.mode & S_TYPEMASK, (uint32_t)S_TYPEDIR);
  EXPECT_EQ(dh.nlink, 2);
  EXPECT_EQ(dh.gid, 6u);
  EXPECT_EQ(dh.generation.value(), gen);
  InodeHeader lh = stored(linkIno);
  EXPECT_EQ(lh.mode & S_TYPEMASK, (uint32_t)S_TYPELNK);
  EXPECT_EQ(lh.fileSize, (int64_t)strlen(text));
  std::string block;
  ASSERT_TRUE(firstBlock(linkIno, &block));
  EXPECT_EQ(block.substr(0, strlen(text)), text);
}

// A node that stops once its records are in the log: the mount after it
// replays them, and the name space is as the operations left it, each name
// once and every link count right.
TEST_F(FileLifeDisk, TheNameSpaceIsWholeAfterACrashAndTheLogsReplay)
{
  FileUID d1{}, d2{}, a{}, gone{};
  ASSERT_EQ(mkdir(rootUID(), "d1", &d1), E_OK);
  ASSERT_EQ(mkdir(rootUID(), "d2", &d2), E_OK);
  ASSERT_EQ(create("a", KO_READ | KO_WRITE, &a), E_OK);
  ASSERT_EQ(create("gone", KO_READ | KO_WRITE, &gone), E_OK);
  remount();
  ASSERT_EQ(rename(rootUID(), "d1", d2, "moved"), E_OK);
  ASSERT_EQ(link(d2, "b", a), E_OK);
  ASSERT_EQ(rename(rootUID(), "a", d1, "a"), E_OK);
  FileUID any{gone.inodeNum, GenNum(GenNum::any), 0};
  FileUID late{};
  ASSERT_EQ(create("late", KO_READ | KO_WRITE, &late), E_OK);
  ASSERT_EQ(remove("gone", any), E_OK);
  int expected = freeInodes();
  crash();
  EXPECT_EQ(freeInodes(), expected);
  EXPECT_EQ(inodeOf(rootUID(), "late"), late.inodeNum);
  OpenInstance* oi = nullptr;   // the replayed inode reads back whole
  FileUID lateId{late.inodeNum, GenNum(GenNum::any), 0};
  ASSERT_EQ(KVLOpen(sg(), &lateId, KO_READ, OpenOrdinary, &root, nullptr, &oi, 0, 0, 0), E_OK);
  EXPECT_EQ(KVLClose(oi, 0), E_OK);
  EXPECT_EQ(inodeOf(rootUID(), "d1"), -1);
  EXPECT_EQ(inodeOf(rootUID(), "a"), -1);
  EXPECT_EQ(inodeOf(rootUID(), "gone"), -1);
  EXPECT_EQ(inodeOf(d2, "moved"), d1.inodeNum);
  EXPECT_EQ(inodeOf(d1, ".."), d2.inodeNum);
  EXPECT_EQ(inodeOf(d1, "a"), a.inodeNum);
  EXPECT_EQ(inodeOf(d2, "b"), a.inodeNum);
  remount();
  EXPECT_EQ(stored(ROOT_DIR_INODE).nlink, 3);
  EXPECT_EQ(stored(d2.inodeNum).nlink, 3);
  EXPECT_EQ(stored(d1.inodeNum).nlink, 2);
  EXPECT_EQ(stored(a.inodeNum).nlink, 2);
  EXPECT_EQ(stored(gone.inodeNum).nlink, 0);
  EXPECT_EQ(stored(late.inodeNum).nlink, 1);
}

// A directory whose link count is at the limit takes no new subdirectory,
// made or moved in, and the inode a refused mkdir took is free again.
TEST_F(FileLifeDisk, ADirectoryAtTheLinkLimitTakesNoSubdirectory)
{
  FileUID full{}, d{};
  ASSERT_EQ(mkdir(rootUID(), "full", &full), E_OK);
  ASSERT_EQ(mkdir(rootUID(), "d", &d), E_OK);
  unmount();
  setStoredNlink(full.inodeNum, MAX_NLINK);
  mount();
  int before = freeInodes();
  EXPECT_EQ(mkdir(full, "sub", nullptr), E_MLINK);
  EXPECT_EQ(rename(rootUID(), "d", full, "d"), E_MLINK);
  EXPECT_EQ(freeInodes(), before);
  FileUID f{};
  EXPECT_EQ(createIn(full, "file", &root, &f), E_OK);   // a file is no link of it
  remount();
  EXPECT_EQ(inodeOf(full, "sub"), -1);
  EXPECT_EQ(inodeOf(rootUID(), "d"), d.inodeNum);
  EXPECT_EQ(stored(full.inodeNum).nlink, MAX_NLINK);
  EXPECT_EQ(stored(ROOT_DIR_INODE).nlink, 4);
}

// A file removed while open keeps its inode until the last close; when the
// node stops before that, the inode stays marked for deletion and the
// deferred deletions after the replay free it.
TEST_F(FileLifeDisk, AnOpenFileRemovedBeforeACrashIsFreedByTheDeferredDeletions)
{
  FileUID held{};
  OpenInstance* oi = createOpen("held", &held);
  ASSERT_NE(oi, nullptr);
  FileUID any{held.inodeNum, GenNum(GenNum::any), 0};
  ASSERT_EQ(remove("held", any), E_OK);
  int stillHeld = freeInodes();
  DiskImage image = forcedImage();
  ASSERT_EQ(KVLClose(oi, 0), E_OK);
  restartFrom(image);
  EXPECT_EQ(inodeOf(rootUID(), "held"), -1);
  EXPECT_EQ(freeInodes(), stillHeld);
  KVLDoDeferredDeletions(sg());
  EXPECT_EQ(freeInodes(), stillHeld + 1);
  remount();
  EXPECT_EQ(freeInodes(), stillHeld + 1);
}

}  // namespace
