// The daemon's request for a new open instance's kernel record, answered by
// the module of this test's host: the record lands in the instance.
#include <gtest/gtest.h>

#include "fs/cache/OpenInstance.h"
#include "tasking/linux/KernelCalls.h"

namespace {

// The daemon's own request, taken before a test environment puts its own
// in place.
Errno (*const kernelVinfo)(OpenInstance*) = allocInstanceVinfo;

TEST(OpenInstanceVinfo, TheModulesRecordOfANewInstanceLandsInTheInstance)
{
  auto* oiP = new OpenInstance();
  ASSERT_NE(oiP, nullptr);
  oiP->vinfoP = nullptr;
  ASSERT_EQ(kernelVinfo(oiP), E_OK);
  EXPECT_NE(oiP->vinfoP, nullptr);
  EXPECT_EQ(kxCleanupVinfo(0, 0), 0);
  delete oiP;
}

}  // namespace
