// Comparing descriptors (which members count, masked event bits, unused
// disk items, missing names), the string and item copies, the dump's
// labels, and the disks= option of the mount options.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <functional>

#include "stripe/SGDescReplica.h"
#include "stripe/SGDescTestSupport.h"
#include "tasking/DebugOutput.h"

namespace {

// A second descriptor equal to d, made through its on-disk form.
void copyOf(const StripeGroupDesc& d, StripeGroupDesc& e)
{
  // Going through the encoded bytes gives e its own heap items and names, so a test can change or
  // free them without touching d.
  Record r(d);
  // A failed ASSERT returns from this helper and not from the calling test, which then carries on
  // with whatever e holds.
  ASSERT_EQ(r.result, E_OK);
  ASSERT_EQ(decode(e, r.buf.data(), (int)r.buf.size()).err, E_OK);
  // operator== ignores this member, so the equality tests do not depend on the line; it completes
  // the copy.
  e.configVersionOnDisk = d.configVersionOnDisk;
}

TEST_F(SGDescTest, EqualityCountsOnlyComparedMembers)
{
  struct Case {
    const char* what;
    std::function<void(StripeGroupDesc&)> change;
    bool equal;
  };
  // 0xFF800000 is bits 23 to 31, just outside the mask 0x7FFFFF, and bit 22 is the highest one
  // that counts. The two missing names differ in outcome because operator== skips the header name
  // when either side is null, while a disk's null name is compared as "".
  const Case cases[] = {
      {"nothing", [](StripeGroupDesc&) {}, true},
      {"event bits above 22", [](StripeGroupDesc& e) { e.dmSGEventList ^= 0xFF800000u; }, true},
      {"event bit 22", [](StripeGroupDesc& e) { e.dmSGEventList ^= 1u << 22; }, false},
      {"a derived value", [](StripeGroupDesc& e) { e.nFullBlocks += 7; }, true},
      {"the carried words", [](StripeGroupDesc& e) { e.diskDataPP[0]->allocCarried[0]++; }, true},
      {"the header name missing", [](StripeGroupDesc& e) { delete[] e.nameP, e.nameP = nullptr; }, true},
      {"the header name", [](StripeGroupDesc& e) { e.nameP[0] = 'X'; }, false},
      {"block geometry", [](StripeGroupDesc& e) { e.subblockSize *= 2; }, false},
      {"a disk's weight", [](StripeGroupDesc& e) { e.diskDataPP[1]->quorumWeight[1] = 3; }, false},
      {"a disk's missing name", [](StripeGroupDesc& e) { delete[] e.diskDataPP[1]->devNameHintP,
                                                        e.diskDataPP[1]->devNameHintP = nullptr; },
       false},
      {"a log's inode", [](StripeGroupDesc& e) { e.logDataP[0].logInodeNum++; }, false},
      {"the snapshot link", [](StripeGroupDesc& e) { e.snaplinkEnabled = !e.snaplinkEnabled; }, false},
  };
  StripeGroupDesc d;
  fillTestDesc(d);
  for (const Case& c : cases) {
    // Each case starts from a new copy, so one change cannot carry over into the next row.
    StripeGroupDesc e;
    copyOf(d, e);
    c.change(e);
    EXPECT_EQ(d == e, c.equal) << c.what;
  }
}

TEST_F(SGDescTest, UnusedDiskItemsCompareByStatusOnly)
{
  StripeGroupDesc d, e;
  fillTestDesc(d);
  // Set before the copy, so both descriptors hold the item as unused. The later changes to its
  // sector count and uid then lie behind the early continue in compareDisks.
  d.diskDataPP[2]->status = DiskNotInUse;
  copyOf(d, e);
  e.diskDataPP[2]->nSectors = 1;
  e.diskDataPP[2]->uid.word[0] ^= 1;
  EXPECT_TRUE(d == e);
  // Within a disk item a missing name equals only an empty one.
  StripeGroupDesc f;
  // The copy is taken while d still has its name. Afterwards one side is set to "" and the other
  // to null, the pair that strcmpn treats as equal.
  copyOf(d, f);
  delete[] f.diskDataPP[0]->devNameHintP;
  f.diskDataPP[0]->devNameHintP = heapCopy("");
  delete[] d.diskDataPP[0]->devNameHintP;
  d.diskDataPP[0]->devNameHintP = nullptr;
  EXPECT_TRUE(d == f);
}

TEST_F(SGDescTest, StringAndItemCopies)
{
  EXPECT_EQ(strcmpn(nullptr, ""), 0);
  EXPECT_LT(strcmpn(nullptr, "a"), 0);
  char* s = nullptr;
  ASSERT_EQ(replaceString(&s, "abc"), E_OK);
  char* kept = s;
  ASSERT_EQ(replaceString(&s, "abc"), E_OK);
  EXPECT_EQ(s, kept);   // an equal string is not copied again
  // A null value frees the held string and leaves null behind, so the test has nothing to release
  // afterwards.
  ASSERT_EQ(replaceString(&s, nullptr), E_OK);
  EXPECT_EQ(s, nullptr);

  StripeGroupDesc d;
  fillTestDesc(d);
  SGDiskData* to = StripeGroupDesc::allocDiskItem();
  // Values that differ from a fresh item's are planted in the fence members, so the checks below
  // would notice if the copy overwrote them.
  to->isFenced = 1;
  to->fenceResult = 5;
  ASSERT_EQ(copyDiskData(to, d.diskDataPP[1]), E_OK);
  EXPECT_STREQ(to->devNameHintP, "d2");
  // Same text in a different buffer: each item frees its own names, and a shared pointer would be
  // freed twice.
  EXPECT_NE(to->devNameHintP, d.diskDataPP[1]->devNameHintP);
  EXPECT_EQ(to->nSectors, d.diskDataPP[1]->nSectors);
  EXPECT_EQ(to->allocCarried[0], 0x5151);
  EXPECT_EQ(to->isFenced, 1);   // the fence state stays
  EXPECT_EQ(to->fenceResult, 5);
  delete[] to->devNameHintP;
  delete[] to->driverTypeP;
}

TEST_F(SGDescTest, DumpNamesStatesAndUnknownValues)
{
  StripeGroupDesc d;
  fillTestDesc(d);
  // Runs before the states below are changed. dump prints the stored disk bitmaps without
  // recomputing them, so the changed status of disk 1 does not alter the expected metadata list.
  ASSERT_EQ(d.calcStripeGroupParms2(), E_OK);
  d.diskDataPP[1]->status = DiskReferencesBeingRemoved;
  d.diskDataPP[2]->availability = DiskAvailability(9);
  addTestSnapshot(d, "snap1");
  d.stripeMethod = 1;
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  // dump(-1) writes to the dump stream, which is swapped for the memory stream here and put back
  // before that stream is closed.
  FILE* old = setDumpStream(f);
  EXPECT_GT(d.dump(-1), 0);
  setDumpStream(old);
  // Closing flushes the stream and settles data and size, so the string is built after it. The
  // buffer belongs to the caller and is released with free().
  std::fclose(f);
  std::string out(data, size);
  free(data);
  for (const char* label : {"ReferencesBeingRemoved", "InUse", "???", "BalancedRandom", "Valid",
                            "posix", "migration complete", "snap1", "scatter",
                            "metadata disks: 0 1 2\n"})
    EXPECT_NE(out.find(label), std::string::npos) << label << "\n" << out;
}

TEST_F(SGDescTest, DisksOptionIntoSeeds)
{
  struct Case {
    const char* options;
    Errno rc;
    std::vector<std::tuple<const char*, const char*, int>> seeds;
    const char* message;
  };
  // The accepted rows fix the defaults: an empty clause is skipped, a missing type becomes disk, a
  // missing sector size becomes 512 and a fourth field is ignored. The leading /dev/ goes in the
  // nsd row but stays where the type is empty.
  const Case cases[] = {
      {"rw,disks=a;b;,atime", E_OK, {{"a", "disk", 512}, {"b", "disk", 512}}, nullptr},
      {"disks=/dev/sdx:nsd:4096", E_OK, {{"sdx", "nsd", 4096}}, nullptr},
      {"disks=/dev/nbd3::", E_OK, {{"/dev/nbd3", "disk", 512}}, nullptr},
      {"disks=f1:file:1024:extra", E_OK, {{"f1", "file", 1024}}, nullptr},
      {"rw,atime", E_INVAL, {}, "No disks= list found in mount options.\n"},
      {"disks=,rw", E_INVAL, {}, "No disks found in disks= list.\n"},
      {"disks=a;:file", E_INVAL, {}, "No disk name found in a clause of the disks= list.\n"},
  };
  for (const Case& c : cases) {
    char buf[1025];
    int n = 0;
    StripeGroupDesc::SeedDiskInfo* seeds = nullptr;
    testing::internal::CaptureStderr();
    Errno rc = parseMInfoForDisks(c.options, buf, &n, &seeds, TestCmdFd);
    std::string msg = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc) << c.options;
    if (rc != E_OK) {
      // A failed parse returns a count of -1 and a null array, so the loop can go on without
      // freeing anything.
      EXPECT_EQ(n, -1);
      EXPECT_EQ(seeds, nullptr);
      EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
      continue;
    }
    // Stops the test on a wrong count before the loop below could index past the expected seeds.
    ASSERT_EQ(n, (int)c.seeds.size()) << c.options;
    for (int i = 0; i < n; i++) {
      EXPECT_STREQ(seeds[i].name, std::get<0>(c.seeds[i]));
      EXPECT_STREQ(seeds[i].driverType, std::get<1>(c.seeds[i]));
      EXPECT_EQ(seeds[i].sectorSize, std::get<2>(c.seeds[i]));
    }
    delete[] seeds;
  }
}

}  // namespace
