// The module as the fixtures over the lookup environment start it: by the
// suite that needs it, unless it runs already, and unloaded when that
// suite ends.
#pragma once

#include "kernext/linux/KernelLookupTestEnv.h"
#include "kernext/linux/ModuleEachSuite.h"

namespace lookupenv {

inline void startModuleForTests(const char* tag)
{
  if (LookupEnv::startModule(tag))
    unloadModuleAtSuiteEnd();
}

}  // namespace lookupenv
