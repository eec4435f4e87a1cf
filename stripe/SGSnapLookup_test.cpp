// Snapshot lookups over a descriptor's items: by name, id, local id and
// mount id, usability and the newest snapshot, special files, and the
// snapshot link directory's entries.
#include <gtest/gtest.h>

#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "stripe/SGSnapLookup.h"

namespace {

// Snapshots 3 (valid), 6 (being emptied), 7 (restoring) and 65539 (valid).
struct Snaps {
  // The fixture's descriptor borrows the items array below, and st points at this object's own
  // cache fields. A copied Snaps would still refer to the original, so the tests build a fresh one
  // instead.
  StripeGroupDesc d;
  SGSnapData items[4] = {};
  int32_t latestId = -1, latestMountId = -1;
  SnapLookupState st{nullptr, &latestId, &latestMountId};
  char names[4][8] = {"s3", "s6", "s7", "s65539"};
  Snaps()
  {
    const struct {
      int id;
      SGSnapStatus status;
      int mountId;
    } v[] = {{3, SnapValid, 40}, {6, SnapBeingEmptied, 41}, {7, SnapRestoring, 42},
             {65539, SnapValid, 43}};
    // Item i gets distinct numbers per field, so a mixed-up field or index shows: item 1 has
    // address 1:501, user quota inode 101 and group quota inode 201.
    for (int i = 0; i < 4; i++) {
      items[i].snapId = v[i].id;
      items[i].snapStatus = v[i].status;
      items[i].snapMountId = v[i].mountId;
      items[i].snapDirNameP = names[i];
      items[i].snapXAttrFileInode = -1;
      items[i].snapUserQFInode = 100 + i;
      items[i].snapGroupQFInode = 200 + i;
      items[i].snapInodeDA.append(DiskAddr48(1, 500 + i));
    }
    items[0].snapXAttrFileInode = 77;
    d.snapDataP = items;
    d.nSGSnapItems = 4;
  }
  // This body runs before the members are destroyed, so d no longer points at the array when its
  // own destructor runs.
  ~Snaps()
  {
    d.snapDataP = nullptr;   // the items are the test's own
    d.nSGSnapItems = 0;
  }
  // Shortens the table by count alone; the items beyond n keep their contents.
  void only(int n) { d.nSGSnapItems = n; }
};

const FileUID Root = {3, 11, 0};
const FileUID LinkDir = {9, 12, SNAPLINK_DIR_SNAP_ID};

}  // namespace

TEST(SGSnapLookup, ItemsByNameIdLocalIdAndMountId)
{
  Snaps s;
  EXPECT_EQ(getSnapIdViaName(s.d, "s7"), 7);
  EXPECT_EQ(getSnapIdViaName(s.d, "s8"), -1);
  SGSnapStatus status;
  RepDiskAddr da;
  const char* name;
  ASSERT_EQ(getSnapItemViaId(s.d, 6, &status, &da, &name), E_OK);
  EXPECT_EQ(status, SnapBeingEmptied);
  EXPECT_EQ(da.extract(0), DiskAddr48(1, 501));
  EXPECT_STREQ(name, "s6");
  EXPECT_EQ(getSnapItemViaId(s.d, 5, &status, &da, &name), E_NOENT);
  EXPECT_EQ(getSnapIdFromLocalId(s.d, 7), 7);
  EXPECT_EQ(getSnapIdFromLocalId(s.d, 3), 3);   // the smaller id first
  // With snapshot 3 renumbered, 65539 is the one item left whose local id is 3.
  s.items[0].snapId = 2;
  EXPECT_EQ(getSnapIdFromLocalId(s.d, 3), 65539);
  EXPECT_EQ(getMountSnapId(s.d, 0), 0);
  EXPECT_EQ(getMountSnapId(s.d, SNAPLINK_DIR_SNAP_ID), SNAPLINK_DIR_MOUNT_ID);
  EXPECT_EQ(getMountSnapId(s.d, 7), 42);
  EXPECT_EQ(getMountSnapId(s.d, 8), -1);
  EXPECT_EQ(getSnapIdFromMountId(s.d, 41), 6);
  EXPECT_EQ(getSnapIdFromMountId(s.d, 0), -1);

  // The item stores these values big-endian; reading them back through getSnapBaseId proves the
  // conversion to host order.
  putBE64(s.items[2].resIdSnapId, 0x0102030405060708ULL);
  s.items[2].resIdStripeId.word[0] = 0xABCD;
  putBE64(s.items[2].snapTime, 1767000000);
  int64_t a = -1, c = -1;
  DiskUID b = {};
  EXPECT_EQ(getSnapBaseId(s.d, 7, &a, &b, &c), E_OK);
  EXPECT_EQ(a, 0x0102030405060708LL);
  EXPECT_EQ(b.word[0], 0xABCDu);
  EXPECT_EQ(c, 1767000000);
}

TEST(SGSnapLookup, UsableAndNewestSnapshots)
{
  Snaps s;
  // Leaves out 65539, so the newest usable snapshot is 7, and a minimum id of 8 finds none.
  s.only(3);
  EXPECT_TRUE(isSnapshotValid(s.d, 0));
  EXPECT_TRUE(isSnapshotValid(s.d, 3));
  EXPECT_FALSE(isSnapshotValid(s.d, 6));
  EXPECT_TRUE(isSnapshotValid(s.d, 7));
  EXPECT_FALSE(isSnapshotValid(s.d, 4));
  ASSERT_NE(getLatestSnapItem(s.d, 0), nullptr);
  EXPECT_EQ(getLatestSnapItem(s.d, 0)->snapId, 7);
  EXPECT_EQ(getLatestSnapItem(s.d, 8), nullptr);

  // The link directory's newest id is cached on first use.
  EXPECT_EQ(getSnapDirLatestId(s.d, s.st, nullptr), -1);   // not enabled
  s.st.snapLinkNameP = ".snapshots";
  int mountId = 0;
  EXPECT_EQ(getSnapDirLatestId(s.d, s.st, &mountId), 7);
  EXPECT_EQ(mountId, 42);
  // Snapshot 7 is no longer usable and a scan would now give 3, but the lookup still answers from
  // the cache filled above. Resetting it is up to whoever changes the items.
  s.items[2].snapStatus = SnapBeingEmptied;
  EXPECT_EQ(getSnapDirLatestId(s.d, s.st, &mountId), 7);
}

TEST(SGSnapLookup, SpecialFilesOfASnapshot)
{
  Snaps s;
  EXPECT_TRUE(isSnapQuotaFile(s.d, 100, 3, 0));
  // Inode 100 is the user quota file; type 1 compares it with the group file's 200.
  EXPECT_FALSE(isSnapQuotaFile(s.d, 100, 3, 1));
  EXPECT_TRUE(isSnapQuotaFile(s.d, 200, 3, 1));
  // Without a type either quota file matches, here the group file. Snapshot 6 is being emptied, so
  // usability plays no part.
  EXPECT_TRUE(isSnapQuotaFile(s.d, 201, 6));
  EXPECT_FALSE(isSnapQuotaFile(s.d, 100, 0));      // the active file system has none here
  EXPECT_FALSE(isSnapQuotaFile(s.d, 100, 3, 2));
  EXPECT_TRUE(isSnapXAttrFile(s.d, 77, 3));
  EXPECT_FALSE(isSnapXAttrFile(s.d, -1, 6));       // all ones never matches
  s.items[0].snapUserQFInode = -1;
  // The item now holds -1 too, so a plain comparison would match; the early refusal prevents it.
  EXPECT_FALSE(isSnapQuotaFile(s.d, -1, 3, 0));
}

TEST(SGSnapLookup, EntriesOfTheLinkDirectory)
{
  Snaps s;
  s.st.snapLinkNameP = "latest";
  FileUID r = {};
  // vol starts at 9, a value no lookup returns, so reading 0 later proves that it was written.
  unsigned type = 0, vol = 9;
  FileUID parent = {5, 6, 0};
  ASSERT_EQ(lookupSnapLinkEntry(s.d, s.st, ".", 0, LinkDir, parent, &r, &type, &vol), E_OK);
  EXPECT_EQ(r.inodeNum, LinkDir.inodeNum);
  EXPECT_EQ(r.snapId, SNAPLINK_DIR_SNAP_ID);
  EXPECT_EQ(type, SNAP_DIR_MODE);
  EXPECT_EQ(vol, 0u);
  ASSERT_EQ(lookupSnapLinkEntry(s.d, s.st, "..", 0, LinkDir, parent, &r, &type, &vol), E_OK);
  EXPECT_EQ(r.inodeNum, 5);
  // A snapshot's name resolves to the view of the parent argument, not of the link directory,
  // hence Root's inode and generation with snapshot id 7.
  ASSERT_EQ(lookupSnapLinkEntry(s.d, s.st, "s7", 0, LinkDir, Root, &r, &type, &vol), E_OK);
  EXPECT_EQ(r.inodeNum, Root.inodeNum);
  EXPECT_EQ(r.gen, Root.gen);
  EXPECT_EQ(r.snapId, 7);
  EXPECT_EQ(vol, 0u);
  // A snapshot that is not usable has no entry.
  EXPECT_EQ(lookupSnapDirEntry(s.d, s.st, "s6", 0, Root, &r, &type, &vol), E_NOENT);
  // The first use of the link name fills the cache. The scan from the end meets 65539, which is
  // valid, before 7.
  ASSERT_EQ(lookupSnapDirEntry(s.d, s.st, "latest", 0, Root, &r, &type, &vol), E_OK);
  EXPECT_EQ(r.snapId, 65539);
  EXPECT_EQ(vol, 1u);
  EXPECT_EQ(lookupSnapDirEntry(s.d, s.st, "nothing", 0, Root, &r, &type, &vol), E_NOENT);

  // The link name when no snapshot is usable.
  Snaps none;
  // A second fixture is needed because the cache of s already holds 65539 and would hide the lack
  // of usable snapshots.
  none.st.snapLinkNameP = "latest";
  for (SGSnapData& i : none.items)
    i.snapStatus = SnapBeingAdded;
  EXPECT_EQ(lookupSnapDirEntry(none.d, none.st, "latest", 0, Root, &r, &type, &vol), E_NOENT);
  // Without the link directory the name is an ordinary miss.
  none.st.snapLinkNameP = nullptr;
  EXPECT_EQ(lookupSnapDirEntry(none.d, none.st, "latest", 0, Root, &r, &type, &vol), E_NOENT);
}
