// vrpreparedisk on disk files: giving, forcing, finding and clearing ids,
// the fence descriptor, the id counter, the option errors with their
// reason codes, and the output line and exit status of each.
#include "nsd/PrepareDisk.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "classes/basic/ErrnoMap.h"

#include "classes/basic/ByteOrder.h"
#include "nsd/NsdTestDevices.h"
#include "stripe/DiskDesc.h"
#include "stripe/SGDescFormat.h"

namespace {

// The fields of one output line, split at ':'.
struct Line {
  // The value vrpreparedisk returned: 0 for E_OK, otherwise the result put through
  // PelorToOruErrno, so it need not equal the number in field 1.
  int exitStatus;
  // A complete line splits into nine fields, not eight: it ends in a colon and a newline, which
  // leaves "\n" as f[8]. If no line was read the vector is empty, so check the size before
  // indexing where a failure is possible.
  std::vector<std::string> f;   // "vrpreparedisk", result, id, device, status, size, reason, hint
  std::string raw;
};

}  // namespace

// Runs the tool in-process on the fixture's disk files, so the path globals set in SetUp apply to
// it and makeNsdId or getPvidOnDev can be called beside it.
class PrepareDiskTest : public NsdDevicesTest {
 protected:
  // Takes the arguments by value because getopt wants writable char pointers; they point into
  // these copies, which live until the tool has returned.
  Line run(std::vector<std::string> args)
  {
    // The program name goes in before any pointer is taken: inserting later could move the strings
    // and leave argv dangling.
    args.insert(args.begin(), "vrpreparedisk");
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(&a[0]);
    // The terminating null is not counted in argc, which comes from args.size().
    argv.push_back(nullptr);
    FILE* out = tmpfile();
    Line l;
    l.exitStatus = vrpreparedisk((int)args.size(), argv.data(), out);
    // The stream was just written by the tool; repositioning it is required before the same stream
    // may be read.
    rewind(out);
    char buf[512] = "";
    if (fgets(buf, sizeof buf, out) == nullptr)
      buf[0] = '\0';
    fclose(out);
    l.raw = buf;
    std::stringstream ss(l.raw);
    std::string field;
    // Empty fields survive the split, so an error line with no id or device still has its reason
    // at f[6].
    while (std::getline(ss, field, ':'))
      l.f.push_back(field);
    return l;
  }

  // Reads the id back from the device instead of trusting the output line. A cleared disk gives
  // sixteen zeros, while a failed read gives "error", which can match no id text.
  std::string idOn(const std::string& name)
  {
    NsdId id;
    long size;
    int reason;
    if (getPvidOnDev(name.c_str(), &id, &size, &reason) != E_OK)
      return "error";
    char text[NSD_ID_TEXT_LEN];
    nsdIdToText(id, text);
    return text;
  }
};

TEST_F(PrepareDiskTest, GiveAnIdThenKeepIt)
{
  makeDisk("d1", 1 << 20);
  Line l = run({"-n", "d1"});
  ASSERT_EQ(l.f.size(), 9u) << l.raw;
  EXPECT_EQ(l.exitStatus, 0);
  EXPECT_EQ(l.f[0], "vrpreparedisk");
  EXPECT_EQ(l.f[1], "0");
  EXPECT_EQ(l.f[2].size(), 16u);
  EXPECT_EQ(l.f[3], "d1");
  EXPECT_EQ(l.f[4], "new");
  // The size is in KB: the file has 1 << 20 = 1048576 bytes, and 1048576 / 1024 = 1024.
  EXPECT_EQ(l.f[5], "1024");
  EXPECT_EQ(l.f[6], "0");
  EXPECT_EQ(l.f[7], l.f[2]);
  EXPECT_EQ(l.f[8], "\n");
  EXPECT_EQ(idOn("d1"), l.f[2]);

  std::string desc = readBytes("d1", NSD_DESC_OFFSET, NSD_DESC_LEN);
  const unsigned char* raw = (const unsigned char*)desc.data();
  EXPECT_EQ(getBE32(raw), NSD_DESC_MAGIC);
  EXPECT_EQ(getBE32(raw + 4), 1u);
  EXPECT_EQ(getBE32(raw + 8), 512u);
  EXPECT_EQ(getBE32(raw + 12), CalcChecksum(raw, NSD_DESC_LEN, NSD_DESC_CKSUM_OFF));
  // The comparison stops after 38 characters because the creation time follows, which differs from
  // run to run.
  EXPECT_EQ(desc.substr(NSD_DESC_TEXT_OFF, 38), "NSD descriptor for d1 created by ZELT ");
  // The marker written by setVMIDOnDev must hold the same eight id bytes as the descriptor.
  EXPECT_EQ(readBytes("d1", NSD_VMID_OFFSET, 8), desc.substr(NSD_DESC_ID_OFF, 8));
  EXPECT_EQ(fileText(hints), "d1 " + l.f[2] + " 4\n");

  // A non-zero id sends giveNsdId down its "old" branch, which writes no descriptor; even the time
  // in the text stays, so the whole block can be compared.
  Line again = run({"-n", "d1"});
  EXPECT_EQ(again.f[4], "old");
  EXPECT_EQ(again.f[2], l.f[2]);
  EXPECT_EQ(readBytes("d1", NSD_DESC_OFFSET, NSD_DESC_LEN), desc);
}

TEST_F(PrepareDiskTest, CountersOfOneSecondDiffer)
{
  NsdId a, b;
  int reason;
  ASSERT_EQ(makeNsdId(&a, &reason), E_OK);
  ASSERT_EQ(makeNsdId(&b, &reason), E_OK);
  EXPECT_EQ(a.word[0], b.word[0]);
  // bumpCounter takes the clock if it is ahead of the stored value, else the stored value plus
  // one. With the clock at 1000 for both calls the counters are 1000 and 1001; a tick to 1001 in
  // between gives the same pair. The words are in network order, hence ntohl.
  EXPECT_EQ(ntohl(b.word[1]), ntohl(a.word[1]) + 1);
  uint32_t host = (uint32_t)gethostid();
  // The halves of the host id are exchanged: 0x12345678 becomes 0x56781234.
  EXPECT_EQ(a.word[0], host << 16 | host >> 16);
}

TEST_F(PrepareDiskTest, ForceANewIdReportsThePreviousOne)
{
  makeDisk("d1", 1 << 20);
  std::string first = run({"-n", "d1"}).f[2];
  Line l = run({"-N", "d1"});
  ASSERT_EQ(l.f.size(), 9u) << l.raw;
  EXPECT_EQ(l.exitStatus, 0);
  // After -N the status is "old" although a new id was written: field 2 carries the new id and the
  // hint field the one it replaced.
  EXPECT_EQ(l.f[4], "old");
  EXPECT_EQ(l.f[7], first);
  EXPECT_NE(l.f[2], first);
  EXPECT_EQ(idOn("d1"), l.f[2]);
  EXPECT_EQ(fileText(hints), "d1 " + l.f[2] + " 4\n");

  // Without a usable counter file the device keeps the id it has.
  std::string kept = l.f[2];
  // The directory does not exist, so even O_CREAT cannot open the file and makeNsdId gives 1101.
  // forceNewId asks for the fresh id before clearing, which is why the old one survives. SetUp
  // points the path back for the next test.
  nsdLockFilePath = "/nonexistent/.nsdLockFile";
  Line failed = run({"-N", "d1"});
  EXPECT_EQ(failed.f[6], "1101");
  EXPECT_NE(failed.exitStatus, 0);
  EXPECT_EQ(idOn("d1"), kept);
}

TEST_F(PrepareDiskTest, FindClearAndClearTheFence)
{
  makeDisk("d1", 1 << 20);
  makeDisk("d2", 1 << 20);
  listPartitions({"d1", "d2"});
  std::string id = run({"-n", "d2"}).f[2];
  ASSERT_EQ(unlink(hints.c_str()), 0);

  Line p = run({"-p", id, "-t", "generic"});
  EXPECT_EQ(p.exitStatus, 0);
  EXPECT_EQ(p.f[3], "d2");
  EXPECT_EQ(p.f[4], "old");
  EXPECT_EQ(p.f[5], "1024");
  EXPECT_EQ(p.f[7], id);
  // parseOptions turns rdrum into generic before the search, so both type names find the same
  // device.
  EXPECT_EQ(run({"-p", id, "-t", "rdrum"}).f[3], "d2");

  // Non-zero filler makes the clearing visible: the first 60 bytes must become zero, and the text
  // with its time starts right after them.
  writeBytes("d2", 1536, std::string(540, 'F'));
  Line c = run({"-c", id, "-t", "generic"});
  EXPECT_EQ(c.exitStatus, 0) << c.raw;
  std::string fence = readBytes("d2", 1536, 540);
  EXPECT_EQ(fence.substr(0, 60), std::string(60, '\0'));
  EXPECT_EQ(fence.substr(60, 35), "FENCE descriptor cleared by qx cmd ");

  Line z = run({"-z", id, "-t", "generic"});
  EXPECT_EQ(z.exitStatus, 0) << z.raw;
  // The -z operation blanks the status that findNsdDevice had set to "old", though the result is
  // still success.
  EXPECT_EQ(z.f[4], "");
  EXPECT_EQ(idOn("d2"), "0000000000000000");
  EXPECT_EQ(readBytes("d2", NSD_DESC_OFFSET + NSD_DESC_TEXT_OFF, 38),
            "NSD descriptor for d2 cleared by ZELT ");
  EXPECT_EQ(readBytes("d2", NSD_VMID_OFFSET, 8), std::string(8, '\0'));
  // Clearing keeps the device's hint line but gives it a zero id and the type UDT_UNKNOWN, written
  // as 5.
  EXPECT_EQ(fileText(hints), "d2 0000000000000000 5\n");

  Line gone = run({"-p", id, "-t", "generic"});
  EXPECT_EQ(gone.f[1], std::to_string(E_NODEV));
  EXPECT_EQ(gone.f[6], "2204");
  EXPECT_NE(gone.exitStatus, 0);
}

// A caller who may not read a candidate device is told so, as the listing
// tells it, instead of hearing that no device carries the id; nothing is
// cleared.
TEST_F(PrepareDiskTest, FindingOnADeviceTheCallerMayNotReadFailsWithTheRefusal)
{
  makeDisk("d1", 1 << 20);
  makeDisk("d2", 1 << 20);
  listPartitions({"d1", "d2"});
  std::string id = run({"-n", "d2"}).f[2];
  writeBytes("d2", 1536, std::string(540, 'F'));
  std::string before = readBytes("d2", 0, 4096);
  // mkdtemp makes the directory with mode 0700; opening it up lets the unprivileged child reach
  // the devices, so that the refusal comes from the mode of d2 itself.
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(chmod((dev + "/d2").c_str(), 0600), 0);
  for (const char* op : {"-p", "-z", "-c"}) {
    // The statement runs in a child process, so the test itself keeps its root rights. The group
    // is changed first, since it could not be once the user id is given up. Exit codes 100 and 101
    // tell a failed switch and a wrong line apart from the expected EACCES.
    EXPECT_EXIT(
        {
          if (setresgid(3001, 3001, 3001) != 0 || setresuid(3001, 3001, 3001) != 0)
            _exit(100);
          Line l = run({op, id, "-t", "generic"});
          bool lineOk = l.f.size() == 9 && l.f[1] == std::to_string(E_ACCES) && l.f[6] == "2201";
          _exit(lineOk ? l.exitStatus : 101);
        },
        testing::ExitedWithCode(EACCES), "Cannot read device d2: Permission denied")
        << op;
    EXPECT_EQ(readBytes("d2", 0, 4096), before) << op;
  }
  EXPECT_EQ(run({"-p", id, "-t", "generic"}).f[3], "d2");   // root still finds it
}

TEST_F(PrepareDiskTest, ListBeforeTheOperation)
{
  makeDisk("d1", 1 << 20);
  listPartitions({"d1"});
  std::string id = run({"-n", "d1"}).f[2];
  FILE* out = tmpfile();
  testing::internal::CaptureStdout();
  char a0[] = "vrpreparedisk", a1[] = "-s";
  char* argv[] = {a0, a1, nullptr};
  EXPECT_EQ(vrpreparedisk(2, argv, out), 0);
  // The listing goes to stdout and the result line to out, so the captured text holds the listing
  // alone.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), id + " d1\n");
  fclose(out);
}

// Damaged or missing disks and wrong options: the result, reason and exit
// status of each, and no byte of a disk changed.
TEST_F(PrepareDiskTest, BadInputFailsWithItsReason)
{
  makeDisk("d1", 1 << 20);
  makeDisk("tiny", 512);
  makeDisk("badsum", 1 << 20);
  listPartitions({"d1"});
  std::string id = run({"-n", "badsum"}).f[2];
  // One byte changed inside the sealed descriptor makes its checksum fail, which -n and -N must
  // report instead of writing a new id over it.
  writeBytes("badsum", NSD_DESC_OFFSET + 200, "x");
  std::string before = readBytes("badsum", 0, 4096);

  // For two operations the reason follows the second one: -z then -n gives 1003, -n then -z gives
  // 1005. The long operands are one character over their limits, 63 against 62 and 19 against 18.
  // A lone -p passes parsing and fails in checkCombination with 1008.
  const struct {
    std::vector<std::string> args;
    Errno result;
    int reason;
  } cases[] = {
      {{"-h"}, E_INVAL, 1002},
      {{"-?"}, E_INVAL, 1002},
      {{"-n", "d1", "-N", "d1"}, E_INVAL, 1003},
      {{"-z", "1 2", "-t", "generic", "-n", "d1"}, E_INVAL, 1003},
      {{"-n", "d1", "-z", "1 2"}, E_INVAL, 1005},
      {{"-n", std::string(63, 'a')}, E_INVAL, 1004},
      {{"-p", "0123456789ABCDEF012"}, E_INVAL, 1006},
      {{"-v", "x"}, E_INVAL, 1007},
      {{"-x"}, E_INVAL, 1007},
      {{"-m", std::string(63, 'a')}, E_INVAL, 1007},
      {{"-p", "1 2"}, E_INVAL, 1008},
      {{"-n", "d1", "-t", "generic"}, E_INVAL, 1008},
      {{"-n", "d1", "extra"}, E_INVAL, 1008},
      {{"-n", "missing"}, E_NOENT, 2201},
      {{"-n", "../etc/passwd"}, E_NOENT, 2201},
      {{"-n", "tiny"}, E_NOSPC, 2103},
      {{"-n", "badsum"}, E_VALIDATE, 2205},
      {{"-N", "badsum"}, E_VALIDATE, 2205},
      {{"-p", "nothex", "-t", "generic"}, E_INVAL, 2204},
      {{"-p", id, "-t", "generic"}, E_NODEV, 2204},
  };
  for (const auto& c : cases) {
    Line l = run(c.args);
    std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    ASSERT_EQ(l.f.size(), 9u) << what << ": " << l.raw;
    EXPECT_EQ(l.f[1], std::to_string(c.result)) << what;
    EXPECT_EQ(l.f[6], std::to_string(c.reason)) << what;
    EXPECT_EQ(l.exitStatus, PelorToOruErrno(c.result)) << what;
    EXPECT_NE(l.exitStatus, 0) << what;
  }
  EXPECT_EQ(readBytes("badsum", 0, 4096), before);
  // The cases naming d1 twice or with a wrong combination are refused before runOperation, so d1
  // never receives an id.
  EXPECT_EQ(readBytes("d1", 0, 4096), std::string(4096, '\0'));
}

// -m on a disk file laid out with its descriptor area at sector 16.
class MigrateTest : public PrepareDiskTest {
 protected:
  // The tool's globals keep the c_str() pointers of these strings, so they must not be reassigned
  // after SetUp.
  std::string saved, script;

  void SetUp() override
  {
    PrepareDiskTest::SetUp();
    saved = root + "/saved";
    script = root + "/qxcommon";
    nsdMigrateDir = root.c_str();
    nsdAdminScript = script.c_str();
    setScript(0);
    makeDisk("d1", 1 << 20);
    unsigned char dd[512] = {};
    putBE32(dd, DISK_DESC_MAGIC);
    putBE32(dd + 4, DISK_DESC_VERSION);
    putBE32(dd + 8, DISK_DESC_LEN);
    // The area starts at sector 16 and is 112 sectors long, so it ends at sector 128. The checksum
    // is stored last because it covers these fields.
    putBE32(dd + 28, 16);
    putBE32(dd + 32, 112);
    putBE32(dd + 12, CalcChecksum(dd, DISK_DESC_LEN, 12));
    writeBytes("d1", 512, std::string((char*)dd, 512));
    unsigned char sg[1024] = {};
    putBE32(sg, sgdesc::Magic);
    // A length of 700 bytes rounds up to 2 * 512 = 1024, the span the checksum below is taken
    // over.
    putBE32(sg + 8, 700);              // two sectors rounded
    putBE32(sg + 48, 112 * 512);
    putBE32(sg + 12, CalcChecksum(sg, 1024, 12));
    writeBytes("d1", 16 * 512, std::string((char*)sg, 1024));
  }

  // The administration script: copies its file to `saved`, then exits.
  void setScript(int status)
  {
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run.
    std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = saveSGDescFile ] && cp \"$2\" " << saved
                          << "\nexit " << status << "\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  }
};

TEST_F(MigrateTest, MovesTheAreaAfterSavingBoth)
{
  std::string before = readBytes("d1", 0, 64 * 512);
  Line l = run({"-m", "d1"});
  EXPECT_EQ(l.exitStatus, 0) << l.raw;
  std::string dd = readBytes("d1", 512, 512), sg = readBytes("d1", 8 * 512, 1024);
  const unsigned char* d = (const unsigned char*)dd.data();
  const unsigned char* s = (const unsigned char*)sg.data();
  EXPECT_EQ(getBE32(d + 28), 8u);
  // The end stays at sector 128 while the start moves from 16 to 8, so the length grows from 112
  // to 120 sectors; the second descriptor holds it in bytes, 120 * 512 = 61440.
  EXPECT_EQ(getBE32(d + 32), 120u);
  EXPECT_TRUE(ChecksumIsValid(d, DISK_DESC_LEN, 12));
  EXPECT_EQ(getBE32(s), sgdesc::Magic);
  EXPECT_EQ(getBE32(s + 48), 120u * 512);
  EXPECT_TRUE(ChecksumIsValid(s, 1024, 12));
  // The saved file: the old sector 1 and the old descriptor.
  EXPECT_EQ(fileText(saved), before.substr(512, 512) + before.substr(16 * 512, 1024));
  EXPECT_EQ(fileText(root + "/vrpreparedisk.diskDesc.d1"), fileText(saved));

  // Already there: nothing changes, nothing is saved.
  ASSERT_EQ(unlink(saved.c_str()), 0);
  std::string after = readBytes("d1", 0, 64 * 512);
  EXPECT_EQ(run({"-m", "d1", "-d", "8"}).exitStatus, 0);
  EXPECT_EQ(readBytes("d1", 0, 64 * 512), after);
  // The absent copy shows that the script was not run when the area already started at the target.
  EXPECT_EQ(access(saved.c_str(), F_OK), -1);
}

TEST_F(MigrateTest, RefusalsLeaveTheDiskAlone)
{
  std::string before = readBytes("d1", 0, 64 * 512);
  setScript(3);
  Line l = run({"-m", "d1"});
  // The script's exit status 3 becomes the result, and the move stops before anything is written
  // to the disk.
  EXPECT_EQ(l.f[1], "3");
  EXPECT_EQ(l.f[6], "1208");
  EXPECT_EQ(run({"-m", "d1", "-d", "3"}).f[6], "1007");
  EXPECT_EQ(run({"-m", "d1", "-d", "x"}).f[6], "1007");
  // The area ends at sector 128, so a start at 130 leaves it no room.
  EXPECT_EQ(run({"-m", "d1", "-d", "130"}).f[6], "1205");   // the area would be too small
  EXPECT_EQ(readBytes("d1", 0, 64 * 512), before);

  // The damage below accumulates, and each later one is reported in place of the earlier: a
  // changed descriptor byte gives 1209, its lost magic 1206, and a broken disk descriptor 1203.
  writeBytes("d1", 16 * 512 + 200, "x");
  setScript(0);
  EXPECT_EQ(run({"-m", "d1"}).f[6], "1209");
  writeBytes("d1", 16 * 512, "XXXX");
  EXPECT_EQ(run({"-m", "d1"}).f[6], "1206");
  writeBytes("d1", 512 + 20, "x");
  Line bad = run({"-m", "d1"});
  EXPECT_EQ(bad.f[1], "126");
  EXPECT_EQ(bad.f[6], "1203");
  EXPECT_EQ(run({"-m", "missing"}).f[6], "1201");
}
