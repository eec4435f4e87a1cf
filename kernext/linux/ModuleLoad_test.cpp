// The module loaded in this process: its tables, its phases, the swap-out
// thread, the memory pool, trace levels and points, and the table of
// recorded shared regions.
#include "kernext/KTrace.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "kernext/MemPool.h"
#include "kernext/ModuleLocks.h"
#include "kernext/ModulePhase.h"
#include "kernext/MountRecord.h"
#include "kernext/SharedMemory.h"
#include "platform/host/Cxi.h"
#include "platform/host/Host.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// The two entries are declared by hand with C linkage, which has to match their definitions, or
// the test would not link.
extern "C" int init_module();
extern "C" void cleanup_module();

namespace {

// The process id in the name keeps test programs that run at the same time from using one
// another's device.
std::string devicePath(const char* what)
{
  return "/tmp/karv-mod-" + std::to_string(getpid()) + "-" + what;
}

// Gathers the numbers of the slots that hold a handler. Comparing sets checks both directions at
// once: a missing handler and one in a slot that should be null.
std::set<int> setSlots()
{
  std::set<int> s;
  for (int i = 0; i < QD_IOCTL_SLOTS; i++)
    if (qd_ioctl_op[i])
      s.insert(i);
  return s;
}

TEST(ModuleLoad, TablesAfterLoadAndAfterAFailedLoad)
{
  // These are 33 slots: slot 0 for the general entry and one for each of the 32 request codes. The
  // numbers are written out rather than taken from the constants, so a changed code is noticed
  // here.
  const std::set<int> expected = {0,  1,  2,  3,  7,  8,  9,  13, 14, 15, 17,
                                  18, 19, 24, 31, 32, 34, 35, 42, 45, 48, 51,
                                  52, 60, 64, 72, 87, 88, 89, 91, 93, 94, 119};
  // The layer cannot create its device: both tables stay empty.
  host::setDevicePath("/nonexistent-dir/qd0");
  // The directory of the device path does not exist, so the layer's start fails after the tables
  // were filled. The checks that follow show that the load emptied them again.
  EXPECT_EQ(init_module(), -1);
  EXPECT_TRUE(setSlots().empty());
  for (cxiOpFunc f : zelt_ops)
    EXPECT_EQ(f, nullptr);

  // A later load fills both from scratch.
  host::setDevicePath(devicePath("load"));
  // This load runs in the same process right after the failed one, so it also shows that the
  // failure left nothing behind that blocks a start.
  ASSERT_EQ(init_module(), 0);
  EXPECT_EQ(setSlots(), expected);
  for (int i = 0; i < ZELT_OPS_SLOTS; i++)
    EXPECT_NE(zelt_ops[i], nullptr) << i;
  // State 3 means that all three steps of phase 1 are done. A positive pid shows that the swap-out
  // thread was started with them.
  EXPECT_EQ(karvInitState, 3);
  EXPECT_GT(SwapdKProc.pid, 0);

  cleanup_module();
  EXPECT_TRUE(setSlots().empty());
  EXPECT_EQ(zelt_ops[0], nullptr);
  EXPECT_EQ(karvInitState, 0);
  // The pid -2 marks a swap-out thread that has been stopped; the unload has to wait for this
  // state before it returns, since the test looks at once.
  EXPECT_EQ(SwapdKProc.pid, -2);
}

TEST(ModuleLoad, ModuleHasNoVirtualOperationsOrTypeInfo)
{
  // nm lists the module's symbols in readable form and grep prints how many lines name a vtable or
  // type information. A virtual function or a use of typeid in the module would raise the count
  // above 0.
  std::string cmd = std::string("nm -C ") + KARV_MODULE_PATH + " | grep -cE 'vtable|typeinfo'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Starting at -1 keeps a count that could not be read from passing for the expected 0.
  int n = -1;
  EXPECT_EQ(fscanf(p, "%d", &n), 1);
  pclose(p);
  EXPECT_EQ(n, 0);
}

TEST(ModulePhase, StartAndStopInOrder)
{
  // karv takes the phase as its argument: 1 starts, 2 stops, and 3 is refused.
  EXPECT_EQ(karv(3), E_INVAL);
  EXPECT_EQ(karv(2), 0);  // nothing started: nothing to do

  // The step trace points fire only when their class has a level above theirs. Raising it and
  // clearing the recorded hooks makes the list compared below hold the steps of this start and
  // stop alone.
  TraceFlagsP[TRACE_CLEANUP] = 1;
  host::clearRecentTraceHooks();
  ASSERT_EQ(karv(1), 0);
  EXPECT_EQ(karvInitState, 3);
  // 18 module variables, the disk I/O path's two, the wait states' two and
  // the mapping statistics.
  EXPECT_EQ(Symbol_table.count, 23u);
  // The lengths matter. 8 and 11 include the closing null of "mcounts" and "DiskIOLock", so those
  // names must end there; 12 compares characters only, which is why kxMappingCount appears cut to
  // "kxMappingCou" and kSynchState with a trailing blank.
  EXPECT_EQ(std::memcmp(Symbol_table.entries[22].name, "mcounts", 8), 0);
  EXPECT_EQ(std::memcmp(Symbol_table.entries[18].name, "DiskIOLock", 11), 0);
  EXPECT_EQ(std::memcmp(Symbol_table.entries[19].name, "DiskIOEnable", 12), 0);
  EXPECT_EQ(std::memcmp(Symbol_table.entries[20].name, "kSynchState ", 12), 0);
  EXPECT_EQ(std::memcmp(Symbol_table.entries[21].name, "overflowEvnt", 12), 0);
  EXPECT_EQ(std::memcmp(Symbol_table.entries[5].name, "CanMapShrSeg", 12), 0);
  EXPECT_EQ(std::memcmp(Symbol_table.entries[11].name, "kxMappingCou", 12), 0);
  // Entry 17 is the last of the module's own 18 variables, numbered from 0. Its address must be
  // that of the live pool object, not of a copy.
  EXPECT_EQ(Symbol_table.entries[17].address, reinterpret_cast<uint64_t>(&pool));
  EXPECT_EQ(karv(2), 0);
  // The second stop finds nothing started and still answers 0, so a clean-up may call it without
  // knowing the state.
  EXPECT_EQ(karv(2), 0);
  EXPECT_EQ(karvInitState, 0);
  TraceFlagsP[TRACE_CLEANUP] = 0;
  // Phase 1 steps 1, 2, 3, then phase 2 undoes 3, 2, 1.
  const std::vector<uint32_t> order = {TRC_PHASE1_STEP + 1, TRC_PHASE1_STEP + 2,
                                       TRC_PHASE1_STEP + 3, TRC_PHASE2_STEP + 3,
                                       TRC_PHASE2_STEP + 2, TRC_PHASE2_STEP + 1};
  // The whole list is compared, so a step that is missing, repeated or out of turn fails the test,
  // as would a further hook recorded in between.
  EXPECT_EQ(host::recentTraceHooks(), order);

  // A failing service step ends phase 1 with its code, everything undone.
  karvFailServiceStep(3, E_NOMEM);
  // The failure is planted in the third step, when the first two have already been done, so state
  // 0 afterwards shows that these were undone as well.
  EXPECT_EQ(karv(1), E_NOMEM);
  EXPECT_EQ(karvInitState, 0);
}

TEST(ModulePhaseDeathTest, StopWhileASessionIsRegistered)
{
  // The statement runs in a child process, so the started module and the session id 5 do not reach
  // the other tests. The child has to exit by itself with code 134; an end by a signal would not
  // match.
  ASSERT_EXIT(
      {
        karv(1);
        KARVSessionId = 5;
        karv(2);
      },
      // A kernel assertion: the console line, then the node's panic after
      // the daemon's grace period.
      ::testing::ExitedWithCode(134), "Zelt logAssertFailed: Module use count messed up!");
}

TEST(Swapd, StartWakeAndStop)
{
  zeltSwapdSignal(0);  // no thread yet: nothing happens
  // The locks must exist before the thread starts and may go only after it has stopped, which is
  // why karv_lock_term is the last call.
  karv_lock_init();
  ASSERT_EQ(zeltSwapdInit(), 0);
  // Wait until it sleeps on its wake-up event.
  for (int i = 0; i < 500 && !cxiWaitEventHasWaiters(&SwapdKProc.startStopEvent); i++)
    usleep(1000);
  // The count is read only once the thread sleeps, so that the pass which follows can be put down
  // to the one signal. Each wait gives up after about 500 steps of a millisecond, and the check
  // below then reports the failure.
  int before = swapdPrunePasses;
  zeltSwapdSignal(0);
  for (int i = 0; i < 500 && swapdPrunePasses == before; i++)
    usleep(1000);
  // Waiting until the thread sleeps again lets a second, unwanted pass show up before the count is
  // compared with before + 1.
  for (int i = 0; i < 500 && !cxiWaitEventHasWaiters(&SwapdKProc.startStopEvent); i++)
    usleep(1000);
  EXPECT_EQ(swapdPrunePasses, before + 1);
  // The argument 0 wakes the thread for a pass, while 1 ends it. The call returns after the thread
  // is gone, so the pid can be checked at once.
  zeltSwapdSignal(1);
  EXPECT_EQ(SwapdKProc.pid, -2);
  zeltSwapdSignal(1);  // stopped already: nothing happens
  karv_lock_term();
}

TEST(Registration, ValuesAreKeptAndSessionsHoldTheModule)
{
  // Use counts are compared with this starting value, since other users of the module may already
  // hold some.
  int uses = host::moduleUseCount();
  EXPECT_EQ(kxRegisterKARVSessionId(777), 0);
  EXPECT_EQ(KARVSessionId, 777);
  // Registering a real session takes one use. The withdrawal with -2 leaves the count alone, and
  // the -1 after it gives the use back.
  EXPECT_EQ(host::moduleUseCount(), uses + 1);
  EXPECT_EQ(kxRegisterKARVSessionId((unsigned long)-2), 0);
  EXPECT_EQ(host::moduleUseCount(), uses + 1);
  EXPECT_EQ(kxRegisterKARVSessionId((unsigned long)-1), 0);
  EXPECT_EQ(KARVSessionId, -1);
  EXPECT_EQ(host::moduleUseCount(), uses);
  // A second clean-up's withdrawal and -1, after the first's, give back
  // nothing more: a mount's use stays.
  cxiIncModuleCounter(1);
  EXPECT_EQ(kxRegisterKARVSessionId((unsigned long)-2), 0);
  EXPECT_EQ(KARVSessionId, -1);
  EXPECT_EQ(kxRegisterKARVSessionId((unsigned long)-1), 0);
  EXPECT_EQ(host::moduleUseCount(), uses + 1);
  cxiIncModuleCounter(0);

  int addr = 12;
  // The argument is the address of the node number, not the number itself; the call reads 12
  // through it.
  EXPECT_EQ(kxRegisterNodeAddr((unsigned long)&addr), 0);
  EXPECT_EQ(myNodeAddr, 12);
  EXPECT_EQ(kxSetMultiNode(0, 3), 0);
  EXPECT_EQ(multiNode, 0);
  EXPECT_EQ(clusterType, 3);
}

// The tests share the one global pool, so each starts it anew and empties it afterwards.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { pool.Init(); }
  void TearDown() override
  {
    // A test may have left an allocation failure armed. It is disarmed here, so that it cannot
    // strike in the next test.
    cxiFailMallocPinnedAfter(0);
    pool.Cleanup();
  }
};

TEST_F(PoolTest, FirstBlockAndReuseBySize)
{
  EXPECT_EQ(pool.CheckConsistency(), 0);  // never used
  void* a = pool.BlockAlloc(100);
  ASSERT_NE(a, nullptr);
  // The table of size lists is not there until the first allocation, which makes it with 43
  // entries.
  EXPECT_EQ(pool.sizetableLen, 43);
  // The block's header lies linkSize bytes in front of the address handed out.
  auto* h = reinterpret_cast<MemPool::freelistNode*>(static_cast<char*>(a) - pool.linkSize);
  EXPECT_EQ(h->n_magic, MemPool::MAGIC);
  // 100 bytes are rounded up to 104, the next multiple of 8, and the header is added. The chunk
  // was fresh, so its used part is exactly this one block.
  EXPECT_EQ(pool.poolSize - pool.poolList->bytesLeft, pool.linkSize + 104);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);

  EXPECT_EQ(pool.BlockFree(a), 0);
  // 101 also rounds up to 104, so the freed block would be large enough. It is still passed over,
  // because free blocks are kept by the size that was asked for; the next request for 100 gets it.
  void* other = pool.BlockAlloc(101);
  EXPECT_NE(other, a);  // another size never reuses it
  EXPECT_EQ(pool.BlockAlloc(100), a);
  EXPECT_EQ(pool.BlockFree(nullptr), -1);
  EXPECT_EQ(pool.CheckConsistency(), 0);
  // Sizes that the pool does not serve, a negative one and 131072, give null and no new chunk is
  // expected of them.
  EXPECT_EQ(pool.BlockAlloc(-1), nullptr);
  EXPECT_EQ(pool.BlockAlloc(131072), nullptr);
}

TEST_F(PoolTest, CrowdedBucketDoublesTheTable)
{
  // The sizes lie 43 apart, so each leaves the remainder 1 when divided by the table's length of
  // 43, and all four fall into one bucket. Four are still accepted without growth.
  for (int size : {1, 44, 87, 130})
    ASSERT_NE(pool.BlockAlloc(size), nullptr);
  EXPECT_EQ(pool.sizetableLen, 43);
  // 173 = 4 * 43 + 1 is the fifth size in that bucket and doubles the table to 86. The consistency
  // check then shows that the lists were carried over whole.
  ASSERT_NE(pool.BlockAlloc(173), nullptr);
  EXPECT_EQ(pool.sizetableLen, 86);
  EXPECT_EQ(pool.CheckConsistency(), 0);
}

TEST_F(PoolTest, BlockThatDoesNotFitStartsANewChunk)
{
  ASSERT_NE(pool.BlockAlloc(100000), nullptr);
  MemPool::chunkNode* first = pool.poolList;
  // 100000 and 60000 bytes do not fit into one chunk together. The new chunk goes to the head of
  // the list, with the older one behind it.
  ASSERT_NE(pool.BlockAlloc(60000), nullptr);
  EXPECT_NE(pool.poolList, first);
  EXPECT_EQ(pool.poolList->next, first);
  // Short of memory for the next chunk: the failure sticks until one is had.
  cxiFailMallocPinnedAfter(1);
  EXPECT_EQ(pool.BlockAlloc(100000), nullptr);
  // Even 8 bytes are refused now, however much room the current chunk has: the pool remembers that
  // it could not get a chunk.
  EXPECT_EQ(pool.BlockAlloc(8), nullptr);
}

TEST_F(PoolTest, CheckFindsABrokenFreeList)
{
  void* a = pool.BlockAlloc(24);
  pool.BlockFree(a);
  auto* h = reinterpret_cast<MemPool::freelistNode*>(static_cast<char*>(a) - pool.linkSize);
  // Spoiling the magic number of a block on a free list is what the check must detect. It is
  // restored afterwards, so that the teardown meets an intact pool.
  h->n_magic = 0;
  EXPECT_EQ(pool.CheckConsistency(), -1);
  h->n_magic = MemPool::MAGIC;
  EXPECT_EQ(pool.CheckConsistency(), 0);
}

TEST(PoolDeathTest, DoubleFreeIsFatal)
{
  // The pool is set up inside the statement, which runs in a child process; the pool of the test
  // program itself stays untouched. The text "isfree" must appear in the child's error output.
  ASSERT_DEATH(
      {
        pool.Init();
        void* a = pool.BlockAlloc(24);
        pool.BlockFree(a);
        pool.BlockFree(a);
      },
      "isfree");
}

TEST(Trace, PointsFireOnlyAboveTheirLevel)
{
  // Sets the class to a level, passes one trace point and returns how many records it added, 0 or
  // 1. The level goes back to 0 each time, which the flush test below relies on too.
  auto fires = [](int classLevel, int pointLevel) {
    TraceFlagsP[TRACE_FS] = (signed char)classLevel;
    uint64_t n = host::traceRecordCount();
    KTRACE(TRACE_FS, pointLevel, TRC_PHASE_STEP, 0, 1);
    TraceFlagsP[TRACE_FS] = 0;
    return host::traceRecordCount() - n;
  };
  // The class level must be strictly above the point's: 3 against 3 is silent and 4 against 3
  // fires. At level 0 even a point of level 0 stays silent, so 0 turns a class off.
  EXPECT_EQ(fires(3, 3), 0u);
  EXPECT_EQ(fires(4, 3), 1u);
  EXPECT_EQ(fires(1, 0), 1u);
  EXPECT_EQ(fires(0, 0), 0u);
}

TEST(Trace, LevelsClampAndTheLastZeroFlushes)
{
  // Levels are held in a signed char, so 300 is cut to 127, its largest value, and -4 is raised to
  // 0.
  EXPECT_EQ(kxSetTraceLevel(5, 300), 0);
  EXPECT_EQ(TraceFlagsP[5], 127);
  EXPECT_EQ(kxSetTraceLevel(5, -4), 0);
  EXPECT_EQ(TraceFlagsP[5], 0);
  signed char before[TRACE_CLASSES];
  std::memcpy(before, TraceFlagsP, sizeof before);
  // Class 60 is accepted with 0 but must not write anywhere in the table; the copy taken before
  // proves that for all classes.
  EXPECT_EQ(kxSetTraceLevel(60, 10), 0);
  EXPECT_EQ(std::memcmp(before, TraceFlagsP, sizeof before), 0);
  kxSetTraceLevel(7, 9);
  // The flush count is read after class 7 was raised and before it is lowered. The flush comes
  // when the last class that is not 0 becomes 0, so a class left on by an earlier test would make
  // this check fail.
  uint64_t flushes = host::traceFlushCount();
  kxSetTraceLevel(7, 0);
  EXPECT_EQ(host::traceFlushCount(), flushes + 1);
}

class MappingTableTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The locks come before the table and go after it, since the table is set up and freed while
    // they exist.
    karv_lock_init();
    kxInitMappingTable();
  }
  void TearDown() override
  {
    kxFreeAllMappings();
    karv_lock_term();
  }
  // Asks for 64 bytes and passes the descriptor by address, as the calls take it. isSeg chooses
  // the segment's entry and record asks for an entry in the table; the address and index found in
  // d afterwards are the call's results.
  static long alloc(cxiMemoryMapping_t* d, int isSeg, int record)
  {
    d->size = 64;
    d->address = 0;
    return kxAllocSharedMemory(long(d), isSeg, record);
  }
};

TEST_F(MappingTableTest, EntriesAreTakenAndFreedInOrder)
{
  cxiMemoryMapping_t a{}, b{}, c{};
  ASSERT_EQ(alloc(&a, 0, 1), 0);
  ASSERT_EQ(alloc(&b, 0, 1), 0);
  // Ordinary regions start at entry 1, because entry 0 is kept for the segment. It is counted even
  // while empty, which makes the count 3 after two allocations.
  EXPECT_EQ(a.index, 1);
  EXPECT_EQ(b.index, 2);
  EXPECT_EQ(kxMappingCount, 3);
  EXPECT_EQ(kxFreeSharedMemory(long(&a), 0), 0);
  // The descriptor is filled in again by hand so that it names entry 1, which is empty by now.
  // Freeing it a second time gives 114 and not a repeated release.
  a.size = 64;
  a.index = 1;
  EXPECT_EQ(kxFreeSharedMemory(long(&a), 0), 114);
  ASSERT_EQ(alloc(&c, 0, 1), 0);
  // The lowest free entry is taken, so c gets 1 again and not 3.
  EXPECT_EQ(c.index, 1);

  cxiMemoryMapping_t zero{};
  EXPECT_EQ(kxAttachSharedMemory(long(&zero), 0), E_NOENT);
  EXPECT_EQ(kxAttachSharedMemory(long(&zero), 1), E_NOENT);  // no segment yet
  cxiMemoryMapping_t seg{};
  ASSERT_EQ(alloc(&seg, 1, 1), 0);
  EXPECT_EQ(seg.index, 0);
  // A zeroed descriptor is enough to attach to the segment: the second argument selects it, and
  // the call fills in the address.
  EXPECT_EQ(kxAttachSharedMemory(long(&zero), 1), 0);
  EXPECT_EQ(zero.address, seg.address);

  // The teardown calls this once more, so it has to work on a table that is already empty.
  kxFreeAllMappings();
  for (const cxiMemoryMapping_t& m : kxMapping) {
    EXPECT_EQ(m.address, 0u);
    EXPECT_EQ(m.size, 0u);
    EXPECT_EQ(m.index, -1);
  }
}

TEST(SegmentRegistration, HoldsAndUnregistration)
{
  karv_lock_init();
  // The state is set by hand, since earlier tests in the same process may have left other values
  // in these globals.
  SharedSegmentBase = 0;   // a registration without a daemon's segment
  CanMapSharedSeg = 1;
  NeedToUnmapSharedSeg = 0;
  SegmentHoldCount = 0;
  SegMapStatus s1, s2, s3;
  int w = 0;
  // Each hold has a status of its own, which its release needs back, together with w.
  ASSERT_EQ(HoldDaemonSeg(&s1, &w), 0);
  ASSERT_EQ(HoldDaemonSeg(&s2, &w), 0);
  // The address 0 unregisters. With two holds out the call still returns 0 at once, but from then
  // on new holds get E_DAEMON_DEATH, while the two old ones stay valid until released.
  EXPECT_EQ(kxRegisterKARVSeg(0), 0);
  EXPECT_EQ(HoldDaemonSeg(&s3, &w), E_DAEMON_DEATH);  // no new holds
  ReleaseDaemonSeg(s1, w);
  ReleaseDaemonSeg(s2, w);
  EXPECT_EQ(CanMapSharedSeg, 1);  // cleared only by a later unregistration
  // No hold is left now, so this call can complete what the first one could not, and
  // CanMapSharedSeg becomes 0.
  EXPECT_EQ(kxRegisterKARVSeg(0), 0);
  EXPECT_EQ(CanMapSharedSeg, 0);
  EXPECT_EQ(kxRegisterKARVSeg(0), 0);  // twice is harmless
  karv_lock_term();
}

TEST(SegmentRegistration, MountInformationAndStatistics)
{
  karv_lock_init();
  // The mount is linked into the module's global list by its address, so it is static and the list
  // is emptied again before the test ends.
  static zeltVfsData_t m{};
  m.mountId = 101;
  m.localId = 4;
  char devName[] = "/dev/gpfs1", options[] = "rw";
  m.devName = devName;
  m.options = options;
  m.clampFlags = VFS_LOCKS_CLAMPED;
  karv_mount_list = &m;
  MountInfoRecord rec{};
  // Without a place for the record the call answers 0 and copies nothing, while an id of 0 is
  // refused even with a place given.
  EXPECT_EQ(kxGetMountInfoByID(101, 0), 0);  // no record: nothing copied
  EXPECT_EQ(kxGetMountInfoByID(0, long(&rec)), E_INVAL);
  ASSERT_EQ(kxGetMountInfoByID(101, long(&rec)), 0);
  EXPECT_EQ(rec.localId, 4u);
  EXPECT_STREQ(rec.devName, "/dev/gpfs1");
  // The record's options are the mount's "rw" with " Clamp" added, which comes from clampFlags and
  // not from the option string.
  EXPECT_STREQ(rec.options, "rw Clamp");
  // Its device name gives its own local id back.
  EXPECT_EQ(kxGetLocalSGIdCounter((unsigned long)"gpfs1"), 4);
  karv_mount_list = nullptr;
  // The first word starts as 7, so that a call which wrote nothing could not pass for a count of 0
  // mounts.
  uint32_t list[33] = {7};
  EXPECT_EQ(kxCatalogGetMounts((unsigned long)list), 0);
  EXPECT_EQ(list[0], 0u);
  char buf[384];
  // 383 is one byte short of the table, and the call refuses it rather than copying a part.
  EXPECT_EQ(kxBlockingMutexStatsCtl(1, long(buf), 383), E_2BIG);
  EXPECT_EQ(kxBlockingMutexStatsCtl(1, long(buf), 384), 0);
  EXPECT_EQ(kxBlockingMutexStatsCtl(2, long(buf), 384), E_INVAL);
  karv_lock_term();
}

// The acquires of threads spread over the CPUs all reach the one table that
// the dump reads, and a reset clears every CPU's share.
TEST(SegmentRegistration, BlockingMutexCountsOfAllThreadsAddUp)
{
  constexpr int kName = BLOCKING_MUTEX_NAMES - 1, kThreads = 8, kEach = 2000;
  // Static, so that the threads' lambda can use the mutex without capturing it.
  static cxiBlockingMutex_t m;
  cxiBlockingMutexInit(&m, kName);
  // Subcommand 0 resets the counts, which the exact comparison with 8 * 2000 = 16000 acquires
  // needs.
  ASSERT_EQ(kxBlockingMutexStatsCtl(0, 0, 0), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([] {
      for (int i = 0; i < kEach; i++) {
        cxiBlockingMutexAcquire(&m);
        cxiBlockingMutexRelease(&m);
      }
    });
  for (std::thread& t : threads)
    t.join();
  uint32_t table[BLOCKING_MUTEX_NAMES][2];
  ASSERT_EQ(kxBlockingMutexStatsCtl(1, long(table), sizeof table), 0);
  EXPECT_EQ(table[kName][0], uint32_t(kThreads * kEach));
  // How often a taker met a holder depends on timing, so this column can only be bounded by the
  // number of acquires.
  EXPECT_LE(table[kName][1], table[kName][0]);
  ASSERT_EQ(kxBlockingMutexStatsCtl(0, 0, 0), 0);
  ASSERT_EQ(kxBlockingMutexStatsCtl(1, long(table), sizeof table), 0);
  EXPECT_EQ(table[kName][0], 0u);
  EXPECT_EQ(table[kName][1], 0u);
  cxiBlockingMutexTerm(&m);
}

// Takers that meet a holder spin for it before they sleep: whichever way
// each one gets the mutex, no two are ever inside together.
TEST(SegmentRegistration, BlockingMutexLetsOneTakerInAtATime)
{
  constexpr int kThreads = 8, kEach = 5000;
  static cxiBlockingMutex_t m;
  // entries is a plain int on purpose: nothing but the mutex protects it, so a fault in the mutex
  // can show in its final value.
  static int inside, entries;
  cxiBlockingMutexInit(&m, BLOCKING_MUTEX_NAMES - 1);
  inside = entries = 0;
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&overlapped] {
      for (int i = 0; i < kEach; i++) {
        cxiBlockingMutexAcquire(&m);
        // The count of threads inside must be 1 right after entering. Relaxed order is enough, as
        // only the atomic change of this one variable matters.
        if (__atomic_add_fetch(&inside, 1, __ATOMIC_RELAXED) != 1)
          overlapped = true;
        // The read and the write of entries are held apart by the pause loop. If a second thread
        // got in between, both would write the same value and the total would fall short of 8 *
        // 5000 = 40000.
        int seen = entries;
        // A holder that stays a moment, so that takers spin on it or sleep.
        for (int k = 0; k < (i % 16) * 8; k++)
          __builtin_ia32_pause();
        entries = seen + 1;
        // The count goes down before the release; done after it, the next holder could see 2
        // without any overlap.
        __atomic_sub_fetch(&inside, 1, __ATOMIC_RELAXED);
        cxiBlockingMutexRelease(&m);
      }
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(entries, kThreads * kEach);
  cxiBlockingMutexTerm(&m);
}

}  // namespace
