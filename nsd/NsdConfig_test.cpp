// The NSD configuration's lines as the administration script prints them,
// its re-read under the layer's readers, and the records of service 16 in
// their byte order.
#include "nsd/NsdConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "disk/DiskNsd.h"
#include "nsd/NsdInfo.h"
#include "nsd/NsdServer.h"
#include "nsd/NsdTestDevices.h"

// Checks the parser, the re-read and the service 16 records with tables of cases and one threaded
// run. The re-read test runs the real reReadConfig on a small shell script that prints a file the
// test keeps replacing, while a second thread formats the disk's status. The record tests compare
// encoded bytes with a fixed layout, decode them again, and try request limits at their edges. The
// re-read fixture changes global hooks and the global table, so its TearDown has to undo both.
TEST(NsdConfigLine, ServersAndRefusals)
{
  // The node numbers are compared only as far as nServers reaches; in refused cases the last three
  // fields are not looked at.
  struct Case {
    const char* line;
    bool ok;
    int nServers;
    int first, second;
  } cases[] = {
      {"nsd1 0A0B0C0D00000001", true, 0, -1, -1},
      {"nsd1 0A0B0C0D00000001 1", true, 1, 1, -1},
      {"nsd1 0A0B0C0D 00000001 1 2", false, 0, 0, 0},   // the id is one word here
      {"nsd1 0A0B0C0D00000001 3 2", true, 2, 3, 2},
      {"nsd1 0A0B0C0D00000001 - -", true, 0, -1, -1},
      {"nsd1 0A0B0C0D00000001 - 2", false, 0, 0, 0},     // backup without primary
      {"nsd1 0000000000000000 1", false, 0, 0, 0},       // zero id
      {"nsd1 XYZ 1", false, 0, 0, 0},
      {"nsd1 0A0B0C0D00000001 node1", false, 0, 0, 0},   // not translated by the script
      {"nsd1 0A0B0C0D00000001 1 2 3", false, 0, 0, 0},
      {"../x 0A0B0C0D00000001 1", false, 0, 0, 0},
      {"nsd1", false, 0, 0, 0},
      {"a234567890123456789012345678901234567890123456789012345678901234 0A0B0C0D00000001", false,
       0, 0, 0},
  };
  for (const Case& c : cases) {
    NsdDiskConfig cfg;
    EXPECT_EQ(nsdParseConfigLine(c.line, &cfg), c.ok) << c.line;
    // Parsing into the same entry a second time shows that the server list starts afresh: for one
    // server nServers must stay 1 and not grow to 2.
    if (!c.ok || !nsdParseConfigLine(c.line, &cfg))
      continue;
    EXPECT_STREQ(cfg.name, "nsd1");
    EXPECT_EQ(cfg.nServers, c.nServers) << c.line;
    if (c.nServers > 0) {
      EXPECT_EQ(cfg.serverNodeNo[0], c.first);
    }
    if (c.nServers > 1) {
      EXPECT_EQ(cfg.serverNodeNo[1], c.second);
    }
    char text[NSD_ID_TEXT_LEN];
    nsdIdToText(cfg.id, text);
    EXPECT_STREQ(text, "0A0B0C0D00000001");
  }
}

namespace {

class NsdReReadTest : public NsdDevicesTest {
 protected:
  // nsdConfigScript points into the buffer of script during the test, so script must not be
  // changed after SetUp.
  std::string script, conf;
  const char* savedScript = nullptr;
  int32_t (*savedAddrOf)(int) = nullptr;

  void SetUp() override
  {
    NsdDevicesTest::SetUp();
    script = root + "/qxcommon";
    conf = root + "/conf";
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // is run. With exec, the exit status is that of cat.
    std::ofstream(script) << "#!/bin/sh\nexec cat '" << conf << "'\n";
    // The script is started directly by its path, so it needs execute permission.
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    savedScript = nsdConfigScript;
    savedAddrOf = nsdNodeAddrOf;
    nsdConfigScript = script.c_str();
    // Makes up addresses without a cluster configuration: node 1 becomes 0x0A000001.
    nsdNodeAddrOf = [](int nodeNo) { return int32_t(0x0A000000 + nodeNo); };
  }
  void TearDown() override
  {
    // The table is global, so it is emptied here to keep this test's disks out of the next one.
    nsdConfigTerm();
    nsdConfigScript = savedScript;
    nsdNodeAddrOf = savedAddrOf;
    NsdDevicesTest::TearDown();
  }
  // The script's answer from now on, put in place whole.
  void configure(const char* lines)
  {
    // Written aside and renamed, because rename replaces the file in one step: a running script
    // reads the old lines or the new ones, never a partly written file.
    std::string next = conf + ".new";
    std::ofstream(next) << lines;
    ASSERT_EQ(std::rename(next.c_str(), conf.c_str()), 0);
  }
};

// A re-read rewrites a kept entry in place while clients of the disk use
// it: what they read of it is one configuration or the other, never half
// of each.
TEST_F(NsdReReadTest, ReadersSeeOneWholeEntryWhileItIsRewritten)
{
  // The two lines share name and id, so the entry is rewritten in place, but differ in every
  // server field. A mixed read therefore shows, as node 1 with no backup or node 3 with backup 2.
  const char* two = "nsd1 0A0B0C0D00000001 1 2\n";
  const char* one = "nsd1 0A0B0C0D00000001 3\n";
  configure(two);
  ASSERT_EQ(NsdDiskConfig::reReadConfig(), E_OK);
  NsdClientDisk* c = nullptr;
  ASSERT_EQ(nsdOpen("nsd1", &c), E_OK);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::string example;
  std::thread reader([&] {
    char buf[512];
    while (!done) {
      eeNsdDiskInfoDump(buf, "nsd1", sizeof buf);
      std::string s(buf);
      bool whole = s.find("_addrpri_ 1 _statpri_") != std::string::npos
                       ? s.find("_addrbak_ 2 _statbak_") != std::string::npos
                       : s.find("_addrpri_ 3 _statpri_") != std::string::npos &&
                             s.find("_addrbak_ 0.0.0.0 _statbak_") != std::string::npos;
      // This is a separate read through the client's own pointer and may fall after another
      // rewrite, so either count is right whatever the status text said.
      int n = nsdServerCount(c);
      whole &= n == 1 || n == 2;
      // Only the first torn text is kept. The reader alone writes example, and the main thread
      // looks at it after the join.
      if (!whole && torn++ == 0)
        example = s;
      reads++;
    }
  });
  // The table starts with two servers and round 0 configures one, so each round really changes the
  // entry.
  for (int k = 0; k < 1500; k++) {
    configure(k % 2 ? two : one);
    EXPECT_EQ(NsdDiskConfig::reReadConfig(), E_OK);
  }
  done = true;
  reader.join();
  // Without this the test would also pass if the reader had never completed a read.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "first torn read: " << example;
  // Closed after the reader has ended, as it uses c. This brings openCount to 0, so nsdConfigTerm
  // frees the entry in TearDown.
  nsdClose(c);
}

}  // namespace

TEST(NsdServiceRecords, BigEndianLayout)
{
  NsdId id;
  ASSERT_TRUE(nsdIdFromText("0A0B0C0D01020304", &id));
  unsigned char raw[NSD_IO_REQ_LEN];
  // The sector needs more than 32 bits, so the upper half of its field is tested too. The 24 bytes
  // are 8 of id, 8 of sector, 4 of length (0x100000) and 4 of zero.
  encodeNsdIoReq(NsdIoReq{id, 0x0102030405LL, 0x100000}, raw);
  const unsigned char want[NSD_IO_REQ_LEN] = {0x0A, 0x0B, 0x0C, 0x0D, 1, 2, 3, 4, 0, 0, 0, 1,
                                              2, 3, 4, 5, 0, 0x10, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(raw, want, sizeof want), 0);
  NsdIoReq back = decodeNsdIoReq(raw);
  EXPECT_TRUE(back.id == id);
  EXPECT_EQ(back.sector, 0x0102030405LL);
  EXPECT_EQ(back.nBytes, 0x100000u);

  unsigned char info[NSD_INFO_REPLY_LEN];
  encodeNsdInfo(NsdInfo{409600, 32768, 0, 0, 512}, info);
  EXPECT_EQ(info[0], 0);
  EXPECT_EQ(info[1], 0x06);   // 409600 = 0x00064000
  // The sector size fills bytes 16 to 19: 512 is 0x00000200, so the 2 stands in byte 18.
  EXPECT_EQ(info[19], 0x00);
  EXPECT_EQ(info[18], 0x02);  // 512
  NsdInfo i = decodeNsdInfo(info);
  EXPECT_EQ(i.totalSectors, 409600);
  EXPECT_EQ(i.maxRequestSectors, 32768);
  EXPECT_EQ(i.sectorSize, 512);
}

TEST(NsdServiceRecords, RequestChecks)
{
  NsdId id;
  ASSERT_TRUE(nsdIdFromText("0A0B0C0D01020304", &id));
  // The edges are a write to sector 0, refused with its own error while a read there passes, a
  // length of 1000 that is no multiple of 512, and a message shorter or longer than the record.
  struct Case {
    int type;
    int64_t sector;
    uint32_t nBytes;
    uint32_t msgLen;
    Errno rc;
  } cases[] = {
      {nsdMsgRead, 8, 1 << 20, NSD_IO_REQ_LEN, E_OK},
      {nsdMsgWrite, 8, 4096, NSD_IO_REQ_LEN, E_OK},
      {nsdMsgRead, 0, 512, NSD_IO_REQ_LEN, E_OK},
      {nsdMsgWrite, 0, 512, NSD_IO_REQ_LEN, E_WRITE_SECTOR0},
      {nsdMsgRead, 8, 4096, NSD_IO_REQ_LEN - 1, E_INVAL},
      {nsdMsgRead, 8, 4096, NSD_IO_REQ_LEN + 4, E_INVAL},
      {nsdMsgRead, 8, 0, NSD_IO_REQ_LEN, E_INVAL},
      {nsdMsgRead, 8, 1000, NSD_IO_REQ_LEN, E_INVAL},
      {nsdMsgRead, 8, NSD_MAX_IO_BYTES + 512, NSD_IO_REQ_LEN, E_INVAL},
      {nsdMsgWrite, -1, 512, NSD_IO_REQ_LEN, E_INVAL},
  };
  for (const Case& c : cases) {
    // Four bytes longer than a record, so the case with the overlong message length still
    // describes real memory.
    unsigned char raw[NSD_IO_REQ_LEN + 4] = {};
    encodeNsdIoReq(NsdIoReq{id, c.sector, c.nBytes}, raw);
    NsdIoReq io;
    EXPECT_EQ(nsdCheckIoRequest(c.msgLen, raw, c.type, &io), c.rc)
        << c.type << " " << c.sector << " " << c.nBytes << " " << c.msgLen;
  }
  NsdIoReq io;
  // A missing body is refused even when the stated length is right.
  EXPECT_EQ(nsdCheckIoRequest(NSD_IO_REQ_LEN, nullptr, nsdMsgRead, &io), E_INVAL);
}

TEST(NsdServiceRecords, RequestsWithinTheDisk)
{
  // 4096 bytes are 8 sectors: from 2040 they end exactly at 2048 and fit, from 2041 they would end
  // at 2049.
  const long sizeKB = 1024;   // 2048 sectors
  struct Case {
    int64_t sector;
    uint32_t nBytes;
    bool fits;
  } cases[] = {
      {0, 512, true},
      {2047, 512, true},
      {2040, 4096, true},
      {2041, 4096, false},
      {2048, 512, false},
      {0, 2048 * 512 + 512, false},
      // A sum of these would wrap below the disk's size.
      {INT64_MAX, 512, false},
      {INT64_MAX - 7, 4096, false},
      {-1, 512, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nsdRequestFits(NsdIoReq{{}, c.sector, c.nBytes}, sizeKB), c.fits)
        << c.sector << " " << c.nBytes;
}
