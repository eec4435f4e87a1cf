// Replay of the directory and new-inode records: a node that spooled and
// forced the records of a namespace operation and was killed before it
// wrote any block leaves blocks that replay brings to the operation's end
// (each block passing the check and holding its names); records the block
// already holds are skipped; inode records follow the objectVersion rule.
// The tests run in the log tests' thread system over their memory disks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classes/basic/Checksum.h"
#include "fs/names/DirTestSupport.h"
#include "log/InodeRecoveryList.h"
#include "log/LogConfig.h"
#include "log/LogFileTestSupport.h"
#include "log/LogRecovery.h"
#include "logger/ErrorLogSegment.h"
#include "stripe/StripeGroupDesc.h"

using namespace logtest;

namespace {
DirLayout replayLayout;
}

// The file system the directory code asks about: 4096-byte blocks of
// 512-byte subblocks, 16-byte alignment.
DirLayout* sgDirLayout(StripeGroup*) { return &replayLayout; }
int sgDirFormatVersion(StripeGroup*) { return 900; }
const char* sgDirName(StripeGroup*) { return "fs1"; }
int sgDirDiskAddrSize(StripeGroup*) { return DISKADDR48_SIZE; }

namespace {

constexpr int GROUP = 5;
constexpr int BUFSIZE = 4096;
constexpr int DIR_SECTORS = BLOCK / S;
constexpr int DIR_INODE = 77;

RepDiskAddr twoCopies(uint32_t sector)
{
  RepDiskAddr a;
  a.append(DiskAddr48(1, sector));
  a.append(DiskAddr48(2, sector));
  return a;
}

FileUID uid(int ino, uint32_t gen = 0x10009) { return FileUID{ino, GenNum::of(gen), 0}; }

// A directory block as the operation's node holds it in its cache.
struct CachedBlock {
  RepDiskAddr addr;
  std::vector<char> bytes = std::vector<char>(BLOCK, 0);
  Direct d;
  explicit CachedBlock(uint32_t sector) : addr(twoCopies(sector))
  {
    d.dinitContig(&replayLayout, testSG(), uid(DIR_INODE), 0, bytes.data(), BLOCK, 0);
  }
  void writeToDisk()
  {
    for (int i = 0; i < addr.nValidDiskAddrs; i++)
      ASSERT_EQ(writeSectors(addr.extract(i), DIR_SECTORS, bytes.data()), E_OK);
  }
};

// One copy of a block as replay left it on disk.
std::vector<char> onDisk(const RepDiskAddr& a, int copy, int nSectors)
{
  std::vector<char> v;
  DiskAddr48 da = a.extract(copy);
  for (int i = 0; i < nSectors; i++) {
    Sector s = readSector(DiskAddr48(da.getDiskNum(), da.getSector() + i));
    v.insert(v.end(), s.begin(), s.end());
  }
  return v;
}

struct InodeImage {
  std::vector<uint8_t> b = std::vector<uint8_t>(INODE, 0);
  Inode i{b.data()};
  InodeImage(int64_t objectVersion, int nlink)
  {
    putBE64(b.data(), (uint64_t)objectVersion);
    i.setStatus(USERFILE);
    i.setIndirectionLevel(INDIRECTION_DIRECT);
    i.setNlink(nlink);
    i.setGeneration(GenNum::of(0x10001));
    i.setReplicas(2, 2);
    std::memset(i.diskAddrs(), 0, INODE - INODE_HEADER_SIZE);
    i.seal(INODE);
  }
};

class DirReplay : public testing::Test {
 protected:
  void SetUp() override
  {
    resetFS();
    InitDir();
    StripeGroupDesc desc;
    desc.subblockSize = 512;
    desc.metadataAtomicSectorSize = S;
    desc.dirAlignmentShift = 4;
    replayLayout.init(&desc, 8);
    rda = makeLog(8, {1, 2});
    lf = newLog();
    fsP->logP = lf;
    ASSERT_EQ(lf->openForAppend(testSG(), GROUP, rda, MAX_LOG_BUFFERS, BUFSIZE), E_OK);
  }
  void TearDown() override { kill(); }
  // The node fails: what is forced stays.
  void kill()
  {
    if (lf != nullptr)
      deleteLog(lf);
    lf = nullptr;
    fsP->logP = nullptr;
  }
  // Log space for the records of one compound record, taken before its
  // first record as the operations do.
  void reserve(std::initializer_list<std::pair<LogRecordType, int>> records)
  {
    for (auto [type, varLen] : records)
      ASSERT_EQ(lf->reserve(type, (varLen + 1) & ~1, 1), E_OK);
  }
  void force()
  {
    lf->acquire();
    ASSERT_EQ(lf->forceHaveLock(lf->lastRecLsn), E_OK);
    lf->release();
  }
  Errno replay(InodeRecoveryList* list = nullptr)
  {
    LogRecovery rec(testSG(), list);
    unsigned need = 0;
    Errno rc = rec.open(GROUP, rda, &need);
    if (rc != E_OK || need == 0)
      return rc;
    rc = rec.recover(4);
    if (rc == E_OK)
      rc = rec.getLogFile()->markAvailable(LogFile::lfRecovering);
    return rc;
  }

  // The insert of a directory operation: prepare, log record 17, apply.
  long long logInsert(CachedBlock& b, const char* name, int ino, unsigned type,
                      CompoundLogRecordKind kind)
  {
    uint32_t f = foldName(name);
    unsigned short start;
    short len, rest;
    long long ov;
    EXPECT_EQ(b.d.dreserve(name, f, &start, &len, &rest, &ov), E_OK);
    int nameLen = (int)strlen(name);
    uint32_t word;
    putBE32(reinterpret_cast<unsigned char*>(&word), (uint32_t)ino | type << dirent::typeShift);
    GenNum gen = GenNum::of(0x10009);
    long long lsn = 0;
    EXPECT_EQ(lf->append(lrtDirEntryInsert, kind, 0, (nameLen + 1) & ~1, &lsn, "r24r222ggv",
                         &b.addr, DIR_SECTORS, DIR_INODE, &dirInodeDA, start, rest,
                         b.d.getHashTreeLevel(), (int)word, (int)gen.raw, nameLen, name),
              E_OK);
    EXPECT_EQ(b.d.dinsert(name, f, uid(ino), dirModeOfType(type), start, rest), E_OK);
    return lsn;
  }
  long long logDelete(CachedBlock& b, const char* name, CompoundLogRecordKind kind)
  {
    uint32_t f = foldName(name);
    unsigned short start;
    short len, total;
    long long ov;
    EXPECT_EQ(b.d.dquery(name, f, nullptr, &start, &len, &total, &ov), E_OK);
    long long lsn = 0;
    EXPECT_EQ(lf->append(lrtDirEntryDelete, kind, 0, 0, &lsn, "r24r22", &b.addr, DIR_SECTORS,
                         DIR_INODE, &dirInodeDA, start, total),
              E_OK);
    EXPECT_EQ(b.d.ddelete(name, f, start, total), E_OK);
    return lsn;
  }

  void putInode(const InodeImage& img)
  {
    for (int c = 0; c < 2; c++)
      ASSERT_EQ(writeSectors(inodeAddr.extract(c), 1, (const char*)img.b.data()), E_OK);
  }
  std::vector<uint8_t> getInode()
  {
    std::vector<char> v = onDisk(inodeAddr, 1, 1);
    return std::vector<uint8_t>(v.begin(), v.end());
  }
  void appendNlink(int64_t objectVersion, int nlink,
                   CompoundLogRecordKind kind = BeginCompoundRec)
  {
    long long lsn;
    ASSERT_EQ(lf->append(lrtSnapFileNlinkChange, kind, 0, 0, &lsn, "r28244444",
                         &inodeAddr, 1, (long long)objectVersion, nlink, 100, 1500000000, 200,
                         7, 4),
              E_OK);
  }
  void appendCreate(LogRecordType type, const InodeImage& img, int varLen, const void* var,
                    int nSectors = 1)
  {
    long long lsn;
    ASSERT_EQ(lf->append(type, BeginCompoundRec, 0, (varLen + 1) & ~1, &lsn, "r2iv", &inodeAddr,
                         nSectors, img.b.data(), varLen, var),
              E_OK);
  }
  // A create record of the inode ending a compound with an insert, then the
  // node killed and its log replayed.
  Errno replayCreate(LogRecordType type, const InodeImage& img, int varLen, const void* var)
  {
    reserveInodeAndInsert(type, varLen);
    appendCreate(type, img, varLen, var);
    endWithInsert("x");
    force();
    kill();
    return replay();
  }
  // The directory insert that ends an operation's compound record, into a
  // block of its own.
  void endWithInsert(const char* name)
  {
    scratch = std::make_unique<CachedBlock>(110000);
    scratch->d.dmkdir(BLOCK, uid(2));
    scratch->writeToDisk();
    logInsert(*scratch, name, 55, 1, EndCompoundRec);
  }
  // The reservations of a compound of one inode record and endWithInsert.
  void reserveInodeAndInsert(LogRecordType type, int varLen = 0)
  {
    reserve({{type, varLen}, {lrtDirEntryInsert, 1}});
  }

  std::unique_ptr<CachedBlock> scratch;
  RepDiskAddr rda;
  LogFile* lf = nullptr;
  RepDiskAddr dirInodeDA = twoCopies(90000);
  RepDiskAddr inodeAddr = twoCopies(95000);
};

// Each trigger point of the namespace operations stops a node after it
// spooled and forced every record of the operation: the directory parts of
// link, symlink, mkdir, remove, rmdir and rename (a move within one
// directory, and one between two directories with its new "..").
TEST_F(DirReplay, AKillAfterTheRecordsLeavesBlocksThatReplayCompletes)
{
  struct Op {
    const char* point;
    std::vector<std::string> inserts, deletes;
  } ops[] = {
      {"KVLLinkFileForceAndKill", {"second link"}, {}},
      {"KVLSymlinkForceAndKill", {"a symbolic link"}, {}},
      {"KVLMkdirForceAndKill", {"subdir"}, {}},
      {"KVLRemoveForceAndKill", {}, {"file7"}},
      {"KVLRmdirForceAndKill", {}, {"file3"}},
      {"KVLRenameForceAndKill", {"renamed file"}, {"file5"}},
  };
  uint32_t sector = 100000;
  for (const Op& op : ops) {
    SCOPED_TRACE(op.point);
    CachedBlock b(sector += 16);
    b.d.dmkdir(BLOCK, uid(2));
    // The block as it was written before the operation.
    for (int i = 0; i < 30; i++) {
      std::string n = "file" + std::to_string(i);
      unsigned short s;
      short l, r;
      long long ov;
      ASSERT_EQ(b.d.dreserve(n.c_str(), foldName(n.c_str()), &s, &l, &r, &ov), E_OK);
      ASSERT_EQ(b.d.dinsert(n.c_str(), foldName(n.c_str()), uid(200 + i), DIR_S_IFREG, s, r),
                E_OK);
    }
    b.writeToDisk();
    // The link count change of the file comes first.
    putInode(InodeImage(10, 1));
    reserve({{lrtSnapFileNlinkChange, 0}});
    for (size_t i = 0; i < op.deletes.size(); i++)
      reserve({{lrtDirEntryDelete, 0}});
    for (const std::string& n : op.inserts)
      reserve({{lrtDirEntryInsert, (int)n.size()}});
    appendNlink(11, 2);
    size_t nRecs = op.inserts.size() + op.deletes.size();
    size_t k = 0;
    auto kindOf = [&](size_t i) { return i + 1 == nRecs ? EndCompoundRec : ContCompoundRec; };
    for (const std::string& n : op.deletes)
      logDelete(b, n.c_str(), kindOf(k++));
    for (const std::string& n : op.inserts)
      logInsert(b, n.c_str(), 900, 1, kindOf(k++));
    force();
    kill();

    InodeRecoveryList list;
    ASSERT_EQ(replay(&list), E_OK);
    for (int copy = 0; copy < 2; copy++) {
      std::vector<char> disk = onDisk(b.addr, copy, DIR_SECTORS);
      Direct d;
      ASSERT_EQ(d.dinitContig(&replayLayout, testSG(), uid(DIR_INODE), 0, disk.data(), BLOCK, 1),
                E_OK);
      EXPECT_EQ(d.check(), 0);
      for (const std::string& n : op.inserts) {
        FileUID f;
        unsigned type;
        long long ov;
        EXPECT_EQ(d.dsearch(n.c_str(), foldName(n.c_str()), &f, &type, &ov), E_OK) << n;
        EXPECT_EQ(f.inodeNum, 900);
        EXPECT_EQ(type, DIR_S_IFREG);
      }
      for (const std::string& n : op.deletes)
        EXPECT_EQ(d.dsearch(n.c_str(), foldName(n.c_str()), nullptr, nullptr, nullptr), E_NOENT);
      EXPECT_EQ(d.nEntries(), b.d.nEntries());
    }
    EXPECT_EQ(Inode(getInode().data()).nlink(), 2);
    // Both the block and the directory's inode have two copies.
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.entries[0].inodeNum, DIR_INODE);
    SetUp();
  }
}

// The directory operations themselves log what they apply: a remove and
// a rename within one directory, through prepare, log and apply, then the
// node is killed before the block is written.
TEST_F(DirReplay, TheRecordsOfTheDirectoryOperationsReplayToTheAppliedBlock)
{
  MemDir mem;
  dirtest::md = &mem;
  mem.layout = replayLayout;
  mem.maxHashLevel = 0;
  mem.blocks[0] = std::vector<char>(BLOCK, 0);
  mem.lens[0] = BLOCK;
  mem.fid = uid(DIR_INODE);
  mem.logP = lf;
  mem.addrs[0] = twoCopies(140000);
  mem.inodeDA = dirInodeDA;
  mem.view(0).dmkdir(BLOCK, uid(2));
  for (int i = 0; i < 40; i++)
    ASSERT_EQ(dirtest::insertName("entry-" + std::to_string(i), 300 + i, nullptr), E_OK);
  for (int c = 0; c < 2; c++)
    ASSERT_EQ(writeSectors(mem.addrs[0].extract(c), DIR_SECTORS, mem.blocks[0].data()), E_OK);

  DirOperation ops(nullptr);
  putInode(InodeImage(10, 1));
  reserve({{lrtSnapFileNlinkChange, 0}, {lrtDirEntryDelete, 0}, {lrtDirEntryDelete, 0},
           {lrtDirEntryInsert, 10}});
  appendNlink(11, 2);
  // Remove entry-7; rename entry-9 to "renamed-9" (delete, then insert in
  // the area the delete left, as one record when they touch).
  DirUpdateDesc del, from, to;
  DirLockMode needed;
  FileUID fid;
  int64_t lsn;
  for (auto [name, dud] : {std::pair{"entry-7", &del}, std::pair{"entry-9", &from}}) {
    ASSERT_EQ(ops.prepDeleteDir(name, foldName(name), 0, dud, &fid, &needed, 1), E_OK);
    ASSERT_EQ(ops.logDeleteDir(dud, ContCompoundRec, &lsn), E_OK);
    unsigned empty;
    ASSERT_EQ(ops.applyDeleteDir(dud, &empty, nullptr, 0), E_OK);
  }
  ASSERT_EQ(ops.prepInsertDir("renamed-9", foldName("renamed-9"), 0, &to, &needed, 1), E_OK);
  uint32_t word;
  putBE32(reinterpret_cast<unsigned char*>(&word), 309u | 1u << dirent::typeShift);
  ASSERT_EQ(ops.logInsertDir(&to, word, GenNum::of(0x10009), EndCompoundRec, &lsn, &from), E_OK);
  ASSERT_EQ(ops.applyInsertDir(&to, nullptr, 0), E_OK);
  mem.locked.clear();
  force();
  kill();

  ASSERT_EQ(replay(), E_OK);
  std::vector<char> disk = onDisk(mem.addrs[0], 0, DIR_SECTORS);
  Direct d;
  ASSERT_EQ(d.dinitContig(&replayLayout, testSG(), uid(DIR_INODE), 0, disk.data(), BLOCK, 1), E_OK);
  EXPECT_EQ(d.check(), 0);
  EXPECT_EQ(d.nEntries(), 1 + 40 - 1);
  FileUID f;
  unsigned type;
  long long ov;
  EXPECT_EQ(d.dsearch("entry-7", foldName("entry-7"), &f, &type, &ov), E_NOENT);
  EXPECT_EQ(d.dsearch("entry-9", foldName("entry-9"), &f, &type, &ov), E_NOENT);
  ASSERT_EQ(d.dsearch("renamed-9", foldName("renamed-9"), &f, &type, &ov), E_OK);
  EXPECT_EQ(f.inodeNum, 309);
  for (int i = 0; i < 40; i++) {
    std::string n = "entry-" + std::to_string(i);
    if (i == 7 || i == 9)
      continue;
    EXPECT_EQ(d.dsearch(n.c_str(), foldName(n.c_str()), &f, &type, &ov), E_OK) << n;
  }
  // Each entry's place on disk is the one the operation applied.
  Direct applied = mem.view(0);
  for (int off = d.hdrSize(); off < d.hashTabOffset(); off += d.itemLen(off)) {
    ASSERT_EQ(d.isFree(off), applied.isFree(off)) << off;
    if (d.isFree(off))
      continue;
    EXPECT_STREQ(d.entryName(off), applied.entryName(off));
  }
  dirtest::md = nullptr;
}

TEST_F(DirReplay, RecordsTheBlockAlreadyHoldsAreSkipped)
{
  CachedBlock b(120000);
  b.d.dmkdir(BLOCK, uid(2));
  b.writeToDisk();
  putInode(InodeImage(10, 1));
  reserve({{lrtSnapFileNlinkChange, 0}, {lrtDirEntryInsert, 5}});
  appendNlink(11, 2);
  logInsert(b, "early", 301, 1, EndCompoundRec);
  // The block is written with the first change; a done record says so.
  b.writeToDisk();
  long long lsn = 0;
  ASSERT_EQ(lf->append(lrtUpdateDone, SingleLogRec, LRF_DONE_RECORD, 0, &lsn, "r", &b.addr), E_OK);
  reserve({{lrtSnapFileNlinkChange, 0}, {lrtDirEntryInsert, 4}});
  appendNlink(12, 3);
  logInsert(b, "late", 302, 2, EndCompoundRec);
  force();
  kill();
  // A later change of the first entry on disk: replaying the first record
  // would undo it.
  int early = b.d.search("early", b.d.hashInternal(foldName("early")), nullptr);
  for (int c = 0; c < 2; c++) {
    std::vector<char> blk = onDisk(b.addr, c, DIR_SECTORS);
    putBE32(reinterpret_cast<unsigned char*>(blk.data()) + early, 999 | 1u << dirent::typeShift);
    ASSERT_EQ(writeSectors(b.addr.extract(c), DIR_SECTORS, blk.data()), E_OK);
  }
  ASSERT_EQ(replay(), E_OK);
  std::vector<char> after = onDisk(b.addr, 0, DIR_SECTORS);
  Direct d;
  ASSERT_EQ(d.dinitContig(&replayLayout, testSG(), uid(DIR_INODE), 0, after.data(), BLOCK, 1),
            E_OK);
  EXPECT_EQ(d.check(), 0);
  FileUID f;
  unsigned type;
  long long ov;
  EXPECT_EQ(d.dsearch("early", foldName("early"), &f, &type, &ov), E_OK);
  EXPECT_EQ(f.inodeNum, 999);
  EXPECT_EQ(d.dsearch("late", foldName("late"), &f, &type, &ov), E_OK);
  EXPECT_EQ(f.inodeNum, 302);
  EXPECT_EQ(type, DIR_S_IFDIR);
}

TEST_F(DirReplay, ADamagedBlockFailsTheReplayWithItsErrorCode)
{
  CachedBlock b(130000);
  b.d.dmkdir(BLOCK, uid(2));
  putInode(InodeImage(10, 1));
  reserve({{lrtSnapFileNlinkChange, 0}, {lrtDirEntryInsert, 4}});
  appendNlink(11, 2);
  logInsert(b, "lost", 1, 1, EndCompoundRec);
  // The block on disk is not a directory block.
  std::vector<char> junk(BLOCK, 0x5A);
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(writeSectors(b.addr.extract(i), DIR_SECTORS, junk.data()), E_OK);
  force();
  kill();
  EXPECT_EQ(replay(), E_VALIDATE);
}

// ---------------------------------------------------------------- inodes

class InodeReplay : public DirReplay {};

TEST_F(InodeReplay, ALinkCountChangeAppliesOnlyAtTheNextObjectVersion)
{
  struct Case {
    int64_t onDisk, inRecord;
    Errno want;
    int nlink;
  } cases[] = {
      {10, 11, E_OK, 5},    // the next version: applied
      {10, 10, E_OK, 5},    // the same version: written again
      {12, 11, E_OK, 2},    // the inode is newer: left alone
      {10, 13, 225, 2},     // too far apart
  };
  int saved = AssertOnStructureError;
  AssertOnStructureError = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inRecord);
    putInode(InodeImage(c.onDisk, 2));
    reserveInodeAndInsert(lrtSnapFileNlinkChange);
    appendNlink(c.inRecord, 5);
    endWithInsert("x");
    force();
    kill();
    EXPECT_EQ(replay(), c.want);
    std::vector<uint8_t> img = getInode();
    Inode ino(img.data());
    EXPECT_EQ(ino.nlink(), c.nlink);
    EXPECT_EQ(validateInode((const char*)img.data(), inodeSizeArg(INODE)), E_OK);
    if (c.nlink == 5) {
      EXPECT_EQ(ino.objectVersion(), c.inRecord);
      EXPECT_EQ(ino.time(inode_off::mtime).sec, 101u);   // normalised
      EXPECT_EQ(ino.time(inode_off::mtime).nsec, 500000000u);
      EXPECT_EQ(ino.time(inode_off::ctime).sec, 200u);
      EXPECT_EQ(ino.fileModifiedSnapId(), 4u);
    }
    SetUp();
  }
  AssertOnStructureError = saved;
}

TEST_F(InodeReplay, CreateAndDestroyRecordsRewriteTheWholeInode)
{
  InodeImage created(21, 2);
  Inode ci(created.b.data());
  ci.setMode(0x41ED);
  RepDiskAddr first = twoCopies(70000);
  char var[64];
  int varLen = first.exportDA(var, sizeof var, DISKADDR48_SIZE);

  putInode(InodeImage(20, 0));
  ASSERT_EQ(replayCreate(lrtDirCreate, created, varLen, var), E_OK);
  std::vector<uint8_t> img = getInode();
  Inode ino(img.data());
  EXPECT_EQ(ino.objectVersion(), 21);
  EXPECT_EQ(ino.mode(), 0x41EDu);
  EXPECT_EQ(memcmp(img.data() + 16, created.b.data() + 16, INODE_HEADER_SIZE - 16), 0);
  DiskAddrContainer c;
  c.init(ino.diskAddrs(), DISKADDR48_SIZE, 64);
  RepDiskAddr got;
  got.getFromArray(&c, 0, 2);
  EXPECT_TRUE(got == first);
  EXPECT_EQ(c[2], DiskAddr48());   // the other slots invalid
  EXPECT_EQ(validateInode((const char*)img.data(), inodeSizeArg(INODE)), E_OK);

  // A device: exactly four bytes of device number.
  SetUp();
  putInode(InodeImage(30, 1));
  InodeImage dev(31, 1);
  Inode(dev.b.data()).setIndirectionLevel(INDIRECTION_INODE);
  uint32_t devNum = 0x00080001;
  ASSERT_EQ(replayCreate(lrtMknodCreate, dev, 4, &devNum), E_OK);
  img = getInode();
  EXPECT_EQ(memcmp(img.data() + INODE_HEADER_SIZE, &devNum, 4), 0);

  SetUp();
  putInode(InodeImage(30, 1));
  EXPECT_EQ(replayCreate(lrtMknodCreate, dev, 2, &devNum), E_INVAL);

  // Destroy: zeroed, the generation kept, the addresses invalid.
  SetUp();
  putInode(InodeImage(40, 1));
  long long lsn;
  ASSERT_EQ(lf->reserve(lrtFileDestroy, 0, 1), E_OK);
  ASSERT_EQ(lf->append(lrtFileDestroy, SingleLogRec, 0, 0, &lsn, "r28g", &inodeAddr, 1, 41LL,
                       (int)GenNum::of(0x10002).raw),
            E_OK);
  force();
  kill();
  ASSERT_EQ(replay(), E_OK);
  img = getInode();
  Inode gone(img.data());
  EXPECT_EQ(gone.status(), INODE_DELETED);
  EXPECT_EQ(gone.nlink(), 0);
  EXPECT_EQ(gone.objectVersion(), 41);
  EXPECT_EQ(gone.generation().value(), 0x10002u);
  c.init(gone.diskAddrs(), DISKADDR48_SIZE, 64);
  EXPECT_EQ(c[0], DiskAddr48());
}

// A create whose inode was written after it, with an owner change made
// since (not logged: the version stays), keeps that change; a create over
// the free inode of the same version is applied.
TEST_F(InodeReplay, ACreateAlreadyWrittenKeepsTheChangesMadeAfterIt)
{
  struct Case {
    int status;
    uint32_t uidAfter;
  } cases[] = {{USERFILE, 3001}, {INODE_DELETED, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SetUp();
    InodeImage created(21, 2);
    InodeImage written = created;
    Inode w(written.b.data());
    putBE32(written.b.data() + inode_off::uid, 3001);
    w.setStatus(c.status);
    w.seal(INODE);
    putInode(written);
    ASSERT_EQ(replayCreate(lrtFileCreate, created, 0, nullptr), E_OK);
    std::vector<uint8_t> img = getInode();
    Inode ino(img.data());
    EXPECT_EQ(ino.uid(), c.uidAfter);
    EXPECT_EQ(ino.status(), USERFILE);
    EXPECT_EQ(ino.objectVersion(), 21);
  }
}

// The second field of these records is the inode's length in sectors: the
// inode is read at the record's address and lies at the start of what is
// read, so any other count is a damaged record.
TEST_F(InodeReplay, AnInodeRecordOfAnotherLengthIsDamaged)
{
  putInode(InodeImage(20, 1));
  reserveInodeAndInsert(lrtFileCreate);
  appendCreate(lrtFileCreate, InodeImage(21, 1), 0, nullptr, 4);
  endWithInsert("x");
  force();
  kill();
  EXPECT_EQ(replay(), E_VALIDATE);
}

}  // namespace
