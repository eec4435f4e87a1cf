// A file system's snapshot items: the choice of ids and mount ids, the
// table's limits, the change of an item to valid, the older and newer
// neighbours of a snapshot, the snapshot-link name and the table's size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "lockmgr/LockTestEnv.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"

namespace {
// Counts descriptor writes. The tests compare it before and after a call to tell a real change
// from one that left the descriptor alone.
int descWrites = 0;
// What the replaced write returns; a test sets it to E_IO to see how a failed write is passed on.
Errno descWriteResult = E_OK;
}  // namespace

// The manager's write and broadcast of the descriptor, counted.
Errno sgWriteSGDescAndBcast(StripeGroup*, int)
{
  descWrites++;
  return descWriteResult;
}

namespace {

// Runs the snapshot item methods on the StripeGroup of the lock test environment, with an empty
// four-slot table. Items come either through add(), which takes the real path with its choice of
// ids, or through set(), which writes a slot directly.
class SnapItems : public ::testing::Test, public LockTestEnv {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(setUp());
    sg()->sgMutex.init(mtxChangeSGDesc);
    // The condition variable is bound to sgMutex, so both are set up here before a test touches
    // the items.
    sg()->openSnapFileCond.init(&sg()->sgMutex, cvOpenSnapFileCond);
    // -1 means that the newest snapshot is not known.
    sg()->latestSnapId = sg()->latestSnapMountId = -1;
    d().snapDataP = StripeGroupDesc::allocSnapData(4);
    // Must agree with the number of slots allocated above, since it is the limit that addSnapItem
    // is tested against.
    d().maxSGSnapItems = 4;
    descWrites = 0;
    descWriteResult = E_OK;
  }
  void TearDown() override
  {
    // The descriptor belongs to the environment's StripeGroup, so its snapshot data is given back
    // before the environment is taken down.
    d().recycle();
    tearDown();
  }
  StripeGroupDesc& d() { return sg()->sgDesc; }
  // Expects success and reports the name on failure; the test then goes on with whatever id was
  // set, -1 if none was.
  int add(const char* name)
  {
    int id = -1;
    EXPECT_EQ(sg()->addSnapItem(name, &id), E_OK) << name;
    return id;
  }
  // Ids and mount ids of the items in order.
  std::vector<std::pair<int, int>> items()
  {
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < d().nSGSnapItems; i++)
      out.push_back({d().snapDataP[i].snapId, d().snapDataP[i].snapMountId});
    return out;
  }
  // Sets id and status alone, leaving name, mount id and address as they are in the slot. The
  // count grows to cover slot i but never shrinks, so slots can be filled in any order.
  void set(int i, int id, SGSnapStatus status)
  {
    d().snapDataP[i].snapId = id;
    d().snapDataP[i].snapStatus = status;
    d().nSGSnapItems = std::max(d().nSGSnapItems, i + 1);
  }
};

using Items = std::vector<std::pair<int, int>>;

}  // namespace

TEST_F(SnapItems, IdsSkipLocalIdZeroAndLocalIdsInUse)
{
  struct Case {
    int maxSnapId;
    int existing;      // id of an item already there, 0 none
    int expected;
  } cases[] = {
      {0, 0, 1},
      {65535, 0, 65537},           // 65536 has local id 0
      {65538, 3, 65540},           // 65539 has local id 3, like snapshot 3
      {131070, 0, 131071},
      {131071, 0, 131073},
  };
  for (const Case& c : cases) {
    // The names are allocated one by one, so they must be freed before the memset wipes the
    // pointers to them.
    for (int i = 0; i < d().nSGSnapItems; i++)
      StripeGroupDesc::freeSnapName(d().snapDataP[i].snapDirNameP);
    std::memset(static_cast<void*>(d().snapDataP), 0, 4 * sizeof(SGSnapData));
    d().nSGSnapItems = 0;
    if (c.existing != 0) {
      set(0, c.existing, SnapValid);
      // The existing item takes mount id 1, so the new one must get 2; without it the new one gets
      // 1.
      d().snapDataP[0].snapMountId = 1;
      d().snapDataP[0].snapDirNameP = StripeGroupDesc::allocSnapName("old", 0);
    }
    d().maxSGSnapId = c.maxSnapId;
    // Restarts the search for mount ids, so that each case expects the same answer whatever the
    // case before it used.
    sg()->nextMountId = 0;
    // In the last case 131071 + 1 is 131072, twice 65536, so its local id is 0 and the next id,
    // 131073, is chosen. The case before it stops at 131071, whose local id 65535 is still usable.
    EXPECT_EQ(add("new"), c.expected) << c.maxSnapId;
    const SGSnapData& s = d().snapDataP[d().nSGSnapItems - 1];
    EXPECT_EQ(s.snapStatus, SnapBeingAdded);
    EXPECT_TRUE(s.snapInodeDA.isNULL());
    EXPECT_EQ(s.snapXAttrFileInode, -1);
    EXPECT_EQ(s.snapMountId, c.existing != 0 ? 2 : 1);
    EXPECT_STREQ(s.snapDirNameP, "new");
  }
  EXPECT_EQ(d().snaplinkEnabled, 1);
}

TEST_F(SnapItems, FullTableAndDuplicateNamesAreRefused)
{
  add("a");
  add("b");
  int id = 99;
  // The table still has two free slots, so the refusal comes from the name. The id is set to -1,
  // replacing the 99 put there before.
  EXPECT_EQ(sg()->addSnapItem("a", &id), E_EXIST);
  EXPECT_EQ(id, -1);
  add("c");
  add("d");
  int writes = descWrites;
  // Four items fill the four slots. The new name is not a duplicate, so this is the size limit,
  // and it is reported without a descriptor write.
  EXPECT_EQ(sg()->addSnapItem("e", &id), E_RANGE);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(descWrites, writes);
  EXPECT_EQ(d().nSGSnapItems, 4);
  // A failed write is returned; the item stays made.
  ASSERT_EQ(sg()->delSnapItem(4), E_OK);
  descWriteResult = E_IO;
  EXPECT_EQ(sg()->addSnapItem("f", &id), E_IO);
  // Ids 1 to 3 are in use and the deleted 4 never became valid, so 4 is given out again, even
  // though the call returns the write's error.
  EXPECT_EQ(id, 4);
  EXPECT_EQ(d().nSGSnapItems, 4);
}

TEST_F(SnapItems, DeletingKeepsOrderAndFreesTheMountId)
{
  for (const char* n : {"a", "b", "c", "d"})
    add(n);
  EXPECT_EQ(items(), (Items{{1, 1}, {2, 2}, {3, 3}, {4, 4}}));
  uint32_t version = d().snapDataVersion;
  // Deletes from the middle and then from the front, so the items behind have to move up while
  // keeping their order.
  ASSERT_EQ(sg()->delSnapItem(3), E_OK);
  ASSERT_EQ(sg()->delSnapItem(1), E_OK);
  EXPECT_EQ(sg()->delSnapItem(1), E_NOENT);
  EXPECT_EQ(items(), (Items{{2, 2}, {4, 4}}));
  // The version must move on when items are deleted, so that a holder of older snapshot data can
  // notice the change.
  EXPECT_GT(d().snapDataVersion, version);
  // After two deletions slots 2 and 3 are free. A vacated slot is reset, with no name pointer left
  // that would be shared with the item moved up from it.
  EXPECT_EQ(d().snapDataP[2].snapStatus, SnapNotInUse);
  EXPECT_EQ(d().snapDataP[2].snapId, -1);
  EXPECT_EQ(d().snapDataP[2].snapDirNameP, nullptr);
  // The first free mount id above the last deleted one's (1), then the
  // lowest free one once none above is free.  Ids of items that never
  // became valid come round again.
  add("e");
  add("f");
  // For e, id 1 is free and mount id 2 is taken, which gives {1, 3}. For f, ids 1 and 2 are taken
  // and so is mount id 4, so the mount id goes round to 1: {3, 1}.
  EXPECT_EQ(items(), (Items{{2, 2}, {4, 4}, {1, 3}, {3, 1}}));
}

TEST_F(SnapItems, BecomingValidRecordsIdsTimesAndSpecialInodes)
{
  int a = add("a");
  int b = add("b");
  // The file system's current special inodes; the snapshot must take them over at the moment it
  // becomes valid.
  d().xAttrFileInode = 21;
  d().userQFInode = 22;
  d().groupQFInode = 23;
  sg()->uid.word[0] = 0x1234;
  RepDiskAddr da;
  da.append(DiskAddr48(2, 4000));
  int writes = descWrites;
  // A null name keeps the present one, and -1 as the last argument means that no other item
  // changes along with this one.
  ASSERT_EQ(sg()->setSnapItem(a, SnapValid, da, nullptr, -1), E_OK);
  EXPECT_EQ(descWrites, writes + 1);
  const SGSnapData& s = d().snapDataP[0];
  // Without a clean restore the snapshot is its own base: its own id, this file system's uid and
  // the current time.
  EXPECT_EQ(getBE64(s.resIdSnapId), (uint64_t)a);
  EXPECT_EQ(s.resIdStripeId.word[0], 0x1234u);
  EXPECT_GT(getBE64(s.snapTime), 0u);
  EXPECT_EQ(s.snapXAttrFileInode, 21);
  EXPECT_EQ(s.snapUserQFInode, 22);
  EXPECT_EQ(s.snapGroupQFInode, 23);
  EXPECT_TRUE(s.snapInodeDA == da);
  // The highest id is recorded when the item becomes valid, not when it is added, which is why an
  // item deleted before that gives its id back.
  EXPECT_EQ(d().maxSGSnapId, a);
  EXPECT_EQ(sg()->latestSnapId, a);
  EXPECT_EQ(sg()->latestSnapMountId, s.snapMountId);

  // Nothing changes: no write.  An address that is not OK is not taken.
  EXPECT_EQ(sg()->setSnapItem(a, SnapValid, *RepDiskAddr::nullRepDA, "a", -1), E_OK);
  EXPECT_EQ(descWrites, writes + 1);
  EXPECT_TRUE(s.snapInodeDA == da);

  // A clean restore hands its ids and time to the snapshot.
  d().resIdFlags = StripeGroupDesc::ResIdClean;
  // Both values differ from anything the snapshot would get by itself (id 2 and the present time),
  // so finding them in the item shows where they came from.
  putBE64(d().resIdSnapId, 777);
  putBE64(d().resIdTime, 888);
  ASSERT_EQ(sg()->setSnapItem(b, SnapValid, da, "b2", -1), E_OK);
  EXPECT_EQ(getBE64(d().snapDataP[1].resIdSnapId), 777u);
  EXPECT_EQ(getBE64(d().snapDataP[1].snapTime), 888u);
  EXPECT_STREQ(d().snapDataP[1].snapDirNameP, "b2");
  EXPECT_EQ(sg()->latestSnapId, b);

  // The latest snapshot that starts being emptied is no longer known;
  // another item is made valid along with the change.
  ASSERT_EQ(sg()->setSnapItem(b, SnapBeingEmptied, da, nullptr, a), E_OK);
  EXPECT_EQ(sg()->latestSnapId, -1);
  EXPECT_TRUE(sg()->isSnapshotDeleting(b));
  // Id 0 is the active file system, which has no item and is never reported as being deleted.
  EXPECT_FALSE(sg()->isSnapshotDeleting(0));
  EXPECT_EQ(sg()->setSnapItem(42, SnapValid, da, nullptr, -1), E_NOENT);
}

TEST_F(SnapItems, OlderAndNewerSnapshotsSkipItemsNotYetAdded)
{
  set(0, 3, SnapValid);
  set(1, 5, SnapBeingAdded);
  set(2, 6, SnapBeingEmptied);
  set(3, 8, SnapRestoring);
  // From 0, the older neighbour is the last item, 8; the newer one after 8 is 0, the active file
  // system. Snapshot 5 is skipped as an answer but works as a starting point, giving 3 and 6. An
  // unknown id such as 42 gives -1 both ways. deleting is 1 when the neighbour found is 6, the one
  // being emptied.
  struct Case {
    bool prev;
    int id;
    int expected;
    unsigned deleting;
  } cases[] = {
      {true, 0, 8, 0},   {true, 8, 6, 1},   {true, 6, 3, 0},   {true, 5, 3, 0},
      {true, 3, -1, 0},  {true, 42, -1, 0}, {false, 0, -1, 0}, {false, 3, 6, 1},
      {false, 5, 6, 1},  {false, 6, 8, 0},  {false, 8, 0, 0},  {false, 42, -1, 0},
  };
  for (const Case& c : cases) {
    // Starts at 7, which is neither answer, so the check also proves that the flag is written when
    // no neighbour is found.
    unsigned deleting = 7;
    int got = c.prev ? sg()->getPrevSnapshotId(c.id, &deleting)
                     : sg()->getNextSnapshotId(c.id, &deleting);
    EXPECT_EQ(got, c.expected) << (c.prev ? "prev " : "next ") << c.id;
    EXPECT_EQ(deleting, c.deleting) << (c.prev ? "prev " : "next ") << c.id;
  }
  int restoring = 0;
  EXPECT_TRUE(sg()->isBeingRestored(&restoring));
  EXPECT_EQ(restoring, 8);
  d().nSGSnapItems = 0;
  // An empty table has no older snapshot, and the flag may be left out by passing null.
  EXPECT_EQ(sg()->getPrevSnapshotId(0, nullptr), -1);
}

TEST_F(SnapItems, LookupsByNameAndPosition)
{
  add("a");
  add("b");
  RepDiskAddr da;
  da.append(DiskAddr48(1, 77));
  // Gives snapshot 2 its address and leaves snapshot 1 as added, so position 0 and position 1
  // behave differently below.
  ASSERT_EQ(sg()->setSnapItem(2, SnapValid, da, nullptr, -1), E_OK);
  int id;
  SGSnapStatus status;
  RepDiskAddr got;
  ASSERT_EQ(sg()->getSnapItemViaName("b", &id, &status, &got), E_OK);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(status, SnapValid);
  EXPECT_TRUE(got == da);
  EXPECT_EQ(sg()->getSnapItemViaName("z", &id, &status, &got), E_NOENT);
  // Position 0 has no address yet.
  EXPECT_EQ(sg()->getSnapIdViaIndex(0, &id, nullptr), E_NOENT);
  EXPECT_EQ(sg()->getSnapIdViaIndex(1, &id, &got), E_OK);
  EXPECT_EQ(id, 2);
  // Position 2 equals the number of items, the first one out of range.
  EXPECT_EQ(sg()->getSnapIdViaIndex(2, &id, nullptr), E_NOENT);
  const char* name;
  long long t;
  unsigned exec;
  int uq, gq;
  sg()->setSnapExec(2, 1);
  ASSERT_EQ(sg()->getSnapItemViaIndex(1, &id, &status, &got, &name, &t, &exec, &uq, &gq), E_OK);
  EXPECT_STREQ(name, "b");
  EXPECT_EQ(exec, 1u);
  EXPECT_GT(t, 0);
  EXPECT_EQ(sg()->getSnapItemViaIndex(-1, &id, &status, &got, &name, &t, &exec, &uq, &gq),
            E_NOENT);
  int x, u, g;
  EXPECT_EQ(sg()->getSnapInodesViaId(9, &x, &u, &g), E_NOENT);
  // Even when the id is unknown the xattr inode is set to -1 rather than left as it was.
  EXPECT_EQ(x, -1);
  // The inode comes first and the snapshot id second, the reverse of what the lookups by id might
  // suggest.
  sg()->setSnapXAttrFileInode(31, 1);
  EXPECT_EQ(sg()->getSnapXAttrFileInode(1), 31);
  EXPECT_EQ(sg()->getSnapXAttrFileInode(9), -1);

  char* text = nullptr;
  size_t len = 0;
  // The stream allocates its buffer itself. text and len can be relied on after the fclose, so the
  // string is built from them there, and the buffer is then freed by the test.
  FILE* f = open_memstream(&text, &len);
  FILE* old = setDumpStream(f);
  sg()->dumpSnapshotFiles(1);
  // Put the former stream back before closing f, so that later dump output does not go to a closed
  // stream.
  setDumpStream(old);
  std::fclose(f);
  std::string out(text, len);
  std::free(text);
  EXPECT_NE(out.find("\nSnapshot 2 inode da isOk 1:77 stat Valid name b\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("         localId 1 mountId 1 llfileP 0x0"), std::string::npos) << out;
  // Snapshot 1 never became valid, so it has no quota inodes; 31 is the value set by hand above.
  EXPECT_NE(out.find("         xattrInode 31 userQuotaInode -1 groupQuotaInode -1\n"),
            std::string::npos)
      << out;
}

TEST_F(SnapItems, DefaultLinkNameWithoutSnapshotsDisablesTheLink)
{
  // Switched on by hand, so that finding 0 afterwards shows that the call cleared it.
  d().snaplinkEnabled = 1;
  ASSERT_EQ(sg()->setSnaplinkName("", 0), E_OK);
  EXPECT_STREQ(d().snaplinkNameP, ".snapshots");
  EXPECT_EQ(d().snaplinkEnabled, 0);
  int writes = descWrites;
  ASSERT_EQ(sg()->setSnaplinkName(nullptr, 0), E_OK);   // no change: nothing written
  EXPECT_EQ(descWrites, writes);
  // A different name is a real change and costs exactly one write; the second argument ends up in
  // snaplinkAllDirs.
  ASSERT_EQ(sg()->setSnaplinkName(".snaps", 1), E_OK);
  EXPECT_STREQ(d().snaplinkNameP, ".snaps");
  EXPECT_EQ(d().snaplinkAllDirs, 1);
  EXPECT_EQ(descWrites, writes + 1);

  char buf[64];
  ASSERT_EQ(sg()->setSnapDirLatestName("latest"), E_OK);
  sg()->getSnapDirLatestName(buf);
  EXPECT_STREQ(buf, "latest");
  ASSERT_EQ(sg()->setSnapDirLatestName(""), E_OK);
  sg()->getSnapDirLatestName(buf);
  EXPECT_STREQ(buf, "");
}

TEST_F(SnapItems, TheTableNeverShrinksBelowItsItems)
{
  add("a");
  add("b");
  add("c");
  // setMaxSnapItems is called with sgMutex held, whereas add() is called without it, so the mutex
  // is released before items are added again.
  sg()->sgMutex.acquire();
  // Three items do not fit in two slots, so the request is refused and the limit stays at 4.
  // Asking for the present size succeeds.
  EXPECT_EQ(sg()->setMaxSnapItems(2), E_NFILE);
  EXPECT_EQ(d().maxSGSnapItems, 4);
  EXPECT_EQ(sg()->setMaxSnapItems(4), E_OK);
  ASSERT_EQ(sg()->setMaxSnapItems(8), E_OK);
  sg()->sgMutex.release();
  EXPECT_EQ(d().maxSGSnapItems, 8);
  EXPECT_EQ(items(), (Items{{1, 1}, {2, 2}, {3, 3}}));
  // Growing the table carries the names over with the items, and slots not in use have a null
  // name.
  EXPECT_STREQ(d().snapDataP[2].snapDirNameP, "c");
  EXPECT_EQ(d().snapDataP[3].snapDirNameP, nullptr);
  add("d");
  add("e");
  // The fifth item goes past the old limit of four, which shows that the new slots can really be
  // used.
  EXPECT_EQ(d().nSGSnapItems, 5);
}
