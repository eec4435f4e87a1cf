// The disk tests' main program: the tests run as the daemon of a host of
// their own.
#include <gtest/gtest.h>

#include "disk/DiskTestEnv.h"

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  diskTestMain([](void*) { diskTestEnd(RUN_ALL_TESTS()); });
}
