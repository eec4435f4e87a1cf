// The module's tests load the module in their own process.  A suite that
// loaded it unloads it when the suite ends, so that the next suite of a
// whole-program run finds the module as a program of its own would: not
// loaded, with no session, mount or wait left over.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/host/Host.h"

extern "C" void cleanup_module();

inline bool moduleLoadedBySuite = false;

struct ModuleEachSuite : testing::EmptyTestEventListener {
  void OnTestSuiteEnd(const testing::TestSuite&) override
  {
    if (!moduleLoadedBySuite)
      return;
    moduleLoadedBySuite = false;
    cleanup_module();
    unlink(host::devicePath().c_str());
  }
};

// Called by the suite that has just loaded the module.
inline void unloadModuleAtSuiteEnd()
{
  static const bool listening = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ModuleEachSuite);
    return true;
  }();
  (void)listening;
  moduleLoadedBySuite = true;
}
