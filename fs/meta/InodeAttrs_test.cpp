// The attribute rules of a cached inode: mtime never moved back by the
// clock, explicit times stored as given, the only-if-later mode, the
// change count and dirty marks, sizes, owners, snapshot files, and the
// file position.
#include <gtest/gtest.h>

#include <cstring>

#include "fs/meta/InodeAttrs.h"

namespace {

// Each instance points fsP at its own fs, so the options, snapshot id and clock report of one test
// case cannot reach another. A plain copy would go on using the source's fs.
struct Attrs : InodeAttrs {
  AttrFsState fs;
  Attrs() { fsP = &fs; }
};

// Set 100000 seconds ahead, more than a day, so that the real clock stays behind it for the whole
// run. Tests compare against it to tell a clock time from a kept one.
const HiResTime Future(HiResTime::now().seconds + 100000, 5);
const HiResTime Past(1000000, 7);

}  // namespace

TEST(InodeAttrs, ClockTimesNeverMoveMtimeBack)
{
  Attrs a;
  // set stores the value alone and leaves the dirty marks and the change count as they were, which
  // is why the counts below include only the setTimes calls.
  a.mtime.set(Future);
  // A null time means the clock. The clock is behind the stored mtime here, so mtime takes one
  // step past its old value instead.
  a.setTimes(ST_MTIME, nullptr);
  EXPECT_EQ(a.mtime.get(), Future + 1u);
  uint32_t reported = a.fs.lastClockBackSec;
  EXPECT_NE(reported, 0u);   // the clock's going back is reported once a day
  // ctime was still zero, so its Future + 2 shows that it receives the same adjusted value as
  // mtime, not the raw clock.
  a.setTimes(ST_MTIME | ST_CTIME, nullptr);
  EXPECT_EQ(a.mtime.get(), Future + 2u);
  EXPECT_EQ(a.ctime.get(), Future + 2u);
  EXPECT_EQ(a.fs.lastClockBackSec, reported);
  // The mark is a flag and stays 1 after two calls. The change count goes up once per call, even
  // when a call sets two times.
  EXPECT_EQ(a.mtimeDirty, 1);
  EXPECT_EQ(a.inodeDirtyCount, 2);

  // Mounted nomtime: the clock is taken as it is.
  Attrs n;
  n.fs.noMtime = true;
  n.mtime.set(Future);
  n.setTimes(ST_MTIME, nullptr);
  EXPECT_LT(n.mtime.get(), Future);
}

TEST(InodeAttrs, ExplicitTimesAreStoredAsGiven)
{
  Attrs a;
  a.mtime.set(Future);
  a.atime.set(Future);
  // An explicit time may go backwards, and since the clock is not consulted no clock report is
  // left behind.
  a.setTimes(ST_MTIME | ST_ATIME, &Past);   // utimes to an archive's time
  EXPECT_EQ(a.mtime.get(), Past);
  EXPECT_EQ(a.atime.get(), Past);
  EXPECT_EQ(a.fs.lastClockBackSec, 0u);
}

TEST(InodeAttrs, OnlyIfLaterAndDirtyMarks)
{
  // Every row starts with both times at Future. An atime change sets its own mark but adds nothing
  // to the change count, while an mtime change does both unless ST_NO_DIRTY is given. A time equal
  // to the stored one still marks atime when ST_ONLY_IF_LATER is absent.
  struct {
    const char* what;
    int which;
    const HiResTime* t;
    HiResTime atime, mtime;   // expected
    int atimeDirty, mtimeDirty, changes;
  } cases[] = {
      {"earlier atime, only if later", ST_ATIME | ST_ONLY_IF_LATER, &Past, Future, Future, 0, 0, 0},
      {"later atime", ST_ATIME, &Future, Future, Future, 1, 0, 0},
      {"atime only", ST_ATIME, &Past, Past, Future, 1, 0, 0},
      {"mtime, not marked", ST_MTIME | ST_NO_DIRTY, &Past, Future, Past, 0, 0, 0},
      {"mtime", ST_MTIME, &Past, Future, Past, 0, 1, 1},
      {"both, only if later: neither", ST_ATIME | ST_MTIME | ST_ONLY_IF_LATER, &Past, Future,
       Future, 0, 0, 0},
  };
  for (auto& c : cases) {
    Attrs a;
    a.atime.set(Future);
    a.mtime.set(Future);
    a.setTimes(c.which, c.t);
    EXPECT_EQ(a.atime.get(), c.atime) << c.what;
    EXPECT_EQ(a.mtime.get(), c.mtime) << c.what;
    EXPECT_EQ(a.atimeDirty, c.atimeDirty) << c.what;
    EXPECT_EQ(a.mtimeDirty, c.mtimeDirty) << c.what;
    EXPECT_EQ(a.inodeDirtyCount, c.changes) << c.what;
  }
}

TEST(InodeAttrs, ChangeTimesRaiseAttributeEventsWhenWanted)
{
  Attrs a;
  a.setTimes(ST_CTIME, &Past);
  EXPECT_EQ(a.attrEvents, 0u);
  a.fs.dmAttrEvents = true;
  a.setTimes(ST_CTIME, &Past);
  a.setNlink(2);
  a.setTimes(ST_ATIME, &Past);
  // The two events come from the ctime and the link count set after events were switched on. The
  // atime change raises none.
  EXPECT_EQ(a.attrEvents, 2u);
  EXPECT_EQ(a.nlink, 2);
}

TEST(InodeAttrs, SizesAndOwners)
{
  Attrs a;
  a.fileSize = 8192;
  a.lastDataBlock = 1;
  // An equal size is not bigger, so the call returns false and the last block stays 1 although 5
  // was passed.
  EXPECT_FALSE(a.setFileSizeIfBigger(8192, 5, 1));
  EXPECT_EQ(a.lastDataBlock, 1);
  EXPECT_EQ(a.inodeDirtyCount, 0);
  // With a last argument of 0 the size grows but no change is counted; the next call passes 1 and
  // is counted.
  EXPECT_TRUE(a.setFileSizeIfBigger(8193, 2, 0));
  EXPECT_EQ(a.inodeDirtyCount, 0);
  EXPECT_TRUE(a.setFileSizeIfBigger(20000, 4, 1));
  int64_t size, last;
  a.getFileSizeAndLDB(size, last);
  EXPECT_EQ(size, 20000);
  EXPECT_EQ(last, 4);
  EXPECT_EQ(a.inodeDirtyCount, 1);

  a.uid = 10;
  a.gid = 20;
  a.ctime.set(Past);
  // The kept owner stays 10 while the group becomes 21. The call also takes a new ctime and adds
  // one change.
  a.setOwn(SO_KEEP_OWNER, 11, 21);
  EXPECT_EQ(a.uid, 10u);
  EXPECT_EQ(a.gid, 21u);
  EXPECT_GT(a.ctime.get(), Past);
  EXPECT_EQ(a.inodeDirtyCount, 2);
  a.setOwn(SO_KEEP_GROUP, 12, 22);
  EXPECT_EQ(a.uid, 12u);
  EXPECT_EQ(a.gid, 21u);
}

TEST(InodeAttrs, SettersLeaveASnapshotsFileAlone)
{
  Attrs a;
  // A nonzero snapId makes this a snapshot's file. Events are switched on as well, so that the
  // zero attrEvents at the end comes from the setters holding back and not from the option.
  a.snapId = 3;
  a.fs.dmAttrEvents = true;
  a.setTimes(ST_ATIME | ST_MTIME | ST_CTIME, &Future);
  a.setAtime(Future);
  a.setMtime(Future);
  a.setCtime(Future);
  a.newCtime();
  a.setOwn(0, 5, 6);
  a.setNlink(9);
  EXPECT_FALSE(a.setFileSizeIfBigger(100, 0, 1));
  EXPECT_EQ(a.mtime.get(), HiResTime());
  EXPECT_EQ(a.ctime.get(), HiResTime());
  EXPECT_EQ(a.atime.get(), HiResTime());
  EXPECT_EQ(a.uid, 0u);
  EXPECT_EQ(a.nlink, 0);
  EXPECT_EQ(a.fileSize, 0);
  EXPECT_EQ(a.inodeDirtyCount, 0);
  EXPECT_EQ(a.attrEvents, 0u);
  EXPECT_EQ(a.atimeDirty + a.mtimeDirty, 0);
}

TEST(InodeAttrs, ModifiedSnapshotIdMovesOnceAfterTheCopy)
{
  Attrs a;
  a.fs.latestSnapId = 3;
  a.copiedToPrevSnapshot = true;
  // The first change after the copy also moves fileModifiedSnapId from its initial value to 3,
  // which counts as a second change. The next call finds the id already there and adds only one,
  // giving 3.
  a.setMtime(Past);
  EXPECT_EQ(a.fileModifiedSnapId, 3u);
  EXPECT_EQ(a.inodeDirtyCount, 2);   // the time and the snapshot id
  a.setMtime(Past);
  EXPECT_EQ(a.inodeDirtyCount, 3);
  EXPECT_EQ(a.mtimeDirty, 1);
}

TEST(InodeAttrs, TimeValuesAndFilePositions)
{
  InodeTimeValue v = InodeTimeValue::of(HiResTime(0x01020304, 0x0A0B0C0D));
  // Seconds come first, then nanoseconds, both high byte first. Comparing raw bytes pins the
  // stored layout whatever the byte order of the host.
  const uint8_t be[8] = {1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D};
  EXPECT_EQ(std::memcmp(v.be, be, 8), 0);
  EXPECT_EQ(v.get(), HiResTime(0x01020304, 0x0A0B0C0D));
  EXPECT_EQ(InodeTimeValue::now().get().nanoseconds % 1000, 0u);   // microseconds x 1000

  FilePosition p;
  // 10000 is 2 * 4096 + 1808, hence block 2 and offset 1808 within it.
  p.setPosition(10000, 4096);
  EXPECT_EQ(p.offset, 10000);
  EXPECT_EQ(p.block, 2);
  EXPECT_EQ(p.inBlock, 1808);
}
