// The NSD device routines on disk files: the descriptor and its damage, the
// marker, the names that would leave the device directory, finding and
// listing devices through the hint file, /proc/partitions and the exit,
// the finds of a phase of disk opens; as root, one loop device.
#include "nsd/NsdDevices.h"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "nsd/NsdConfig.h"

#include "classes/basic/ByteOrder.h"
#include "nsd/NsdTestDevices.h"

namespace {

// Builds an id through the same parser that the code under test uses, so its bytes are big-endian
// on any host: testId(0x11, 0x22) prints "11 22" and is stored as 00 00 00 11 00 00 00 22.
NsdId testId(uint32_t a, uint32_t b)
{
  char text[20];
  snprintf(text, sizeof text, "%x %x", a, b);
  NsdId id;
  EXPECT_TRUE(nsdIdFromText(text, &id));
  return id;
}

// A valid descriptor for the id. Sealing comes last because the checksum covers every other field:
// a field changed afterwards makes the descriptor read as damaged.
nsd_disk_desc_t descFor(const NsdId& id)
{
  // The braces zero the reserved bytes and the text padding, which are written to disk and covered
  // by the checksum.
  nsd_disk_desc_t d{};
  d.magic = NSD_DESC_MAGIC;
  d.version = NSD_DESC_VERSION;
  d.length = NSD_DESC_LEN;
  d.id = id;
  snprintf(d.text, sizeof d.text, "test");
  sealNsdDesc(&d);
  return d;
}

}  // namespace

TEST(NsdIdText, RoundTripAndRefusals)
{
  NsdId id;
  ASSERT_TRUE(nsdIdFromText("0A0B0C0D 01020304", &id));
  char text[NSD_ID_TEXT_LEN];
  nsdIdToText(id, text);
  EXPECT_STREQ(text, "0A0B0C0D01020304");
  NsdId again;
  // The printed form has no blank. The first word stops after 8 digits, so the 16 digits still
  // split as 0A0B0C0D and 01020304.
  ASSERT_TRUE(nsdIdFromText(text, &again));
  EXPECT_TRUE(again == id);
  // A short word is a number, not a prefix: its missing digits are leading zeros.
  ASSERT_TRUE(nsdIdFromText("1 2", &id));
  nsdIdToText(id, text);
  EXPECT_STREQ(text, "0000000100000002");
  // The first two have no digit for word one. The third leaves "FF" after 16 digits, the fourth
  // leaves " 56", and in the last the dash is not skipped as a blank is, so word two has no digit.
  for (const char* bad : {"", "xyz", "0A0B0C0D01020304FF", "12 34 56", "12-34"})
    EXPECT_FALSE(nsdIdFromText(bad, &id)) << bad;
}

TEST(NsdDeviceTypes, Table)
{
  const struct {
    const char* name;
    UDT type;
  } cases[] = {{"mirl", UDT_MIRL}, {"mpod", UDT_MPOD},       {"rdrum", UDT_RDRUM},
               {"lv", UDT_LV},     {"generic", UDT_GENERIC}, {"disk", UDT_UNKNOWN},
               {"", UDT_UNKNOWN},  {nullptr, UDT_UNKNOWN}};
  for (const auto& c : cases)
    EXPECT_EQ(ldevType2val(c.name), c.type) << (c.name ? c.name : "NULL");
}

TEST(NsdDeviceNames, OnlyInsideTheDeviceDirectory)
{
  // Two dots are refused only as a whole path component, so "sd..a" passes.
  for (const char* ok : {"loop0", "mapper/vg-lv", "sd..a"})
    EXPECT_TRUE(nsdDevNameAcceptable(ok)) << ok;
  // One character over the limit of 62 (NSD_DEVNAME_LEN - 2).
  std::string longName(63, 'a');
  for (const char* bad : {"", "/etc/passwd", "..", "../etc/passwd", "a/../../etc", longName.c_str()})
    EXPECT_FALSE(nsdDevNameAcceptable(bad)) << bad;
}

TEST_F(NsdDevicesTest, DescriptorWrittenVerifiedAndReadBack)
{
  makeDisk("d1", 1 << 20);
  NsdId id = testId(0x11, 0x22);
  nsd_disk_desc_t d = descFor(id);
  long size = 0;
  int reason = -1;
  ASSERT_EQ(setDescOnDev("d1", &d, &size, &reason), E_OK);
  EXPECT_EQ(reason, 0);
  // Kilobytes, not bytes: 1048576 / 1024.
  EXPECT_EQ(size, 1024);
  // Looks at the stored bytes without decodeNsdDesc, so an error made alike in encoding and
  // decoding would still show.
  std::string raw = readBytes("d1", NSD_DESC_OFFSET, NSD_DESC_LEN);
  EXPECT_EQ(getBE32((const unsigned char*)raw.data()), NSD_DESC_MAGIC);
  EXPECT_TRUE(ChecksumIsValid(raw.data(), NSD_DESC_LEN, NSD_DESC_CKSUM_OFF));

  NsdId got;
  ASSERT_EQ(getPvidOnDev("d1", &got, &size, &reason), E_OK);
  EXPECT_TRUE(got == id);
  EXPECT_EQ(reason, 0);
}

// Each bad device with its result and reason; none of them changes a byte.
TEST_F(NsdDevicesTest, BadDevicesReadWithTheirReasons)
{
  makeDisk("blank", 1 << 20);
  // Shorter than 1536 bytes, where the descriptor would end, so it counts as having none and no
  // read is tried.
  makeDisk("tiny", 100);
  makeDisk("wrongmagic", 1 << 20);
  // The magic is tested before the checksum, so a foreign first word means no descriptor (2204)
  // rather than a damaged one (2205).
  writeBytes("wrongmagic", NSD_DESC_OFFSET, "\x12\x34\x56\x78garbage");
  makeDisk("badsum", 1 << 20);
  nsd_disk_desc_t d = descFor(testId(1, 2));
  long size;
  int reason;
  ASSERT_EQ(setDescOnDev("badsum", &d, &size, &reason), E_OK);
  // Byte 100 lies in the text field, which starts at 64. The magic stays intact, so only the
  // checksum can tell the damage.
  writeBytes("badsum", NSD_DESC_OFFSET + 100, "x");
  ASSERT_EQ(mkdir((dev + "/dir").c_str(), 0755), 0);
  // The name itself is acceptable; it is the resolved path, outside the device directory, that
  // gets it refused. "../dev/blank" below fails earlier, on its name alone.
  ASSERT_EQ(symlink("/etc/passwd", (dev + "/outside").c_str()), 0);

  const struct {
    const char* device;
    Errno result;
    int reason;
  } cases[] = {
      {"blank", E_OK, 2204},     {"tiny", E_OK, 2204},        {"wrongmagic", E_OK, 2204},
      {"badsum", E_VALIDATE, 2205}, {"missing", E_NOENT, 2201}, {"dir", E_NODEV, 2202},
      {"outside", E_NOENT, 2201}, {"../dev/blank", E_NOENT, 2201},
  };
  for (const auto& c : cases) {
    // Starts nonzero, so that the zero id expected below proves that getPvidOnDev clears it even
    // when the open fails.
    NsdId id = testId(9, 9);
    reason = -1;
    EXPECT_EQ(getPvidOnDev(c.device, &id, &size, &reason), c.result) << c.device;
    EXPECT_EQ(reason, c.reason) << c.device;
    EXPECT_TRUE(id.isZero()) << c.device;
  }
  // Writing refuses a device too small for the marker, and one outside.
  EXPECT_EQ(setDescOnDev("tiny", &d, &size, &reason), E_NOSPC);
  // The reason base 2101 plus 2, the step for a device under 4096 bytes.
  EXPECT_EQ(reason, 2103);
  // A write at byte 1024 would have extended this regular file; the unchanged length shows that
  // the size check comes first.
  struct stat st;
  ASSERT_EQ(stat((dev + "/tiny").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 100);
  EXPECT_EQ(setDescOnDev("outside", &d, &size, &reason), E_NOENT);
  EXPECT_EQ(reason, 2101);
}

TEST_F(NsdDevicesTest, MarkerCarriesTheIdAndIsCleared)
{
  makeDisk("d1", 1 << 20);
  int reason = -1;
  // Without a valid descriptor there is no id to copy. The call returns before it writes, so the
  // marker sector stays zero.
  EXPECT_EQ(setVMIDOnDev("d1", 0, &reason), E_INVAL);
  EXPECT_EQ(reason, 2404);
  EXPECT_EQ(readBytes("d1", NSD_VMID_OFFSET, NSD_VMID_LEN), std::string(NSD_VMID_LEN, '\0'));

  NsdId id = testId(0xAB, 0xCD);
  nsd_disk_desc_t d = descFor(id);
  long size;
  ASSERT_EQ(setDescOnDev("d1", &d, &size, &reason), E_OK);
  ASSERT_EQ(setVMIDOnDev("d1", 0, &reason), E_OK);
  EXPECT_EQ(readBytes("d1", NSD_VMID_OFFSET, 8), std::string((const char*)&id, 8));
  // Clearing does not look at the descriptor, so it would also work on a disk that has none.
  ASSERT_EQ(setVMIDOnDev("d1", 1, &reason), E_OK);
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(readBytes("d1", NSD_VMID_OFFSET, NSD_VMID_LEN), std::string(NSD_VMID_LEN, '\0'));
  EXPECT_EQ(setVMIDOnDev("nothere", 1, &reason), E_NOENT);
  EXPECT_EQ(reason, 2401);
}

TEST_F(NsdDevicesTest, FindThroughHintsAndCandidates)
{
  for (const char* n : {"d1", "d2", "d3"})
    makeDisk(n, 1 << 20);
  // "nodevice" has no file behind it. Its failed open is not a refusal of permission, so the scan
  // goes on past it.
  listPartitions({"d1", "d2", "d3", "nodevice"});
  NsdId id = testId(5, 6);
  nsd_disk_desc_t d = descFor(id);
  long size;
  int reason;
  ASSERT_EQ(setDescOnDev("d2", &d, &size, &reason), E_OK);

  char found[NSD_DEVNAME_LEN];
  size = 0;
  ASSERT_EQ(findDiskForPvid(found, &id, &size, UDT_GENERIC, &reason), E_OK);
  EXPECT_STREQ(found, "d2");
  EXPECT_EQ(size, 1024);
  // No phase of opens is running, so the find is recorded at once; 4 is UDT_GENERIC.
  EXPECT_EQ(fileText(hints), "d2 0000000500000006 4\n");

  // A stale hint is passed over; the scan finds the device again.
  HintsFileEntry stale{"d1", id, UDT_GENERIC};
  // The id is already on d2's line, so that line goes and only the wrong one for d1 remains.
  updateHints(&stale);
  EXPECT_EQ(fileText(hints), "d1 0000000500000006 4\n");
  ASSERT_EQ(findDiskForPvid(found, &id, &size, UDT_UNKNOWN, &reason), E_OK);
  EXPECT_STREQ(found, "d2");

  // Of another type, or an id nobody carries: not found.
  EXPECT_EQ(findDiskForPvid(found, &id, &size, UDT_LV, &reason), E_NODEV);
  EXPECT_EQ(reason, 2204);
  NsdId other = testId(7, 7);
  EXPECT_EQ(findDiskForPvid(found, &other, &size, UDT_GENERIC, &reason), E_NODEV);
  EXPECT_EQ(reason, 2204);

  // A copy of the disk: the id on two devices is no answer.
  ASSERT_EQ(setDescOnDev("d3", &d, &size, &reason), E_OK);
  // The last successful find left a good hint for d2, which would answer before the scan could
  // meet the copy on d3.
  ASSERT_EQ(unlink(hints.c_str()), 0);
  EXPECT_EQ(findDiskForPvid(found, &id, &size, UDT_GENERIC, &reason), E_EXIST);
  EXPECT_EQ(reason, NSD_RSN_DUPLICATE);
  // The name is emptied on entry and filled only on success.
  EXPECT_STREQ(found, "");

  // No device list at all.
  ASSERT_EQ(unlink(partitions.c_str()), 0);
  // This too relies on the hint file being gone, since a good hint is used before any device list
  // is needed.
  EXPECT_EQ(findDiskForPvid(found, &id, &size, UDT_GENERIC, &reason), E_NOENT);
  EXPECT_EQ(reason, NSD_RSN_LIST);
  EXPECT_EQ(listAllNsds(&reason), E_NOENT);
  EXPECT_EQ(reason, NSD_RSN_LIST);
}

TEST_F(NsdDevicesTest, ExitNamesTheCandidatesAndTheirTypes)
{
  makeDisk("d1", 1 << 20);
  makeDisk("lv1", 1 << 20);
  listPartitions({"d1"});
  // The temporary stream closes the script at the end of this statement; Linux refuses to execute
  // a file that is still open for writing. The comment line and "../escape" must both be dropped
  // from the candidates.
  std::ofstream(exitPath) << "#!/bin/sh\necho '# devices'\necho 'lv1 lv'\necho '../escape'\n";
  ASSERT_EQ(chmod(exitPath.c_str(), 0755), 0);
  std::vector<NsdCandidate> c;
  ASSERT_TRUE(nsdCandidateDevices(&c));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].name, "lv1");
  EXPECT_EQ(c[0].type, UDT_LV);

  NsdId a = testId(1, 1), b = testId(2, 2);
  nsd_disk_desc_t da = descFor(a), db = descFor(b);
  long size;
  int reason;
  ASSERT_EQ(setDescOnDev("d1", &da, &size, &reason), E_OK);
  ASSERT_EQ(setDescOnDev("lv1", &db, &size, &reason), E_OK);
  char found[NSD_DEVNAME_LEN];
  EXPECT_EQ(findDiskForPvid(found, &b, &size, UDT_LV, &reason), E_OK);
  EXPECT_STREQ(found, "lv1");
  // d1 does carry this id, but an executable exit replaces the partition list entirely, so d1 is
  // no candidate.
  EXPECT_EQ(findDiskForPvid(found, &a, &size, UDT_GENERIC, &reason), E_NODEV);

  testing::internal::CaptureStdout();
  EXPECT_EQ(listAllNsds(&reason), E_OK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0000000200000002 lv1\n");
}

// A device that the caller may not read ends the listing with the refusal,
// not with a list that leaves it out.
TEST_F(NsdDevicesTest, ListingFailsOnADeviceTheCallerMayNotRead)
{
  makeDisk("d1", 1 << 20);
  makeDisk("d2", 1 << 20);
  listPartitions({"d1", "d2"});
  nsd_disk_desc_t d = descFor(testId(3, 4));
  long size;
  int reason;
  ASSERT_EQ(setDescOnDev("d2", &d, &size, &reason), E_OK);
  // Lets the other user pass through the directory, so that the refusal comes from the mode of d2
  // itself.
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(chmod((dev + "/d2").c_str(), 0600), 0);
  testing::internal::CaptureStdout();
  // The owner can read both devices; d1 has no descriptor and is skipped without a line.
  EXPECT_EQ(listAllNsds(&reason), E_OK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0000000300000004 d2\n");
  // The check runs in a child process, so the change of user does not outlast it. The group
  // changes first, because after giving up the user id the process could no longer change it. Exit
  // code 100 means that the switch failed, 101 that the listing gave another result.
  EXPECT_EXIT(
      {
        if (setresgid(3001, 3001, 3001) != 0 || setresuid(3001, 3001, 3001) != 0)
          _exit(100);
        Errno e = listAllNsds(&reason);
        _exit(e == E_ACCES && reason == 2201 ? 0 : 101);
      },
      testing::ExitedWithCode(0), "Cannot read device d2: Permission denied");
}

TEST_F(NsdDevicesTest, HintsKeepOneLinePerDeviceAndId)
{
  NsdId a = testId(1, 1), b = testId(2, 2);
  HintsFileEntry e1{"d1", a, UDT_GENERIC}, e2{"d2", b, UDT_LV}, e3{"d1", b, UDT_GENERIC},
      cleared{"d2", NsdId{{0, 0}}, UDT_UNKNOWN};
  updateHints(&e1);
  updateHints(&e2);
  EXPECT_EQ(fileText(hints), "d1 0000000100000001 4\nd2 0000000200000002 3\n");
  updateHints(&e3);   // d1 now carries b: its old line and d2's go
  EXPECT_EQ(fileText(hints), "d1 0000000200000002 4\n");
  // A zero id replaces by device name only. Otherwise entries of cleared disks, which share the
  // zero id, would push each other out.
  updateHints(&cleared);
  EXPECT_EQ(fileText(hints), "d1 0000000200000002 4\nd2 0000000000000000 5\n");
}

// The devices found during nested phases of opens, two of them on threads
// at once, reach the hint file only with the last endOpen; outside a phase
// a find is recorded at once.
TEST_F(NsdDevicesTest, OpenPhaseRecordsItsFindsAtTheLastEnd)
{
  std::vector<NsdId> ids;
  for (uint32_t i = 1; i <= 4; i++) {
    std::string name = "d" + std::to_string(i);
    makeDisk(name, 1 << 20);
    ids.push_back(testId(i, i));
    nsd_disk_desc_t d = descFor(ids.back());
    long size;
    int reason;
    ASSERT_EQ(setDescOnDev(name.c_str(), &d, &size, &reason), E_OK);
  }
  listPartitions({"d1", "d2", "d3", "d4"});
  auto find = [&](int i) {
    char found[NSD_DEVNAME_LEN];
    long size;
    int reason;
    EXPECT_EQ(findDiskForPvid(found, &ids[i], &size, UDT_GENERIC, &reason), E_OK);
    EXPECT_EQ(found, "d" + std::to_string(i + 1));
  };
  // The two threads may record their finds in either order, and the file keeps that order, so the
  // lines are compared sorted.
  auto sortedLines = [&] {
    std::istringstream in(fileText(hints));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
      lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  // Names d1 for the id that d2 carries. The find of that id must pass over it, and the line must
  // survive until the last endOpen.
  HintsFileEntry stale{"d1", ids[1], UDT_GENERIC};
  updateHints(&stale);
  const std::string before = fileText(hints);

  NsdDiskConfig::beginOpen();
  find(0);
  NsdDiskConfig::beginOpen();
  std::thread t1(find, 1), t2(find, 2);
  t1.join();
  t2.join();
  NsdDiskConfig::endOpen();
  // This inner end only lowers the count from 2 to 1, so all three finds are still held in memory.
  EXPECT_EQ(fileText(hints), before);
  NsdDiskConfig::endOpen();
  EXPECT_EQ(sortedLines(), (std::vector<std::string>{"d1 0000000100000001 4", "d2 0000000200000002 4",
                                                     "d3 0000000300000003 4"}));

  // After the phase, and after a stray endOpen, a find is recorded at once.
  NsdDiskConfig::endOpen();
  // The stray endOpen must leave the count at 0. At -1, the next beginOpen would bring it to 0 and
  // its finds would be written at once.
  find(3);
  EXPECT_EQ(sortedLines().size(), 4u);
  EXPECT_EQ(sortedLines().back(), "d4 0000000400000004 4");
}

// As root: the routines on a real block device.
TEST_F(NsdDevicesTest, LoopDevice)
{
  if (geteuid() != 0 || system("command -v losetup >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and losetup";
  std::string backing = root + "/backing";
  ASSERT_EQ(system(("truncate -s 4M " + backing).c_str()), 0);
  FILE* p = popen(("losetup -f --show " + backing + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char loop[64] = "";
  bool attached = fgets(loop, sizeof loop, p) != nullptr;
  pclose(p);
  if (!attached || strncmp(loop, "/dev/", 5) != 0)
    GTEST_SKIP() << "no loop device free";
  loop[strcspn(loop, "\n")] = '\0';
  // Device names are relative to nsdDevDir, so the leading "/dev/" is cut off.
  const char* name = loop + 5;
  nsdDevDir = "/dev";
  NsdId id = testId(0x1234, 0x5678), got;
  nsd_disk_desc_t d = descFor(id);
  long size = 0;
  int reason;
  // The checks from here on do not stop the test on failure, so the loop device is still detached
  // at the end.
  EXPECT_EQ(setDescOnDev(name, &d, &size, &reason), E_OK);
  EXPECT_EQ(size, 4096);
  EXPECT_EQ(setVMIDOnDev(name, 0, &reason), E_OK);
  EXPECT_EQ(getPvidOnDev(name, &got, &size, &reason), E_OK);
  EXPECT_TRUE(got == id);
  EXPECT_EQ(system(("losetup -d " + std::string(loop)).c_str()), 0);
}
