// The log's self test (LogTest.h).  Its record types 1, 2 and 14-16 are
// registered each time it runs; a type keeps its first registration.
#include "log/LogTest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/ThreadNames.h"
#include "diskaddr/DiskAddr.h"
#include "fs/meta/Inode.h"
#include "log/LogConfig.h"
#include "log/LogRecovery.h"
#include "logger/Assert.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"

// Runs console commands that write records to a replicated log and replay them through redo
// routines which assert the order of compound records. TestLog splits the line into words, checks
// their number and looks up the stripe group; runCommand then builds the log address and picks the
// test. A write test opens TestLFP, lets its writer threads share it and deletes it once NToFinish
// is back at zero. Recovery follows compound records through lastCompType, which TestLogRecovery
// resets first. The log, the iteration count and this replay state are globals, so tests must not
// overlap.
int NIterations = 40;
LogFile* TestLFP;

namespace {

constexpr unsigned HOOK_LOG_TEST = 0x30707401;
constexpr int N_WRITERS = 3;
constexpr int TEST_LOG_GROUP = 0;
constexpr int TEST_LOG_BUFFERS = 3;
constexpr int TEST_LOG_BUFFER_SIZE = 4096;
constexpr int RECOVERY_BUFFERS = 4;
constexpr int LOOP_ROUNDS = 10;
constexpr int MAX_WORDS = 7;
const HiResTime SHORT_SLEEP(0.05);
const HiResTime POLL_INTERVAL(2.0);

// Writer threads that have not finished yet. It is changed and read with atomic operations, and
// TestLogWrites may delete the log only when it reads zero.
volatile int NToFinish;
// Replay state shared by the three redo routines: the kind of the last record replayed, and the
// numbers of the compound record being followed. The numbers mean something only while the kind is
// BeginCompoundRec or ContCompoundRec.
CompoundLogRecordKind lastCompType = SingleLogRec;
int lastCompP, lastCompI;

const char* const helpText =
    "test log cmd args, where cmd and args can be:\n"
    "  help -or- ?              Print this text\n"
    "  create sg d s            Create a log file of size s on disk d of stripe\n"
    "                             group sg\n"
    "  write sg d1 s1 d2 s2 n   Do random write test of replicated log file on disks \n"
    "                             d1 and d2, sectors s1 and s2 in stripe group sg.\n"
    "                             Run the test for n iterations\n"
    "  compound sg d1 s1 d2 s2  Write compound log records; kills the daemon\n"
    "                             after writing two complete and one incomplete\n"
    "                             compound record\n"
    "  recover sg d1 s1 d2 s2   Recover from the replicated log file on disks \n"
    "                             d1 and d2, sectors s1 and s2 in stripe group sg\n"
    "  loop sg d1 s1 d2 s2 n    Do repeated write/recovery tests of replicated log file\n"
    "                             on disks d1 and d2, sectors s1 and s2 in stripe group\n"
    "                             sg. Run each write test for up to n iterations\n";

#define CHECK_OK(err) ASSERT_TEXT((err) == E_OK, "err == E_OK")

// --- Redo routines: they check the compound-record rules and trace ---

Errno RecoverTestLogRec(StripeGroup*, LogRecovery*, LogFile* lfP, LogRecordType type,
                        long long lsn, int, unsigned int* eofP)
{
  int16_t p;
  int32_t i;
  int64_t i64;
  DiskAddr48 da;
  RepDiskAddr repda;
  // The output variables must match the format in order and width: 2, 4 and 8 byte integers, a
  // disk address and a replicated address.
  Errno rc = lfP->getNextRecord(type, eofP, "248dr", &p, &i, &i64, &da, &repda);
  // An error or the end of the log returns before lastCompType is touched, so only a record read
  // in full moves the state.
  if (rc != E_OK || *eofP)
    return rc;
  // A single record may not fall inside a compound one. If one came right after a begin part,
  // lastCompType would still be BeginCompoundRec and this would stop the replay.
  ASSERT_TEXT(lastCompType == SingleLogRec || lastCompType == EndCompoundRec,
              "lastCompType == SingleLogRec || lastCompType == EndCompoundRec");
  char line[256];
  int n = snprintf(line, sizeof line, "248dr LSN=0x%X p=%d i=%d i64=%X.%X da=%d:%ld repda=%d> ",
                   (unsigned)lsn, p, i, (unsigned)(i64 >> 32), (unsigned)i64,
                   (int)da.getDiskNum(), (long)da.getSector(), (int)repda.nValidDiskAddrs);
  // snprintf returns the length it wanted, which can exceed the buffer. Testing n before each
  // round keeps the remaining size from going below zero and wrapping to a huge value.
  for (int r = 0; r < repda.nValidDiskAddrs && n < (int)sizeof line; r++)
    n += snprintf(line + n, sizeof line - n, "%d:%ld ", (int)repda.extract(r).getDiskNum(),
                  (long)repda.extract(r).getSector());
  TRACE_X(TRACE_LOG, 1, HOOK_LOG_TEST, "%s", line);
  lastCompType = SingleLogRec;
  return E_OK;
}

Errno RecoverTestVarLogRec(StripeGroup*, LogRecovery*, LogFile* lfP, LogRecordType type,
                           long long lsn, int, unsigned int* eofP)
{
  int16_t p;
  int32_t i;
  int len;
  char data[MAX_LOG_RECORD_BYTES + 1];
  Errno rc = lfP->getNextRecord(type, eofP, "24v", &p, &i, &len, data);
  if (rc != E_OK || *eofP)
    return rc;
  ASSERT_TEXT(lastCompType == SingleLogRec || lastCompType == EndCompoundRec,
              "lastCompType == SingleLogRec || lastCompType == EndCompoundRec");
  char line[160];
  int n = snprintf(line, sizeof line, "24v LSN=0x%X p=%d i=%d len=%d data=", (unsigned)lsn, p, i,
                   len);
  // Data that would not fit is left out of the trace rather than cut. The writers' 200 and 1001
  // byte records exceed the 160 byte line by themselves, while those of 30 and 60 fit. The
  // precision limits the copy to len bytes, so the data needs no terminator.
  if (n + len < (int)sizeof line)
    snprintf(line + n, sizeof line - n, "%.*s", len, data);
  TRACE_X(TRACE_LOG, 1, HOOK_LOG_TEST, "%s", line);
  lastCompType = SingleLogRec;
  return E_OK;
}

// One routine serves all three part types and steps a small state machine: begin is accepted after
// a single or an end, continue after a begin, end after a continue. Begin stores p and i, and the
// later parts must repeat them, so parts of two writers' records mixed together are caught.
Errno RecoverTestCompoundRec(StripeGroup*, LogRecovery*, LogFile* lfP, LogRecordType type,
                             long long lsn, int, unsigned int* eofP)
{
  int16_t p;
  int32_t i;
  Errno rc = lfP->getNextRecord(type, eofP, "24", &p, &i);
  if (rc != E_OK || *eofP)
    return rc;
  TRACE_X(TRACE_LOG, 1, HOOK_LOG_TEST, "24 LSN=0x%X compound p=%d i=%d", (unsigned)lsn, p, i);
  switch (type) {
    case lrtTestCompoundBegin:
      ASSERT_TEXT(lastCompType == SingleLogRec || lastCompType == EndCompoundRec,
                  "lastCompType==SingleLogRec || lastCompType==EndCompoundRec");
      lastCompType = BeginCompoundRec;
      lastCompP = p;
      lastCompI = i;
      break;
    case lrtTestCompoundContinue:
      ASSERT_TEXT(lastCompType == BeginCompoundRec, "lastCompType == BeginCompoundRec");
      ASSERT_TEXT(lastCompP == p, "lastCompP == p");
      ASSERT_TEXT(lastCompI == i, "lastCompI == i");
      lastCompType = ContCompoundRec;
      break;
    case lrtTestCompoundEnd:
      ASSERT_TEXT(lastCompType == ContCompoundRec, "lastCompType == ContCompoundRec");
      ASSERT_TEXT(lastCompP == p, "lastCompP == p");
      ASSERT_TEXT(lastCompI == i, "lastCompI == i");
      // From here a single record or a new begin part is accepted again.
      lastCompType = EndCompoundRec;
      break;
    default:
      ASSERT_FAIL("invalid recType in RecoverTestCompoundRec");
  }
  return E_OK;
}

void registerCompoundTypes()
{
  for (LogRecordType t : {lrtTestCompoundBegin, lrtTestCompoundContinue, lrtTestCompoundEnd})
    LogConfig::registerLogRecordFormat(t, "24", RecoverTestCompoundRec,
                                       LRF_RES_REQUIRED | LRF_COMPOUND);
}

void registerTestTypes()
{
  // Flags of 0 match the writer, which appends lrtTest without a reservation. The other types are
  // registered with LRF_RES_REQUIRED, and their writers call reserve first.
  LogConfig::registerLogRecordFormat(lrtTest, "248dr", RecoverTestLogRec, 0);
  LogConfig::registerLogRecordFormat(lrtTestVar, "24v", RecoverTestVarLogRec, LRF_RES_REQUIRED);
  registerCompoundTypes();
}

// --- Writers ---

void appendCompound(int p, int i, long long* lsnP, bool withEnd)
{
  // Reservations for all three parts are made before the first append, even when withEnd is false
  // and the end part will not be written.
  const LogRecordType types[] = {lrtTestCompoundBegin, lrtTestCompoundContinue,
                                 lrtTestCompoundEnd};
  for (LogRecordType t : types)
    CHECK_OK(TestLFP->reserve(t, -1, 1));
  // Each append stores through lsnP, so the caller is left with the LSN of the last part written.
  // With withEnd set, the record stays open across two sleeps of 0.05 s, which gives other writers
  // time to try to get in between its parts.
  CHECK_OK(TestLFP->append(lrtTestCompoundBegin, BeginCompoundRec, 0, 0, lsnP, "24", p, i));
  if (withEnd)
    Thread::delayFor(SHORT_SLEEP, 0, "delayed");
  CHECK_OK(TestLFP->append(lrtTestCompoundContinue, ContCompoundRec, 0, 0, lsnP, "24", p, i));
  if (!withEnd)
    return;
  Thread::delayFor(SHORT_SLEEP, 0, "delayed");
  CHECK_OK(TestLFP->append(lrtTestCompoundEnd, EndCompoundRec, 0, 0, lsnP, "24", p, i));
}

// Expects a draw from 5 to 9, which indexes the length table as draw - 5: a draw of 5 gives 1001
// bytes and 7 gives 120. The data is a readable label followed by bytes holding the draw's value.
void appendVar(int p, int i, int draw, long long* lsnP)
{
  static const int lengths[] = {1001, 200, 120, 60, 30};
  int len = lengths[draw - 5];
  char data[1002];
  std::memset(data, draw, sizeof data);
  char label[32];
  int n = snprintf(label, sizeof label, "Var data len %4d:", len);
  std::memcpy(data, label, n);
  // Rounds up to an even length: 1001 becomes 1002, while 30 stays 30. The same figure goes to
  // reserve and append, but the record carries the true len.
  int even = (len + 1) & ~1;
  CHECK_OK(TestLFP->reserve(lrtTestVar, even, 1));
  CHECK_OK(TestLFP->append(lrtTestVar, SingleLogRec, 0, even, lsnP, "24v", p, i, len, data));
}

void LogWriteTestThreadBody(void* threadNumber)
{
  // The thread number travels inside the pointer argument itself, so there is nothing to free. It
  // becomes p in each record and tells the writers apart in the replay trace.
  int p = (int)(intptr_t)threadNumber;
  // Zero stands for no LSN yet; remembered stays zero if it is taken before this thread's first
  // append.
  long long lastLsn = 0, remembered = 0;
  static const DiskAddr48 da(7, 44);
  RepDiskAddr repda;
  repda.append(DiskAddr48(7, 42));
  repda.append(DiskAddr48(7, 43));
  // The high half is 2047 and the low half 0xFFFFF000, so the redo routine traces the value as
  // 7FF.FFFFF000. A mix-up of the halves would show there.
  const long long i64 = (2047LL << 32) | 0xFFFFF000LL;
  for (int i = 0; i < NIterations; i++) {
    // Half of the draws, 5 to 9, append variable data; 0 to 4 have one action each. Draws 0 to 2
    // append nothing, so a run writes fewer records than it has iterations.
    int draw = (int)(random() % 10);
    switch (draw) {
      case 0:
        Thread::delayFor(SHORT_SLEEP, 0, "delayed");
        break;
      case 1:
        remembered = lastLsn;
        break;
      case 2:
        // Forces up to an older LSN, not the newest, so the log may already have passed it. The
        // log's mutex must be held around forceHaveLock and is released before the result is
        // checked.
        if (remembered != 0) {
          TestLFP->acquire();
          Errno err = TestLFP->forceHaveLock(remembered);
          TestLFP->release();
          CHECK_OK(err);
        }
        break;
      case 3:
        CHECK_OK(TestLFP->append(lrtTest, SingleLogRec, 0, 0, &lastLsn, "248dr", p, i, i64, &da,
                                 &repda));
        break;
      case 4:
        appendCompound(p, i, &lastLsn, true);
        break;
      default:
        appendVar(p, i, draw, &lastLsn);
    }
  }
  // Must stay the thread's last step: once the count reaches zero, TestLogWrites may delete the
  // log this thread was using.
  __atomic_sub_fetch(&NToFinish, 1, __ATOMIC_SEQ_CST);
}

// On a failed open TestLFP still points to the new LogFile, so the callers run closeTestLog
// whatever the result.
Errno openTestLog(StripeGroup* sgP, RepDiskAddr& logDA)
{
  TestLFP = newLogFile();
  if (TestLFP == nullptr)
    return E_NOMEM;
  Errno rc = TestLFP->openForAppend(sgP, TEST_LOG_GROUP, logDA, TEST_LOG_BUFFERS,
                                    TEST_LOG_BUFFER_SIZE);
  dprintf("RC from openForAppend = %d\n", rc);
  return rc;
}

void closeTestLog()
{
  deleteLogFile(TestLFP);
  TestLFP = nullptr;
}

}  // namespace

Errno TestLogWrites(StripeGroup* sgP, RepDiskAddr& logDA)
{
  registerTestTypes();
  Errno rc = openTestLog(sgP, logDA);
  if (rc == E_OK) {
    for (int t = 1; t <= N_WRITERS; t++) {
      // Counted before the thread starts, because a quick writer could otherwise finish and
      // decrement first. A thread that cannot be created is taken off again, and the test goes on
      // with those that did start.
      __atomic_add_fetch(&NToFinish, 1, __ATOMIC_SEQ_CST);
      if (newThread(thnLogTest, LogWriteTestThreadBody, (void*)(intptr_t)t,
                    ThPoolNonCritical) == nullptr)
        __atomic_sub_fetch(&NToFinish, 1, __ATOMIC_SEQ_CST);
    }
    // Sleeps before it looks, so even a run whose writers finish at once takes about 2 s.
    do
      Thread::delayFor(POLL_INTERVAL, 0, "delayed");
    while (__atomic_load_n(&NToFinish, __ATOMIC_SEQ_CST) != 0);
  }
  closeTestLog();
  return rc;
}

Errno TestCompoundLogWrites(StripeGroup* sgP, RepDiskAddr& logDA)
{
  registerCompoundTypes();
  Errno rc = openTestLog(sgP, logDA);
  if (rc == E_OK) {
    // Every part of a compound record carries the same numbers, as replay
    // checks them.
    for (int i = 0; i < 3; i++) {
      long long lsn;
      // Rounds 0 and 1 write whole records; round 2 stops after the continue part.
      appendCompound(1, i, &lsn, i < 2);
      if (i == 2) {
        // The unfinished record is forced out before the abort; otherwise its parts might still be
        // only in memory when the process stops, and recovery would have nothing incomplete to
        // meet.
        TestLFP->acquire();
        Errno err = TestLFP->forceHaveLock(lsn);
        TestLFP->release();
        CHECK_OK(err);
        ASSERT_FAIL("Deliberate abort in TestCompoundLogWrites");
      }
    }
  }
  closeTestLog();
  return rc;
}

Errno TestLogRecovery(StripeGroup* sgP, RepDiskAddr& logDA)
{
  registerTestTypes();
  // An earlier replay may have ended inside a compound record. Its leftover state would make the
  // first record of this replay fail its assertion.
  lastCompType = SingleLogRec;
  LogRecovery* recP = new LogRecovery(sgP, nullptr);
  unsigned int need = 0;
  Errno rc = recP->open(TEST_LOG_GROUP, logDA, &need);
  // When open reports no need for recovery, the log is left as it is and the result is E_OK. The
  // log is marked available only after a successful replay.
  if (rc == E_OK && need) {
    rc = recP->recover(RECOVERY_BUFFERS);
    if (rc == E_OK)
      rc = recP->getLogFile()->markAvailable(LogFile::lfRecovering);
  }
  dprintf("RC from recovery = %d\n", rc);
  delete recP;
  return rc;
}

// --- The console line ---

namespace {

// The words of a console line. The pointers lead into TestLog's local buffer, so an Args must not
// outlive that call; unused entries are null.
struct Args {
  char* w[MAX_WORDS];
  int n;
};

RepDiskAddr logAddress(const Args& a)
{
  RepDiskAddr rda;
  rda.append(DiskAddr48((short)atoi(a.w[2]), (uint32_t)strtoul(a.w[3], nullptr, 10)));
  rda.append(DiskAddr48((short)atoi(a.w[4]), (uint32_t)strtoul(a.w[5], nullptr, 10)));
  return rda;
}

void testCreate(StripeGroup* sgP, const Args& a)
{
  FileUID fileId{};
  DiskAddr48 first;
  // The outputs start at zero because the line below prints them after a failure too.
  int nSectors = 0;
  Errno rc = LogFile::create(sgP, (short)atoi(a.w[2]), atoi(a.w[3]), &fileId, &first, &nSectors);
  // Its inode is made in transit, as for a log the manager records; no one
  // records this one, so it is taken into use here (a file system closed
  // with an inode in transit is an internal error).
  if (rc == E_OK)
    sgInodeFinishAllocation(sgP, fileId.inodeNum);
  int disk = first.getDiskNum() == (short)0xFFFF ? -1 : first.getDiskNum();
  dprintf("Create return: err %d genNum 0x%X da %d:%ld inodeNum %d nSectors %d\n", rc,
          (unsigned)fileId.gen, disk, (long)first.getSector(), (int)fileId.inodeNum, nSectors);
}

void testLoop(StripeGroup* sgP, RepDiskAddr& rda, int n)
{
  for (int round = 0; round < LOOP_ROUNDS; round++) {
    // Picks 0 to n - 1, so an n of 20 gives at most 19 iterations per writer. An n of zero or less
    // gives 0 and avoids a division by zero.
    NIterations = n > 0 ? (int)(random() % n) : 0;
    dprintf("Testing log write/recovery with %d write iterations:\n", NIterations);
    Errno rc = TestLogWrites(sgP, rda);
    if (rc != E_OK) {
      dprintf("Error %d from TestLogWrites\n", rc);
      break;
    }
    rc = TestLogRecovery(sgP, rda);
    if (rc != E_OK) {
      dprintf("Error %d from TestLogRecovery\n", rc);
      break;
    }
  }
  dprintf("Log write/recover loop test done\n");
}

// The words each sub-command needs, itself included.
int wordsNeeded(const char* cmd)
{
  if (strcmp(cmd, "create") == 0)
    return 4;
  if (strcmp(cmd, "recover") == 0 || strcmp(cmd, "compound") == 0)
    return 6;
  if (strcmp(cmd, "write") == 0 || strcmp(cmd, "loop") == 0)
    return 7;
  // Negative so that TestLog can tell an unknown command from one with too few words. An empty
  // line ends up here as well.
  return -1;
}

void runCommand(StripeGroup* sgP, const Args& a)
{
  const char* cmd = a.w[0];
  if (strcmp(cmd, "create") == 0) {
    testCreate(sgP, a);
    return;
  }
  // create has to be handled before this: it needs only four words, and logAddress reads words 2
  // to 5, which could be null.
  RepDiskAddr rda = logAddress(a);
  if (strcmp(cmd, "write") == 0) {
    NIterations = atoi(a.w[6]);
    TestLogWrites(sgP, rda);
    dprintf("Log write test done\n");
  } else if (strcmp(cmd, "compound") == 0) {
    if (a.n > 6)
      NIterations = atoi(a.w[6]);
    TestCompoundLogWrites(sgP, rda);
    dprintf("Log write test done\n");
  } else if (strcmp(cmd, "recover") == 0) {
    TestLogRecovery(sgP, rda);
    dprintf("Log recovery test done\n");
  } else {
    // Only loop is left, as TestLog has already turned away unknown commands.
    testLoop(sgP, rda, atoi(a.w[6]));
  }
}

}  // namespace

void TestLog(const char* line)
{
  char buf[256];
  // strtok_r writes into its input, so it works on a copy. A null line becomes an empty one, and
  // text beyond 255 characters is dropped.
  snprintf(buf, sizeof buf, "%s", line != nullptr ? line : "");
  Args a{};
  for (char* save = nullptr; a.n < MAX_WORDS;) {
    // Only the first call passes the buffer; later ones continue from save. Words after the
    // seventh are ignored.
    char* w = strtok_r(a.n == 0 ? buf : nullptr, " \t\n", &save);
    if (w == nullptr)
      break;
    a.w[a.n++] = w;
  }
  const char* cmd = a.n > 0 ? a.w[0] : "";
  if (strcmp(cmd, "help") == 0 || strcmp(cmd, "?") == 0) {
    dprintf("%s", helpText);
    return;
  }
  int need = wordsNeeded(cmd);
  if (need < 0) {
    dprintf("Unknown test log command\n");
    return;
  }
  // Has to precede the use of a.w[1] below and the argument reads in runCommand, none of which
  // check for null.
  if (a.n < need) {
    dprintf("Missing arguments for test log %s\n", cmd);
    dprintf("%s", helpText);
    return;
  }
  StripeGroup* sgP = StripeGroupCfg::getStripeGroup(a.w[1]);
  if (sgP == nullptr) {
    dprintf("Unknown stripe group %s\n", a.w[1]);
    return;
  }
  runCommand(sgP, a);
}
