// The module as the fixtures over the lookup environment start it: once per
// test program, and ended after the program's last test when this program
// started it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "kernext/linux/KernelLookupTestEnv.h"

namespace lookupenv {

struct ModuleTeardown : testing::Environment {
  void TearDown() override
  {
    cleanup_module();
    unlink(host::devicePath().c_str());
  }
};

// Starts the module unless it runs already; the first start also arranges
// its end (environments added while tests run are torn down with the rest).
inline void startModuleForTests(const char* tag)
{
  if (LookupEnv::startModule(tag))
    testing::AddGlobalTestEnvironment(new ModuleTeardown);
}

}  // namespace lookupenv
