// The daemon's small calls to the module: the trace dumps, the hand-over of
// its atomic-variable object, the volatile-node invalidation's bits and the
// shared structures' sizes.
#include <gtest/gtest.h>

#include <algorithm>

#include "fs/meta/FileMetadata.h"
#include "kernext/KTrace.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelNode.h"
#include "kernext/KernelState.h"
#include "kernext/RecLocks.h"
#include "platform/host/Host.h"

namespace {

int hooksOf(uint32_t hook)
{
  auto h = host::recentTraceHooks();
  return int(std::count(h.begin(), h.end(), hook));
}

TEST(DaemonCalls, TraceDumpsAndTheirLevels)
{
  RecLocModuleInit();
  EXPECT_EQ(kxDoTraceDump(1), 0);
  EXPECT_EQ(kxDoTraceDump(2), 0);
  EXPECT_EQ(kxDoTraceDump(3), E_INVAL);
  EXPECT_EQ(kxDoTraceDump(0), E_INVAL);

  RecLockSleeper s{};
  RecLockSleeperInit(&s);
  s.state |= rlsQueued | rlsSleep;
  signed char saved = TraceFlagsP[TRACE_VNODE];
  TraceFlagsP[TRACE_VNODE] = 1;
  host::clearRecentTraceHooks();
  RLTrace(&s, 1);
  EXPECT_EQ(hooksOf(TRC_RL_SLEEPER), 0) << "a sleeper is traced only above level 1";
  TraceFlagsP[TRACE_VNODE] = 2;
  RLTrace(&s, 1);
  EXPECT_EQ(hooksOf(TRC_RL_SLEEPER), 1);
  EXPECT_EQ(hooksOf(TRC_RL_SLEEPER_LOCK), 1);
  EXPECT_EQ(hooksOf(TRC_RL_SLEEPER_STATE), 1);
  TraceFlagsP[TRACE_VNODE] = saved;
  cxiBlockingMutexTerm(&s.mutex);
  RecLocModuleTerm();
}

TEST(DaemonCalls, AtomicVariableObjectIsHandedOverAndWithdrawn)
{
  long object = 0;
  EXPECT_EQ(kxAtomvarInit(reinterpret_cast<unsigned long>(&object)), 0);
  EXPECT_EQ(AVP, &object);
  EXPECT_EQ(kxAtomvarInit(0), 0);
  EXPECT_EQ(AVP, nullptr);
}

TEST(DaemonCalls, VolatileInvalidationRefusesBitsThatNameNoReason)
{
  const struct {
    long what;
    int rc;
  } cases[] = {
      {0, E_INVAL},                      // no reason at all
      {0x200000 | 0x1, E_INVAL},         // a reason with a stray bit
      {0x200000, 0},                     // no served mount of the object: nothing to do
      {INV_ROOT_DIR | INV_ALL_DIRS, 0},
  };
  int unknownSg = 0;
  for (const auto& c : cases)
    EXPECT_EQ(kxInvalidateVolatileOSNodes(reinterpret_cast<long>(&unknownSg), c.what), c.rc)
        << std::hex << c.what;
}

TEST(DaemonCalls, SharedStructureSizesAreTheModulesOwn)
{
  EXPECT_EQ(kxGetStructSize(9), int(sizeof(FileMetadata)));
  for (unsigned long i = 0; i < 22; i++) {
    if (i != 12) {  // the compact inode validity is declared on neither side
      EXPECT_GT(kxGetStructSize(i), 0) << i;
    }
  }
  EXPECT_EQ(kxGetStructSize(12), 0);
  EXPECT_EQ(kxGetStructSize(22), -1);
}

}  // namespace
