// The mount options that a mount scans: later options win, so that an
// option text can turn an earlier one off again.
#include <gtest/gtest.h>

#include "fs/cache/FsMount.h"
#include "stripe/StripeGroup.h"

namespace {

TEST(ScanMountOptions, LaterOptionsWin)
{
  struct Case {
    const char* options;
    int noAtime, noMtime, nfsSync;
  } cases[] = {
      {"", 0, 0, 0},
      {"noatime", 1, 0, 0},
      {"noatime,atime=1", 0, 0, 0},
      {"atime=0", 1, 0, 0},
      {"mtime=0", 0, 1, 0},
      {"mtime=1,nomtime", 0, 1, 0},
      {"nfssync=1", 0, 0, 1},
      {"nfssync=0", 0, 0, 0},
      {"nfssync=yes,nonfssync", 0, 0, 0},
      {"rw,disks=d1;d2,noatime,nfssync=2", 1, 0, 1},
  };
  for (const Case& c : cases) {
    StripeGroup sg;
    sg.scanMountOptions(c.options);
    EXPECT_EQ(sg.noAtime, c.noAtime) << c.options;
    EXPECT_EQ(sg.noMtime, c.noMtime) << c.options;
    EXPECT_EQ(sg.nfsSync, c.nfsSync) << c.options;
  }
  // A second text scanned after the first: the kernel's options after the
  // site's.
  StripeGroup sg;
  sg.scanMountOptions("noatime,nfssync=1");
  sg.scanMountOptions("atime=1,nfssync=0");
  EXPECT_EQ(sg.noAtime, 0);
  EXPECT_EQ(sg.nfsSync, 0);
}

}  // namespace
