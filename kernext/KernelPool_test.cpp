// The module's build of the storage pool: blocks of a full pool come after
// the daemon has made room (message 108), and a pool that cannot grow, a
// daemon that is gone or a daemon thread's own request fail with no memory.
#include <gtest/gtest.h>

#include <vector>

#include "fs/cache/KernelRequestParms.h"
#include "kernext/KernelState.h"
#include "kernext/RequestTestSupport.h"
#include "pagemgr/KernelPool.h"
#include "pagemgr/StoragePool.h"
#include "platform/host/KernelThread.h"

namespace {

struct KernelPoolFixture : RequestFixture {
  static constexpr int PIECE = 131072;   // the contiguous allocator's unit
  void SetUp() override
  {
    RequestFixture::SetUp();
    KARVSessionId = 1;
    DaemonPID = 77;
    alloc.initContigPool(mem.data(), long(mem.size()), 0);
    pool.initPool(2, &alloc, 4096);   // one piece: the daemon adds no more here
    // The daemon's trigger point lies in its own memory: the module never
    // reads it.
    pool.errorInjectorP = reinterpret_cast<TriggerPoint*>(uintptr_t(8));
  }
  void TearDown() override
  {
    host::KernelThread* kt = host::currentKernelThread();
    kt->fileRequest = false;
    kt->callerPid = -1;
    RequestFixture::TearDown();
  }
  // The daemon's handler: what it does to make room, then its answer.
  void daemonAnswers(Errno result, void* toFree = nullptr)
  {
    RequestReceiver::handler = [this, result, toFree](MailboxMsgType, char* body) {
      if (toFree)
        pool.shFree(toFree, muGeneral);   // the pool's mutex is free meanwhile
      reinterpret_cast<MBMallocParms*>(body)->result = result;
    };
  }
  std::vector<char> mem = std::vector<char>(2 * PIECE + 4096);
  ContigStoragePoolAllocator alloc{};
  StoragePool pool;
};

TEST_F(KernelPoolFixture, AFullPoolIsGrownByTheDaemonAndTheAllocationStartsOver)
{
  void* big = pool.shAlloc(PIECE / 2, 0, muGeneral);
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(RequestReceiver::sent.empty());   // room enough: no request
  daemonAnswers(E_OK, big);
  Errno err = -1;
  void* p = pool.shAlloc(PIECE * 3 / 4, 0, muGeneral, &err, "grown");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(err, E_OK);
  const SentRequest& r = only();
  EXPECT_EQ(r.type, MBMalloc);
  EXPECT_EQ(r.as<MBMallocParms>().size, PIECE * 3 / 4);
  EXPECT_EQ(RequestReceiver::freed, RequestReceiver::taken);
  pool.shFree(p, muGeneral);
}

TEST_F(KernelPoolFixture, AnAllocationFailsWhenThePoolCannotGrow)
{
  struct Case {
    const char* what;
    Errno answer, getFreeRc, sendRc;
    bool daemonThread;
    size_t requests;
  } cases[] = {
      {"the daemon has no room", E_NOMEM, E_OK, E_OK, false, 1},
      {"the daemon is gone", E_OK, E_OK, E_DAEMON_DEATH, false, 0},
      {"no mailbox", E_OK, E_DAEMON_DEATH, E_OK, false, 0},
      {"a daemon thread does not ask its own daemon", E_OK, E_OK, E_OK, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestReceiver::reset();
    daemonAnswers(c.answer);
    RequestReceiver::getFreeRc = c.getFreeRc;
    RequestReceiver::sendRc = c.sendRc;
    host::KernelThread* kt = host::currentKernelThread();
    kt->fileRequest = c.daemonThread;
    kt->callerPid = c.daemonThread ? DaemonPID : -1;
    Errno err = -1;
    EXPECT_EQ(pool.shAlloc(2 * PIECE, 0, muGeneral, &err), nullptr);
    EXPECT_EQ(err, E_NOMEM);
    EXPECT_EQ(RequestReceiver::sent.size(), c.requests);
    EXPECT_EQ(RequestReceiver::freed, RequestReceiver::taken);
    // The failure left the pool whole and its mutex free.
    void* small = pool.shAlloc(64, 0, muGeneral);
    EXPECT_NE(small, nullptr);
    pool.shFree(small, muGeneral);
  }
}

}  // namespace
