// Files created, opened, closed, linked, renamed and removed in the root
// directory of a one-node file system with its log and inode map, and what
// of it is there after the file system is closed and opened again.
#include <gtest/gtest.h>

#include "bufmgr/Buffer.h"
#include "fs/Create.h"
#include "fs/DirOps.h"
#include "fs/FileLifeTestEnv.h"
#include "fs/FileOpenClose.h"
#include "fs/Names.h"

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
    OpenInstance* oi = nullptr;
    unsigned existed = 0;
    Errno e = KVLCreate(sg(), rootUID(), name, openFlags, &root, CREATE_USERFILE, 0100644, 022,
                        0, fidP, nullptr, &oi, 0, 0, &existed);
    if (existedP != nullptr)
      *existedP = existed;
    if (e == E_OK && oi != nullptr) {
      EXPECT_EQ(KVLClose(oi, 0), E_OK);
    }
    return e;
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

}  // namespace
