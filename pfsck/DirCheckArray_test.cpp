// The directory passes' per-inode record: its fields in their words, and a
// reference count that stops at its largest value.
#include <gtest/gtest.h>

#include "pfsck/DirCheckArray.h"

TEST(DirCheckEntry, FieldsKeepToTheirBits)
{
  DirCheckEntry e{};
  e.set(DirCheckEntry::Dir | DirCheckEntry::Allocated, true);
  e.setGen(0xBEEF);
  e.setParent(-1);
  EXPECT_EQ(e.parent(), -1);
  EXPECT_EQ(e.gen(), 0xBEEF);
  EXPECT_EQ(e.flags & 0x3F, 0x3u);
  e.set(DirCheckEntry::Dir, false);
  e.setCounts(3, 7);
  EXPECT_EQ(e.calcLinks(), 3);
  EXPECT_EQ(e.links(), 7);
  EXPECT_EQ(e.gen(), 0xBEEF);
}

TEST(DirCheckEntry, ReferenceCountStopsAtItsLargestValue)
{
  DirCheckEntry e{};
  e.setCounts(65534, 2);
  EXPECT_TRUE(e.addLink());
  EXPECT_EQ(e.calcLinks(), 65535);
  EXPECT_FALSE(e.addLink());
  EXPECT_EQ(e.calcLinks(), 65535);
  EXPECT_EQ(e.links(), 2);
}
