// The replicated descriptor against "file" disks of a host of its own:
// the first copies, reading by quorum from a seed, zeroed replicas, the
// replica choice, migration, the copy bounds and merging a newer
// descriptor with its disk opens and closes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bufmgr/Buffer.h"
#include "disk/DiskTestEnv.h"
#include "stripe/DiskDesc.h"
#include "stripe/SGDescReplica.h"
#include "stripe/SGDescTestSupport.h"
#include "stripe/SGTestFS.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/TriggerPoint.h"

// Disks reported down to the manager, counted by the stripe-group tests.
extern std::atomic<int> disksDeclaredFailed;

namespace {


// With three replicas the read and write quorums are both 2, and 2 + 2 > 3 forces any two such
// sets to share a disk. That shared disk is what leads a reader from an old seed to the newest
// version.
TEST(SGDescReplica, FirstCopiesAreFoundByQuorumFromOneSeed)
{
  TestFS fs(3);
  ASSERT_EQ(fs.replicas(), 3);
  ASSERT_EQ(fs.sg->sgDesc.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
  for (int seed = 0; seed < 3; seed++) {
    TestFS::Read r = fs.readFrom(seed);
    EXPECT_EQ(r.rc, E_OK) << r.messages;
    EXPECT_EQ(r.version, 1u);
    // A search without flags may stop at the read quorum, so it reports SGDescNotAllRead even when
    // all copies are good.
    EXPECT_TRUE(r.outFlags & SGDescNotAllRead);
    EXPECT_FALSE(r.outFlags & SGDescCopiesDiffer);
  }
  // A newer write reaches the quorum only; a seed with the old copy still
  // leads to the newer descriptor.
  fs.sg->sgDesc.configVersion = 2;
  // Two of the three disks get version 2 and the third keeps version 1. Starting from that third
  // disk, the search meets a version 2 copy, takes it as its candidate and counts again.
  ASSERT_EQ(fs.sg->sgDesc.writeSGDesc(fs.sg, SGDescWriteOrdinary), E_OK);
  for (int seed = 0; seed < 3; seed++)
    EXPECT_EQ(fs.readFrom(seed).version, 2u) << seed;
}

TEST(SGDescReplica, ReadingEveryReplicaFindsACopyThatDiffers)
{
  TestFS fs(3);
  StripeGroupDesc& d = fs.sg->sgDesc;
  ASSERT_EQ(d.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
  // The second argument makes the search visit every replica. Only then can the outcome be 0, as a
  // plain search sets SGDescNotAllRead.
  TestFS::Read all = fs.readFrom(0, 1);
  ASSERT_EQ(all.rc, E_OK) << all.messages;
  EXPECT_EQ(all.outFlags, 0);   // every replica read, all alike, the write quorum reached
  // Disk 2 gets a copy of the same version with other contents.
  d.nNodes = 99;
  // The version stays at 1 while the contents change, and the copy goes straight to disk 2 through
  // the shared buffer. An ordinary descriptor write would not leave one replica different from the
  // others.
  int len = d.calcSize();
  ASSERT_EQ(d.writeToBuf(StripeGroupDesc::DescIoBufferP->getDataAddr(), len, AreaSectors * 512), E_OK);
  ASSERT_EQ(d.writeToOneDisk(fs.sg->diskP[2], StripeGroupDesc::DescIoBufferP, len), E_OK);
  all = fs.readFrom(0, 1);
  ASSERT_EQ(all.rc, E_OK);
  // Disk 2 still counts as holding the same version, so the write quorum is met and only the
  // difference is reported.
  EXPECT_EQ(all.outFlags, SGDescCopiesDiffer);
}

TEST(SGDescReplica, ZeroedReplicasAgainstTheReadQuorum)
{
  TestFS fs(3);
  ASSERT_EQ(fs.sg->sgDesc.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
  // Disks 0 and 1 still give weight 2, which meets the read quorum of 2.
  fs.zeroCopy(2);
  TestFS::Read one = fs.readFrom(0);
  EXPECT_EQ(one.rc, E_OK) << one.messages;
  fs.zeroCopy(1);
  // Only disk 0 answers now, with weight 1 of the 2 needed. Zeroed copies are errors and not
  // unavailable ones, so they do not make a quorum look possible and the last error is returned.
  TestFS::Read two = fs.readFrom(0);
  EXPECT_EQ(two.rc, E_NOT_FORMATTED);   // the last error: the zeroed copies are not formatted
  EXPECT_NE(two.messages.find("Failed to read a file system descriptor."), std::string::npos)
      << two.messages;
}

TEST(SGDescReplica, QuorumTable)
{
  // N is the number of replicas expected, rq and wq the read and write quorums. In each row rq +
  // wq exceeds N, as in 3 + 4 > 6, so a read quorum always meets the latest write quorum.
  struct Case {
    std::vector<int> groups;
    std::vector<DiskAvailability> avail;
    int N;
    short rq, wq;
  };
  auto ok = DiskOK, un = DiskUnavailable;
  std::vector<Case> cases = {
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {ok, ok, ok, ok, un, un, un, un, un, un}, 6, 3, 4},
      {{1, 2, 3, 4, 5}, {ok, ok, ok, un, un}, 5, 3, 3},
      {{1, 2, 3}, {ok, ok, un}, 3, 2, 2},
      {{1, 2}, {ok, un}, 1, 1, 1},
      {{1}, {ok}, 1, 1, 1},
  };
  for (const Case& c : cases) {
    StripeGroupDesc d;
    std::vector<TestDisk> disks;
    // Each disk has the failure group listed for it, and no group repeats within a row, so
    // availability alone decides between the disks.
    for (size_t i = 0; i < c.groups.size(); i++)
      disks.push_back({"x", "file", c.groups[i], 1, 1, DiskInUse, 0});
    fillTestDesc(d, disks);
    // Availability is set before the parameters are computed and the quorums assigned, since the
    // choice has to depend on it.
    for (size_t i = 0; i < c.groups.size(); i++)
      d.diskDataPP[i]->availability = c.avail[i];
    ASSERT_EQ(d.calcStripeGroupParms2(), E_OK);
    short rq, wq, cw, w[MaxSGDisks];
    ASSERT_EQ(d.assignQuorums(&rq, &wq, &cw, w), E_OK);
    int n = 0, unavailChosen = 0;
    for (size_t i = 0; i < c.groups.size(); i++) {
      // Each chosen replica is expected to weigh 1, so the sum of the weights is also the number
      // of replicas.
      n += w[i];
      unavailChosen += w[i] && c.avail[i] == un;
    }
    EXPECT_EQ(n, c.N) << c.groups.size();
    EXPECT_EQ(rq, c.rq);
    EXPECT_EQ(wq, c.wq);
    // Unavailable disks only beyond the write quorum.
    EXPECT_LE(unavailChosen, c.N - c.wq);
  }
  // With its only disk unavailable, a file system has nowhere to put a replica, and the assignment
  // must fail instead of returning an empty set.
  StripeGroupDesc none;
  fillTestDesc(none, {{"x", "file", 1, 1, 1, DiskInUse, 0}});
  none.diskDataPP[0]->availability = DiskUnavailable;
  ASSERT_EQ(none.calcStripeGroupParms2(), E_OK);
  short rq, wq, cw, w[MaxSGDisks];
  EXPECT_EQ(none.assignQuorums(&rq, &wq, &cw, w), E_NO_USABLE_REPLICA);
}

TEST(SGDescReplica, ThreeReplicasSpreadOverThreeFailureGroups)
{
  // The assignment is repeated on a fresh descriptor each round, so a choice that varied from call
  // to call would have twenty chances to break the rule.
  for (int round = 0; round < 20; round++) {
    StripeGroupDesc d;
    std::vector<TestDisk> disks;
    // Groups 1 to 3 get two disks each: indexes 0 and 1 are in group 1, 2 and 3 in group 2, 4 and
    // 5 in group 3. Three replicas must therefore leave one disk of every pair unused.
    for (int g = 1; g <= 3; g++)
      for (int k = 0; k < 2; k++)
        disks.push_back({"x", "file", g, 1, 1, DiskInUse, 0});
    fillTestDesc(d, disks);
    ASSERT_EQ(d.calcStripeGroupParms2(), E_OK);
    short rq, wq, cw, w[MaxSGDisks];
    ASSERT_EQ(d.assignQuorums(&rq, &wq, &cw, w), E_OK);
    bool groupUsed[4] = {};
    // The group numbers start at 1, so groupUsed has four slots and slot 0 stays unused.
    int n = 0;
    for (int i = 0; i < 6; i++)
      if (w[i]) {
        EXPECT_FALSE(groupUsed[disks[i].failureGroup]);
        groupUsed[disks[i].failureGroup] = true;
        n++;
      }
    EXPECT_EQ(n, 3);
  }
}

TEST(SGDescReplica, MigrateTwiceMigratesOnce)
{
  TestFS fs(4);
  StripeGroupDesc& d = fs.sg->sgDesc;
  ASSERT_EQ(d.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
  d.configVersionOnDisk = d.configVersion;
  // A replica disk goes down: the set must move off it.
  int down = -1;
  // Picks the first disk that carries class 1 weight. Three of the four disks hold replicas, so
  // one spare is there to take over.
  for (int i = 0; i < 4 && down < 0; i++)
    if (d.diskDataPP[i]->quorumWeight[1] > 0)
      down = i;
  d.diskDataPP[down]->availability = DiskUnavailable;
  // The disk is both marked unavailable and closed, so the migration can neither choose it nor
  // write to it.
  fs.sg->diskP[down]->devClose(0, 1);
  uint32_t before = d.configVersion;
  ASSERT_EQ(d.migrate(fs.sg), E_OK);
  uint32_t after = d.configVersion;
  EXPECT_GT(after, before);
  EXPECT_EQ(d.descMigratePending, 0);
  EXPECT_EQ(d.diskDataPP[down]->quorumWeight[1], 0);
  // Nothing is left to move, so the second call must succeed without raising the version.
  ASSERT_EQ(d.migrate(fs.sg), E_OK);
  EXPECT_EQ(d.configVersion, after);
  // The seed is the disk after the closed one, wrapping from 3 to 0, so it is never the disk that
  // went down.
  EXPECT_EQ(fs.readFrom((down + 1) % 4).version, after);
}

TEST(SGDescReplica, CopyBoundsOfTheDescriptorArea)
{
  TestFS fs(1);
  StripeGroupDesc& d = fs.sg->sgDesc;
  Disk* disk = fs.sg->diskP[0];
  Buffer* b = StripeGroupDesc::DescIoBufferP;
  // Each row moves inode 0 and writes nBytes from AreaStart; the write must end before inode 0's
  // sector. With inode 0 at AreaStart + 3, four sectors cover offsets 0 to 3 and are refused,
  // while at AreaStart + 4 the same write just fits.
  struct Case {
    int inode0Sector, nBytes;
    Errno rc;
  } cases[] = {
      {AreaStart + AreaSectors, AreaSectors * 512, E_OK},           // fills the area, ends just before
      {AreaStart + AreaSectors, AreaSectors * 512 + 1, E_DESC_NO_SPACE},   // one sector too many
      {AreaStart, 512, E_DESC_NO_SPACE},                            // starts on inode 0's sector
      {AreaStart + 3, 4 * 512, E_DESC_NO_SPACE},                    // ends on it
      {AreaStart + 4, 4 * 512, E_OK},
  };
  for (const Case& c : cases) {
    d.diskDataPP[0]->inode0Sector = c.inode0Sector;
    EXPECT_EQ(d.writeToOneDisk(disk, b, c.nBytes), c.rc) << c.inode0Sector << " " << c.nBytes;
  }
  disk->devClose(0, 1);
  // The last row left inode 0 at AreaStart + 4, so one sector would be within bounds and the error
  // can come only from the closed disk.
  EXPECT_EQ(d.writeToOneDisk(disk, b, 512), E_DISK_NOT_OPEN);
}

TEST(SGDescReplica, CopyLengthFromDiskIsBounded)
{
  TestFS fs(1);
  StripeGroupDesc& d = fs.sg->sgDesc;
  ASSERT_EQ(d.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
  // A damaged length field far past the area and the buffer.
  Buffer* b = diskTestBuffer(512);
  Disk* disk = fs.sg->diskP[0];
  // The sector is read, changed in the length field alone and written back, so magic, sector size
  // and format version still pass and the length check is what gets tested.
  ASSERT_EQ(disk->doIO(diskRead, AreaStart, 1, b, nullptr, nullptr, 0, 2, 0), E_OK);
  // The value is still a positive int, but rounding it up to sectors by adding 511 would pass the
  // int limit. The comparison with the buffer size must therefore come before the rounding.
  putBE32(reinterpret_cast<unsigned char*>(b->getDataAddr()) + sgdesc::offLength, 0x7FFFFFF0);
  ASSERT_EQ(disk->doIO(diskWrite, AreaStart, 1, b, nullptr, nullptr, 0, 2, 0), E_OK);
  delete b;
  StripeGroupDesc r;
  EXPECT_EQ(r.readFromOneDisk(disk, TestCmdFd, nullptr), E_INVAL);
}

TEST(SGDescReplica, UpdateOpensAndClosesDisksAndRefusesConflicts)
{
  TestFS fs(3);
  StripeGroupDesc& live = fs.sg->sgDesc;
  ASSERT_EQ(live.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
  TestFS::Read r0 = fs.readFrom(0);
  ASSERT_EQ(r0.rc, E_OK);
  // Builds the descriptor another node might send: a fresh copy read from disk 0, given the wanted
  // version, a higher disk data version and a new availability for one disk. The caller deletes
  // it.
  auto peer = [&](int version, int disk, DiskAvailability a) {
    StripeGroupDesc* n = new StripeGroupDesc;
    StripeGroupDesc::SeedDiskInfo s{const_cast<char*>(fs.paths[0].c_str()), const_cast<char*>("file"), 512};
    EXPECT_EQ(n->readSGDesc(1, &s, nullptr, 0, nullptr, TestCmdFd), E_OK);
    n->configVersion = uint32_t(version);
    n->diskDataVersion++;
    n->diskDataPP[disk]->availability = a;
    return n;
  };
  // Down: the disk object is closed.
  StripeGroupDesc* n = peer(2, 1, DiskUnavailable);
  EXPECT_EQ(live.update(*n, 0), E_OK);
  EXPECT_EQ(live.diskDataPP[1]->availability, DiskUnavailable);
  EXPECT_FALSE(fs.sg->diskP[1]->isOpen);
  delete n;
  // Back: it is opened again.
  n = peer(3, 1, DiskOK);
  // The peer starts again from the copy on disk, whose disk data version may lag behind the live
  // one after the first merge. It is therefore set relative to the live descriptor.
  n->diskDataVersion = live.diskDataVersion + 1;
  EXPECT_EQ(live.update(*n, 0), E_OK);
  EXPECT_TRUE(fs.sg->diskP[1]->isOpen);
  // The same version with other contents is refused, not taken.
  n->blockMapType = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(live.update(*n, 0), E_INVAL);
  testing::internal::GetCapturedStderr();
  // A refused merge must leave the live descriptor as it was.
  EXPECT_EQ(live.blockMapType, 0);
  // A newer one that differs in what a merge does not take is refused too.
  n->configVersion = 4;
  testing::internal::CaptureStderr();
  EXPECT_EQ(live.update(*n, 0), E_INVAL);
  testing::internal::GetCapturedStderr();
  delete n;
}

// A snapshot whose inode file is being opened keeps that mark across a
// merge, so that the opener finds its item as it left it.
TEST(SGDescReplica, MergedSnapshotsKeepTheirOpeningMarks)
{
  TestFS fs(3);
  StripeGroupDesc& live = fs.sg->sgDesc;
  ASSERT_EQ(live.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
  StripeGroupDesc* n = new StripeGroupDesc;
  StripeGroupDesc::SeedDiskInfo seed{const_cast<char*>(fs.paths[0].c_str()),
                                     const_cast<char*>("file"), 512};
  ASSERT_EQ(n->readSGDesc(1, &seed, nullptr, 0, nullptr, TestCmdFd), E_OK);
  // Both descriptors get the same two snapshots, ids 3 and 5, so the merge has to match items that
  // exist on both sides. Earlier items are freed before the pointer is replaced.
  for (StripeGroupDesc* d : {&live, n}) {
    if (d->snapDataP != nullptr)
      StripeGroupDesc::freeSnapData(d->snapDataP);
    d->snapDataP = StripeGroupDesc::allocSnapData(2);
    d->maxSGSnapItems = d->nSGSnapItems = 2;
    d->snapDataP[0].snapId = 3;
    d->snapDataP[1].snapId = 5;
    d->snapDataP[0].snapStatus = d->snapDataP[1].snapStatus = SnapValid;
  }
  // The marks are set in the live descriptor only, on different items, so a mark that survives
  // must come from the live side and from the right snapshot.
  live.snapDataP[0].snapInode0FileOpen = 1;
  live.snapDataP[1].snapExec = 1;
  n->configVersion = live.configVersion + 1;
  // The higher snapshot data version makes the peer's items the newer ones. The later check that
  // the live version followed shows that the merge really took them.
  n->snapDataVersion = live.snapDataVersion + 1;
  ASSERT_EQ(live.update(*n, 0), E_OK);
  EXPECT_EQ(live.snapDataVersion, n->snapDataVersion);
  EXPECT_EQ(live.snapDataP[0].snapInode0FileOpen, 1);
  // The first snapshot's mark must not spread to the second.
  EXPECT_EQ(live.snapDataP[1].snapInode0FileOpen, 0);
  EXPECT_EQ(live.snapDataP[1].snapExec, 1);
  delete n;
}

TEST(SGOpen, OpenReadsTheDescriptorFromOneSeedAndOpensEveryDisk)
{
  TestFS fs(3);
  ASSERT_EQ(fs.sg->sgDesc.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
  // Only disk 1 is given as a seed, so the other two disks must be found through the descriptor
  // itself.
  fs.forgetDescriptor(fs.paths[1] + ":file");
  ASSERT_EQ(fs.sg->sgDesc.curFmtVersion, 0);
  testing::internal::CaptureStderr();
  Errno rc = fs.sg->openSG(TestCmdFd, 1);
  std::string out = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, E_OK) << out;
  EXPECT_TRUE(fs.sg->isOpen);
  EXPECT_EQ(fs.sg->sgDesc.configVersion, 1u);
  // This is set by the search when it settles on a copy, so it shows that the version came from
  // the disks.
  EXPECT_EQ(fs.sg->sgDesc.configVersionOnDisk, 1u);
  for (int i = 0; i < 3; i++) {
    ASSERT_NE(fs.sg->diskP[i], nullptr);
    EXPECT_TRUE(fs.sg->diskP[i]->isOpen) << i;
  }
  // The block size read from the descriptor must lie within the configured limits for an open to
  // be accepted.
  EXPECT_LE(StripeGroupCfg::minBlockSize, fs.sg->sgDesc.fullBlockSize);
  EXPECT_GE(StripeGroupCfg::maxBlockSize, fs.sg->sgDesc.fullBlockSize);
  // The 0 asks for no descriptor read, which fails on a file system that is not open yet but
  // succeeds on an open one.
  EXPECT_EQ(fs.sg->openSG(TestCmdFd, 0), E_OK);   // already open
}

TEST(SGOpen, ZeroedReplicasOfThreeFailureGroups)
{
  for (int zeroed : {1, 2}) {
    TestFS fs(3);
    ASSERT_EQ(fs.sg->sgDesc.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
    // Zeroes disk 2 in the first round and disks 2 and 1 in the second; disk 0 always keeps its
    // copy.
    for (int i = 0; i < zeroed; i++)
      fs.zeroCopy(2 - i);
    // The zeroed disk 2 comes first among the seeds, so the search has to get past a bad seed to
    // disk 0 in both rounds.
    fs.forgetDescriptor(fs.paths[2] + ":file;" + fs.paths[0] + ":file");
    testing::internal::CaptureStderr();
    Errno rc = fs.sg->openSG(TestCmdFd, 1);
    std::string out = testing::internal::GetCapturedStderr();
    bool failed = out.find("Failed to read a file system descriptor.") != std::string::npos;
    // With one copy zeroed, disks 0 and 1 meet the read quorum of 2. With two zeroed, disk 0 alone
    // gives 1, and the open must fail and leave the file system closed.
    if (zeroed == 1) {
      EXPECT_EQ(rc, E_OK) << out;
      EXPECT_FALSE(failed);
    } else {
      EXPECT_EQ(rc, E_NOT_FORMATTED) << out;
      EXPECT_TRUE(failed) << out;
      EXPECT_FALSE(fs.sg->isOpen);
    }
  }
}

TEST(SGOpen, AnInterruptedRenameIsCompletedAndWritten)
{
  TestFS fs(3);
  StripeGroupDesc& d = fs.sg->sgDesc;
  // The stored descriptor carries the old name together with the in-progress mark, as a rename
  // that stopped halfway would leave it.
  replaceString(&d.nameP, "oldname");
  d.sgnameChgInProgress = 1;
  int chfs = d.vrchfsVersion;
  ASSERT_EQ(d.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
  fs.forgetDescriptor(fs.paths[0] + ":file");
  testing::internal::CaptureStderr();
  Errno rc = fs.sg->openSG(TestCmdFd, 1);
  std::string out = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, E_OK) << out;
  EXPECT_STREQ(d.nameP, fs.sg->nameP);
  EXPECT_EQ(d.sgnameChgInProgress, 0);
  EXPECT_EQ(d.vrchfsVersion, chfs + 1);
  // Disk 0 is read directly, so the new name is shown to be on disk and not only in memory.
  StripeGroupDesc onDisk;
  ASSERT_EQ(onDisk.readFromOneDisk(fs.sg->diskP[0], TestCmdFd, nullptr), E_OK);
  EXPECT_STREQ(onDisk.nameP, fs.sg->nameP);
}

TEST(SGOpen, RefusalsWithTheirMessages)
{
  struct Case {
    // The flags device and charDevice say whether the device node exists and is a character
    // device, read whether openSG may read the descriptor. A row spoils one condition, so its
    // error has one cause.
    const char* what;
    bool device, charDevice, read;
    std::string extraSeed;
    Errno rc;
    const char* message;
  };
  const Case cases[] = {
      {"no device", false, true, true, "", E_NOENT, "Unable to find"},
      {"regular file", true, false, true, "", E_NODEV, "must be a char or block special device"},
      {"seed not in the file system", true, true, true, ";nosuchdisk:file", E_INVAL,
       "Disk nosuchdisk listed in /etc/fstab or local qxkbrfs file, not found in device"},
      {"descriptor not read", true, true, false, "", E_NOT_OPEN_HERE, ""},
  };
  for (const Case& c : cases) {
    TestFS fs(3);
    ASSERT_EQ(fs.sg->sgDesc.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
    // The descriptor is forgotten before every open, so success cannot come from what is still in
    // memory.
    fs.forgetDescriptor(fs.paths[0] + ":file" + c.extraSeed, c.charDevice);
    if (!c.device)
      unlink(fs.devicePath().c_str());
    testing::internal::CaptureStderr();
    Errno rc = fs.sg->openSG(TestCmdFd, c.read ? 1 : 0);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc) << c.what << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.what << "\n" << out;
    EXPECT_FALSE(fs.sg->isOpen) << c.what;
  }
}

TEST(SGOpen, ADiskThatDoesNotOpenIsReportedOnce)
{
  TestFS fs(3);
  ASSERT_EQ(fs.sg->sgDesc.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
  // Disk 2 now carries another disk's label.
  DiskDesc dd{};
  dd.magic.set(DISK_DESC_MAGIC);
  dd.version.set(DISK_DESC_VERSION);
  dd.length.set(DISK_DESC_LEN);
  // Disk 2 gets disk 0's identifier, so the label found there no longer matches the disk the
  // descriptor expects in that place.
  dd.setUid(fs.sg->sgDesc.diskDataPP[0]->uid);
  dd.areaStart.set(AreaStart);
  dd.areaSectors.set(AreaSectors);
  ASSERT_EQ(WriteDiskDesc(fs.sg->diskP[2], &dd), E_OK);
  fs.forgetDescriptor(fs.paths[0] + ":file");
  // The counter is shared by other tests, so only its increase is checked.
  int before = disksDeclaredFailed;
  testing::internal::CaptureStderr();
  Errno rc = fs.sg->openSG(TestCmdFd, 1);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, E_OK) << out;
  EXPECT_EQ(disksDeclaredFailed - before, 1);
  // The open goes on with the remaining disks. The failed disk keeps its object, closed and with
  // the open error recorded.
  ASSERT_NE(fs.sg->diskP[2], nullptr);
  EXPECT_FALSE(fs.sg->diskP[2]->isOpen);
  EXPECT_NE(fs.sg->diskP[2]->devOpenErr, E_OK);
}

TEST(SGDescWrite, QuorumPassesSkipUnavailableReplicasFirst)
{
  TestFS fs(3);
  StripeGroupDesc& d = fs.sg->sgDesc;
  ASSERT_EQ(d.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
  d.configVersionOnDisk = 1;
  // Disk 0 is Unavailable: the quorum of two is met by disks 1 and 2.
  d.diskDataPP[0]->availability = DiskUnavailable;
  d.configVersion = 2;
  ASSERT_EQ(d.writeSGDesc(fs.sg, SGDescWriteOrdinary), E_OK);
  // Disk 0 still holds version 1, which shows it was passed over and not merely written later.
  EXPECT_EQ(fs.copyVersion(0), 1u);
  EXPECT_EQ(fs.copyVersion(1), 2u);
  // With disk 1 gone too, disk 0 is tried in the second pass.
  fs.sg->diskP[1]->devClose(0, 1);
  unlink(fs.paths[1].c_str());
  d.configVersion = 3;
  // Disk 2 alone gives 1 of the 2 needed, so the write must turn to disk 0 although it is marked
  // unavailable.
  ASSERT_EQ(d.writeSGDesc(fs.sg, SGDescWriteOrdinary), E_OK);
  EXPECT_EQ(fs.copyVersion(0), 3u);
  EXPECT_EQ(fs.copyVersion(2), 3u);
  // With disk 2 gone as well the quorum is missed, with the first open error.
  fs.sg->diskP[2]->devClose(0, 1);
  unlink(fs.paths[2].c_str());
  d.configVersion = 4;
  EXPECT_EQ(d.writeSGDesc(fs.sg, SGDescWriteOrdinary), E_NOENT);
  // Version 4 missed its quorum with only disk 0 left, so the on-disk version stays at 3, the last
  // one that reached it.
  EXPECT_EQ(d.configVersionOnDisk, 3u);
}

TEST(SGDescWrite, AllReplicasWithFlagFourAndClassPromotion)
{
  TestFS fs(3);
  StripeGroupDesc& d = fs.sg->sgDesc;
  ASSERT_EQ(d.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
  d.configVersionOnDisk = 1;
  d.configVersion = 2;
  ASSERT_EQ(d.writeSGDesc(fs.sg, SGDescWriteOrdinary), E_OK);
  EXPECT_EQ(fs.copyVersion(2), 1u);   // the quorum was met by the first two
  d.configVersion = 3;
  ASSERT_EQ(d.writeSGDesc(fs.sg, SGDescWriteAllReplicas), E_OK);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(fs.copyVersion(i), 3u) << i;
  // Flag 2 keeps the classes apart; flag 0 promotes class 1.
  d.diskDataPP[0]->quorumWeight[1] = 0;
  d.writeQuorum[1] = 1;
  d.readQuorum[1] = 1;
  int version = d.diskDataVersion;
  d.configVersion = 4;
  ASSERT_EQ(d.writeSGDesc(fs.sg, SGDescWriteKeepClasses), E_OK);
  EXPECT_EQ(d.diskDataPP[0]->quorumWeight[0], 1);
  EXPECT_EQ(d.diskDataVersion, version);
  d.configVersion = 5;
  ASSERT_EQ(d.writeSGDesc(fs.sg, SGDescWriteOrdinary), E_OK);
  // Promotion copies class 1 over class 0: the weight of disk 0 goes from 1 to 0 and the write
  // quorum becomes 1. The disk items changed, so their version rises by one.
  EXPECT_EQ(d.diskDataPP[0]->quorumWeight[0], 0);
  EXPECT_EQ(d.writeQuorum[0], 1);
  EXPECT_EQ(d.diskDataVersion, version + 1);
}

TEST(SGDescWrite, FailedPropagationMarksTheDiskDownUnlessTooManyGroups)
{
  for (int limit : {2, 1}) {
    TestFS fs(4);
    StripeGroupDesc& d = fs.sg->sgDesc;
    ASSERT_EQ(fs.replicas(), 3);
    ASSERT_EQ(d.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
    d.configVersionOnDisk = 1;
    int other = 0;
    // The loop looks for the one disk without a replica; it ends because only three of the four
    // disks carry weight.
    while (d.diskDataPP[other]->quorumWeight[0] > 0)
      other++;
    d.maxAllowedReplicas = limit;
    d.descMigratePending = 1;
    // The trigger makes one propagation write fail, so the same fault meets both limits.
    ASSERT_TRUE(TriggerPoint::arm("failPropagateSGDesc", 1));
    Errno rc = d.propagateSGDesc(fs.sg);
    // With a limit of 2 the failed disk is given up: it is marked unavailable and closed, and the
    // pending migration is finished. With a limit of 1 the error is returned, the disk keeps its
    // state and the migration stays pending.
    if (limit == 2) {
      EXPECT_EQ(rc, E_OK);
      EXPECT_EQ(d.diskDataPP[other]->availability, DiskUnavailable);
      EXPECT_FALSE(fs.sg->diskP[other]->isOpen);
      EXPECT_EQ(d.descMigratePending, 0);
    } else {
      EXPECT_EQ(rc, E_IO);
      EXPECT_EQ(d.diskDataPP[other]->availability, DiskOK);
      EXPECT_EQ(d.descMigratePending, 1);
    }
    // The point disarmed itself.
    EXPECT_LT(TriggerPoint::find("failPropagateSGDesc")->armedCount, 0);
  }
}

TEST(SGDescReplica, UpdateAddsDisksAtTheEndAndDropsOnesNoLongerInUse)
{
  TestFS fs(5);
  StripeGroupDesc& live = fs.sg->sgDesc;
  ASSERT_EQ(live.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
  StripeGroupDesc peer;
  StripeGroupDesc::SeedDiskInfo s{const_cast<char*>(fs.paths[0].c_str()), const_cast<char*>("file"), 512};
  ASSERT_EQ(peer.readSGDesc(1, &s, nullptr, 0, nullptr, TestCmdFd), E_OK);
  // This node knew only the first three disks.
  for (int i = 3; i < 5; i++) {
    fs.sg->destroyDisk(i);
    live.diskDataPP[i]->status = DiskNotInUse;
  }
  live.nDiskDataItems = 3;
  ASSERT_EQ(live.calcStripeGroupParms2(), E_OK);
  int freeSpace = fs.sg->freeSpaceChangeCount;
  peer.configVersion = 2;
  peer.diskDataVersion++;
  ASSERT_EQ(live.update(peer, 0), E_OK);
  EXPECT_EQ(live.nDiskDataItems, 5);
  for (int i = 3; i < 5; i++) {
    ASSERT_NE(fs.sg->diskP[i], nullptr) << i;
    EXPECT_TRUE(fs.sg->diskP[i]->isOpen) << i;
  }
  // Two disks were added by one merge, and the change is counted once.
  EXPECT_EQ(fs.sg->freeSpaceChangeCount, freeSpace + 1);
  // Disk 4 leaves the file system.
  peer.configVersion = 3;
  peer.diskDataVersion++;
  peer.diskDataPP[4]->status = DiskNotInUse;
  ASSERT_EQ(peer.calcStripeGroupParms2(), E_OK);
  ASSERT_EQ(live.update(peer, 0), E_OK);
  // The item's slot remains, but the disk object is gone and the item's name and type strings are
  // released.
  EXPECT_EQ(fs.sg->diskP[4], nullptr);
  EXPECT_EQ(live.diskDataPP[4]->devNameHintP, nullptr);
  EXPECT_EQ(live.diskDataPP[4]->driverTypeP, nullptr);
}

TEST(SGDescWrite, RepairRewritesOnlyRecoveringDisks)
{
  TestFS fs(3);
  StripeGroupDesc& d = fs.sg->sgDesc;
  ASSERT_EQ(d.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
  d.configVersion = 2;
  // Only disk 2 is recovering, so the repair must bring it to version 2 while disk 0 keeps version
  // 1.
  d.diskDataPP[2]->availability = DiskRecovering;
  ASSERT_EQ(d.repairSGDesc(fs.sg), E_OK);
  EXPECT_EQ(fs.copyVersion(0), 1u);
  EXPECT_EQ(fs.copyVersion(2), 2u);
  fs.sg->diskP[2]->devClose(0, 1);
  EXPECT_NE(d.repairSGDesc(fs.sg), E_OK);   // a recovering disk that is not open
}

}  // namespace
