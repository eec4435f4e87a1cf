// The name tables: counts of each table, entries at both ends and in the
// middle, texts for unknown values, and the patterns of the share modes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "classes/basic/CondvarNames.h"
#include "classes/basic/EnumNames.h"
#include "lockmgr/LockModes.h"
#include "classes/basic/LogRecordTypes.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/ThreadNames.h"
#include "classes/basic/VrcMsgNames.h"
#include "classes/basic/WaitReasons.h"

namespace {

// Number of values in [lo, hi] that have a name.
int countNamed(const char* (*fn)(int), int lo, int hi, const char* unknown)
{
  // Both ends of the range are tested. Values that share a text are counted one by one, so the
  // result is a number of values and not of distinct texts. The unknown text must match exactly,
  // with its two spaces; a misspelled one would make the nameless values count as named.
  int n = 0;
  // hi has to stay below INT_MAX, since v is stepped past it to end the loop.
  for (int v = lo; v <= hi; v++)
    if (std::strcmp(fn(v), unknown) != 0)
      n++;
  return n;
}

// One row of an expectation list: an input and the exact text wanted for it, compared by content
// and not by pointer.
struct NameCase {
  int value;
  const char* name;
};

// A mismatch does not end the loop: EXPECT_STREQ records it and goes on, so one run reports every
// wrong row. The streamed value tells which row failed, as the texts alone may not.
void expectNames(const char* (*fn)(int), std::initializer_list<NameCase> cases)
{
  for (const NameCase& c : cases)
    EXPECT_STREQ(fn(c.value), c.name) << "value " << c.value;
}

}  // namespace

TEST(EnumNames, Mutexes)
{
  // Entry 0 is plain "Unknown", which differs from "Unknown  Mutex" and so counts as a name. That
  // makes 178 the number of ids from 0 to 177.
  EXPECT_EQ(countNamed(MutexToString, -100, 1000, "Unknown  Mutex"), 178);
  expectNames(MutexToString, {{0, "Unknown"},
                              {1, "Thread suspend/resume"},
                              {31, "RandomInteger"},
                              {91, "Generate disk uid"},
                              {109, "Atomic variable mutex"},
                              {125, "transitioning to newVfsUser mutex"},
                              {176, "Pinger Mutex"},
                              {177, "EioErr Disk Desc I/O mutex"},
                              {178, "Unknown  Mutex"},
                              {-1, "Unknown  Mutex"}});
  // Ties the constant to the table. A mutex added at the end changes this figure, the count above
  // and the first value expected to be unknown.
  EXPECT_EQ(N_MUTEX_NAMES, 178);
  EXPECT_STREQ(MutexToString(mtxRandomInteger), "RandomInteger");
}

TEST(EnumNames, Condvars)
{
  // The count covers placeholders too, such as "unused" at 71. Entries 20 and 57 differ only in
  // the case of their first letter, which the comparison respects.
  EXPECT_EQ(countNamed(CondvarToString, -100, 1000, "Unknown  Condvar"), 128);
  expectNames(CondvarToString, {{0, "Unknown"},
                                {1, "Thread suspend/resume"},
                                {20, "Byte range lock"},
                                {57, "byte range lock"},
                                {71, "unused"},
                                {90, "two node: wait for ACTIVE state"},
                                {127, "SGAllocMap acq pending condvar"},
                                {128, "Unknown  Condvar"}});
}

TEST(EnumNames, ThreadNameTable)
{
  // The empty braces zero the counters, which are only ever incremented below.
  int perPool[N_THREAD_POOLS] = {};
  for (int v = 0; v < N_STD_THREAD_NAMES; v++) {
    // ASSERT and not EXPECT: a null name ends the test here, before the later checks read the
    // table.
    ASSERT_NE(ThreadDataTablePP[v].name, nullptr);
    // The row's pool number is used directly as an index, so it has to lie between 0 and
    // N_THREAD_POOLS - 1.
    perPool[ThreadDataTablePP[v].defaultPool]++;
  }
  // Rows wanted per pool, indexed by pool number. They add up to 240, the number of names
  // StdThreadNames expects. Moving a thread to another pool changes two of these figures; adding a
  // thread raises one.
  const int want[N_THREAD_POOLS] = {164, 32, 19, 3, 2, 8, 1, 1, 1, 8, 1};
  for (int p = 0; p < N_THREAD_POOLS; p++)
    EXPECT_EQ(perPool[p], want[p]) << "pool " << p;

  EXPECT_STREQ(ThreadDataTablePP[0].name, "Unknown");
  EXPECT_STREQ(ThreadDataTablePP[thnMain].name, "Main");
  EXPECT_EQ(ThreadDataTablePP[thnMain].defaultPool, ThPoolDaemonStartup);
  EXPECT_STREQ(ThreadDataTablePP[52].name, "Range revoke worker");
  EXPECT_EQ(ThreadDataTablePP[52].defaultPool, ThPoolRangeRevokeWorkers);
  EXPECT_STREQ(ThreadDataTablePP[192].name, "NSD I/O Worker");
  EXPECT_EQ(ThreadDataTablePP[192].defaultPool, ThPoolNsdWorkers);
  EXPECT_STREQ(ThreadDataTablePP[239].name, "Alloc Recovery Helper Thread");
  EXPECT_EQ(ThreadDataTablePP[239].defaultPool, ThPoolNonCritical);
  EXPECT_EQ(UnknownThread, 0);
  // The last name StdThreadToString is expected to know is at 239, so the ids 240 to 255 lie
  // between the named threads and the first message handler.
  EXPECT_EQ(FirstMsgHandlerThread, 256);
}

TEST(EnumNames, StdThreadNames)
{
  // StdThreadToString is checked apart from ThreadDataTablePP because the two do not agree on all
  // texts: id 192 is "NSDThread" here and "NSD I/O Worker" in the table.
  EXPECT_EQ(countNamed(StdThreadToString, -100, 1000, "Unknown  StdThread"), 240);
  expectNames(StdThreadToString, {{0, "Unknown"},
                                  {2, "Main"},
                                  {110, "Expand inode files worker"},  // table: "Expand Inode files worker"
                                  {192, "NSDThread"},
                                  {199, "unusedC7"},
                                  {232, "Mevrola instance lists cleanup thread"},
                                  {237, "KARV group recovery phase 2"},
                                  {238, "FileID command"},
                                  {239, "Alloc Recovery Helper Thread"},
                                  {240, "Unknown  StdThread"}});
  // Pins the table's own spelling of two ids whose text differs from StdThreadToString's only in
  // letter case. Making the two sources agree would fail this test.
  EXPECT_STREQ(ThreadDataTablePP[110].name, "Expand Inode files worker");
  EXPECT_STREQ(ThreadDataTablePP[238].name, "Fileid command");
}

TEST(EnumNames, RpcMessages)
{
  // The upper limit lies above 65535, so every 16-bit id is tried, together with some values
  // beyond.
  EXPECT_EQ(countNamed(vrcMsgToString, -10, 70000, "Unknown  vrcMsg"), 215);
  // The same name is wanted for vrcMsgId(2, 30) and for 7682, which is 30 * 256 + 2. The last
  // three rows fall into gaps between named ids.
  expectNames(vrcMsgToString, {{0, "TESTSVC_ECHO"},
                               {1, "ccMsgPing"},
                               {vrcMsgId(2, 30), "sgmMsgSGDescUpdateCommit"},
                               {7682, "sgmMsgSGDescUpdateCommit"},
                               {vrcMsgId(3, 2), "PFSCK_WORKINFO"},
                               {vrcMsgId(12, 27), "quotaMsgSGEditDefault"},
                               {vrcMsgId(13, 1), "tmMsgRevoke"},
                               {vrcMsgId(17, 6), "sgmMsgMevrolaActiveQuery"},
                               {64512, "get data"},
                               {64768, "handler error"},
                               {65024, "internal error"},
                               {65280, "reply"},
                               {vrcMsgId(3, 3), "Unknown  vrcMsg"},
                               {18, "Unknown  vrcMsg"},
                               {vrcMsgId(0, 7), "Unknown  vrcMsg"}});
}

TEST(EnumNames, WaitReasons)
{
  // Unlike the mutex and condvar tables, this one has no name for 0. The ids 2050 and 2051 have
  // the same text and add two to the count.
  EXPECT_EQ(countNamed(reasonToString, -10, 70000, "Unknown  reason"), 287);
  // The ids are sparse, so the rows probe gaps as well as names: 15360 is unknown while 15376 is
  // named. The text of 38914 ends in a newline, which is part of the expected string.
  expectNames(reasonToString, {{0, "Unknown  reason"},
                               {1, "ceded processor"},
                               {3, "delayed"},
                               {2050, "waiting for rendezvous"},
                               {2051, "waiting for rendezvous"},
                               {4113, "waiting for RO lock"},
                               {4121, "waiting for LX lock"},
                               {13316, "\"karvadm test hold\" pausing"},
                               {15360, "Unknown  reason"},
                               {15376, "wait for subpool expansion to complete"},
                               {18436, "main thread wait forever"},
                               {25611, "Unknown  reason"},
                               {28674, "Unknown  reason"},
                               {38914, "Parallel fsck work export waiting on server.\n"},
                               {56321, "stealEngine loop wrapping"},
                               {56322, "wait for buffer memState change"},
                               {56323, "Unknown  reason"}});
  EXPECT_EQ(wrCededProcessor, 1);
  // Passing the enumerator checks that it leads to this text, the one also wanted for 4113 above.
  EXPECT_STREQ(reasonToString(wrWaitingForROLock), "waiting for RO lock");
}

TEST(EnumNames, LogRecordTypes)
{
  // "unused" at 0 and "(unused)" at 28 are names like the others and are counted, which gives 44
  // for the ids 0 to 43.
  EXPECT_EQ(countNamed(LogRecTypeToString, -10, 500, "Unknown  LogRecType"), 44);
  expectNames(LogRecTypeToString, {{0, "unused"},
                                   {1, "test"},
                                   {28, "(unused)"},
                                   {43, "snap file size change"},
                                   {44, "Unknown  LogRecType"}});
  EXPECT_STREQ(CompoundKindToString(EndCompoundRec), "end compound record");
}

TEST(EnumNames, LockModes)
{
  // The rows 10 and 63 probe both ends of the gap below the share modes. From 64 on, the value is
  // 64 + access * 8 + deny, with R = 4, M = 2 and A = 1. For 111 the rest is 47 = 5 * 8 + 7:
  // access R and A, deny all three.
  expectNames(lockmodeToString, {{LockModes::nl, "nl"},
                                 {LockModes::wf, "wf"},
                                 {LockModes::lx, "lx"},
                                 {10, "Unknown  lockmode"},
                                 {63, "Unknown  lockmode"},
                                 {64, "(A:    D:   )"},
                                 {65, "(A:    D:  A)"},
                                 {72, "(A:  A D:   )"},
                                 {111, "(A:R A D:RMA)"},
                                 {119, "(A:RM  D:RMA)"},
                                 {127, "(A:RMA D:RMA)"},
                                 {128, "Unknown  lockmode"}});
  expectNames(brmodeToString, {{BRLockModes::sx, "sx"}, {4, "Unknown  brmode"}});
  // every share mode spells its own access and deny bits
  for (int v = 64; v <= 127; v++) {
    std::string s = lockmodeToString(v);
    // Guards the fixed positions read below. The unknown text has 17 characters, so a share mode
    // without a name stops here too.
    ASSERT_EQ(s.size(), 13u) << v;
    // An absent flag is a blank in its own column, so the letters never shift: access sits at 3 to
    // 5 and deny at 9 to 11.
    int access = (s[3] == 'R') * 4 + (s[4] == 'M') * 2 + (s[5] == 'A');
    int deny = (s[9] == 'R') * 4 + (s[10] == 'M') * 2 + (s[11] == 'A');
    // Rebuilds the value from the text. "(A:R A D:RMA)" gives access 5 and deny 7, hence 64 + 40 +
    // 7 = 111.
    EXPECT_EQ(64 + access * 8 + deny, v) << s;
  }
}

TEST(EnumNames, ShortTables)
{
  expectNames(objtypeToString, {{0, "None"}, {12, "IndBlock"}, {13, "Unknown  objtype"}});
  expectNames(objclassToString, {{7, "AllocReg"}, {8, "Unknown  objclass"}});
  expectNames(BufferTypeToString, {{0, "unknown"}, {9, "LLdata"}, {18, "iscanBuf"}, {19, "Unknown  BufferType"}});
  expectNames(SGStatusToString, {{5, "recovered"}, {6, "Unknown  SGStatus"}});
  expectNames(SGExceptionToString, {{7, "sgExceptionLogBufferFull"}, {-1, "Unknown  SGException"}});
  expectNames(diskopToString, {{0, "read"}, {1, "write"}, {2, "Unknown  diskop"}});
  // 3 has the bits of 1 and 2 set and still gets the unknown text: it is not spelled out as a
  // combination.
  expectNames(mnodestatusToString, {{1, "not mnode"}, {3, "Unknown  mnodestatus"}, {4, "active mnode"}});
  expectNames(inodestatusToString, {{2, "Unknown  inodestatus"}, {7, "SNAPLINK"}, {8, "Unknown  inodestatus"}});
  expectNames(vrfsattrcmdToString, {{29, "Unknown  vrfsattrcmd"}, {30, "HANDLE_VIA_NAME"}, {35, "RESTORE_VIA_HANDLE"}});
  expectNames(vrfattrcmdToString, {{10, "SET_BUFFERING"}, {14, "Unknown  vrfattrcmd"}, {51, "ZELT_OPEN_FSSNAPHANDLE"},
                                   {99, "TEST_LOCK_PERF"}, {100, "Unknown  vrfattrcmd"}});
  // The command numbers have holes, as 14 shows, so the count watches over the entries that the
  // rows above do not name.
  EXPECT_EQ(countNamed(vrfattrcmdToString, 0, 200, "Unknown  vrfattrcmd"), 33);
  expectNames(cluster_typeToString, {{4, "ZMK"}, {5, "Unknown  cluster_type"}});
  expectNames(vrcStatusToString, {{8, "being_received"}, {9, "Unknown  vrcStatus"}});
  expectNames(BufferQueue_tToString, {{6, "done"}, {7, "Unknown  BufferQueue_t"}});
  expectNames(EventsExporterToString, {{10, "sendHandlerBody"}, {11, "Unknown  EventsExporter"}});
}
